/*
 * Exercises the service-manager interface against the testbed's manager, plus pure helpers and the
 * systemd backend where a system bus exists. FakeManagerTest points the testing root and the
 * manager socket at a per-test install and driver. SystemServiceManager then hands out the testbed
 * client for that socket. The driver writes unit files, sets stop behaviours, and answers
 * questions about notify states, journal entries and main pids. Other suites check SystemdStatus,
 * unit-file parsing, owner-rule merging, elevation, and ServiceHost's notify and SIGTERM handling.
 */
#include "internal/platform/elevation.h"
#include "internal/platform/service_host.h"
#include "internal/platform/service_manager.h"
#include "tests/support/read_file.h"

#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e_util.h"
#include "tests/support/service_manager_driver.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::kNobodyGid;
using testsupport::kNobodyUid;

constexpr const char *kUnit = "tovrin-service.service";

class FakeManagerTest : public ::testing::Test
{
protected:
    // Each test's driver has its own socket. SystemServiceManager caches one client per socket
    // path, so every test talks to its own testbed.
    void SetUp() override
    {
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        ASSERT_TRUE(m_driver.running());
        m_env.set("HALCYRA_TEST_SERVICE_MANAGER", m_driver.socketPath());
    }
    // Builds an ExecStart line from the testbed unit program's path and its flags, for example
    // "--exit-code 3".
    std::string unitProgram(const std::string &args) const
    {
        return testsupport::ProgramPath("halcyra-testbed-unit") + " " + args;
    }
    // Asks the driver directly for the unit's main pid. The result is 0 when the reply has none.
    pid_t mainPid() const
    {
        return static_cast<pid_t>(
            m_driver.request({{"op", "status"}, {"unit", kUnit}}).value("pid", 0.0));
    }

    testsupport::InstallFixture m_install;
    ScopedEnv m_env;
    testsupport::ServiceManagerDriver m_driver {m_install.testRoot()};
};

TEST_F(FakeManagerTest, UnitRunsWithNotifyStatesJournalAndExitCode)
{
    // The unit program exits with code 3, which status() must report as lastExitCode after stop().
    m_driver.writeUnit(kUnit, unitProgram("--exit-code 3"));
    ServiceManager &manager = SystemServiceManager();
    EXPECT_EQ(manager.exists(kUnit), true);
    EXPECT_EQ(manager.exists("other.service"), false);
    auto missing = manager.status("other.service");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "service not found");

    ASSERT_TRUE(manager.start(kUnit));
    ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
    auto status = manager.status(kUnit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->running);

    ASSERT_TRUE(manager.stop(kUnit));
    status = manager.status(kUnit);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->running);
    EXPECT_EQ(status->lastExitCode, 3);
    const auto states = m_driver.request({{"op", "status"}, {"unit", kUnit}})["notify"];
    // The unit program sends READY=1 when it starts and STOPPING=1 when it stops, in that order.
    EXPECT_EQ(states, nlohmann::json({"READY=1", "STOPPING=1"}));

    const auto entries = m_driver.request({{"op", "journal"}})["entries"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["_UNIT"], kUnit);
    EXPECT_EQ(entries[0]["EVENT_ID"], "1001");
    EXPECT_EQ(entries[0]["INVOCATION"].get<std::string>().size(), 32u);
}

TEST_F(FakeManagerTest, StopKillsWhatTheUnitLeftBehindAfterItsTimeOut)
{
    // --leave-child leaves a second process behind with a 300 ms stop time-out. kill(-group, 0)
    // failing with ESRCH shows the whole process group is gone after stop().
    m_driver.writeUnit(kUnit, unitProgram("--leave-child"), {}, "300ms");
    ServiceManager &manager = SystemServiceManager();
    ASSERT_TRUE(manager.start(kUnit));
    ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
    const pid_t group = mainPid();
    ASSERT_GT(group, 0);
    ASSERT_TRUE(manager.stop(kUnit));
    EXPECT_EQ(::kill(-group, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(manager.status(kUnit)->running);
}

TEST_F(FakeManagerTest, DetachedRunOutlivesTheUnitThatStartedIt)
{
    const std::string idFile = m_install.testRoot() + "/detached-id";
    m_driver.writeUnit(kUnit, unitProgram("--detach " + idFile), {}, "300ms");
    ServiceManager &manager = SystemServiceManager();
    ASSERT_TRUE(manager.start(kUnit));
    ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
    ASSERT_TRUE(manager.stop(kUnit));
    const std::string id = testsupport::ReadWholeFile(idFile);
    ASSERT_TRUE(id.starts_with("detached-")) << id;
    // The unit writes the id "detached-<pid>" to idFile. The pid is what follows the 9-character
    // prefix.
    const pid_t pid = std::stoi(id.substr(9));
    EXPECT_EQ(::kill(pid, 0), 0) << "the detached program died with the unit";
    ::kill(pid, SIGKILL);
    // The test expects a program ended by SIGKILL to report 128 plus the signal number.
    EXPECT_EQ(manager.waitDetached(id, 10s), 128 + SIGKILL);

    // The environment map reaches the program: $CODE expands to 7, which becomes its exit code.
    auto exitSeven = manager.runDetached({"/bin/sh", "-c", "exit $CODE"}, {{"CODE", "7"}});
    ASSERT_TRUE(exitSeven);
    EXPECT_EQ(manager.waitDetached(*exitSeven, 10s), 7);
}

TEST_F(FakeManagerTest, StartTypeIsTheEnableLink)
{
    m_driver.writeUnit(kUnit, unitProgram(""));
    ServiceManager &manager = SystemServiceManager();
    EXPECT_EQ(manager.startType(kUnit), StartType::OnDemand);
    ASSERT_TRUE(manager.setStartType(kUnit, StartType::Automatic));
    // Automatic means the enable link exists; switching back to OnDemand removes it.
    EXPECT_TRUE(std::filesystem::is_symlink(enableLinkPath(kUnit)));
    EXPECT_EQ(manager.startType(kUnit), StartType::Automatic);
    ASSERT_TRUE(manager.setStartType(kUnit, StartType::OnDemand));
    EXPECT_FALSE(std::filesystem::exists(enableLinkPath(kUnit)));
    EXPECT_EQ(manager.startType(kUnit), StartType::OnDemand);
}

TEST_F(FakeManagerTest, FailedAndHungStops)
{
    m_driver.writeUnit(kUnit, unitProgram(""));
    ServiceManager &manager = SystemServiceManager();
    ASSERT_TRUE(manager.start(kUnit));
    ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
    // Behaviours the driver injects: "fail" makes stop answer "stop failed" and leaves the unit
    // running.
    m_driver.request({{"op", "behaviour"}, {"unit", kUnit}, {"stop", "fail"}});
    auto failed = manager.stop(kUnit);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "stop failed");
    EXPECT_TRUE(manager.status(kUnit)->running);
    // A hung stop answers nobody until the unit really stops.
    m_driver.request({{"op", "behaviour"}, {"unit", kUnit}, {"stop", "hang"}});
    // Gives the driver a 300 ms client limit, which shows that a hung stop sends no answer while
    // the unit keeps running.
    EXPECT_EQ(m_driver.request({{"op", "stop"}, {"unit", kUnit}}, 300ms)["error"], "timeout");
    EXPECT_TRUE(manager.status(kUnit)->running);
    m_driver.request({{"op", "behaviour"}, {"unit", kUnit}, {"stop", "normal"}});
    EXPECT_TRUE(manager.stop(kUnit));
    EXPECT_FALSE(manager.status(kUnit)->running);
}

// A requested stop answers at once; status() tells when it has happened.
TEST_F(FakeManagerTest, RequestedStopsAnswerAtOnce)
{
    m_driver.writeUnit(kUnit, unitProgram(""));
    ServiceManager &manager = SystemServiceManager();
    ASSERT_TRUE(manager.start(kUnit));
    ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
    m_driver.request({{"op", "behaviour"}, {"unit", kUnit}, {"stop", "hang"}});
    // Succeeds at once while the stop hangs, and the unit is still running.
    ASSERT_TRUE(manager.requestStop(kUnit));
    EXPECT_TRUE(manager.status(kUnit)->running);
    m_driver.request({{"op", "behaviour"}, {"unit", kUnit}, {"stop", "fail"}});
    auto failed = manager.requestStop(kUnit);
    ASSERT_FALSE(failed);
    // requestStop still reports a failing stop as an error.
    EXPECT_EQ(failed.error().text(), "stop failed");
    m_driver.request({{"op", "behaviour"}, {"unit", kUnit}, {"stop", "normal"}});
    ASSERT_TRUE(manager.requestStop(kUnit));
    EXPECT_TRUE(testsupport::Eventually([&] { return !manager.status(kUnit)->running; }, 10s));
    EXPECT_EQ(manager.requestStop("other.service").error().text(), "service not found");
}

// A slow stop: the unit says it is stopping while its processes still run, then stops.
TEST_F(FakeManagerTest, ASlowStopIsStoppingUntilTheUnitHasGone)
{
    m_driver.writeUnit(kUnit, unitProgram("--exit-code 4"));
    ServiceManager &manager = SystemServiceManager();
    ASSERT_TRUE(manager.start(kUnit));
    ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
    const pid_t pid = mainPid();
    // A "slow" stop keeps the unit stopping for 1500 ms while its main process lives, so status
    // reads neither running nor stopped.
    m_driver.request({{"op", "behaviour"}, {"unit", kUnit}, {"stop", "slow"}, {"ms", 1500}});
    ASSERT_TRUE(manager.requestStop(kUnit));
    auto status = manager.status(kUnit);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->running);
    EXPECT_TRUE(status->stopping);
    EXPECT_FALSE(status->stopped());
    EXPECT_EQ(::kill(pid, 0), 0) << "the unit's process ended before its slow stop";
    EXPECT_TRUE(testsupport::Eventually([&] { return manager.status(kUnit)->stopped(); }, 10s));
    // The exit code 4 is visible only once the unit has fully stopped.
    EXPECT_EQ(manager.status(kUnit)->lastExitCode, 4);
    // The waiting stop answers once the unit has gone.
    ASSERT_TRUE(manager.start(kUnit));
    ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
    ASSERT_TRUE(manager.stop(kUnit));
    EXPECT_TRUE(manager.status(kUnit)->stopped());
}

// Covers each state SystemdStatus names plus "inactive" and "failed". Only the last two are
// stopped, and the exit code 3 comes back in every row.
TEST(SystemdStatus, OnlyAnInactiveOrFailedUnitHasStopped)
{
    const struct
    {
        const char *state;
        bool running;
        bool stopping;
    } cases[] = {
        {"active", true, false},
        {"activating", true, false},
        {"reloading", true, false},
        {"deactivating", false, true},
        {"inactive", false, false},
        {"failed", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        const ServiceStatus status = SystemdStatus(c.state, 3);
        EXPECT_EQ(status.running, c.running);
        EXPECT_EQ(status.stopping, c.stopping);
        EXPECT_EQ(status.stopped(), !c.running && !c.stopping);
        EXPECT_EQ(status.lastExitCode, 3);
    }
}

TEST_F(FakeManagerTest, OwnerRightsComeFromThePolkitRule)
{
    m_driver.writeUnit(kUnit, unitProgram(""));
    const std::string socket = m_driver.socketPath();
    // As nobody: query, start, stop, and a change only root may make.
    const auto asNobody = [&] {
        return testsupport::RunAsUser(kNobodyUid, kNobodyGid, [&] {
            auto manager = TestbedServiceManager(socket);
            int result = 0;
            if (manager->status(kUnit))
                result |= 1;
            if (manager->start(kUnit))
                result |= 2;
            if (manager->stop(kUnit))
                result |= 4;
            if (manager->setStartType(kUnit, StartType::Automatic))
                result |= 8;
            return result;
        });
    };
    // Without a rule nobody may do anything. After the grant, query, start and stop work (7), but
    // setStartType still fails.
    EXPECT_EQ(asNobody(), 0);
    ServiceManager &manager = SystemServiceManager();
    ASSERT_TRUE(manager.grantOwner(kUnit, kNobodyUid, kOwnerRights));
    EXPECT_EQ(asNobody(), 1 | 2 | 4);
    ASSERT_TRUE(manager.grantOwner(kUnit, 47123, kOwnerRights));
    const std::string rule = testsupport::ReadWholeFile(ownerRulePath(kUnit));
    // Owners are kept sorted, so 47123 comes before nobody's uid. The rule text also names nobody
    // in quotes.
    EXPECT_TRUE(rule.starts_with("// owners: 47123 65534\n")) << rule;
    EXPECT_NE(rule.find("\"nobody\""), std::string::npos) << rule;
    // 0x40 lies outside kOwnerRights, so the grant is refused.
    EXPECT_FALSE(manager.grantOwner(kUnit, kNobodyUid, 0x40));
}

// pkexec's stand-in: the program runs as root with the caller's uid, streams and exit status,
// the manager's testing variables and nothing of the caller's environment; once told, the
// prompt is dismissed and nothing runs.
TEST_F(FakeManagerTest, ElevationRunsTheProgramAsRootForTheCaller)
{
    const std::string marker = m_install.folder() + "/ran";
    // id -u prints 0 and PKEXEC_UID prints nobody's uid. The testing root replaces the caller's
    // /elsewhere. CALLER_SECRET is absent, so "none" is printed, and then the piped "hello".
    const std::string expected = "0\n65534\n" + m_install.testRoot() + "\nnone\nhello";
    const auto elevateAsNobody = [&] {
        return testsupport::RunAsUser(kNobodyUid, kNobodyGid, [&] {
            ::setenv("CALLER_SECRET", "from the caller", 1);
            ::setenv("HALCYRA_TEST_ROOT", "/elsewhere", 1);
            int in[2];
            int out[2];
            // Codes 100 to 102 tell which step failed. 126, the dismissed prompt's status, is
            // passed through.
            if (::pipe(in) != 0 || ::pipe(out) != 0 || ::write(in[1], "hello", 5) != 5)
                return 100;
            ::close(in[1]);
            ElevatedRun run;
            run.program = "/bin/sh";
            run.args = {"-c",
                "touch " + marker
                    + "; id -u; echo $PKEXEC_UID; echo $HALCYRA_TEST_ROOT; "
                      "echo ${CALLER_SECRET:-none}; cat; exit 7"};
            run.stdinFd = in[0];
            run.stdoutFd = out[1];
            auto status = RunElevated(run);
            ::close(out[1]);
            char buffer[4096] = {};
            const ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
            if (!status)
                return 101;
            if (*status == 126)
                return 126;
            return *status == 7 && n > 0 && std::string(buffer, std::size_t(n)) == expected ? 0
                                                                                            : 102;
        });
    };
    EXPECT_EQ(elevateAsNobody(), 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
    // Tells the testbed to dismiss the next prompt. An empty "error" means the instruction was
    // taken.
    ASSERT_EQ(
        m_driver.request({{"op", "elevation"}, {"answer", "dismiss"}}).value("error", "-"), "");
    // The dismissed prompt returns 126 and runs nothing, so no marker file appears.
    EXPECT_EQ(elevateAsNobody(), 126);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(UnitFiles, ReadWhatTheManagersNeed)
{
    // ExecStart under [Unit] is ignored, quotes group words, and Environment splits on spaces
    // outside quotes. "250ms" is read as milliseconds, and a bare "3" as seconds (3000 ms).
    auto unit = ParseUnitFile("[Unit]\nExecStart=/not/this\n[Service]\nType=notify\n"
                              "ExecStart=/opt/a \"two words\" x\nEnvironment=A=1 \"B=c d\"\n"
                              "TimeoutStopSec=250ms\n");
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->execStart, (std::vector<std::string> {"/opt/a", "two words", "x"}));
    EXPECT_EQ(unit->environment, (std::map<std::string, std::string> {{"A", "1"}, {"B", "c d"}}));
    EXPECT_EQ(unit->timeoutStop, 250ms);
    EXPECT_EQ(ParseUnitFile("[Service]\nExecStart=/a\nTimeoutStopSec=3\n")->timeoutStop, 3000ms);
    // Refused inputs: a relative program, no ExecStart, an unclosed quote and a non-numeric
    // time-out.
    for (const char *bad : {"[Service]\nExecStart=relative\n", "[Service]\n",
             "[Service]\nExecStart=/a \"open\n", "[Service]\nExecStart=/a\nTimeoutStopSec=x\n"})
        EXPECT_FALSE(ParseUnitFile(bad)) << bad;
}

TEST(OwnerRules, MergeKeepsEveryOwnerOnce)
{
    const std::string first = MergeOwnerRule(kUnit, "", 1000);
    EXPECT_TRUE(first.starts_with("// owners: 1000\n"));
    const std::string second = MergeOwnerRule(kUnit, first, 999);
    EXPECT_EQ(RuleOwners(second), (std::vector<std::uint32_t> {999, 1000}));
    // Merging an owner who is already listed returns identical text.
    EXPECT_EQ(MergeOwnerRule(kUnit, second, 1000), second);
    EXPECT_NE(
        second.find("action.lookup(\"unit\") == \"tovrin-service.service\""), std::string::npos);
    EXPECT_TRUE(RuleOwners("polkit.addRule(...)\n").empty());
    // Skips non-numeric tokens, 0 and repeats, and sorts what remains: "5 x 0 5 7" gives {5, 7}.
    EXPECT_EQ(RuleOwners("// owners: 5 x 0 5 7\n"), (std::vector<std::uint32_t> {5, 7}));
}

TEST(ServiceHostTest, NotifiesOnlyUnderAManagerAndHearsTheStop)
{
    ScopedEnv env;
    // With NOTIFY_SOCKET unset, the process is not under a manager, and notifyReady still
    // succeeds.
    env.set("NOTIFY_SOCKET", std::nullopt);
    EXPECT_FALSE(ServiceHost::underManager());
    EXPECT_TRUE(ServiceHost::notifyReady());

    QEventLoop loop;
    int stops = 0;
    auto watch = ServiceHost::watchStop([&] {
        ++stops;
        loop.quit();
    });
    ASSERT_TRUE(watch);
    // Only one stop watch may exist at a time. Resetting the first one lets a new watch succeed.
    auto second = ServiceHost::watchStop([] {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "stop already watched");
    ::kill(::getpid(), SIGTERM);
    // Sends SIGTERM to itself; the loop ends on the callback, or after 10 s as a fallback.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(stops, 1);
    watch->reset();
    EXPECT_TRUE(ServiceHost::watchStop([] {}));
}

TEST(SystemdBackend, AnswersWhereASystemBusDoes)
{
    auto systemd = SystemdServiceManager();
    auto exists = systemd->exists("halcyra-surely-absent.service");
    // Skips where no system bus answers. Elsewhere an absent unit gives exists() false, while
    // status() fails with "service not found".
    if (!exists && exists.error().text() == "system bus unavailable")
        GTEST_SKIP() << "no system bus here";
    ASSERT_TRUE(exists) << exists.error().describe();
    EXPECT_FALSE(*exists);
    auto status = systemd->status("halcyra-surely-absent.service");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "service not found");
}

} // namespace
} // namespace platform
