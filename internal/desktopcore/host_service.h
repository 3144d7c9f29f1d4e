#pragma once

// The installed agent service as the core sees it: whether it exists, its status through the
// control pipe, and its installation by running halcyra-install from the application's agent
// folder. All of it runs on the core's single command worker.

#include "internal/base/cancel.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <string>

namespace platform {
class Identity;
class ServiceManager;
} // namespace platform

namespace desktopcore {

// Whether the unit of the agent service exists. A system without a service manager (no system
// bus) can run no service: false. Other failures of asking are errors.
base::Result<bool> queryServicePresence(platform::ServiceManager &manager);

// <application folder>/agent/halcyra-install, the application folder being the parent of the
// client engine's folder.
std::string installerPath(const std::string &clientPath);

// Runs the installer with the request frame {server, source} on its standard input, in the
// application folder, standard error discarded, killed when context ends; waits without a
// limit of its own. Errors: OWNER_USER_REQUIRED (not an ordinary user), the frame's encoding
// error, the installer's valid failure record (its code), INSTALLER_UNAVAILABLE (no installer
// file), else INSTALLATION_NOT_COMPLETED.
QCoro::Task<base::Status> installDesktop(base::CancellationToken context, std::string server,
    std::string clientPath, std::string source, platform::Identity *identity = nullptr);

// The installed service's status through the control pipe. Errors: OWNER_USER_REQUIRED for
// the service account; when the pipe does not answer, EXISTING_SERVICE_UNAVAILABLE if the
// service exists or presence cannot be told, else HOST_ATTACHMENT_UNAVAILABLE.
using StatusCall = std::function<QCoro::Task<base::Result<base::json::Value>>()>;
QCoro::Task<base::Result<base::json::Value>> hostStatus(platform::Identity *identity,
    const StatusCall &status, const std::function<base::Result<bool>()> &presence);

// One `status` request through the control pipe, the reply's status as the host-state object.
QCoro::Task<base::Result<base::json::Value>> pipeStatus();

} // namespace desktopcore
