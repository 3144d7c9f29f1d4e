/*
 * Tests the owner-service back end against fakes: a scripted FakeManager for the unit, a FakePipe
 * for control-pipe replies, a fake identity, and a fake clock that RunToEnd and tick advance. The
 * fixture points every option at these fakes and at a temporary folder. Parameterised tables cover
 * start, quit and panel matching. RetirePanelTest spawns real copies of sleep named like the
 * panel, and MonitorTest drives the monitor tick by tick while recording the overlay. LeaseRowTest
 * goes through the command table's host-status to see when the lease and the monitor are taken.
 */
#include "internal/desktopcore/owner_service.h"

#include "internal/base/clock.h"
#include "internal/desktopcore/command_table.h"
#include "internal/desktopcore/owner_service_test_support.h"
#include "internal/net/test_support.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/owner_ui_lease.h"
#include "internal/platform/service_manager_fake.h"
#include "tests/support/run_to_end.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

extern char **environ;

namespace desktopcore {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
namespace fs = std::filesystem;

using testsupport::RunToEnd;

// The unit as the owner's core sees it: a state, and a stop that ends after some polls. Asked to
// stop, the unit first goes through a stopping phase, as a real one does while its processes end.
class FakeManager final : public platform::UnusedServiceManager
{
public:
    bool running = false;
    bool stopping = false;
    bool failStatus = false;
    bool failStart = false;
    int statusCallsUntilStopped = -1; // while stopping; -1: never stops
    // Each manager call appends its name here, so tests can count starts and stop requests.
    std::vector<std::string> calls;

    base::Result<bool> exists(const std::string &) override { return true; }
    base::Result<platform::ServiceStatus> status(const std::string &) override
    {
        calls.push_back("status");
        if (failStatus)
            return base::fail("service not found");
        // The counter runs only while stopping, and the post-decrement compares the old value.
        // With 5, reads see 5, 4, 3, 2 and 1 as stopping, and the sixth read, at 0, reports
        // stopped; -1 never reaches 0.
        if (stopping && statusCallsUntilStopped >= 0 && statusCallsUntilStopped-- == 0)
            stopping = false;
        platform::ServiceStatus status;
        status.running = running;
        status.stopping = stopping;
        return status;
    }
    base::Status start(const std::string &) override
    {
        calls.push_back("start");
        if (failStart)
            return base::fail("access denied");
        running = true;
        return {};
    }
    // running goes off at once but stopping is set, so the unit is not yet stopped. quit must wait
    // through exactly this difference.
    base::Status requestStop(const std::string &) override
    {
        calls.push_back("stop");
        running = false;
        stopping = true;
        return {};
    }
};

using ownerfakes::answered;
using ownerfakes::FakePipe;
using ownerfakes::silent;

class OwnerServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { net::testing::ensureApp(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        // The real effective uid makes the lease file the test creates belong to the fake
        // identity's user. Session 7 is also what leaseHeld checks.
        m_identity.setUid(::geteuid());
        m_identity.setSession(7);
        m_options.call = m_pipe.call();
        m_options.manager = &m_manager;
        m_options.clock = &m_clock;
        m_options.identity = &m_identity;
        m_options.runFolder = m_folder.path().toStdString() + "/run";
        m_options.programFolder = m_folder.path().toStdString() + "/opt";
        fs::create_directories(m_options.runFolder);
        ::chmod(m_options.runFolder.c_str(), 0700);
    }

    ServiceActionAnswer action(const std::string &name, const std::string &value = {})
    {
        // RunToEnd completes the coroutine on the fake clock, so the pauses in start and quit show
        // up as clock time, which the tests measure.
        return RunToEnd(hostAction(m_options, name, value), m_clock);
    }

    bool leaseHeld() const
    {
        return platform::OwnerUILeaseHeld(m_options.runFolder, 7, ::geteuid());
    }

    QTemporaryDir m_folder;
    base::FakeClock m_clock;
    FakeManager m_manager;
    FakePipe m_pipe;
    platform::FakeIdentity m_identity;
    ServiceControlOptions m_options;
};

// The commands passed on: the reply's status whatever the reply's error, and the error beside it.
TEST_F(OwnerServiceTest, ForwardedCommandsCarryTheStatusBesideTheirError)
{
    m_pipe.replies = {answered()};
    auto ok = action("pause");
    ASSERT_TRUE(ok.answer) << ok.answer.error().describe();
    // answered() carries a status whose id the checks read back; pause with no value sends its
    // name alone.
    EXPECT_EQ(ok.answer->value("id", ""), "123456789012");
    EXPECT_EQ(m_pipe.requests, (std::vector<std::string> {"pause"}));

    winagent::CallResult refused = answered();
    refused.error = base::fail("Only the installing owner can change access settings");
    m_pipe.replies = {refused};
    auto denied = action("password", "Secret-123");
    ASSERT_FALSE(denied.answer);
    EXPECT_EQ(denied.answer.error().text(), "Only the installing owner can change access settings");
    ASSERT_TRUE(denied.statusOnError);
    EXPECT_EQ(denied.statusOnError->value("id", ""), "123456789012");
    // A value follows the name after one space in the recorded request.
    EXPECT_EQ(m_pipe.requests.back(), "password Secret-123");

    // No reply at all: an empty status beside the exchange's error.
    m_pipe.replies = {silent()};
    auto none = action("update-start", "show");
    ASSERT_FALSE(none.answer);
    ASSERT_TRUE(none.statusOnError);
    // The default "x" shows that the id is present but empty.
    EXPECT_EQ(none.statusOnError->value("id", "x"), "");
}

TEST_F(OwnerServiceTest, UnknownNamesReachNothing)
{
    // Case matters, names outside the forwarded list are refused, and so is the empty name.
    // Neither the pipe nor the manager is touched.
    for (const char *name : {"install", "permissions-input", "Pause", ""}) {
        auto answer = action(name);
        ASSERT_FALSE(answer.answer) << name;
        EXPECT_EQ(answer.answer.error().text(), "INVALID_COMMAND");
    }
    EXPECT_TRUE(m_pipe.requests.empty());
    EXPECT_TRUE(m_manager.calls.empty());
}

struct StartCase
{
    const char *name;
    bool running;
    bool stopping;
    bool failStart;
    int silentReplies; // before the first status; -1: none ever comes
    const char *error;
    bool startCalled;
};

class StartCases : public OwnerServiceTest, public ::testing::WithParamInterface<StartCase>
{
};

TEST_P(StartCases, AnswerTheFirstStatusAfterTheStart)
{
    const StartCase &c = GetParam();
    m_manager.running = c.running;
    m_manager.stopping = c.stopping;
    m_manager.failStart = c.failStart;
    if (c.silentReplies < 0) {
        // One silent entry must serve every request, as the twelve requests expected in
        // NeverAnswers show.
        m_pipe.replies = {silent()};
    } else {
        for (int i = 0; i < c.silentReplies; ++i)
            m_pipe.replies.push_back(silent());
        m_pipe.replies.push_back(answered());
    }
    const auto began = m_clock.steadyNow();
    auto answer = action("start");
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(answer.answer) << answer.answer.error().describe();
        EXPECT_EQ(answer.answer->value("service", false), true);
        // Each silent reply costs one status request, so 3 silent replies plus the answer make 4.
        EXPECT_EQ(m_pipe.requests.size(), static_cast<std::size_t>(c.silentReplies + 1));
    } else {
        ASSERT_FALSE(answer.answer);
        EXPECT_EQ(answer.answer.error().text(), c.error);
    }
    // With no start failure and no answer, all kStartStatusTries requests go out, and at least 11
    // pauses of 200 ms pass on the clock.
    if (c.silentReplies < 0 && !c.failStart) {
        EXPECT_EQ(m_pipe.requests.size(), static_cast<std::size_t>(kStartStatusTries));
        EXPECT_GE(m_clock.steadyNow() - began, (kStartStatusTries - 1) * kStartStatusPause);
    }
    // Only a stopped unit gets a start, and it is counted even when the manager refuses it.
    EXPECT_EQ(
        std::count(m_manager.calls.begin(), m_manager.calls.end(), "start"), c.startCalled ? 1 : 0);
}

// A unit still stopping is left to stop: it gets no start, and its going pipe answers nothing.
INSTANTIATE_TEST_SUITE_P(Cases, StartCases,
    ::testing::Values(StartCase {"StoppedThenAnswers", false, false, false, 3, "", true},
        StartCase {"AlreadyRunning", true, false, false, 0, "", false},
        StartCase {"StillStopping", false, true, false, -1, "EXISTING_SERVICE_UNAVAILABLE", false},
        StartCase {"NeverAnswers", false, false, false, -1, "EXISTING_SERVICE_UNAVAILABLE", true},
        StartCase {"StartRefused", false, false, true, -1, "EXISTING_SERVICE_UNAVAILABLE", true}),
    [](const auto &info) { return std::string(info.param.name); });

struct QuitCase
{
    const char *name;
    bool running;
    bool stopping;
    int statusCallsUntilStopped;
    const char *error;
    int stopsSent;
};

class QuitCases : public OwnerServiceTest, public ::testing::WithParamInterface<QuitCase>
{
};

// quit answers once the unit has stopped, not once it no longer runs, and a unit already stopping
// is only waited for.
TEST_P(QuitCases, AnswerOnlyOnceTheUnitHasStopped)
{
    const QuitCase &c = GetParam();
    m_manager.running = c.running;
    m_manager.stopping = c.stopping;
    m_manager.statusCallsUntilStopped = c.statusCallsUntilStopped;
    const auto began = m_clock.steadyNow();
    auto answer = action("quit");
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(answer.answer) << answer.answer.error().describe();
        EXPECT_EQ(*answer.answer, Value(true));
        // Success needs both flags clear, because the fake reports stopped only then.
        EXPECT_FALSE(m_manager.running || m_manager.stopping);
    } else {
        ASSERT_FALSE(answer.answer);
        EXPECT_EQ(answer.answer.error().text(), c.error);
        // A stop that never ends fails once the 10 s limit has passed, overshooting by less than
        // one second.
        EXPECT_GE(m_clock.steadyNow() - began, kStopLimit);
        EXPECT_LT(m_clock.steadyNow() - began, kStopLimit + 1s);
    }
    // Only a unit that was running gets a stop request; a unit that is stopping or stopped gets
    // none.
    EXPECT_EQ(std::count(m_manager.calls.begin(), m_manager.calls.end(), "stop"), c.stopsSent);
}

// RunningStopsLater: the first status comes before the stop, five polls see the unit stopping and
// the sixth sees it stopped. AlreadyStopping spends one count on its first read.
INSTANTIATE_TEST_SUITE_P(Cases, QuitCases,
    ::testing::Values(QuitCase {"RunningStopsLater", true, false, 5, "", 1},
        QuitCase {"AlreadyStopping", false, true, 5, "", 0},
        QuitCase {"AlreadyStopped", false, false, -1, "", 0},
        QuitCase {"RunningNeverStops", true, false, -1, "service did not stop", 1},
        QuitCase {"StoppingNeverEnds", false, true, -1, "service did not stop", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(OwnerServiceTest, QuitPassesOnTheManagersError)
{
    m_manager.failStatus = true;
    auto unknown = action("quit");
    ASSERT_FALSE(unknown.answer);
    EXPECT_EQ(unknown.answer.error().text(), "service not found");
    // The first status read fails, so no stop is requested and nothing more is asked.
    EXPECT_EQ(m_manager.calls, (std::vector<std::string> {"status"}));
}

TEST_F(OwnerServiceTest, TheLeaseFollowsTheServicesManageFlag)
{
    // A reply that does not allow managing gives a success without a lease, and no lease file is
    // held.
    m_pipe.replies = {answered(false, {}, 0, false)};
    auto none = RunToEnd(desktopUILease(m_options, {}), m_clock);
    ASSERT_TRUE(none) << none.error().describe();
    EXPECT_FALSE(*none);
    EXPECT_FALSE(leaseHeld());

    m_pipe.replies = {silent()};
    // A service that does not answer also gives no lease, rather than an error.
    auto silentService = RunToEnd(desktopUILease(m_options, {}), m_clock);
    ASSERT_TRUE(silentService);
    EXPECT_FALSE(*silentService);

    m_pipe.replies = {answered()};
    auto first = RunToEnd(desktopUILease(m_options, {}), m_clock);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().describe());
    EXPECT_TRUE(leaseHeld());
    // A second core of the same user in the same session holds it too.
    auto second = RunToEnd(desktopUILease(m_options, {}), m_clock);
    ASSERT_TRUE(second && *second);
    (**first)();
    EXPECT_TRUE(leaseHeld());
    (**second)();
    EXPECT_FALSE(leaseHeld());
}

TEST_F(OwnerServiceTest, OnlyAnOrdinaryOwnerHoldsTheLease)
{
    m_identity.setElevated(true);
    auto elevated = AcquireDesktopUILease(m_options);
    ASSERT_FALSE(elevated);
    EXPECT_EQ(elevated.error().text(), "ordinary owner required");

    // A lease file that is not this user's is refused, and taken again once it is.
    m_identity.setElevated(false);
    // With the identity's uid one above the real euid, the lease file no longer matches the
    // identity. The lease just taken is dropped with the error, so none remains held.
    m_identity.setUid(::geteuid() + 1);
    auto foreign = AcquireDesktopUILease(m_options);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "foreign UI lease");
    EXPECT_FALSE(leaseHeld());
    m_identity.setUid(::geteuid());
    auto own = AcquireDesktopUILease(m_options);
    ASSERT_TRUE(own) << own.error().describe();
    EXPECT_TRUE(leaseHeld());
}

struct PanelCase
{
    const char *name;
    const char *image;
    std::uint32_t uid;
    std::int64_t session;
    bool matches;
};

class PanelCases : public ::testing::TestWithParam<PanelCase>
{
};

TEST_P(PanelCases, OnlyTheUsersPanelOfTheSessionFromTheServiceFolder)
{
    const PanelCase &c = GetParam();
    // The current uid 1000, session 4 and service folder are fixed, and each row varies one thing.
    EXPECT_EQ(
        legacyPanelMatches(c.image, c.uid, 1000, c.session, 4, "/opt/TovrinAgent"), c.matches);
}

// OtherCase shows the comparison is case-sensitive; Subfolder shows that a panel below the service
// folder does not count.
INSTANTIATE_TEST_SUITE_P(Cases, PanelCases,
    ::testing::Values(PanelCase {"ServiceFolder", "/opt/TovrinAgent/tovrin-ui", 1000, 4, true},
        PanelCase {"Uncleaned", "/opt/./TovrinAgent/../TovrinAgent/tovrin-ui", 1000, 4, true},
        PanelCase {"Elsewhere", "/home/u/TovrinAgent/tovrin-ui", 1000, 4, false},
        PanelCase {"OtherCase", "/opt/tovrinagent/tovrin-ui", 1000, 4, false},
        PanelCase {"OtherUser", "/opt/TovrinAgent/tovrin-ui", 1001, 4, false},
        PanelCase {"OtherSession", "/opt/TovrinAgent/tovrin-ui", 1000, 5, false},
        PanelCase {"Unreadable", "", 1000, 4, false},
        PanelCase {"Subfolder", "/opt/TovrinAgent/desktop/tovrin-ui", 1000, 4, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Real tovrin-ui processes (copies of sleep) in the test's session.
class RetirePanelTest : public OwnerServiceTest
{
protected:
    void TearDown() override
    {
        // Every spawned panel is killed and reaped, whether or not the code under test already
        // ended it.
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t startPanel(const std::string &folder)
    {
        fs::create_directories(folder);
        const std::string program = folder + "/" + kLegacyPanelName;
        // A copy of sleep under the panel's name gives a real process with that name and image
        // path.
        fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
        ::chmod(program.c_str(), 0755);
        // The environment holds the same session value, 7, that SetUp gives the fake identity,
        // plus a fixed PATH.
        std::vector<std::string> env {"HALCYRA_TEST_SESSION=7", "PATH=/usr/bin:/bin"};
        std::vector<char *> envp;
        for (auto &entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string arg0 = program, arg1 = "60";
        char *argv[] = {arg0.data(), arg1.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        m_pids.push_back(pid);
        // Its image is ours once /proc names it.
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program)
                break;
            ::usleep(2000);
        }
        return pid;
    }

    // Ended (and reaped) within 5 s.
    static bool ends(pid_t pid)
    {
        for (int i = 0; i < 500; ++i) {
            // A non-blocking waitpid that returns the pid means the process ended and has now been
            // reaped.
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                return true;
            ::usleep(10000);
        }
        return false;
    }

    std::vector<pid_t> m_pids;
};

TEST_F(RetirePanelTest, ThePanelOfTheServiceFolderEnds)
{
    const std::string service = m_options.programFolder + "/TovrinAgent";
    const pid_t panel = startPanel(service);
    // The same program in another folder must survive.
    const pid_t other = startPanel(m_folder.path().toStdString() + "/elsewhere");
    ASSERT_TRUE(RetireLegacyPanel(m_options));
    EXPECT_TRUE(ends(panel));
    // A return of 0 from WNOHANG means the process is still running.
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0);
}

TEST_F(RetirePanelTest, AnInstallationWithTheDesktopKeepsIt)
{
    const std::string service = m_options.programFolder + "/TovrinAgent";
    const pid_t panel = startPanel(service);
    fs::create_directories(service + "/desktop");
    // The desktop file's presence alone makes RetireLegacyPanel end nothing.
    std::ofstream(service + "/desktop/HalcyraRemote") << "app";
    ASSERT_TRUE(RetireLegacyPanel(m_options));
    // Another session's panel is left alone too.
    fs::remove(service + "/desktop/HalcyraRemote");
    // Session 8 differs from the panel's 7, so it does not match even without the desktop file.
    m_identity.setSession(8);
    ASSERT_TRUE(RetireLegacyPanel(m_options));
    EXPECT_EQ(::waitpid(panel, nullptr, WNOHANG), 0);
}

// The monitor against a scripted pipe, with the overlay recorded.
class MonitorTest : public OwnerServiceTest
{
protected:
    void SetUp() override
    {
        OwnerServiceTest::SetUp();
        // The fake show counts attempts and fails when m_canShow is false. Otherwise it keeps the
        // bar's disconnect and returns a close function that clears m_shown.
        m_options.show
            = [this](controllerlabel::Context,
                  std::function<void()> disconnect) -> base::Result<std::function<void()>> {
            ++m_shows;
            if (!m_canShow)
                return base::fail("create owner indicator: no display");
            m_disconnect = std::move(disconnect);
            m_shown = true;
            return std::function<void()>([this] { m_shown = false; });
        };
        // m_published starts as "unset" so that the first publish is visible.
        m_options.setChatURL = [this](std::string url) { m_published = std::move(url); };
        m_options.ensureIncomingChat = [this](std::string url) -> base::Status {
            m_opened.push_back(url);
            return {};
        };
    }

    // The checks right after start rely on the monitor's first status round having run already.
    void start() { m_task.emplace(monitorOwnerService(m_context, m_options)); }
    // Each tick advances the fake clock; the tests rely on every second advanced giving the
    // monitor one more status round.
    void tick(int seconds = 1) { m_clock.advance(std::chrono::seconds(seconds)); }
    void end()
    {
        // Cancelling and then waiting lets the monitor's closing steps and queued disconnects run
        // before any check.
        m_context.cancel();
        QCoro::waitFor(std::move(*m_task));
        m_task.reset();
    }
    void TearDown() override
    {
        if (m_task)
            end();
    }

    base::CancellationToken m_context;
    std::optional<QCoro::Task<>> m_task;
    bool m_canShow = true;
    bool m_shown = false;
    int m_shows = 0;
    std::function<void()> m_disconnect;
    std::string m_published = "unset";
    std::vector<std::string> m_opened;
};

TEST_F(MonitorTest, TheBarFollowsConnected)
{
    // The scripted reply stays in force for each tick until it is replaced.
    m_pipe.replies = {answered(false)};
    start();
    EXPECT_FALSE(m_shown);
    EXPECT_EQ(m_published, "");
    m_pipe.replies = {answered(true)};
    tick();
    EXPECT_TRUE(m_shown);
    tick(3);
    // Connected ticks while the bar is up do not show it again.
    EXPECT_EQ(m_shows, 1);
    // The owner's disconnect goes through the pipe.
    ASSERT_TRUE(m_disconnect);
    m_disconnect();
    // The kept disconnect sends exactly one pipe request.
    EXPECT_EQ(m_pipe.count("disconnect"), 1u);
    m_pipe.replies = {answered(false)};
    tick();
    EXPECT_FALSE(m_shown);
    m_pipe.replies = {answered(true)};
    tick();
    EXPECT_TRUE(m_shown);
    // After a disconnected tick closed the bar, the next connected tick shows a second one.
    EXPECT_EQ(m_shows, 2);
    end();
    // Ending the monitor closes the bar and publishes an empty address.
    EXPECT_FALSE(m_shown);
    EXPECT_EQ(m_published, "");
}

TEST_F(MonitorTest, NoDisplayDisconnectsAtEveryConnectedTick)
{
    m_canShow = false;
    m_pipe.replies = {answered(true)};
    start();
    // With no display, each connected status sends a disconnect: one at start and one more per
    // tick, and none for disconnected ticks.
    EXPECT_EQ(m_pipe.count("disconnect"), 1u);
    tick();
    EXPECT_EQ(m_pipe.count("disconnect"), 2u);
    m_pipe.replies = {answered(false)};
    tick(2);
    EXPECT_EQ(m_pipe.count("disconnect"), 2u);
}

TEST_F(MonitorTest, EightSilentSecondsCloseBarAndChat)
{
    m_pipe.replies = {answered(true, "http://127.0.0.1:4000/chat#k", 0)};
    start();
    EXPECT_TRUE(m_shown);
    EXPECT_EQ(m_published, "http://127.0.0.1:4000/chat#k");
    m_pipe.replies = {silent()};
    // Eight silent seconds are not yet more than kMonitorSilence; the ninth closes both bar and
    // chat.
    tick(8);
    EXPECT_TRUE(m_shown);
    tick();
    EXPECT_FALSE(m_shown);
    EXPECT_EQ(m_published, "");
    m_pipe.replies = {answered(true)};
    tick();
    EXPECT_TRUE(m_shown);
    // A status after the silence shows a fresh bar.
    EXPECT_EQ(m_shows, 2);
}

TEST_F(MonitorTest, NewMessagesOpenTheChatOncePerAddress)
{
    const std::string first = "http://127.0.0.1:4000/chat#a";
    const std::string second = "http://127.0.0.1:4001/chat#b";
    m_pipe.replies = {answered(true, first, 0)};
    start();
    tick();
    // A count of 0 opens nothing.
    EXPECT_TRUE(m_opened.empty());
    m_pipe.replies = {answered(true, first, 3)};
    tick(3);
    // Count 3 on the first address opens it once, and later ticks with the same count do not open
    // it again.
    EXPECT_EQ(m_opened, (std::vector<std::string> {first}));
    m_pipe.replies = {answered(true, second, 1)};
    tick();
    // A new address resets the count, so a count of 1 opens it.
    EXPECT_EQ(m_opened, (std::vector<std::string> {first, second}));
    m_pipe.replies = {answered(true, first, 3)};
    tick();
    // Going back to the first address resets again and opens it a third time.
    EXPECT_EQ(m_opened.size(), 3u);
}

// host-status takes the lease once, and then keeps it until the core ends.
class LeaseRowTest : public OwnerServiceTest
{
protected:
    void SetUp() override
    {
        OwnerServiceTest::SetUp();
        // host-status uses the fixture's options, and a status source that counts its calls and
        // reports manage from m_manage.
        m_state.serviceControl = m_options;
        m_state.portableOptions.identity = &m_identity;
        m_state.portableOptions.servicePresence = [] { return base::Result<bool>(true); };
        m_state.portableOptions.serviceStatus = [this]() -> QCoro::Task<base::Result<Value>> {
            ++m_statusCalls;
            co_return Value {{"service", true}, {"manage", m_manage}};
        };
    }
    void TearDown() override
    {
        // Cancelling the core's context ends any monitor the lease row started, and it is awaited
        // so nothing runs past the fixture.
        m_state.context.cancel();
        if (m_state.ownerMonitor)
            QCoro::waitFor(std::move(*m_state.ownerMonitor));
    }

    base::Result<Value> hostStatus()
    {
        Request request;
        request.id = 1;
        request.command = "host-status";
        return RunToEnd(m_table.dispatch(request), m_clock);
    }

    bool m_manage = true;
    int m_statusCalls = 0;
    CoreState m_state;
    CommandTable m_table {m_state};
};

TEST_F(LeaseRowTest, HeldFromTheFirstStatusThatAllowsIt)
{
    m_manage = false;
    ASSERT_TRUE(hostStatus());
    // With manage false, neither a release function nor a monitor is set up.
    EXPECT_FALSE(m_state.releaseOwnerLease);
    EXPECT_FALSE(m_state.ownerMonitor);

    // A lease that cannot be taken fails this status only.
    m_manage = true;
    m_identity.setUid(::geteuid() + 1);
    auto refused = hostStatus();
    ASSERT_FALSE(refused);
    // The lease error becomes this host-status call's own error.
    EXPECT_EQ(refused.error().text(), "foreign UI lease");

    m_identity.setUid(::geteuid());
    ASSERT_TRUE(hostStatus());
    // Once allowed, the row keeps a release function and runs the owner monitor.
    EXPECT_TRUE(m_state.releaseOwnerLease);
    EXPECT_TRUE(m_state.ownerMonitor);
    EXPECT_TRUE(leaseHeld());
    const int calls = m_statusCalls;
    ASSERT_TRUE(hostStatus());
    // Once held, only the status itself is asked for.
    EXPECT_EQ(m_statusCalls, calls + 1);
    m_state.context.cancel();
    QCoro::waitFor(std::move(*m_state.ownerMonitor));
    m_state.ownerMonitor.reset();
    // Ending the monitor leaves ownerMonitorDone cancelled.
    EXPECT_TRUE(m_state.ownerMonitorDone.isCanceled());
    // Calling the kept release function lets the lease go.
    std::exchange(m_state.releaseOwnerLease, {})();
    EXPECT_FALSE(leaseHeld());
}

} // namespace
} // namespace desktopcore
