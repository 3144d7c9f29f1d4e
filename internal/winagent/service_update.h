#pragma once

// The service's self-update: the owner asks through the control socket ("update-start"), the
// service downloads the newest release from the signed catalog into the updates folder beside
// its state folder, waits until the worker is idle and the owner's application has closed, and
// runs the downloaded setup with "--service-update" outside its own unit; the setup replaces
// the installation and rolls it back on failure.
//
// Three files in the state folder carry the request and the progress: "update-request" (the
// request, taken by the poller), "update-visibility" (how the application comes back after the
// update) and "update-status" (the phase, shown as update_state). Each is 0600 and must pass the
// private path check before it is read or replaced.
//
// Threads: the poller and the run are coroutines on the service's event loop; the setup's wait
// runs on a pool thread and ends within a fraction of a second of the run's context ending.

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/winagent/config.h"
#include "internal/winagent/control_socket.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base {
class Clock;
}
namespace net {
class HttpClient;
}
namespace platform {
class ConsoleSessions;
class Identity;
class ServiceManager;
} // namespace platform
namespace updater {
class Manager;
}

namespace winagent {

inline constexpr const char *kUpdateRequestFile = "update-request";
inline constexpr const char *kUpdateVisibilityFile = "update-visibility";
inline constexpr const char *kUpdateStatusFile = "update-status";
inline constexpr std::chrono::seconds kUpdatePollPeriod {2};
inline constexpr std::chrono::minutes kUpdatePrepareDeadline {30};
inline constexpr std::chrono::seconds kUpdatePrepareRetry {3};
inline constexpr std::chrono::seconds kUpdateLeaseWait {60};
inline constexpr std::chrono::seconds kUpdateLeasePoll {1};
inline constexpr std::chrono::hours kUpdateDownloadAge {24};
inline constexpr std::chrono::seconds kUpdateRequestLimit {300};

struct UpdateState
{
    std::string phase; // idle, downloading, waiting, ready, installing, error; empty: unknown
    std::string version; // always written empty
};

// The phases of a running update: a new request is refused and no launcher starts.
bool updateRunning(const std::string &phase);

// "update-start". Errors: the state folder's check, "update already running", "invalid update
// presentation", the visibility file's check or write, the request file's creation (an existing
// one included).
base::Status requestServiceUpdate(const Config &config, const std::string &presentation);

// "update-prepare" in the worker: accepts when the worker is idle ("reconnect" also during an
// approved session), then sets updating and calls cancel. Errors: "invalid update mode",
// "active session", "unknown session state".
base::Status prepareWorkerUpdate(const std::string &mode, bool controllerConnected,
    const std::string &state, bool &updating, const std::function<void()> &cancel);

UpdateState readUpdateState(const Config &config);
base::Status writeUpdateState(
    const std::string &phase, const std::string &version, const Config &config);
bool updateWantsWindow(const Config &config);
// "reconnect" or empty.
std::string updatePrepareMode(const Config &config);

// <parent of the state folder>/updates.
std::string updatesFolder(const Config &config);

// A release manager for the service and the HTTP client it uses (which must outlive it).
struct ServiceUpdater
{
    std::unique_ptr<net::HttpClient> http;
    std::unique_ptr<updater::Manager> manager;
    ~ServiceUpdater();
};
// Errors: "SYSTEM required", the folders' checks, the updates folder's creation, ClientTLS's,
// "release build required".
base::Result<std::unique_ptr<ServiceUpdater>> newServiceUpdater(
    const Config &config, platform::Identity &process);

// Removes downloads at least 24 hours old that are private through and through.
void pruneServiceUpdates(
    std::chrono::system_clock::time_point now, const Config &config, platform::Identity &process);

// The release as a run uses it; tests replace it.
class ServiceRelease
{
public:
    virtual ~ServiceRelease() = default;
    virtual QCoro::Task<base::Status> download(base::CancellationToken context) = 0;
    // Runs the setup and waits for its exit, ending early when context ends. The error
    // updater::kSetupMayRun when the setup may have started and was not seen to end.
    virtual QCoro::Task<base::Status> launch(base::CancellationToken context) = 0;
    // Removes what download saved; the run calls it when the setup is not running from it.
    virtual void discard() = 0;
};

// What a run works with; unset members are the system's.
struct UpdateHooks
{
    base::Clock *clock = nullptr;
    platform::Identity *process = nullptr;
    platform::ServiceManager *manager = nullptr;
    platform::ConsoleSessions *sessions = nullptr;
    // A request to the worker of a session (CallInSession).
    std::function<QCoro::Task<CallResult>(std::string, std::string, std::int64_t)> callInSession;
    // The owner's application holds its lease in the session (ownerUIRunning).
    std::function<bool(std::int64_t)> ownerUIRunning;
    // The release to download and launch (newServiceUpdater's manager).
    std::function<base::Result<std::unique_ptr<ServiceRelease>>(const Config &)> release;
};

// One update from download to setup; the phases as it goes, and on failure (unless context
// ended) phase "error" and one diagnostic event in <state>/diagnostics-auto. A run that ends
// without the setup having started, or with its setup ended in failure, removes its download;
// a setup that may still be running keeps it for the pruning (a day old, at a service start).
QCoro::Task<> runServiceUpdate(base::CancellationToken context, Config config, UpdateHooks hooks);

// The poller: prunes once, then every 2 s takes a request and runs it to its end.
QCoro::Task<> serviceUpdates(base::CancellationToken context, Config config, UpdateHooks hooks);

} // namespace winagent
