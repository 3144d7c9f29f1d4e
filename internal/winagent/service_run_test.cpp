/*
 * Tests the service mode end to end. Each fixture installs the programs, the configuration and a
 * machine-protected identity under a testing root, writes an agent unit for the testbed's service
 * manager, and starts the service through that manager. Seat files decide which console session is
 * active and which user owns it. The stub desktop program appends lines to a shared record file,
 * and status calls into a session show whether its worker answers. The cases cover following the
 * console between users, a clean stop, children ending when the service is killed in either job
 * kind, the exit code and journal event of each start failure, and the owner-UI lease check
 * against a fake session source.
 */
#include "internal/winagent/service_run.h"
#include "tests/support/read_file.h"

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/identity/identity.h"
#include "internal/platform/console_sessions.h"
#include "internal/platform/owner_ui_lease.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/test_env.h"
#include "internal/winagent/control_socket.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e_util.h"
#include "tests/support/service_manager_driver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace winagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts processes whose executable path begins with folder plus "/". A count of zero after a stop
// means no child of the install is left.
int programsOf(const std::string &folder)
{
    return static_cast<int>(testsupport::ProcessesOf(folder + "/").size());
}

// Running, not a zombie.
bool running(pid_t pid)
{
    // The state is the character two past the last ')' in /proc/<pid>/stat; rfind is used because
    // the process name may itself contain ')'. A vanished process reads as empty and counts as not
    // running, and so does a zombie, 'Z'.
    const std::string stat = testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The checks below read /proc files of processes that may end at any moment: a file that opens
// but whose read fails (ESRCH there, EISDIR for a folder) reads as empty instead of throwing.
TEST(ReadWholeFileTest, AFileThatOpensButCannotBeReadReadsAsEmpty)
{
    // A folder opens but cannot be read, so it reads as empty, while /proc/self/stat reads
    // normally.
    EXPECT_EQ(testsupport::ReadWholeFile(fs::temp_directory_path()), "");
    EXPECT_FALSE(testsupport::ReadWholeFile("/proc/self/stat").empty());
}

// The service installed under a testing root and run by the testbed's manager, with the stub as
// the desktop application.
class ServiceRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test root is set, HALCYRA_TEST_IDENTITY is removed so only a case that sets it
        // changes the service's identity, and the running driver's socket path is exported.
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        m_env.set("HALCYRA_TEST_IDENTITY", std::nullopt);
        ASSERT_TRUE(m_driver.running());
        m_env.set("HALCYRA_TEST_SERVICE_MANAGER", m_driver.socketPath());
        agent::copyHostBundle(m_install.programDir());
        m_install.installPrograms();
        m_install.writeConfig(m_install.validConfig());
        // The identity is saved with machine protection in the state folder. Its device id is the
        // one that status calls later report.
        identity::Identity identity;
        identity.server = m_install.validConfig()["server"];
        identity.deviceId = "123456789012";
        identity.secret = std::string(43, 's');
        identity.unattendedPassword = "Unattended-1";
        ASSERT_TRUE(identity::saveIdentity(
            m_install.stateDir(), platform::ProtectionScope::Machine, identity));
        // The shared folder and the record file are made world-writable so that processes of both
        // console users, nobody and uid 1, can append to the record.
        m_shared = m_install.makeFolder("shared", 0777);
        ::chmod(m_shared.c_str(), 0777);
        m_record = m_shared + "/record";
        // Both console users append to it.
        std::ofstream(m_record).flush();
        ::chmod(m_record.c_str(), 0666);
    }
    void writeUnit(const std::map<std::string, std::string> &more = {})
    {
        // The worker's discovery on a free port: the fixed one belongs to the test of it.
        std::map<std::string, std::string> env = {{"HALCYRA_TEST_ROOT", m_install.testRoot()},
            {"HALCYRA_TEST_DISCOVERY_PORT", "0"}, {"HALCYRA_TEST_DESKTOP_RECORD", m_record},
            {"HALCYRA_TEST_DESKTOP_HOLD_MS", "100000"}};
        // insert keeps existing keys, so more can add variables but cannot replace the four
        // defaults.
        env.insert(more.begin(), more.end());
        // The unit runs the installed service in service mode with the config path, and the
        // environment map goes to the service process.
        m_driver.writeUnit(platform::kAgentUnit,
            m_install.programDir() + "/tovrin-service --service --config " + m_install.configPath(),
            env, "10");
    }
    // The worker of the session answers, within 15 s.
    CallResult statusOf(std::int64_t session)
    {
        // Makes up to 30 calls and stops at the first success. If none succeeds, the last result
        // is returned, carrying the error.
        CallResult result;
        for (int i = 0; i < 30; ++i) {
            result = QCoro::waitFor(CallInSession("status", "", session));
            if (result.error)
                break;
        }
        return result;
    }
    bool waitForRecord(const std::string &line)
    {
        // Polls up to 1500 times at 10 ms, which is about 15 s.
        for (int i = 0; i < 1500; ++i) {
            if (testsupport::ReadWholeFile(m_record).find(line) != std::string::npos)
                return true;
            ::poll(nullptr, 0, 10);
        }
        return false;
    }
    // Returns the journal entries the testbed manager has collected, as a JSON array.
    nlohmann::json journal() { return m_driver.request({{"op", "journal"}})["entries"]; }

    testsupport::InstallFixture m_install;
    platform::ScopedEnv m_env;
    testsupport::ServiceManagerDriver m_driver {m_install.testRoot()};
    std::string m_shared;
    std::string m_record;
};

TEST_F(ServiceRunTest, KeepsWorkerAndLauncherInTheConsoleSessionAndStopsClean)
{
    // Session 7 belongs to the nobody uid and session 8 to uid 1. This seat file makes 7 active,
    // and the later one makes 8 active.
    testsupport::WriteSeatFile(m_install.testRoot(), 7,
        {{7, testsupport::kNobodyUid, "/nonexistent", {}}, {8, 1, "/usr/sbin", {}}});
    writeUnit();
    platform::ServiceManager &manager = platform::SystemServiceManager();
    ASSERT_TRUE(manager.start(platform::kAgentUnit));
    // Status is asked for only after READY, which Execute sends just before its first supervisor
    // pass.
    ASSERT_TRUE(m_driver.waitNotify(platform::kAgentUnit, "READY=1"));

    const CallResult first = statusOf(7);
    ASSERT_TRUE(first.error) << first.error.error().describe();
    EXPECT_TRUE(first.status.service);
    EXPECT_EQ(first.status.id, "123456789012");
    // The record line starts with the launcher user's uid, 65534 for nobody, then the desktop path
    // and --server. --background must also appear in the record.
    EXPECT_TRUE(waitForRecord("65534\t" + m_install.programDir() + "/desktop\t--server\t"));
    EXPECT_NE(testsupport::ReadWholeFile(m_record).find("--background"), std::string::npos);

    // The console moves to another user: both children follow.
    testsupport::WriteSeatFile(m_install.testRoot(), 8,
        {{7, testsupport::kNobodyUid, "/nonexistent", {}}, {8, 1, "/usr/sbin", {}}});
    const CallResult second = statusOf(8);
    ASSERT_TRUE(second.error) << second.error.error().describe();
    // Session 8's worker answers, and a record line starting "1\t" shows the desktop now running
    // as uid 1.
    EXPECT_TRUE(waitForRecord("\n1\t"));

    // The stop must end with exit code 0 and leave no process of the install folder and no
    // "native-" entry in the state folder.
    ASSERT_TRUE(manager.stop(platform::kAgentUnit));
    EXPECT_EQ(manager.status(platform::kAgentUnit)->lastExitCode, 0);
    EXPECT_EQ(programsOf(m_install.programDir()), 0);
    for (const auto &entry : fs::directory_iterator(m_install.stateDir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("native-"));
}

TEST_F(ServiceRunTest, KillingTheServiceEndsBothChildrenInEitherKindOfJob)
{
    testsupport::WriteSeatFile(m_install.testRoot(), 7, {{7, testsupport::kNobodyUid, "/", {}}});
    const std::string service = m_install.programDir() + "/tovrin-service";
    const std::string launcher = m_install.programDir() + "/tovrin-ui";
    platform::ServiceManager &manager = platform::SystemServiceManager();
    // The loop runs once with the default kind, "", and once with the forced session job.
    for (const char *kind : {"", "session"}) {
        SCOPED_TRACE(kind);
        writeUnit({{"HALCYRA_TEST_JOB_KIND", kind}});
        ASSERT_TRUE(manager.start(platform::kAgentUnit));
        ASSERT_TRUE(m_driver.waitNotify(platform::kAgentUnit, "READY=1"));
        const CallResult answered = statusOf(7);
        ASSERT_TRUE(answered.error) << answered.error.error().describe();
        std::vector<pid_t> workers;
        std::vector<pid_t> launchers;
        // Exactly one of each: a launcher that is starting a program is, for a moment, two
        // processes of its own program.
        for (int i = 0; i < 1000 && (workers.size() != 1 || launchers.size() != 1); ++i) {
            workers = testsupport::ProcessesOf(service, "--worker");
            launchers = testsupport::ProcessesOf(launcher);
            ::poll(nullptr, 0, 10);
        }
        ASSERT_EQ(workers.size(), 1u);
        ASSERT_EQ(launchers.size(), 1u);
        // There is exactly one service process; its pid is both the target of the kill and the
        // source of the cgroup check.
        const std::vector<pid_t> services = testsupport::ProcessesOf(service, "--service");
        ASSERT_EQ(services.size(), 1u);
        // The service's own group, as its manager gave it one, holds the jobs' groups.
        const std::string serviceGroups
            = testsupport::ReadWholeFile("/proc/" + std::to_string(services[0]) + "/cgroup");
        // A cgroup v2 line "0::/" with more after the slash means the service has its own group;
        // "0::/" alone means the root group.
        const bool serviceHasGroup = serviceGroups.find("\n0::/") != std::string::npos
            && serviceGroups.find("\n0::/\n") == std::string::npos;
        const bool workerInJobGroup
            = testsupport::ReadWholeFile("/proc/" + std::to_string(workers[0]) + "/cgroup")
                  .find("/job-")
            != std::string::npos;
        // A worker is expected in a "/job-" group only with the default kind when the service has
        // its own group. The forced session kind never puts it there.
        EXPECT_EQ(workerInJobGroup, serviceHasGroup && !*kind);

        // SIGKILL gives the service no chance to close its children. The test still expects both
        // children to end within about 5 s, which is 500 polls of 10 ms.
        ASSERT_EQ(::kill(services[0], SIGKILL), 0);
        for (int i = 0; i < 500 && (running(workers[0]) || running(launchers[0])); ++i)
            ::poll(nullptr, 0, 10);
        EXPECT_FALSE(running(workers[0]));
        EXPECT_FALSE(running(launchers[0]));
        // The manager learns of the end once every thread of the service is gone.
        EXPECT_TRUE(
            testsupport::Eventually([&] { return !manager.status(platform::kAgentUnit)->running; },
                std::chrono::seconds(10)));
        // What the launcher started is the service manager's to end, as it ends a unit's
        // leftovers; here the test does it.
        for (const pid_t left : testsupport::ProcessesOf(m_install.programDir() + "/"))
            ::kill(left, SIGKILL);
    }
}

TEST_F(ServiceRunTest, StartFailuresEndWithTheirCodeAndEvent)
{
    // Session 0 is active and no session is listed. Each case first restores a valid config and
    // mode 0755 on the program folder, then applies its own change.
    testsupport::WriteSeatFile(m_install.testRoot(), 0, {});
    const std::string service
        = m_install.programDir() + "/tovrin-service --service --config " + m_install.configPath();
    const struct
    {
        const char *name;
        std::function<void()> arrange;
        std::string execStart;
        int code;
        const char *event; // "" for none
        const char *message;
    } cases[] = {
        {"not root", [] {}, "/usr/bin/env HALCYRA_TEST_IDENTITY=user " + service, kExitNotSystem,
            "", ""},
        {"bad configuration",
            [&] {
                auto fields = m_install.validConfig();
                // An http server is rejected by LoadConfig, giving kExitConfig and event 1002 with
                // that message.
                fields["server"] = "http://example.test";
                m_install.writeConfig(fields);
            },
            service, kExitConfig, "1002", "HTTPS required except localhost"},
        {"capability dropped", [] {}, "/usr/bin/setpriv --bounding-set -kill " + service,
            kExitPrivileges, "", ""},
        {"executable folder writable", [&] { ::chmod(m_install.programDir().c_str(), 0777); },
            service, kExitExecutable, "1001", "excessive permissions: "},
    };
    platform::ServiceManager &manager = platform::SystemServiceManager();
    // seen counts the journal entries so far. A case with an event must add exactly one entry,
    // found at index seen, with priority 3.
    std::size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_install.writeConfig(m_install.validConfig());
        ::chmod(m_install.programDir().c_str(), 0755);
        c.arrange();
        m_driver.writeUnit(
            platform::kAgentUnit, c.execStart, {{"HALCYRA_TEST_ROOT", m_install.testRoot()}}, "10");
        ASSERT_TRUE(manager.start(platform::kAgentUnit));
        // Waits up to about 5 s for the service to end by itself.
        for (int i = 0; i < 500 && manager.status(platform::kAgentUnit)->running; ++i)
            ::poll(nullptr, 0, 10);
        EXPECT_FALSE(manager.status(platform::kAgentUnit)->running);
        EXPECT_EQ(manager.status(platform::kAgentUnit)->lastExitCode, c.code);
        const auto entries = journal();
        if (*c.event) {
            ASSERT_EQ(entries.size(), seen + 1) << entries.dump();
            const auto &entry = entries[seen];
            EXPECT_EQ(entry["TOVRIN_EVENT_ID"], c.event);
            EXPECT_EQ(entry["SYSLOG_IDENTIFIER"], "TovrinAgent");
            EXPECT_EQ(entry["PRIORITY"], "3");
            EXPECT_TRUE(entry["MESSAGE"].get<std::string>().starts_with(c.message)) << entry.dump();
        }
        // seen is also updated after cases without an event, so their entries are not counted by
        // the next case.
        seen = entries.size();
    }
    ::chmod(m_install.programDir().c_str(), 0755);
}

// A fake session source: session 4 is active, the uid and the run folder are set by the test, and
// watch always fails.
class LeaseSessions : public platform::ConsoleSessions
{
public:
    std::int64_t activeConsoleSession() const override { return 4; }
    base::Result<std::uint32_t> sessionUser(std::int64_t) const override { return uid; }
    base::Result<platform::Environment> sessionEnvironment(std::int64_t) const override
    {
        return platform::Environment {{"XDG_RUNTIME_DIR", run}};
    }
    base::Result<std::unique_ptr<platform::ConsoleWatch>> watch(std::function<void()>) override
    {
        return base::fail("not watched");
    }
    std::uint32_t uid = 0;
    std::string run;
};

// The lease file lies under HalcyraRemote in the run folder and is named after the session. Taking
// it twice succeeds, it does not count for another uid, another session or a symlink, it ends when
// released, and a folder others can enter is refused.
TEST(OwnerUILease, HeldOnlyByTheSessionUsersLockInTheirRunFolder)
{
    testsupport::TempFolder folder;
    LeaseSessions sessions;
    sessions.run = folder.path();
    const std::string path = platform::ownerUILeasePath(folder.path(), 4);
    EXPECT_EQ(path, folder.path() + "/HalcyraRemote/HalcyraRemoteOwnerUI-4.lock");
    EXPECT_FALSE(ownerUIRunning(4, sessions));
    {
        auto lease = platform::OwnerUILease::Hold(folder.path(), 4);
        ASSERT_TRUE(lease) << lease.error().describe();
        // Cores of one user hold it together.
        auto second = platform::OwnerUILease::Hold(folder.path(), 4);
        ASSERT_TRUE(second) << second.error().describe();
        EXPECT_TRUE(ownerUIRunning(4, sessions));
        // A lease of session 4 says nothing about session 5.
        EXPECT_FALSE(ownerUIRunning(5, sessions));
        // Another user's file is nobody's lease.
        sessions.uid = testsupport::kNobodyUid;
        EXPECT_FALSE(ownerUIRunning(4, sessions));
        sessions.uid = 0;
        // Nor is a link to a held one.
        fs::create_symlink(path, platform::ownerUILeasePath(folder.path(), 5));
        // Session 5's path is a symlink to session 4's held file, and it still reads as not held.
        EXPECT_FALSE(ownerUIRunning(5, sessions));
    }
    // Leaving the block releases both holds, so the lease is no longer held.
    EXPECT_FALSE(ownerUIRunning(4, sessions));

    // A folder others may enter is refused to a holder, and not read by the service.
    ::chmod((folder.path() + "/HalcyraRemote").c_str(), 0755);
    auto open = platform::OwnerUILease::Hold(folder.path(), 4);
    // With the folder at mode 0755, Hold itself fails, with the message checked next.
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().text(), "lease folder is not private");
}

} // namespace
} // namespace winagent
