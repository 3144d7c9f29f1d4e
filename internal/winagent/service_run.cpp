/*
 * Runs the agent as a Linux system service. Execute first checks that it runs as root from a
 * protected executable and folder, with CAP_SETUID, CAP_SETGID and CAP_KILL in effect. It then
 * recovers any server migration, loads the configuration and opens the SAS bridge; each failed
 * step exits with its own code, most of them also logged to the journal. Next it builds a
 * Supervisor whose dependencies are closures over launch, ownerUIRunning, logEvent and the update
 * files, and drives it from a Qt event loop: session changes, a periodic timer and readable SAS
 * requests all call into it. The manager's stop request ends the loop, after which updates are
 * cancelled and awaited, children and bridge closed and session files cleaned.
 */
#include "internal/winagent/service_run.h"

#include "internal/base/unique_fd.h"
#include "internal/platform/console_sessions.h"
#include "internal/platform/identity.h"
#include "internal/platform/job_process.h"
#include "internal/platform/owner_ui_lease.h"
#include "internal/platform/service_host.h"
#include "internal/winagent/config.h"
#include "internal/winagent/protected_path.h"
#include "internal/winagent/sas_bridge.h"
#include "internal/winagent/sas_inject.h"
#include "internal/winagent/server_migration.h"
#include "internal/winagent/service_update.h"
#include "internal/winagent/worker.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <systemd/sd-journal.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// environ is read only in testing builds, to pass HALCYRA_TEST_ variables on to the children.
extern char **environ;

namespace winagent {
namespace {

// These are Linux capability numbers, tested as bits of the CapEff mask: CAP_KILL is 5, CAP_SETGID
// is 6 and CAP_SETUID is 7.
constexpr int kCapKill = 5;
constexpr int kCapSetgid = 6;
constexpr int kCapSetuid = 7;

// Returns the parent folder, so "/a/b/c" gives "/a/b". It is used for the executable's folder, a
// child's working directory and the testbed journal path.
std::string folderOf(const std::string &path)
{
    return std::filesystem::path(path).parent_path().string();
}

// Adapts a started JobProcess to the supervisor's Child interface and remembers the session the
// child was launched for. It owns the job.
class JobChild : public Child
{
public:
    JobChild(std::unique_ptr<platform::JobProcess> job, std::int64_t session)
        : m_job(std::move(job))
        , m_session(session)
    { }
    std::int64_t session() const override { return m_session; }
    bool alive() override { return m_job->alive(); }
    // A clean exit needs the job to be gone and its exit code to be 0, so a job that is still
    // running never counts as clean.
    bool exitedClean() override { return !m_job->alive() && m_job->exitCode() == 0; }
    void close() override { m_job->close(); }

private:
    std::unique_ptr<platform::JobProcess> m_job;
    std::int64_t m_session;
};

// Testing builds pass their switches on to the children.
void addTestingEnvironment(std::vector<std::string> &env, std::int64_t session)
{
#ifdef HALCYRA_TESTING
    // Copies every HALCYRA_TEST_ variable except the session one, then appends this child's own
    // session value. The child therefore sees the session it was launched into, not the one the
    // service inherited.
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("HALCYRA_TEST_") && !text.starts_with("HALCYRA_TEST_SESSION="))
            env.emplace_back(text);
    }
    env.push_back("HALCYRA_TEST_SESSION=" + std::to_string(session));
#else
    (void)env;
    (void)session;
#endif
}

// Testing builds can force the session job where a cgroup would be used, so that both kinds run
// in CI.
platform::JobKind jobKind()
{
#ifdef HALCYRA_TESTING
    // Any other value, or no value, keeps Automatic.
    if (const char *kind = std::getenv("HALCYRA_TEST_JOB_KIND");
        kind && std::string(kind) == "session")
        return platform::JobKind::Session;
#endif
    return platform::JobKind::Automatic;
}

std::string testbedJournal()
{
#ifdef HALCYRA_TESTING
    // The journal socket lives beside the testbed manager's socket, so ".../manager" gives
    // ".../journal". The result is empty outside testing builds or when the variable is unset, and
    // empty selects the real journal.
    if (const char *manager = std::getenv("HALCYRA_TEST_SERVICE_MANAGER"))
        return folderOf(manager) + "/journal";
#endif
    return {};
}

std::string ownExecutable()
{
    std::error_code ec;
    // Resolving /proc/self/exe gives the path of the running binary. On error it returns an empty
    // string, which Execute turns into kExitExecutable.
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

} // namespace

// Returns false when the session's user or environment cannot be read, or when XDG_RUNTIME_DIR is
// missing or empty. Otherwise it checks the lease in that run folder for that session and uid, so
// a lease file of another user does not count.
bool ownerUIRunning(std::int64_t session, const platform::ConsoleSessions &sessions)
{
    const auto uid = sessions.sessionUser(session);
    const auto env = sessions.sessionEnvironment(session);
    if (!uid || !env)
        return false;
    const auto run = env->find("XDG_RUNTIME_DIR");
    if (run == env->end() || run->second.empty())
        return false;
    return platform::OwnerUILeaseHeld(run->second, session, *uid);
}

void logEvent(EventId id, bool error, const std::string &text)
{
    // These are syslog priorities: 3 is error and 6 is information.
    const int priority = error ? 3 : 6;
    const std::string testbed = testbedJournal();
    if (!testbed.empty()) {
        // The testbed entry carries the same fields as the real journal call, one KEY=VALUE per
        // line, sent as a single datagram.
        const std::string entry = std::string("SYSLOG_IDENTIFIER=") + kEventSource
            + "\nPRIORITY=" + std::to_string(priority)
            + "\nTOVRIN_EVENT_ID=" + std::to_string(static_cast<int>(id)) + "\nMESSAGE=" + text;
        base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // The address is zero-initialised, so a path that strncpy truncates to sun_path minus one
        // byte stays terminated.
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, testbed.c_str(), sizeof address.sun_path - 1);
        (void)!::sendto(fd.get(), entry.data(), entry.size(), 0,
            reinterpret_cast<sockaddr *>(&address), sizeof address);
        // With a testbed, entries go only to its socket. A failed send is dropped without any
        // other record.
        return;
    }
    // sd_journal_send takes field formats with their arguments and needs the trailing nullptr to
    // end the list.
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s",
        kEventSource, "TOVRIN_EVENT_ID=%d", static_cast<int>(id), nullptr);
}

// Reads the hexadecimal CapEff field and requires bits 7, 6 and 5. For example, "00000000000000e0"
// is 0xe0, that is 128+64+32, which passes, while a mask without bit 5 fails naming capability 5.
// A status file without a CapEff line fails as unreadable.
base::Status enableServicePrivileges()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("CapEff:"))
            continue;
        // substr(7) skips "CapEff:", and stoull in base 16 skips the tab that follows it.
        const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
        for (const int cap : {kCapSetuid, kCapSetgid, kCapKill}) {
            if (!(effective & (1ULL << cap)))
                return base::fail("missing service privilege " + std::to_string(cap));
        }
        return {};
    }
    return base::fail("service privileges unreadable");
}

base::Result<std::unique_ptr<Child>> launch(const std::string &executable, std::int64_t session,
    const std::vector<std::string> &args, bool asUser, const platform::ConsoleSessions &sessions)
{
    // Both kinds of child need the session's environment, so it is read first and any failure is
    // returned.
    auto sessionEnv = sessions.sessionEnvironment(session);
    if (!sessionEnv)
        return base::fail(sessionEnv.error());
    platform::JobSpec spec;
    spec.args = args;
    // The root child runs this same executable with a minimal environment: a fixed PATH, whichever
    // of the three display variables the session has, and TOVRIN_SESSION.
    if (!asUser) {
        spec.program = executable;
        spec.environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
        for (const char *name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
            const auto found = sessionEnv->find(name);
            if (found != sessionEnv->end())
                spec.environment.push_back(found->first + "=" + found->second);
        }
        spec.environment.push_back("TOVRIN_SESSION=" + std::to_string(session));
    } else {
        // The launcher must sit beside the executable and pass the non-private protectedPath check
        // before it is started as the user.
        spec.program = folderOf(executable) + "/" + kLauncherName;
        if (auto ok = protectedPath(spec.program, false); !ok)
            return base::fail(ok.error());
        const auto uid = sessions.sessionUser(session);
        if (!uid)
            return base::fail(uid.error());
        passwd entry {};
        passwd *found = nullptr;
        std::vector<char> buffer(16384);
        // Looks up the user with a 16 KiB buffer. A lookup error or a missing entry both become
        // "unknown user".
        if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            return base::fail("unknown user");
        // getgrouplist returns -1 when 64 slots are too few and stores the needed count, so the
        // vector grows and the call is repeated. The final resize trims the vector to the count
        // actually filled.
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            ::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count);
        }
        groups.resize(static_cast<std::size_t>(count));
        // The launcher runs with the session user's uid, primary gid and supplementary groups.
        spec.uid = *uid;
        spec.gid = entry.pw_gid;
        spec.groups = std::move(groups);
        spec.environment.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
        // After the fixed PATH, every variable of the session environment is appended.
        for (const auto &[name, value] : *sessionEnv)
            spec.environment.push_back(name + "=" + value);
    }
    // Both kinds of child start in the folder of their program, and both programs live in the same
    // folder.
    spec.workingDir = folderOf(spec.program);
    addTestingEnvironment(spec.environment, session);
    // The job kind is Automatic unless a testing build forces Session. A start failure is returned
    // as the error.
    auto job = platform::JobProcess::Start(spec, jobKind());
    if (!job)
        return base::fail(job.error());
    return std::unique_ptr<Child>(std::make_unique<JobChild>(std::move(*job), session));
}

namespace {

// At every start: a request left from before is dropped, and the phase is idle again.
void prepareUpdateFiles(const Config &config)
{
    // The request file is removed only when protectedPath accepts it with private access. The
    // phase is then written as "idle", and a write failure is logged as ConfigFailed without
    // stopping the start.
    const std::string request = config.stateDir + "/" + kUpdateRequestFile;
    if (protectedPath(request, true))
        ::unlink(request.c_str());
    if (auto ok = writeUpdateState("idle", "", config); !ok)
        logEvent(EventId::ConfigFailed, true, ok.error().describe());
}

void removeUpdateVisibility(const Config &config)
{
    // Removes the visibility file under the same private check. The supervisor calls this through
    // launcherShown.
    const std::string visible = config.stateDir + "/" + kUpdateVisibilityFile;
    if (protectedPath(visible, true))
        ::unlink(visible.c_str());
}

} // namespace

int Execute(const std::string &configPath, platform::Identity &process)
{
    // A non-root process exits with kExitNotSystem before anything is logged.
    if (!process.isSystem())
        return kExitNotSystem;
    const std::string executable = ownExecutable();
    if (executable.empty())
        return kExitExecutable;
    // Both the binary and its folder must pass protectedPath. A writable folder logs
    // ExecutableUnprotected, whose message begins "excessive permissions", and exits with
    // kExitExecutable.
    for (const std::string &path : {executable, folderOf(executable)}) {
        if (auto ok = protectedPath(path, false); !ok) {
            logEvent(EventId::ExecutableUnprotected, true, ok.error().describe());
            return kExitExecutable;
        }
    }
    if (!enableServicePrivileges())
        return kExitPrivileges;
    // Migration recovery runs before LoadConfig, so the configuration read is the one that
    // recovery leaves in place.
    if (auto ok = RecoverServerMigration(configPath, process); !ok) {
        logEvent(EventId::MigrationFailed, true, ok.error().describe());
        return kExitConfig;
    }
    Config config;
    if (auto ok = LoadConfig(configPath, config); !ok) {
        logEvent(EventId::ConfigFailed, true, ok.error().describe());
        return kExitConfig;
    }
    (void)platform::BecomeSubreaper();
    // The bridge listens on the platform's SAS request socket. Its descriptor drives sasRequests
    // below.
    auto bridge = newSASBridge(process, platform::sasRequestSocketPath());
    if (!bridge) {
        logEvent(EventId::BridgeFailed, true, bridge.error().describe());
        return kExitBridge;
    }

    platform::ConsoleSessions &sessions = platform::SystemConsoleSessions();
    // The closures capture executable, sessions, sas and config by reference. All of them are
    // declared before supervisor, so they outlive it.
    SupervisorDeps deps;
    deps.sessions = &sessions;
    deps.launch = [&](std::int64_t session, const std::vector<std::string> &args, bool asUser) {
        return launch(executable, session, args, asUser, sessions);
    };
    deps.ownerUIRunning = [&](std::int64_t session) { return ownerUIRunning(session, sessions); };
    deps.log = logEvent;
    SasContext sas;
    sas.process = &process;
    sas.injector = &platform::SystemSasInjector();
    sas.activeSession = [&sessions] { return sessions.activeConsoleSession(); };
    sas.policyFile = sasPolicyFile();
    deps.injectSas = [&sas](std::int64_t session) { return injectConsoleSAS(session, sas); };
    // The request is cleared and the phase reset before the update closures and updateWantsWindow
    // read the update files.
    prepareUpdateFiles(config);
    deps.updateRunning = [&config] { return updateRunning(readUpdateState(config).phase); };
    deps.showAfterUpdate = updateWantsWindow(config);
    deps.launcherShown = [&config] { removeUpdateVisibility(config); };
    Supervisor supervisor(configPath, deps);

    QEventLoop loop;
    // The stop watch only quits the loop; all teardown follows exec.
    auto stopWatch = platform::ServiceHost::watchStop([&] { loop.quit(); });
    // Session changes and the timer both call pass, the timer every kSupervisePeriod milliseconds.
    auto sessionWatch = sessions.watch([&] { supervisor.pass(); });
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { supervisor.pass(); });
    tick.start(std::chrono::milliseconds(kSupervisePeriod));
    QSocketNotifier sasRequests((*bridge)->fd(), QSocketNotifier::Read);
    QObject::connect(&sasRequests, &QSocketNotifier::activated, [&] {
        // A readable descriptor becomes a supervisor request only when take reports one.
        if ((*bridge)->take())
            supervisor.sasRequest();
    });
    (void)platform::ServiceHost::notifyReady();
    supervisor.pass();
    const base::CancellationToken running;
    // The update coroutine starts before the loop and makes progress inside it.
    QCoro::Task<> updates = serviceUpdates(running, config, {});
    loop.exec();
    // A setup being waited for lets go within moments; the update then writes nothing more.
    running.cancel();
    // Waiting here ends the task while config and running, which it uses, are still alive.
    QCoro::waitFor(std::move(updates));

    (void)platform::ServiceHost::notifyStopping();
    tick.stop();
    supervisor.closeChildren();
    (*bridge)->close();
    // A failed cleanup is logged, but the exit code is still 0. After a stop no "native-" entry
    // may remain in the state folder.
    if (auto ok = cleanSessions(config.stateDir); !ok)
        logEvent(EventId::CleanFailed, true, ok.error().describe());
    return 0;
}

} // namespace winagent
