#pragma once

// The installed agent service as its owner's core drives it: the owner's actions through the
// control pipe, start and stop through the service manager, the owner-UI lease that tells the
// service this core is the owner's interface (and retires an old owner panel), and the monitor
// that shows the session bar and the owner chat for the sessions the service hosts.
//
// Threads: everything runs as coroutines on the core's thread; the actions and the lease on its
// single command worker, the monitor as a task of its own. The overlay functions are handed in
// by the core's main (this library never links the overlay itself).

#include "internal/agent/session_group.h"
#include "internal/base/cancel.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/winagent/control_socket.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace base {
class Clock;
}
namespace platform {
class Identity;
class ServiceManager;
} // namespace platform

namespace desktopcore {

inline constexpr int kStartStatusTries = 12;
inline constexpr std::chrono::milliseconds kStartStatusPause {200};
inline constexpr std::chrono::milliseconds kStopPollPeriod {100};
inline constexpr std::chrono::seconds kStopLimit {10};
inline constexpr std::chrono::seconds kMonitorPeriod {1};
inline constexpr std::chrono::seconds kMonitorSilence {8};
inline constexpr const char *kLegacyPanelName = "tovrin-ui";

// One request through the control pipe of the current session.
using ServiceCall
    = std::function<QCoro::Task<winagent::CallResult>(std::string command, std::string argument)>;

// What the service back end works with; unset members are the system's.
struct ServiceControlOptions
{
    ServiceCall call; // winagent::Call
    platform::ServiceManager *manager = nullptr;
    base::Clock *clock = nullptr;
    platform::Identity *identity = nullptr;
    std::string runFolder; // the lease's folder: platform::userRuntimeDir()
    std::string programFolder; // platform::programFilesDir()
    // The overlay, from hostui: the session bar, the chat address published to the bars (empty
    // closes the owner's chat windows), the owner chat window for an address.
    agent::SessionUI show;
    std::function<void(std::string)> setChatURL;
    std::function<base::Status(std::string)> ensureIncomingChat;
};

// The answer of a service action; a forwarded command hands back the reply's status beside its
// error (an empty status when no reply came).
struct ServiceActionAnswer
{
    base::Result<base::json::Value> answer;
    std::optional<base::json::Value> statusOnError;
};

// The reply's status as the host-state object.
base::json::Value statusValue(const winagent::Status &status);

// quit, start, the forwarded pipe commands; INVALID_COMMAND for any other name.
QCoro::Task<ServiceActionAnswer> hostAction(
    const ServiceControlOptions &options, std::string name, std::string value);

// Starts the unit when it is stopped; any other state is left alone. The manager's errors.
base::Status startOwnService(platform::ServiceManager &manager);
// Asks the unit to stop and waits for it, every 100 ms for up to 10 s on the clock. Errors: the
// manager's, "service did not stop".
QCoro::Task<base::Status> StopServiceForOwner(
    platform::ServiceManager &manager, base::Clock &clock);

using StatusSource = std::function<QCoro::Task<base::Result<base::json::Value>>()>;

// The lease when the service answers and lets this user manage it: none when the status fails or
// says manage false; else the errors of AcquireDesktopUILease and RetireLegacyPanel (the lease
// let go again).
QCoro::Task<base::Result<std::optional<std::function<void()>>>> desktopUILease(
    const ServiceControlOptions &options, const StatusSource &status);

// Holds the lease of the current session in the user's run folder; the function releases it.
// Errors: "ordinary owner required" (service account or elevated), the lease's, "foreign UI
// lease" (its file is not the user's).
base::Result<std::function<void()>> AcquireDesktopUILease(const ServiceControlOptions &options);

// Ends the user's tovrin-ui of this session started from the service folder, unless the
// installation has its desktop application. The first failure to read or end a match.
base::Status RetireLegacyPanel(const ServiceControlOptions &options);

bool legacyPanelMatches(const std::string &imagePath, std::uint32_t processUid,
    std::uint32_t currentUid, std::int64_t processSession, std::int64_t currentSession,
    const std::string &serviceFolder);

// Once a second until context ends: the bar while the service says connected, the owner chat
// window for new messages, and both closed after 8 s without a status and at the end.
QCoro::Task<> monitorOwnerService(base::CancellationToken context, ServiceControlOptions options);

} // namespace desktopcore
