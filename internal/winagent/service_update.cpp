/*
 * Runs the service's self-update and the small file protocol around it. The request, the
 * visibility mode and the phase are private files in the state folder. requestServiceUpdate writes
 * the mode, then creates the request. serviceUpdates polls for that request, deletes it and drives
 * runServiceUpdate, which records each phase through writeUpdateState while it downloads, asks the
 * active session's worker to prepare, waits for the owner's application to close and launches the
 * setup. ManagedRelease wraps the ServiceUpdater from newServiceUpdater and runs the blocking
 * launch on a pool thread; UpdateHooks members replace the system's clock, identity, service
 * manager, sessions, worker calls and release when set.
 */
#include "internal/winagent/service_update.h"

#include "internal/agent/client_tls.h"
#include "internal/base/atomic_file.h"
#include "internal/base/build_info.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/clientdiag/event.h"
#include "internal/clientdiag/queue.h"
#include "internal/net/http_client.h"
#include "internal/platform/console_sessions.h"
#include "internal/platform/identity.h"
#include "internal/platform/service_manager.h"
#include "internal/updater/manager.h"
#include "internal/winagent/protected_path.h"
#include "internal/winagent/service_run.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QScopeGuard>
#include <QThreadPool>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>

namespace winagent {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// The status file must stay below this size; one of 1024 bytes or more reads as an unknown state.
constexpr std::size_t kMaxStatusBytes = 1024;

std::string stateFile(const Config &config, const char *name)
{
    // Plain concatenation with no normalization, so "/s" and "update-status" give
    // "/s/update-status".
    return config.stateDir + "/" + name;
}

// The file's content when it passes the private check and is below limit bytes.
base::Result<std::string> readPrivate(const std::string &path, std::size_t limit)
{
    // The check runs before the open, and O_NOFOLLOW makes a link put in its place afterwards fail
    // to open instead of being followed.
    if (auto ok = protectedPath(path, true); !ok)
        return base::fail(ok.error());
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return base::fail(base::Error::fileOperation("open", path, errno));
    // The buffer is sized to the limit up front; reads fill it in place and it is trimmed to what
    // was read.
    std::string text(limit, '\0');
    std::size_t total = 0;
    // Reads stop at the limit, so a file of exactly limit bytes is refused like a larger one; with
    // limit 64, a 10-byte file reads 10, then 0, and comes back as those 10 bytes.
    while (total < limit) {
        const ssize_t n = ::read(fd.get(), text.data() + total, limit - total);
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::fail(base::Error::fileOperation("read", path, errno));
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    if (total >= limit)
        return base::fail("file too large");
    text.resize(total);
    return text;
}

std::string visibility(const Config &config)
{
    // Any failure (missing, unchecked or 64 bytes or more) gives an empty mode, so
    // updateWantsWindow answers false and updatePrepareMode answers empty.
    auto text = readPrivate(stateFile(config, kUpdateVisibilityFile), 64);
    return text ? *text : std::string();
}

bool oneOf(const std::string &value, std::initializer_list<const char *> words)
{
    for (const char *word : words) {
        if (value == word)
            return true;
    }
    return false;
}

// A new file only: a request already waiting makes this one fail.
base::Status createRequest(const std::string &path)
{
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return base::fail(base::Error::fileOperation("create", path, errno));
    constexpr std::string_view text = "owner\n";
    // A short or failed write removes the file so that no partial request is left for the poller;
    // errno is saved first because unlink may change it.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        const int error = errno;
        ::unlink(path.c_str());
        return base::fail(base::Error::fileOperation("write", path, error));
    }
    return {};
}

} // namespace

bool updateRunning(const std::string &phase)
{
    // "idle", "error" and an empty (unknown) phase are not running, so a new request is allowed
    // after any of them.
    return oneOf(phase, {"downloading", "waiting", "ready", "installing"});
}

base::Status requestServiceUpdate(const Config &config, const std::string &presentation)
{
    if (auto ok = protectedPath(config.stateDir, true); !ok)
        return ok;
    // An unreadable or malformed status file reads as an empty phase and does not block the
    // request.
    if (updateRunning(readUpdateState(config).phase))
        return base::fail("update already running");
    // An empty presentation means "show"; anything outside the three modes is refused before any
    // file is touched.
    std::string mode = presentation.empty() ? "show" : presentation;
    if (!oneOf(mode, {"show", "background", "show-reconnect"}))
        return base::fail("invalid update presentation");
    const std::string visible = stateFile(config, kUpdateVisibilityFile);
    struct stat st
    {
    };
    // An existing visibility file must pass the private check before it is replaced; only a
    // missing file skips it, and any other lstat error aborts.
    if (::lstat(visible.c_str(), &st) == 0) {
        if (auto ok = protectedPath(visible, true); !ok)
            return ok;
    } else if (errno != ENOENT) {
        return base::fail(base::Error::fileOperation("stat", visible, errno));
    }
    // The mode is written before the request is created, so the poller that takes the request
    // always finds the mode for that run.
    if (auto ok = base::WritePrivateFile(visible, mode, 0600); !ok)
        return ok;
    return createRequest(stateFile(config, kUpdateRequestFile));
}

base::Status prepareWorkerUpdate(const std::string &mode, bool controllerConnected,
    const std::string &state, bool &updating, const std::function<void()> &cancel)
{
    // Only "" and "reconnect" are accepted.
    if (mode != "" && mode != "reconnect")
        return base::fail("invalid update mode");
    const bool idleState = oneOf(state,
        {"ONLINE", "PAUSED", "OFFLINE", "STARTING", "CONNECTING", "ENGINE_FAILED", "SESSION_ENDED",
            "SESSION_DENIED"});
    // Without "reconnect" the worker must be idle and have no controller, so ONLINE with a
    // controller connected fails as "active session". With "reconnect" a connected controller is
    // tolerated and SESSION_APPROVED is also accepted; a state outside both lists then fails as
    // "unknown session state".
    bool accept = !controllerConnected && idleState;
    if (!accept && mode == "reconnect")
        accept = idleState || state == "SESSION_APPROVED";
    if (!accept)
        return base::fail(mode.empty() ? "active session" : "unknown session state");
    // updating is set before cancel runs, so whatever cancel ends already sees the update under
    // way.
    updating = true;
    if (cancel)
        cancel();
    return {};
}

UpdateState readUpdateState(const Config &config)
{
    auto text = readPrivate(stateFile(config, kUpdateStatusFile), kMaxStatusBytes);
    if (!text)
        return {};
    auto value = base::json::ParseObject(*text);
    if (!value)
        return {};
    UpdateState state;
    const auto phase = value->find("phase");
    const auto version = value->find("version");
    // A missing or non-string phase, or a version that is present but not a string, gives the
    // empty state rather than a partial one.
    if (phase == value->end() || !phase->is_string()
        || (version != value->end() && !version->is_string()))
        return {};
    state.phase = phase->get<std::string>();
    if (version != value->end())
        state.version = version->get<std::string>();
    return state;
}

base::Status writeUpdateState(
    const std::string &phase, const std::string &version, const Config &config)
{
    if (auto ok = protectedPath(config.stateDir, true); !ok)
        return ok;
    const std::string path = stateFile(config, kUpdateStatusFile);
    struct stat st
    {
    };
    // An existing status file must pass the private check before it is replaced; if lstat cannot
    // see it, it is written without the check.
    if (::lstat(path.c_str(), &st) == 0) {
        if (auto ok = protectedPath(path, true); !ok)
            return ok;
    }
    Value record = Value::object();
    record["phase"] = phase;
    // An empty version is left out of the record, and readUpdateState then leaves version empty.
    if (!version.empty())
        record["version"] = version;
    return base::WritePrivateFile(path, base::json::Encode(record), 0600);
}

bool updateWantsWindow(const Config &config)
{
    return oneOf(visibility(config), {"show", "show-reconnect"});
}

std::string updatePrepareMode(const Config &config)
{
    return visibility(config) == "show-reconnect" ? "reconnect" : "";
}

std::string updatesFolder(const Config &config)
{
    // The updates folder is a sibling of the state folder, so stateDir "/x/state" gives
    // "/x/updates".
    return fs::path(config.stateDir).lexically_normal().parent_path().string() + "/updates";
}

ServiceUpdater::~ServiceUpdater()
{
    // The manager uses the client to the end.
    manager.reset();
    http.reset();
}

base::Result<std::unique_ptr<ServiceUpdater>> newServiceUpdater(
    const Config &config, platform::Identity &process)
{
    // Creating and checking the download folders is limited to the SYSTEM identity.
    if (!process.isSystem())
        return base::fail("SYSTEM required");
    const std::string parent = fs::path(config.stateDir).lexically_normal().parent_path().string();
    for (const std::string &folder : {config.stateDir, parent}) {
        if (auto ok = protectedPath(folder, true); !ok)
            return base::fail(ok.error());
    }
    const std::string updates = updatesFolder(config);
    struct stat st
    {
    };
    // An existing path must pass the private check before use; otherwise it is created 0700, with
    // EEXIST tolerated when another creator wins the race.
    if (::lstat(updates.c_str(), &st) == 0) {
        if (auto ok = protectedPath(updates, true); !ok)
            return base::fail(ok.error());
    } else if (::mkdir(updates.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail(base::Error::fileOperation("create", updates, errno));
    }
    // Checked again after creation, so a folder made by someone else between the lstat and mkdir
    // is still refused.
    if (auto ok = protectedPath(updates, true); !ok)
        return base::fail(ok.error());
    auto tls = agent::ClientTLS(config.caFile);
    if (!tls)
        return base::fail(tls.error());
    std::int64_t build = 0;
    const std::string_view text = base::BuildText();
    // The whole build text must be a positive integer: "1234" gives 1234, while "1234-dev"
    // (trailing text) and "0" are both refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), build);
    if (ec != std::errc() || end != text.data() + text.size() || build <= 0)
        return base::fail("release build required");
    auto updater = std::make_unique<ServiceUpdater>();
    // The client is created before the manager, and the manager keeps only a raw pointer to it,
    // which is why the destructor resets the manager first.
    updater->http = std::make_unique<net::HttpClient>();
    updater->http->setTlsConfiguration(*tls);
    updater->manager = std::make_unique<updater::Manager>();
    updater->manager->Origin = config.server;
    updater->manager->CurrentBuild = build;
    updater->manager->Directory = updates;
    updater->manager->HTTP = updater->http.get();
    updater->manager->RequestLimit = kUpdateRequestLimit;
    return updater;
}

namespace {

// Private through and through: the folder and every entry under it, links refused.
bool privateTree(const fs::path &folder)
{
    // The folder itself and every entry reached by the recursive walk must pass; an iteration
    // error also makes the tree count as not private.
    if (!protectedPath(folder.string(), true))
        return false;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!protectedPath(it->path().string(), true))
            return false;
    }
    return !ec;
}

bool oldEnough(const fs::path &folder, std::chrono::system_clock::time_point now)
{
    struct stat st
    {
    };
    if (::lstat(folder.c_str(), &st) != 0)
        return false;
    // The modification time is compared with the wall clock: with a 24-hour age, a folder changed
    // 25 hours before now is old enough and one changed 23 hours before is not; a folder lstat
    // cannot read is never old enough.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return modified <= now - kUpdateDownloadAge;
}

bool hex32(const std::string &name)
{
    // Exactly 32 hex digits in either case.
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

void pruneIn(const fs::path &folder, std::chrono::system_clock::time_point now,
    const std::function<bool(const std::string &)> &candidate)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        // Only real directories whose name the candidate accepts are considered; links and files
        // are skipped.
        if (!it->is_directory(ec) || it->is_symlink(ec) || !candidate(path.filename().string()))
            continue;
        // Removal needs both the age and a fully private tree, so a folder with any failing entry
        // stays.
        if (oldEnough(path, now) && privateTree(path))
            fs::remove_all(path, ec);
        // Cleared so a failed removal does not end the scan of the remaining entries.
        ec.clear();
    }
}

} // namespace

void pruneServiceUpdates(
    std::chrono::system_clock::time_point now, const Config &config, platform::Identity &process)
{
    // Pruning is limited to the SYSTEM identity; any other identity returns at once.
    if (!process.isSystem())
        return;
    const std::string updates = updatesFolder(config);
    if (!protectedPath(updates, true))
        return;
    // Top-level release folders are pruned first, then 32-hex-digit folders in the desktop
    // subfolder, the second only when that subfolder passes its own check.
    pruneIn(updates, now, [](const std::string &name) { return name.starts_with("release-"); });
    const std::string desktop = updates + "/HalcyraRemote/desktop";
    if (protectedPath(desktop, true))
        pruneIn(desktop, now, hex32);
}

namespace {

platform::Identity &processOf(const UpdateHooks &hooks)
{
    return hooks.process ? *hooks.process : platform::SystemIdentity();
}

base::Clock &clockOf(const UpdateHooks &hooks)
{
    return hooks.clock ? *hooks.clock : base::SystemClock();
}

// The release manager of the service, its setup's wait on a pool thread.
class ManagedRelease final : public ServiceRelease
{
public:
    // The unique updater becomes shared so the pool task can hold its own reference.
    ManagedRelease(std::unique_ptr<ServiceUpdater> updater, platform::ServiceManager &manager,
        platform::Identity &process)
        : m_updater(std::move(updater))
        , m_manager(manager)
        , m_process(process)
    { }

    QCoro::Task<base::Status> download(base::CancellationToken context) override
    {
        co_return co_await m_updater->manager->Download(std::move(context), {});
    }

    QCoro::Task<base::Status> launch(base::CancellationToken context) override
    {
        // The promise is shared between this coroutine and the pool task; start() before the task
        // runs lets the future report it as running, and finish() after addResult resumes the
        // waiting coroutine.
        auto promise = std::make_shared<QPromise<base::Status>>();
        QFuture<base::Status> future = promise->future();
        promise->start();
        platform::ServiceManager *services = &m_manager;
        platform::Identity *process = &m_process;
        // The wait ends within one slice of context ending; the manager lives until it has.
        QThreadPool::globalInstance()->start(
            [promise, updater = m_updater, services, process, context] {
                // LaunchService blocks until the setup ends or context ends, which is why it runs
                // off the event loop.
                promise->addResult(updater->manager->LaunchService(*services, *process, context));
                promise->finish();
            });
        base::Status launched = co_await future;
        co_return launched;
    }

    void discard() override { m_updater->manager->Discard(); }

private:
    std::shared_ptr<ServiceUpdater> m_updater;
    platform::ServiceManager &m_manager;
    platform::Identity &m_process;
};

base::Result<std::unique_ptr<ServiceRelease>> releaseOf(
    const UpdateHooks &hooks, const Config &config)
{
    // A release hook takes precedence and nothing else is built; otherwise the real updater is
    // built and may fail its identity, folder, TLS or build checks.
    if (hooks.release)
        return hooks.release(config);
    auto updater = newServiceUpdater(config, processOf(hooks));
    if (!updater)
        return base::fail(updater.error());
    platform::ServiceManager &manager
        = hooks.manager ? *hooks.manager : platform::SystemServiceManager();
    return std::unique_ptr<ServiceRelease>(
        std::make_unique<ManagedRelease>(std::move(*updater), manager, processOf(hooks)));
}

std::int64_t activeSession(const UpdateHooks &hooks)
{
    const platform::ConsoleSessions &sessions
        = hooks.sessions ? *hooks.sessions : platform::SystemConsoleSessions();
    // Looked up on each call, so worker calls and lease checks follow whichever console session is
    // active at that moment.
    return sessions.activeConsoleSession();
}

QCoro::Task<CallResult> callWorker(
    const UpdateHooks &hooks, std::string command, std::string argument)
{
    const std::int64_t session = activeSession(hooks);
    if (hooks.callInSession)
        co_return co_await hooks.callInSession(std::move(command), std::move(argument), session);
    co_return co_await CallInSession(std::move(command), std::move(argument), session);
}

bool leaseHeld(const UpdateHooks &hooks)
{
    const std::int64_t session = activeSession(hooks);
    if (hooks.ownerUIRunning)
        return hooks.ownerUIRunning(session);
    const platform::ConsoleSessions &sessions
        = hooks.sessions ? *hooks.sessions : platform::SystemConsoleSessions();
    return ownerUIRunning(session, sessions);
}

// The run's failure: phase error, and the event unless the service is stopping.
void failRun(const base::CancellationToken &context, const Config &config, const UpdateHooks &hooks,
    const char *stage)
{
    (void)writeUpdateState("error", "", config); // nothing more to tell anyone about it
    // The error phase is written even on cancel; only the event is skipped.
    if (context.isCanceled())
        return;
    clientdiag::Event event = clientdiag::New("update", "service-update", "INSTALL_SERVICE_FAILED",
        base::VersionText(), 0, clockOf(hooks));
    std::int64_t build = 0;
    const std::string_view text = base::BuildText();
    // A build text that does not parse leaves build at 0; a leading number such as "12x" still
    // gives 12.
    std::from_chars(text.data(), text.data() + text.size(), build);
    event.build = build;
    event.stage = stage;
    clientdiag::Queue(config.stateDir + "/diagnostics-auto", clockOf(hooks)).Record(event);
}

// Done: the step succeeded; Failed: its deadline passed or the loop saw the context end; Ended: a
// sleep was cut short by the context.
enum class Wait { Done, Failed, Ended };

// Asks the worker to prepare every 3 s until it accepts or 30 minutes pass.
QCoro::Task<Wait> prepareWorker(
    const base::CancellationToken &context, const Config &config, const UpdateHooks &hooks)
{
    base::Clock &clock = clockOf(hooks);
    // Deadlines use the steady clock, so wall-clock changes cannot stretch or shorten the 30
    // minutes; at 3 s between requests that is at most about 600 attempts.
    const auto deadline = clock.steadyNow() + kUpdatePrepareDeadline;
    while (!context.isCanceled() && clock.steadyNow() < deadline) {
        CallResult reply = co_await callWorker(hooks, "update-prepare", updatePrepareMode(config));
        if (reply.error)
            co_return Wait::Done;
        if (!co_await clock.sleep(kUpdatePrepareRetry, context))
            co_return Wait::Ended;
    }
    co_return Wait::Failed;
}

// Waits up to 60 s for the owner's application to close.
QCoro::Task<Wait> awaitOwnerClosed(const base::CancellationToken &context, const UpdateHooks &hooks)
{
    base::Clock &clock = clockOf(hooks);
    const auto deadline = clock.steadyNow() + kUpdateLeaseWait;
    for (;;) {
        // The lease is checked before the deadline, so an application already closed passes at
        // once and a last check still happens when the 60 s run out.
        if (!leaseHeld(hooks))
            co_return Wait::Done;
        if (clock.steadyNow() >= deadline)
            co_return Wait::Failed;
        if (!co_await clock.sleep(kUpdateLeasePoll, context))
            co_return Wait::Ended;
    }
}

} // namespace

QCoro::Task<> runServiceUpdate(base::CancellationToken context, Config config, UpdateHooks hooks)
{
    (void)writeUpdateState("downloading", "", config); // the phase is shown, not relied on
    // A release that cannot be built is reported as a failed download.
    auto release = releaseOf(hooks, config);
    // No co_await inside a conditional expression: GCC destroys its temporaries twice.
    base::Status downloaded;
    if (release)
        downloaded = co_await (*release)->download(context);
    else
        downloaded = base::fail(release.error());
    if (!downloaded) {
        failRun(context, config, hooks, "DOWNLOAD");
        co_return;
    }
    // Each run downloads afresh: a download no setup ran from goes with its run, or repeated
    // requests that fail would fill the updates folder until the service's next start.
    bool keepDownload = false;
    // Created only after a successful download, so *release is valid whenever it runs; every later
    // exit discards unless keepDownload says otherwise.
    const auto discard = qScopeGuard([&] {
        if (!keepDownload)
            (*release)->discard();
    });
    (void)writeUpdateState("waiting", "", config);
    const Wait prepared = co_await prepareWorker(context, config, hooks);
    if (prepared == Wait::Ended)
        co_return;
    if (prepared == Wait::Failed) {
        // The 30 minutes passed, or the service is stopping: no event for the latter.
        failRun(context, config, hooks, "PREPARE");
        co_return;
    }
    (void)writeUpdateState("ready", "", config);
    const Wait closed = co_await awaitOwnerClosed(context, hooks);
    if (closed == Wait::Ended)
        co_return;
    if (closed == Wait::Done) {
        (void)writeUpdateState("installing", "", config);
        keepDownload = true; // while the setup may run from it
        // keepDownload is set before the await so that a cancel during launch keeps the files the
        // setup may be using.
        base::Status launched = co_await (*release)->launch(context);
        // A setup that stops this service ends the wait too: the setup's own record stands, and
        // it may still be running from the download.
        if (launched || context.isCanceled())
            co_return;
        // Only a setup that surely did not start or has ended lets its download go; one whose
        // end was not seen leaves it to the pruning.
        keepDownload = launched.error().text() == updater::kSetupMayRun;
    }
    (void)co_await callWorker(hooks, "update-cancel", ""); // the worker's answer changes nothing
    failRun(context, config, hooks, "PREPARE");
}

QCoro::Task<> serviceUpdates(base::CancellationToken context, Config config, UpdateHooks hooks)
{
    base::Clock &clock = clockOf(hooks);
    // Pruning uses the wall clock, since download ages come from file modification times.
    pruneServiceUpdates(clock.now(), config, processOf(hooks));
    const std::string request = stateFile(config, kUpdateRequestFile);
    while (!context.isCanceled()) {
        // A request is taken only when it passes the check and this poller's unlink succeeds; the
        // run is awaited before the next poll, so runs never overlap. A request failing the check
        // is left in place and retried every period.
        if (protectedPath(request, true) && ::unlink(request.c_str()) == 0)
            co_await runServiceUpdate(context, config, hooks);
        if (!co_await clock.sleep(kUpdatePollPeriod, context))
            break;
    }
}

} // namespace winagent
