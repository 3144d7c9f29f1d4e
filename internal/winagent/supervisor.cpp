/*
 * Carries out the supervision pass and the restart back-off behind it. Each pass reads the active
 * console session. A change of session resets both Restart records and the clean-exit flag. The
 * pass then closes children that have ended or belong to another session, starts the worker, and
 * starts the launcher unless held back. failed(), due() and start() share each Restart record:
 * failed() sets the delay and the next allowed time, due() checks that time, and start() clears it
 * on success. When the deps leave them null, the clock and the session source come from the
 * system.
 */
#include "internal/winagent/supervisor.h"

#include "internal/base/clock.h"
#include "internal/platform/console_sessions.h"

#include <algorithm>
#include <string>
#include <vector>

namespace winagent {
namespace {

// "No console": logind has no active user session, or the seat reports the unset id.
bool noConsole(std::int64_t session)
{
    return session == 0 || session == 0xFFFFFFFF;
}

base::Clock &clockOf(const SupervisorDeps &deps)
{
    return deps.clock ? *deps.clock : base::SystemClock();
}

} // namespace

Supervisor::Supervisor(std::string configPath, SupervisorDeps deps)
    : m_config(std::move(configPath))
    , m_deps(std::move(deps))
{ }

Supervisor::~Supervisor()
{
    closeChildren();
}

void Supervisor::closeChildren()
{
    closeWorker();
    closeLauncher();
}

void Supervisor::closeWorker()
{
    if (m_worker)
        m_worker->close();
    m_worker.reset();
}

void Supervisor::closeLauncher()
{
    if (m_launcher)
        m_launcher->close();
    m_launcher.reset();
}

void Supervisor::sasRequest()
{
    // Requests are dropped when there is no live worker or no injector.
    if (!m_worker || !m_worker->alive() || !m_deps.injectSas)
        return;
    const auto now = clockOf(m_deps).steadyNow();
    // A request exactly kSasSpacing after the last one is still dropped. The time is stored before
    // sending, so a failed send also counts toward the spacing.
    if (m_lastSas && now - *m_lastSas <= kSasSpacing)
        return;
    m_lastSas = now;
    const base::Status sent = m_deps.injectSas(m_worker->session());
    if (!m_deps.log)
        return;
    if (sent)
        m_deps.log(EventId::SasSent, false, kSasSentText);
    else
        m_deps.log(EventId::SasFailed, true, sent.error().describe());
}

void Supervisor::failed(Restart &restart)
{
    base::Clock &clock = clockOf(m_deps);
    const auto now = clock.steadyNow();
    // A child that lived at least kHealthyLifetime starts the back-off again. Otherwise the delay
    // doubles: 2, 4, 8, 16, 32, then 60 instead of 64.
    const bool healthy = now - restart.started >= kHealthyLifetime;
    if (restart.delay.count() == 0 || healthy)
        restart.delay = kFirstRestartDelay;
    else
        restart.delay = std::min<std::chrono::milliseconds>(restart.delay * 2, kMaxRestartDelay);
    restart.notBefore = now + restart.delay;
}

bool Supervisor::due(const Restart &restart) const
{
    base::Clock &clock = clockOf(m_deps);
    // Without notBefore a start is due at once.
    return !restart.notBefore || clock.steadyNow() >= *restart.notBefore;
}

std::unique_ptr<Child> Supervisor::start(Restart &restart, std::int64_t session,
    const std::vector<std::string> &args, bool asUser, EventId failure)
{
    base::Clock &clock = clockOf(m_deps);
    auto started = m_deps.launch(session, args, asUser);
    if (!started) {
        // Only the first failure of a streak is logged; a success ends the streak.
        if (!restart.lastLaunchFailed && m_deps.log)
            m_deps.log(failure, true, started.error().describe());
        restart.lastLaunchFailed = true;
        failed(restart);
        return nullptr;
    }
    restart.started = clock.steadyNow();
    // The delay is kept on success, so a child that fails soon after doubles from its last delay.
    restart.notBefore.reset();
    restart.lastLaunchFailed = false;
    return std::move(*started);
}

void Supervisor::pass()
{
    platform::ConsoleSessions &sessions
        = m_deps.sessions ? *m_deps.sessions : platform::SystemConsoleSessions();
    const std::int64_t session = sessions.activeConsoleSession();
    // A new session gets fresh back-off. A launcher that exited cleanly in the old session may
    // start again.
    if (m_lastSession != session) {
        m_cleanExit = false;
        m_lastSession = session;
        m_workerRestart = {};
        m_launcherRestart = {};
    }

    if (m_worker && (m_worker->session() != session || !m_worker->alive())) {
        // A worker whose session moved is not counted as failed, and its launcher is closed with
        // it.
        const bool moved = m_worker->session() != session;
        if (!moved) {
            if (m_worker->exitedClean())
                m_workerRestart.delay = {};
            else
                failed(m_workerRestart);
        }
        closeWorker();
        if (moved)
            closeLauncher();
    }
    if (m_launcher && m_launcher->session() != session)
        closeLauncher();
    // Children from the old session are already closed above, and nothing starts without a
    // console.
    if (noConsole(session))
        return;

    if (!m_worker && due(m_workerRestart)) {
        m_worker = start(m_workerRestart, session, {"--worker", "--config", m_config}, false,
            EventId::WorkerStartFailed);
    }

    if (m_launcher && !m_launcher->alive()) {
        // A clean launcher exit blocks further launcher starts until the console session changes.
        m_cleanExit = m_launcher->exitedClean();
        if (m_cleanExit)
            m_launcherRestart.delay = {};
        else
            failed(m_launcherRestart);
        closeLauncher();
    }
    const bool show = m_deps.showAfterUpdate;
    // The window an update asked for opens even beside the owner's running application, so that
    // the request is used up now and not when the owner next closes that application.
    const bool leaseHeld = !show && m_deps.ownerUIRunning && m_deps.ownerUIRunning(session);
    if (m_launcher || m_cleanExit || leaseHeld || !due(m_launcherRestart))
        return;
    // While an update runs, no launcher starts, even when everything else allows one.
    if (m_deps.updateRunning && m_deps.updateRunning())
        return;
    m_launcher = start(m_launcherRestart, session,
        show ? std::vector<std::string> {"--ui"}
             : std::vector<std::string> {"--ui", "--background"},
        true, EventId::LauncherStartFailed);
    // The request is used up only once a launcher has started, so a failed start keeps it for the
    // next pass.
    if (show && m_launcher) {
        m_deps.showAfterUpdate = false;
        if (m_deps.launcherShown)
            m_deps.launcherShown();
    }
}

} // namespace winagent
