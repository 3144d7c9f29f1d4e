#pragma once

// The host's connection to the server's signalling: Run authenticates with the device identity,
// reports whether the host is paused and its metrics, keeps the connection alive, uploads the
// host's queued diagnostic events, decides each controller's session request (at most four at
// once), starts one native host engine per accepted controller in a private "native-" folder,
// relays each session's signalling payloads and tells the server when sessions become active
// and when they end.
//
// Run serves one connection and returns when it ends; it never reconnects by itself. The
// portable host and the service's worker call it in a loop with their own delay.
//
// Thread affinity: Run is a coroutine on a thread with a Qt event loop; the engines, the relay
// tasks, the keep-alive, the metrics reports and the diagnostic flusher all run on that thread.
// The callbacks (Status, Available, Chat, SessionUI) are called on it too and must return
// promptly.

#include "internal/agent/engine.h"
#include "internal/agent/session_group.h"
#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/devicestats/applications.h"
#include "internal/devicestats/snapshot.h"
#include "internal/identity/identity.h"
#include "internal/sessionchat/session.h"

#include <QCoroTask>
#include <QSslConfiguration>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {
class Clock;
}
namespace platform {
class ConsoleUsers;
class DataProtection;
} // namespace platform

namespace agent {

inline constexpr int kMaxSessions = 4;
inline constexpr std::size_t kMaxSignalMessageBytes = 131072;
inline constexpr std::chrono::seconds kHandshakeTimeout {45};
inline constexpr std::chrono::seconds kAuthReadTimeout {10};
inline constexpr std::chrono::seconds kPongWait {75};
inline constexpr std::chrono::seconds kPingPeriod {25};
inline constexpr std::chrono::seconds kAvailabilityPoll {1};
inline constexpr std::chrono::seconds kMetricsPeriod {30};
inline constexpr std::chrono::seconds kDiagnosticsFlushPeriod {30};
inline constexpr std::chrono::seconds kDiagnosticsRequestTimeout {8};

// The status words Run reports.
inline constexpr std::string_view kStatusOnline = "ONLINE";
inline constexpr std::string_view kStatusApproved = "SESSION_APPROVED";
inline constexpr std::string_view kStatusDenied = "SESSION_DENIED";
inline constexpr std::string_view kStatusEngineFailed = "ENGINE_FAILED";
inline constexpr std::string_view kStatusEnded = "SESSION_ENDED";

// What the tests replace; the defaults are the system's.
struct RunHooks
{
    base::Clock *clock = nullptr;
    EngineOptions engine; // its clock follows the clock above when unset
    std::function<QCoro::Task<base::Result<devicestats::Snapshot>>(base::CancellationToken)> sample;
    std::function<devicestats::ApplicationList(base::CancellationToken, bool force)> applications;
    platform::DataProtection *protection = nullptr; // seals the chat archive
    platform::ConsoleUsers *consoleUsers = nullptr; // the chat owner of a host running as root
    PointerFactory pointers;
};

// The argument of Run; it is copied on entry.
struct Options
{
    std::string Server; // the server origin
    std::string Engine; // the host engine executable
    std::string StateDir; // identity, diagnostics-auto, native-* folders, the chat archive
    identity::Identity Identity; // its server must equal Server
    std::function<void(std::string_view word)> Status; // optional
    std::optional<QSslConfiguration> TLSConfig; // optional
    agent::SessionUI SessionUI; // optional
    std::function<bool()> Available; // optional; false while paused
    // Optional; told about each accepted session's chat with a context that ends with the session.
    std::function<void(base::CancellationToken, std::shared_ptr<sessionchat::Session>)> Chat;

    RunHooks hooks;
};

// Serves one signalling connection. Always returns an error: the failure that ended it. Start
// errors: base::ValidateServer's, "identity belongs to a different server", the unattended
// password's. Authentication errors: "signaling authentication: ..." and "host authentication
// rejected". In the loop: "unsolicited signaling", read errors (deadline, size, closed), write
// errors of a decision or of the first host status, and failures to create the state or a session
// folder.
QCoro::Task<base::Status> Run(base::CancellationToken ctx, Options options);

// The signalling URL of an origin: http becomes ws and https wss, followed by the path.
std::string signalUrl(std::string_view origin);

// Removes one session folder after checking that it is a "native-" folder inside the state
// folder, reached without symbolic links. Error "refusing to remove a path outside agent session
// directory" for anything else.
base::Status removeNativeDir(const std::string &stateDir, const std::string &dir);

} // namespace agent
