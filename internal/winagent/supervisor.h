#pragma once

// The service's supervisor: keeps the worker (root) and the launcher tovrin-ui (the console user)
// running in the active console session. One pass looks at the console, closes children of an
// old session or that have ended, and starts what is missing.
//
// A child that fails (a non-zero exit or a failed start) is started again after 2 s, then 4, 8
// ... at most 60 s, so that a broken installation does not restart, and show its message, every
// pass for ever; a child that lived 60 s, a clean exit or a change of the console starts the
// count again. One event is logged per streak of failed starts.
//
// Threads: everything here runs on the supervisor's own thread; nothing is shared.

#include "internal/base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base {
class Clock;
}
namespace platform {
class ConsoleSessions;
}

namespace winagent {

inline constexpr std::chrono::seconds kSupervisePeriod {2};
inline constexpr std::chrono::seconds kFirstRestartDelay {2};
inline constexpr std::chrono::seconds kMaxRestartDelay {60};
inline constexpr std::chrono::seconds kHealthyLifetime {60};
inline constexpr std::chrono::seconds kSasSpacing {2};
inline constexpr const char *kSasSentText
    = "SAS dispatched using the registered SCM service token; SendSAS has no visual "
      "acknowledgement";

// Event ids of the service's log.
enum class EventId : int {
    ExecutableUnprotected = 1001,
    ConfigFailed = 1002,
    WorkerStartFailed = 1003,
    LauncherStartFailed = 1004,
    CleanFailed = 1005,
    BridgeFailed = 1006,
    SasFailed = 1007,
    SasSent = 1008,
    MigrationFailed = 1009,
};

// One started process and everything it started.
class Child
{
public:
    virtual ~Child() = default;
    virtual std::int64_t session() const = 0;
    virtual bool alive() = 0;
    // Ended with exit code 0.
    virtual bool exitedClean() = 0;
    // Ends every process of the child and waits for them (at most 5 s).
    virtual void close() = 0;
};

struct SupervisorDeps
{
    platform::ConsoleSessions *sessions = nullptr; // the system's when null
    base::Clock *clock = nullptr; // the system clock when null
    // Starts this program (asUser false, as root) or tovrin-ui (as the session's user).
    std::function<base::Result<std::unique_ptr<Child>>(
        std::int64_t session, const std::vector<std::string> &args, bool asUser)>
        launch;
    // The owner's desktop application holds its lease in the session.
    std::function<bool(std::int64_t session)> ownerUIRunning;
    // The service's event log.
    std::function<void(EventId id, bool error, const std::string &text)> log;
    // Sends the secure attention sequence to the console session; requests are dropped without
    // it.
    std::function<base::Status(std::int64_t session)> injectSas;
    // A self-update is under way: no launcher starts meanwhile.
    std::function<bool()> updateRunning;
    // The first launcher after an update opens the window; told once it has started.
    bool showAfterUpdate = false;
    std::function<void()> launcherShown;
};

class Supervisor
{
public:
    Supervisor(std::string configPath, SupervisorDeps deps);
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // superviseConsoleSession: one pass.
    void pass();
    // Closes both children (the service's stop).
    void closeChildren();
    // A request of the secure attention bridge: served for a live worker's session, at most
    // once every kSasSpacing, else dropped; each result is logged.
    void sasRequest();

    Child *worker() const { return m_worker.get(); }
    Child *launcher() const { return m_launcher.get(); }

private:
    struct Restart
    {
        std::chrono::milliseconds delay {0};
        std::optional<std::chrono::steady_clock::time_point> notBefore;
        std::chrono::steady_clock::time_point started;
        bool lastLaunchFailed = false;
    };
    void failed(Restart &restart);
    // Launches one child; a failure is logged once per streak and delays the next try.
    std::unique_ptr<Child> start(Restart &restart, std::int64_t session,
        const std::vector<std::string> &args, bool asUser, EventId failure);
    bool due(const Restart &restart) const;
    void closeWorker();
    void closeLauncher();

    std::string m_config;
    SupervisorDeps m_deps;
    std::unique_ptr<Child> m_worker;
    std::unique_ptr<Child> m_launcher;
    std::optional<std::int64_t> m_lastSession;
    bool m_cleanExit = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastSas;
    Restart m_workerRestart;
    Restart m_launcherRestart;
};

} // namespace winagent
