/*
 * Tests the supervisor's polling pass with fake console sessions, a fake clock and fake child
 * processes, covering which children start in which session, backoff after crashes, launcher
 * suppression, event logging and secure attention requests. The fixture's launch hook records each
 * start as a shared FakeProcess in either the worker or the launcher list, so a test can mark a
 * child dead or clean after the supervisor owns it. Every pass is driven by hand: tick advances
 * the clock by kSupervisePeriod before each pass, while direct pass calls leave time unchanged.
 * The log and injectSas hooks record what the supervisor reports and sends.
 */
#include "internal/winagent/supervisor.h"

#include "internal/base/clock.h"
#include "internal/platform/console_sessions.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/sas_injector.h"
#include "internal/winagent/sas_bridge.h"
#include "tests/support/private_env.h"

#include <gtest/gtest.h>

#include <map>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winagent {
namespace {

using namespace std::chrono_literals;

// Reports whatever session the test stores in active. The user is fixed at 1000 and the
// environment is empty. Watching always fails, so the supervisor only learns of console changes
// through its passes.
class FakeSessions : public platform::ConsoleSessions
{
public:
    std::int64_t activeConsoleSession() const override { return active; }
    base::Result<std::uint32_t> sessionUser(std::int64_t) const override { return 1000u; }
    base::Result<platform::Environment> sessionEnvironment(std::int64_t) const override
    {
        return platform::Environment {};
    }
    base::Result<std::unique_ptr<platform::ConsoleWatch>> watch(std::function<void()>) override
    {
        return base::fail("not watched");
    }
    std::int64_t active = 0;
};

// State shared between the test and the FakeChild the supervisor holds, so flipping alive or clean
// here is what the supervisor sees at its next pass.
struct FakeProcess
{
    std::int64_t session = 0;
    std::vector<std::string> args;
    bool asUser = false;
    bool alive = true;
    bool clean = false;
    bool closed = false;
};

class FakeChild : public Child
{
public:
    explicit FakeChild(std::shared_ptr<FakeProcess> process)
        : m_process(std::move(process))
    { }
    std::int64_t session() const override { return m_process->session; }
    bool alive() override { return m_process->alive; }
    // A child counts as a clean exit only once it is dead and the test has marked it clean; a live
    // child never does.
    bool exitedClean() override { return !m_process->alive && m_process->clean; }
    // Closing also marks the process dead, so a closed child never reads as alive again.
    void close() override
    {
        m_process->closed = true;
        m_process->alive = false;
    }

private:
    std::shared_ptr<FakeProcess> m_process;
};

class SupervisorTest : public ::testing::Test
{
protected:
    SupervisorDeps deps()
    {
        SupervisorDeps d;
        d.sessions = &m_sessions;
        d.clock = &m_clock;
        // asUser selects both the failure flag and the list: a user-side start is a launcher, any
        // other start is a worker. A failed start records nothing.
        d.launch = [this](std::int64_t session, const std::vector<std::string> &args,
                       bool asUser) -> base::Result<std::unique_ptr<Child>> {
            if (asUser ? m_failLauncher : m_failWorker)
                return base::fail("cannot start");
            auto process = std::make_shared<FakeProcess>();
            process->session = session;
            process->args = args;
            process->asUser = asUser;
            (asUser ? m_launchers : m_workers).push_back(process);
            return std::unique_ptr<Child>(std::make_unique<FakeChild>(process));
        };
        // The lease answer is the same for every session: true means the owner's application
        // already runs.
        d.ownerUIRunning = [this](std::int64_t) { return m_lease; };
        // Every event except SasSent must arrive flagged as an error. Ids are kept as ints, in
        // order, beside their texts.
        d.log = [this](EventId id, bool error, const std::string &text) {
            EXPECT_EQ(error, id != EventId::SasSent);
            m_events.push_back(static_cast<int>(id));
            m_texts.push_back(text);
        };
        // Each injection records its target session and fails with m_sasError's text whenever that
        // string is set.
        d.injectSas = [this](std::int64_t session) -> base::Status {
            m_sequences.push_back(session);
            return m_sasError.empty() ? base::Status {} : base::fail(m_sasError);
        };
        return d;
    }
    // Passes every 2 s, as the service runs them.
    void tick(int passes = 1)
    {
        // The clock moves before each pass, so time-based delays inside the supervisor can elapse.
        for (int i = 0; i < passes; ++i) {
            m_clock.advance(kSupervisePeriod);
            m_supervisor.pass();
        }
    }

    FakeSessions m_sessions;
    base::FakeClock m_clock;
    std::vector<std::shared_ptr<FakeProcess>> m_workers;
    std::vector<std::shared_ptr<FakeProcess>> m_launchers;
    std::vector<int> m_events;
    std::vector<std::string> m_texts;
    std::vector<std::int64_t> m_sequences;
    std::string m_sasError;
    bool m_lease = false;
    bool m_failWorker = false;
    bool m_failLauncher = false;
    // Declared last, so the fakes and flags that deps() captures through this are constructed
    // before the supervisor receives them.
    Supervisor m_supervisor {"/opt/TovrinAgent/service.json", deps()};
};

TEST_F(SupervisorTest, NobodyAtTheConsoleThenASignInStartsBoth)
{
    // Both values are treated as nobody at the console: neither child may start.
    for (const std::int64_t none : {std::int64_t {0}, std::int64_t {0xFFFFFFFF}}) {
        m_sessions.active = none;
        m_supervisor.pass();
        EXPECT_TRUE(m_workers.empty());
        EXPECT_TRUE(m_launchers.empty());
    }
    m_sessions.active = 3;
    m_supervisor.pass();
    ASSERT_EQ(m_workers.size(), 1u);
    ASSERT_EQ(m_launchers.size(), 1u);
    // The worker runs on the service side with the config path the supervisor was built with.
    EXPECT_EQ(m_workers[0]->args,
        (std::vector<std::string> {"--worker", "--config", "/opt/TovrinAgent/service.json"}));
    EXPECT_FALSE(m_workers[0]->asUser);
    // Without an update window the launcher starts in the background, as the user, in the console
    // session.
    EXPECT_EQ(m_launchers[0]->args, (std::vector<std::string> {"--ui", "--background"}));
    EXPECT_TRUE(m_launchers[0]->asUser);
    EXPECT_EQ(m_launchers[0]->session, 3);
}

TEST_F(SupervisorTest, AConsoleSwitchReplacesBothChildren)
{
    m_sessions.active = 3;
    m_supervisor.pass();
    m_sessions.active = 4;
    m_supervisor.pass();
    ASSERT_EQ(m_workers.size(), 2u);
    ASSERT_EQ(m_launchers.size(), 2u);
    EXPECT_TRUE(m_workers[0]->closed);
    EXPECT_TRUE(m_launchers[0]->closed);
    EXPECT_EQ(m_workers[1]->session, 4);
    EXPECT_EQ(m_launchers[1]->session, 4);
    // Signing out closes both and starts nothing.
    m_sessions.active = 0;
    m_supervisor.pass();
    EXPECT_TRUE(m_workers[1]->closed);
    EXPECT_TRUE(m_launchers[1]->closed);
    EXPECT_EQ(m_workers.size(), 2u);
}

TEST_F(SupervisorTest, HeldLeaseAndCleanExitKeepTheLauncherAway)
{
    m_sessions.active = 3;
    m_lease = true;
    m_supervisor.pass();
    EXPECT_EQ(m_workers.size(), 1u);
    EXPECT_TRUE(m_launchers.empty());
    m_lease = false;
    // Once the lease is released, one period later the launcher starts.
    tick();
    ASSERT_EQ(m_launchers.size(), 1u);

    // The owner closed the application: not started again in this session.
    m_launchers[0]->alive = false;
    m_launchers[0]->clean = true;
    // Ten seconds of passes after a clean exit, with no relaunch. Only a switch to another session
    // starts a new launcher.
    tick(5);
    EXPECT_EQ(m_launchers.size(), 1u);
    m_sessions.active = 5;
    m_supervisor.pass();
    EXPECT_EQ(m_launchers.size(), 2u);
}

TEST_F(SupervisorTest, NoLauncherDuringAnUpdateAndTheWindowAfterIt)
{
    bool updating = true;
    int shown = 0;
    SupervisorDeps d = deps();
    // Overrides the fixture's deps so this supervisor sees an update and asks for one window after
    // it.
    d.updateRunning = [&] { return updating; };
    d.showAfterUpdate = true;
    d.launcherShown = [&] { ++shown; };
    Supervisor supervisor("/opt/TovrinAgent/service.json", d);
    m_sessions.active = 3;
    supervisor.pass();
    EXPECT_EQ(m_workers.size(), 1u);
    EXPECT_TRUE(m_launchers.empty());
    // A launcher that cannot start keeps the window for the next one.
    updating = false;
    m_failLauncher = true;
    // The failed start at this pass must not use up the window request.
    m_clock.advance(kSupervisePeriod);
    supervisor.pass();
    EXPECT_EQ(shown, 0);
    m_failLauncher = false;
    // Waits out the longest restart delay so the retry is due.
    m_clock.advance(kMaxRestartDelay);
    supervisor.pass();
    ASSERT_EQ(m_launchers.size(), 1u);
    // Without --background the launcher opens its window. launcherShown reports that once.
    EXPECT_EQ(m_launchers[0]->args, (std::vector<std::string> {"--ui"}));
    EXPECT_EQ(shown, 1);
    // Only the first one after the update opens the window.
    m_sessions.active = 4;
    supervisor.pass();
    ASSERT_EQ(m_launchers.size(), 2u);
    EXPECT_EQ(m_launchers[1]->args, (std::vector<std::string> {"--ui", "--background"}));
    EXPECT_EQ(shown, 1);
}

TEST_F(SupervisorTest, TheWindowAfterAnUpdateOpensBesideTheRunningApplicationOnce)
{
    int shown = 0;
    SupervisorDeps d = deps();
    d.showAfterUpdate = true;
    d.launcherShown = [&] { ++shown; };
    Supervisor supervisor("/opt/TovrinAgent/service.json", d);
    m_lease = true;
    m_sessions.active = 3;
    // With showAfterUpdate the window launcher starts even though the lease is held.
    supervisor.pass();
    ASSERT_EQ(m_launchers.size(), 1u);
    EXPECT_EQ(m_launchers[0]->args, (std::vector<std::string> {"--ui"}));
    EXPECT_EQ(shown, 1);
    // The launcher fails while the application runs on: the request is used up, so nothing
    // starts beside the lease any more...
    m_launchers[0]->alive = false;
    m_clock.advance(kMaxRestartDelay);
    supervisor.pass();
    EXPECT_EQ(m_launchers.size(), 1u);
    // ...and when the owner closes the application no window comes back: only the background
    // launcher starts.
    m_lease = false;
    m_clock.advance(kMaxRestartDelay);
    supervisor.pass();
    ASSERT_EQ(m_launchers.size(), 2u);
    EXPECT_EQ(m_launchers[1]->args, (std::vector<std::string> {"--ui", "--background"}));
    EXPECT_EQ(shown, 1);
}

TEST_F(SupervisorTest, FailingLauncherBacksOffUpToAMinute)
{
    m_sessions.active = 3;
    m_supervisor.pass();
    ASSERT_EQ(m_launchers.size(), 1u);
    // Each crash found at a pass; the restart follows after the delay.
    const std::chrono::seconds delays[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (const auto delay : delays) {
        SCOPED_TRACE(delay.count());
        const std::size_t before = m_launchers.size();
        m_launchers.back()->alive = false;
        m_supervisor.pass();
        EXPECT_EQ(m_launchers.size(), before);
        m_clock.advance(delay - 1ms);
        m_supervisor.pass();
        EXPECT_EQ(m_launchers.size(), before);
        m_clock.advance(1ms);
        m_supervisor.pass();
        ASSERT_EQ(m_launchers.size(), before + 1);
    }
    // A launcher that lived a minute starts the count again.
    m_clock.advance(kHealthyLifetime);
    m_launchers.back()->alive = false;
    m_supervisor.pass();
    const std::size_t before = m_launchers.size();
    tick();
    EXPECT_EQ(m_launchers.size(), before + 1);
    EXPECT_EQ(m_launchers.back()->args, (std::vector<std::string> {"--ui", "--background"}));
    // Crashes and restarts of a launcher log nothing.
    EXPECT_TRUE(m_events.empty());
}

TEST_F(SupervisorTest, FailedStartsLogOncePerStreak)
{
    m_sessions.active = 3;
    m_failWorker = true;
    m_failLauncher = true;
    m_supervisor.pass();
    // Forty periods of failures produce one event per child, not one per attempt.
    tick(40);
    EXPECT_EQ(m_events, (std::vector<int> {1003, 1004}));
    m_failWorker = false;
    m_failLauncher = false;
    tick(30);
    ASSERT_EQ(m_workers.size(), 1u);
    ASSERT_EQ(m_launchers.size(), 1u);
    m_failWorker = true;
    m_workers[0]->alive = false;
    tick(40);
    // A new failure streak after a success logs again, once.
    EXPECT_EQ(m_events, (std::vector<int> {1003, 1004, 1003}));
    // A console change resets the wait: the new session's worker starts at once.
    m_failWorker = false;
    // Switching session skips the pending backoff, so this single pass starts the worker.
    m_sessions.active = 9;
    m_supervisor.pass();
    ASSERT_EQ(m_workers.size(), 2u);
    EXPECT_EQ(m_workers[1]->session, 9);
}

TEST_F(SupervisorTest, AWorkerThatEndsIsRestartedWithinTwoSeconds)
{
    m_sessions.active = 3;
    m_supervisor.pass();
    m_workers[0]->alive = false;
    m_workers[0]->clean = true;
    // A worker found dead is restarted at this same pass.
    m_supervisor.pass();
    EXPECT_EQ(m_workers.size(), 2u);
    m_workers[1]->alive = false;
    // The second death is seen at the same clock time and waits for one period to pass.
    m_supervisor.pass();
    EXPECT_EQ(m_workers.size(), 2u);
    tick();
    EXPECT_EQ(m_workers.size(), 3u);
    // Worker restarts leave the launcher running.
    EXPECT_FALSE(m_launchers[0]->closed);
}

TEST_F(SupervisorTest, SecureAttentionRequestsAreServedForTheWorkerTwoSecondsApart)
{
    SasBridge bridge;
    // Only a taken request reaches the supervisor, as in the service loop.
    auto serve = [&] {
        if (bridge.take())
            m_supervisor.sasRequest();
    };
    // Without a worker a request is dropped.
    bridge.offer();
    serve();
    EXPECT_TRUE(m_sequences.empty());

    m_sessions.active = 3;
    m_supervisor.pass();
    // A burst makes one pending request.
    for (int i = 0; i < 10; ++i)
        bridge.offer();
    // Ten offers leave one pending request, so the second take finds nothing.
    serve();
    serve();
    EXPECT_EQ(m_sequences, (std::vector<std::int64_t> {3}));
    // One second later: too soon.
    m_clock.advance(1s);
    bridge.offer();
    serve();
    EXPECT_EQ(m_sequences.size(), 1u);
    // 2001 ms after the first sequence, a new one is sent even though the injector now fails. The
    // first sequence was logged as a non-error with kSasSentText, this one as an error carrying
    // the injector's text.
    m_clock.advance(1001ms);
    m_sasError = "SAS target is no longer the active console";
    bridge.offer();
    serve();
    EXPECT_EQ(m_sequences.size(), 2u);
    EXPECT_EQ(m_events, (std::vector<int> {1008, 1007}));
    EXPECT_EQ(m_texts, (std::vector<std::string> {kSasSentText, m_sasError}));

    // A worker that has ended gets none.
    m_clock.advance(3s);
    m_workers[0]->alive = false;
    bridge.offer();
    serve();
    EXPECT_EQ(m_sequences.size(), 2u);
}

// Ten datagrams on the service's socket within 100 ms: one sequence, however the watcher's wakes
// split them, since the channel holds one request and the next may follow only 2 s later.
TEST_F(SupervisorTest, ABurstOfDatagramsSendsOneSequence)
{
    // Creating the bridge's socket needs root, so the test stops at once otherwise.
    ASSERT_EQ(::geteuid(), 0u) << "the socket is root's";
    testsupport::TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    platform::FakeIdentity service;
    // The bridge's owner is a fake SYSTEM identity in session 0.
    service.setSystem(true);
    service.setSession(0);
    auto bridge = newSASBridge(service, folder.path() + "/sas");
    ASSERT_TRUE(bridge) << bridge.error().describe();
    m_sessions.active = 3;
    m_supervisor.pass();

    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(platform::requestSecureAttention(folder.path() + "/sas"));
    // Served as the service's loop serves them, until no request follows for a while.
    pollfd p {(*bridge)->fd(), POLLIN, 0};
    int served = 0;
    // Serves until the socket stays quiet for three wait slices. However the ten datagrams are
    // split across wakes, only one sequence may reach session 3.
    while (::poll(&p, 1, 3 * static_cast<int>(kSasWaitSlice.count())) == 1) {
        if ((*bridge)->take())
            m_supervisor.sasRequest();
        ++served;
    }
    EXPECT_GE(served, 1);
    EXPECT_EQ(m_sequences, (std::vector<std::int64_t> {3}));
}

} // namespace
} // namespace winagent
