/*
 * Exercises the worker's control-request rights, status fields, session tracking, host restarts
 * and start checks. WorkerTest builds an installation under a test root, exports it and the
 * service-manager driver's socket through environment variables, loads the config, saves a
 * machine-scoped identity for the configured server and wires WorkerHooks to ScriptedHost, a
 * FakeClock and a FakeIdentity process. Each test builds a Worker from the identity read back from
 * disk, then calls handleControlRequest with a caller id, takes sessionUI releases or runs
 * mainLoop. A new host run starts only after the test advances the clock by kRunPause and
 * processes Qt events; the RunWorker tests cover failed starts and the served socket.
 */
#include "internal/winagent/worker.h"

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/base/clock.h"
#include "internal/identity/identity.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/pointer_hooks_fake.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/test_env.h"
#include "internal/pointercontrol/manager.h"
#include "internal/sessionchat/session.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"
#include "tests/support/service_manager_driver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSslConfiguration>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

namespace winagent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Caller ids for handleControlRequest; in these tests kOwner and kRoot may run the privileged
// commands and kOther may not.
constexpr const char *kOwner = "uid:1000";
constexpr const char *kOther = "uid:65534";
constexpr const char *kRoot = "uid:0";
// Twelve characters, inside the 8–128 range that the start check enforces, so the installed
// identity passes it.
constexpr const char *kPassword = "Unattended-1";
// A nonzero console session: StartFailures shows that session 0 stops the worker.
constexpr std::int64_t kSession = 7;

// Builds the identity the fixture installs, tied to the given server; StartFailures saves one for
// a different server to trigger the mismatch. The device id is the one the status replies are
// checked against.
identity::Identity installedIdentity(const std::string &server)
{
    identity::Identity identity;
    identity.server = server;
    identity.deviceId = "123456789012";
    identity.secret = std::string(43, 's');
    identity.unattendedPassword = kPassword;
    identity.permanentPassword = kPassword;
    return identity;
}

// Stands in for the host loop: records each run's options, reports ONLINE unless told not to,
// and runs until its context ends.
struct ScriptedHost
{
    explicit ScriptedHost(base::FakeClock &clock)
        : clock(clock)
    { }

    // Each run bumps runs and keeps a copy of its options in last, so tests can call Status or
    // Available on the newest run. The 24-hour sleep on the FakeClock means a run ends only when
    // its context is canceled, since the tests never advance the clock that far.
    HostRunner runner()
    {
        return [this](base::CancellationToken ctx,
                   agent::Options options) -> QCoro::Task<base::Status> {
            ++runs;
            last = std::make_shared<agent::Options>(options);
            // With reportOnline false a run stays offline until the test calls Status itself.
            if (reportOnline && options.Status)
                options.Status(agent::kStatusOnline);
            co_await clock.sleep(24h, ctx);
            // A run always ends in failure: canceled when its context ended, otherwise a plain
            // error.
            co_return base::fail(ctx.isCanceled() ? base::Error::canceled() : base::Error("x"));
        };
    }

    base::FakeClock &clock;
    // Count of started runs, the main sign of whether the worker restarted the host.
    int runs = 0;
    bool reportOnline = true;
    // Options of the latest run; null until the first run starts.
    std::shared_ptr<agent::Options> last;
};

class WorkerTest : public ::testing::Test
{
protected:
    // Order matters: the environment must point at the test root and at the driver's socket before
    // the config, identity and unit are written, and the driver must already be running for its
    // socket path to be usable. The process is marked SYSTEM in session kSession because the start
    // checks refuse anything else.
    void SetUp() override
    {
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        m_env.set("HALCYRA_TEST_IDENTITY", "system");
        m_env.set("HALCYRA_TEST_TLS_ROOTS", std::nullopt);
        ASSERT_TRUE(m_driver.running());
        m_env.set("HALCYRA_TEST_SERVICE_MANAGER", m_driver.socketPath());
        agent::copyHostBundle(m_install.programDir());
        m_install.writeConfig(m_install.validConfig());
        // m_config.server is read right after, so the identity saved next matches the configured
        // server.
        ASSERT_TRUE(LoadConfig(m_install.configPath(), m_config));
        saveIdentity(installedIdentity(m_config.server));
        // Registers the agent unit with the service manager; the autostart and quit tests act on
        // it.
        m_driver.writeUnit(
            platform::kAgentUnit, testsupport::ProgramPath("halcyra-testbed-unit"), {}, "2");
        m_process.setSystem(true);
        m_process.setSession(kSession);
        m_hooks.run = m_host.runner();
        m_hooks.clock = &m_clock;
        m_hooks.process = &m_process;
        m_hooks.hostName = [] { return std::string("desk-host"); };
        m_hooks.discoveryPort = 0;
    }
    void TearDown() override
    {
        // Destroys objects queued with deleteLater during the test before the fixture's members go
        // away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // An ASSERT inside a void helper only returns from the helper; gtest records the failure and
    // the calling test carries on.
    void saveIdentity(const identity::Identity &identity)
    {
        ASSERT_TRUE(identity::saveIdentity(
            m_install.stateDir(), platform::ProtectionScope::Machine, identity));
    }
    // Reports a missing identity without aborting and returns an empty identity, so the caller's
    // comparisons fail visibly instead of crashing.
    identity::Identity storedIdentity()
    {
        auto identity = identity::LoadIdentity(m_install.stateDir());
        EXPECT_TRUE(identity);
        return identity ? *identity : identity::Identity {};
    }
    // Reads the identity from disk on every call, so a test that saves a different identity first
    // sees the worker start with that one.
    std::unique_ptr<Worker> makeWorker()
    {
        return std::make_unique<Worker>(
            m_config, storedIdentity(), QSslConfiguration::defaultConfiguration(), m_hooks);
    }
    // Lets the host loop reach its next wait.
    void settle() { QCoreApplication::processEvents(); }

    testsupport::InstallFixture m_install;
    platform::ScopedEnv m_env;
    testsupport::ServiceManagerDriver m_driver {m_install.testRoot()};
    Config m_config;
    base::FakeClock m_clock;
    platform::FakeIdentity m_process;
    ScriptedHost m_host {m_clock};
    WorkerHooks m_hooks;
};

TEST_F(WorkerTest, RightsOfEachCommandForEachCaller)
{
    // Bit flags, so one value can allow several callers: Anyone is 1|2|4 = 7 and Privileged is
    // Owner|Root = 1|4 = 5.
    enum Who : unsigned { Owner = 1, Other = 2, Root = 4, Anyone = 7, Privileged = 5 };
    const struct
    {
        const char *command;
        const char *argument;
        unsigned allowed;
    } cases[] = {
        {"status", "", Anyone},
        {"pause", "", Anyone},
        {"disconnect", "", Anyone},
        {"bogus", "", Anyone},
        {"resume", "", Privileged},
        {"name", "Desk", Privileged},
        {"password", "Another-pass-2", Privileged},
        {"password-mode", "permanent", Privileged},
        {"password-random", "", Privileged},
        {"password-remove", "", Privileged},
        {"pointer-remote", "on", Privileged},
        {"update-start", "", Privileged},
        {"autostart", "off", Privileged},
        {"update-prepare", "", Root},
        {"update-cancel", "", Root},
    };
    auto worker = makeWorker();
    for (const auto &c : cases) {
        for (const auto &[who, sid] :
            {std::pair {Owner, kOwner}, std::pair {Other, kOther}, std::pair {Root, kRoot}}) {
            SCOPED_TRACE(std::string(c.command) + " by " + sid);
            // Kept so that a refused command can be shown to leave the stored identity untouched.
            const identity::Identity before = storedIdentity();
            const Response reply = worker->handleControlRequest(c.command, c.argument, sid);
            // For example "update-prepare" allows Root = 4; for the owner 4 & 1 is 0, so the reply
            // must be the owner-only refusal with an empty Status.
            if (c.allowed & who) {
                EXPECT_NE(reply.error, kOwnerOnlyText);
                // Only the absence of the owner-only refusal and a filled status are checked, so
                // an unknown command like "bogus" counts as allowed for every caller.
                EXPECT_TRUE(reply.status.service);
                EXPECT_EQ(reply.status.id, "123456789012");
            } else {
                EXPECT_EQ(reply.error, kOwnerOnlyText);
                EXPECT_EQ(reply.status, Status {});
                EXPECT_EQ(storedIdentity(), before);
            }
        }
    }
}

TEST_F(WorkerTest, StatusFieldsFollowTheCaller)
{
    // A generated random password with no permanent one, to see which callers get the password
    // back.
    identity::Identity random = installedIdentity(m_config.server);
    random.generatedPassword = true;
    random.unattendedPassword = "abcdefgh2345";
    random.permanentPassword.clear();
    saveIdentity(random);
    auto worker = makeWorker();

    const Response owner = worker->handleControlRequest("status", "", kOwner);
    EXPECT_EQ(owner.error, "");
    EXPECT_EQ(owner.status.randomPassword, "abcdefgh2345");
    EXPECT_EQ(owner.status.passwordMode, "random");
    EXPECT_TRUE(owner.status.manage);
    EXPECT_TRUE(owner.status.passwordModesSupported);
    EXPECT_TRUE(owner.status.updateSupported);
    EXPECT_FALSE(owner.status.hasPermanentPassword);
    EXPECT_EQ(owner.status.name, "desk-host");
    EXPECT_EQ(owner.status.version, "0.4.3");
    EXPECT_EQ(owner.status.build, "62");
    // mainLoop never ran here, so the record is still in its starting state.
    EXPECT_EQ(owner.status.state, "STARTING");
    EXPECT_EQ(owner.status.server, m_config.server);

    // Another caller sees the password mode but neither the password nor the management flags.
    const Response other = worker->handleControlRequest("status", "", kOther);
    EXPECT_EQ(other.status.randomPassword, "");
    EXPECT_EQ(other.status.passwordMode, "random");
    EXPECT_FALSE(other.status.manage);
    EXPECT_FALSE(other.status.hasPermanentPassword);
    EXPECT_FALSE(other.status.passwordModesSupported);
    EXPECT_FALSE(other.status.updateSupported);
    EXPECT_EQ(other.status.updateState, "");

    // Root gets the same owner-level fields.
    const Response root = worker->handleControlRequest("status", "", kRoot);
    EXPECT_TRUE(root.status.manage);
    EXPECT_EQ(root.status.randomPassword, "abcdefgh2345");
}

TEST_F(WorkerTest, NamesOutsideTheRulesFailAndChangeNothing)
{
    auto worker = makeWorker();
    // Names longer than 64 characters, names with a tab, and names that are blank after trimming
    // are refused; surrounding spaces are trimmed, so "  Żółta  " is stored as "Żółta".
    const struct
    {
        std::string argument;
        const char *stored; // nullptr: refused
    } cases[] = {
        {std::string(65, 'a'), nullptr},
        {"Desk\tRoom", nullptr},
        {"   ", nullptr},
        {std::string(64, 'b'), "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"  Żółta  ", "Żółta"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        const std::string before = storedIdentity().displayName;
        const Response reply = worker->handleControlRequest("name", c.argument, kOwner);
        if (!c.stored) {
            // A refused name still returns a filled status, unlike a refused caller.
            EXPECT_EQ(reply.error, kLocalActionFailedText);
            EXPECT_EQ(storedIdentity().displayName, before);
            EXPECT_TRUE(reply.status.service);
        } else {
            EXPECT_EQ(reply.error, "");
            EXPECT_EQ(storedIdentity().displayName, c.stored);
            EXPECT_EQ(reply.status.name, c.stored);
        }
    }
}

TEST_F(WorkerTest, PauseEndsTheSessionAndHoldsTheHostUntilResume)
{
    auto worker = makeWorker();
    base::CancellationToken ctx;
    auto loop = worker->mainLoop(ctx);
    // Lets the loop start its first run, which reports ONLINE.
    settle();
    ASSERT_EQ(m_host.runs, 1);
    EXPECT_TRUE(worker->record().online);
    EXPECT_TRUE(worker->available());

    bool disconnected = false;
    // Takes a session; the returned release ends it from the test's side.
    auto release = worker->sessionUI({}, [&] { disconnected = true; });
    ASSERT_TRUE(release);
    EXPECT_TRUE(worker->record().connected);

    // Any caller may pause, and the reply already shows the paused state.
    const Response paused = worker->handleControlRequest("pause", "", kOther);
    EXPECT_EQ(paused.error, "");
    EXPECT_TRUE(paused.status.paused);
    settle();
    EXPECT_FALSE(worker->record().connected);
    EXPECT_EQ(worker->record().state, "CONNECTING");
    struct stat st
    {
    };
    // Pause leaves a marker file in the state folder that only its owner can read or write (mode
    // 0600).
    ASSERT_EQ(::stat((m_install.stateDir() + "/paused").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The pause ended the current run; advancing by kRunPause lets the loop start the next one,
    // whose options report the host unavailable while paused.
    m_clock.advance(kRunPause);
    settle();
    ASSERT_EQ(m_host.runs, 2);
    EXPECT_FALSE(m_host.last->Available());

    // Resume is privileged, so the other caller's request changes nothing.
    EXPECT_EQ(worker->handleControlRequest("resume", "", kOther).error, kOwnerOnlyText);
    EXPECT_FALSE(m_host.last->Available());
    const Response resumed = worker->handleControlRequest("resume", "", kOwner);
    EXPECT_EQ(resumed.error, "");
    EXPECT_FALSE(resumed.status.paused);
    // These are still the same run's options: Available follows the pause state without a new run.
    EXPECT_TRUE(m_host.last->Available());
    // A second resume finds no marker, which is no failure.
    EXPECT_EQ(worker->handleControlRequest("resume", "", kOwner).error, "");
    // Canceling ends the host's 24-hour sleep, and settle lets the loop finish.
    ctx.cancel();
    settle();
}

TEST_F(WorkerTest, AnEarlierSessionsReleaseLeavesALaterSessionConnected)
{
    auto worker = makeWorker();
    // Two overlapping sessions: connected stays true until every one has been released, whatever
    // the order.
    auto first = worker->sessionUI({}, [] {});
    auto second = worker->sessionUI({}, [] {});
    ASSERT_TRUE(first && second);
    (*first)();
    EXPECT_TRUE(worker->record().connected);
    (*second)();
    EXPECT_FALSE(worker->record().connected);
}

TEST_F(WorkerTest, DisconnectWithoutASessionRestartsTheHost)
{
    auto worker = makeWorker();
    base::CancellationToken ctx;
    auto loop = worker->mainLoop(ctx);
    settle();
    ASSERT_EQ(m_host.runs, 1);
    EXPECT_EQ(worker->record().state, "ONLINE");

    // The next run stays offline until the test reports ONLINE through its Status callback.
    m_host.reportOnline = false;
    // With no session to end, disconnect ends the current run instead.
    EXPECT_EQ(worker->handleControlRequest("disconnect", "", kOther).error, "");
    settle();
    EXPECT_EQ(worker->record().state, "CONNECTING");
    EXPECT_FALSE(worker->record().online);
    m_clock.advance(kRunPause);
    settle();
    EXPECT_EQ(m_host.runs, 2);
    EXPECT_FALSE(worker->record().online);
    // Calls the newest run's Status, as the host would.
    m_host.last->Status(agent::kStatusOnline);
    EXPECT_TRUE(worker->record().online);

    // With a session, disconnect ends that session and leaves the run alone.
    bool disconnected = false;
    auto release = worker->sessionUI({}, [&] { disconnected = true; });
    ASSERT_TRUE(release);
    worker->handleControlRequest("disconnect", "", kOwner);
    settle();
    EXPECT_TRUE(disconnected);
    // No new run has started: the count is still the two from before.
    EXPECT_EQ(m_host.runs, 2);
    ctx.cancel();
    settle();
}

TEST_F(WorkerTest, PasswordChangeRestartsTheHostAndANameDoesNot)
{
    auto worker = makeWorker();
    base::CancellationToken ctx;
    auto loop = worker->mainLoop(ctx);
    settle();
    ASSERT_EQ(m_host.runs, 1);

    // A name change is stored but does not end the run: after a full kRunPause the run count is
    // still 1.
    EXPECT_EQ(worker->handleControlRequest("name", "Biuro", kOwner).error, "");
    settle();
    m_clock.advance(kRunPause);
    settle();
    EXPECT_EQ(m_host.runs, 1);

    // A password change ends the run, and after kRunPause the next run starts with the new
    // password and the earlier name, both read from the stored identity.
    EXPECT_EQ(worker->handleControlRequest("password", "Another-pass-2", kOwner).error, "");
    settle();
    m_clock.advance(kRunPause);
    settle();
    ASSERT_EQ(m_host.runs, 2);
    EXPECT_EQ(m_host.last->Identity.unattendedPassword, "Another-pass-2");
    EXPECT_EQ(m_host.last->Identity.displayName, "Biuro");
    EXPECT_EQ(storedIdentity().unattendedPassword, "Another-pass-2");

    // A failed run ends OFFLINE; the next starts after the pause.
    ctx.cancel();
    settle();
}

TEST_F(WorkerTest, ChatAddressAndCountWhileConnected)
{
    auto worker = makeWorker();
    // A chat session whose two callbacks always succeed, timed by the fixture's FakeClock.
    auto chat
        = std::make_shared<sessionchat::Session>([](std::string_view) { return base::Status {}; },
            [](std::string_view) { return base::Status {}; }, m_clock);
    base::CancellationToken chatContext;
    // Handing the chat over shows no address by itself; the address appears only with a connected
    // session and a ready chat.
    worker->onChat(chatContext, chat);
    EXPECT_EQ(worker->handleControlRequest("status", "", kOwner).status.chatUrl, "");

    auto release = worker->sessionUI({}, [] {});
    ASSERT_TRUE(release);
    chat->Ready();
    Response reply = worker->handleControlRequest("status", "", kOther);
    EXPECT_TRUE(reply.status.chatUrl.starts_with("http://127.0.0.1:")) << reply.status.chatUrl;
    // chatCount counts received remote messages: receiving "one" and sending "reply" gives 1.
    EXPECT_EQ(reply.status.chatCount, 0u);
    ASSERT_TRUE(chat->Receive("one"));
    ASSERT_TRUE(chat->Send("reply"));
    EXPECT_EQ(worker->handleControlRequest("status", "", kOther).status.chatCount, 1u);
    // Clear may fail, so the count is checked only when it succeeded.
    if (chat->Clear(false)) {
        // Every remote message is now at or below the history mark.
        EXPECT_EQ(worker->handleControlRequest("status", "", kOther).status.chatCount, 0u);
    }
    (*release)();
    // Releasing the session hides the address again.
    EXPECT_EQ(worker->handleControlRequest("status", "", kOther).status.chatUrl, "");
    chatContext.cancel();
}

TEST_F(WorkerTest, AutostartShowsInTheStatusAndQuitStopsTheUnitSoon)
{
    platform::ServiceManager &manager = platform::SystemServiceManager();
    auto worker = makeWorker();
    // Autostart changes the unit's start type through the service manager and is reported back in
    // the status.
    EXPECT_TRUE(worker->handleControlRequest("autostart", "on", kOwner).status.autostart);
    EXPECT_EQ(manager.startType(platform::kAgentUnit), platform::StartType::Automatic);
    const Response off = worker->handleControlRequest("autostart", "off", kOwner);
    EXPECT_EQ(off.error, "");
    EXPECT_FALSE(off.status.autostart);
    // Only "on" and "off" are accepted.
    EXPECT_EQ(
        worker->handleControlRequest("autostart", "maybe", kOwner).error, kLocalActionFailedText);
    // No pointer manager exists in this test, so the pointer command fails.
    EXPECT_EQ(
        worker->handleControlRequest("pointer-remote", "on", kOwner).error, kLocalActionFailedText);
    // An update request is taken once; the second finds the first still waiting.
    EXPECT_EQ(worker->handleControlRequest("update-start", "", kOwner).error, "");
    EXPECT_EQ(
        worker->handleControlRequest("update-start", "", kOwner).error, kLocalActionFailedText);

    // The unit has to be running and ready before quit has anything to stop.
    ASSERT_TRUE(manager.start(platform::kAgentUnit));
    ASSERT_TRUE(m_driver.waitNotify(platform::kAgentUnit, "READY=1"));
    const auto asked = std::chrono::steady_clock::now();
    // quit replies at once while the unit keeps running; the stop comes no sooner than kStopDelay
    // later.
    const Response quit = worker->handleControlRequest("quit", "", kOwner);
    EXPECT_EQ(quit.error, "");
    EXPECT_TRUE(quit.status.service);
    EXPECT_TRUE(manager.status(platform::kAgentUnit)->running);
    // The worker's stopper waits for its own stop; destroying it joins after the stop.
    ASSERT_TRUE(m_driver.waitNotify(platform::kAgentUnit, "STOPPING=1"));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kStopDelay);
    // Destroying the worker joins its stopper, so the unit is stopped by the next line.
    worker.reset();
    EXPECT_FALSE(manager.status(platform::kAgentUnit)->running);
}

TEST_F(WorkerTest, PointerFieldsAndCommandFollowTheActiveManager)
{
    auto worker = makeWorker();
    // No pointer manager exists yet, so the worker reports no pointer support.
    EXPECT_FALSE(worker->handleControlRequest("status", "", kOther).status.pointerSupported);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<pointercontrol::Event> events;
    platform::FakePointerHooks hooks;
    base::CancellationToken context;
    // Events from the manager arrive through this callback, guarded by the mutex and signalled
    // through the condition variable so that the test can wait for them.
    auto manager = pointercontrol::Manager::New(
        context,
        [&](const pointercontrol::Event &event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
            changed.notify_all();
        },
        hooks);
    ASSERT_TRUE(manager) << manager.error().describe();
    const Status before = worker->handleControlRequest("status", "", kOther).status;
    EXPECT_TRUE(before.pointerSupported);
    EXPECT_FALSE(before.pointerRemoteBlocked);

    EXPECT_EQ(worker->handleControlRequest("pointer-remote", "on", kOther).error, kOwnerOnlyText);
    // Only "on" and "off" are accepted.
    EXPECT_EQ(worker->handleControlRequest("pointer-remote", "yes", kOwner).error,
        kLocalActionFailedText);
    const Response on = worker->handleControlRequest("pointer-remote", "on", kOwner);
    EXPECT_EQ(on.error, "");
    EXPECT_TRUE(on.status.pointerSupported);
    EXPECT_TRUE(on.status.pointerRemoteBlocked);
    // Turning remote on blocks remote pointer input: local false, remote true.
    EXPECT_EQ((*manager)->State(), (pointercontrol::Flags {false, true}));
    {
        std::unique_lock lock(mutex);
        // Waits up to five seconds for the manager's callback to report the change.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !events.empty(); }));
        EXPECT_EQ(events.front(), (pointercontrol::Event {.Local = false, .Remote = true}));
    }
    // Root may turn it off again.
    EXPECT_FALSE(
        worker->handleControlRequest("pointer-remote", "off", kRoot).status.pointerRemoteBlocked);

    // Once the manager is gone the worker has none again.
    context.cancel();
    // Done is taken before the manager is reset, because the token is still needed after the
    // manager is gone.
    const base::CancellationToken done = (*manager)->Done();
    manager->reset();
    auto ended = std::make_shared<std::promise<void>>();
    // The callback holds the promise through a shared_ptr, so the promise does not depend on this
    // stack frame.
    const auto id = done.onCancel([ended] { ended->set_value(); });
    ASSERT_EQ(ended->get_future().wait_for(5s), std::future_status::ready);
    // Unregisters the callback before done goes out of scope.
    done.removeCallback(id);
    const Status after = worker->handleControlRequest("status", "", kOwner).status;
    EXPECT_FALSE(after.pointerSupported);
    EXPECT_EQ(
        worker->handleControlRequest("pointer-remote", "on", kOwner).error, kLocalActionFailedText);
}

TEST_F(WorkerTest, StartFailures)
{
    // Each case first restores the SYSTEM process, the console session, a valid identity and the
    // absence of the native-x link, then applies its one change, so no case leaks into the next.
    const std::string state = m_install.stateDir();
    const std::string identityFile = state + "/identity.dpapi";
    const struct
    {
        const char *name;
        std::function<void()> arrange;
        const char *error;
    } cases[] = {
        {"not root", [&] { m_process.setSystem(false); },
            "worker requires SYSTEM in the console session"},
        {"session 0", [&] { m_process.setSession(0); },
            "worker requires SYSTEM in the console session"},
        {"identity of another server",
            [&] { saveIdentity(installedIdentity("https://other.example")); },
            "identity/server mismatch"},
        {"bad unattended password",
            [&] {
                identity::Identity weak = installedIdentity(m_config.server);
                weak.unattendedPassword = "short";
                saveIdentity(weak);
            },
            "Hasło musi mieć 8–128 znaków / password must contain 8–128 characters"},
        {"identity readable by others", [&] { ::chmod(identityFile.c_str(), 0644); },
            "excessive permissions: "},
        {"native- link in the state folder",
            [&] { fs::create_directory_symlink("/tmp", state + "/native-x"); },
            "reparse points are not allowed in service paths"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_process.setSystem(true);
        m_process.setSession(kSession);
        saveIdentity(installedIdentity(m_config.server));
        std::error_code ec;
        // The error_code overload keeps a missing link from throwing.
        fs::remove(state + "/native-x", ec);
        c.arrange();
        const base::Status ended
            = QCoro::waitFor(RunWorker(base::CancellationToken(), m_install.configPath(), m_hooks));
        ASSERT_FALSE(ended);
        EXPECT_TRUE(ended.error().text().starts_with(c.error)) << ended.error().describe();
        // Every failure happens before the host is run.
        EXPECT_EQ(m_host.runs, 0);
    }
}

TEST_F(WorkerTest, RunWorkerCleansTheStateFolderAndServesTheSocket)
{
    // Session kSession is the console session, and the seat file records that session with the
    // nobody uid.
    m_env.set("HALCYRA_TEST_SESSION", std::to_string(kSession));
    testsupport::WriteSeatFile(
        m_install.testRoot(), kSession, {{kSession, testsupport::kNobodyUid, "/nonexistent", {}}});
    // A leftover native- folder, made owner-only, that RunWorker is expected to remove at start.
    const std::string leftover = m_install.stateDir() + "/native-old";
    ASSERT_TRUE(fs::create_directories(leftover + "/deep"));
    ::chmod(leftover.c_str(), 0700);
    ::chmod((leftover + "/deep").c_str(), 0700);

    base::CancellationToken ctx;
    std::optional<base::Status> ended;
    // The coroutine stores RunWorker's result so it can be checked after cancellation.
    auto run = [&]() -> QCoro::Task<> {
        ended = co_await RunWorker(ctx, m_install.configPath(), m_hooks);
    };
    auto task = run();
    settle();
    // The leftover folder is already gone once the first run has started.
    EXPECT_FALSE(fs::exists(leftover));
    ASSERT_EQ(m_host.runs, 1);
    EXPECT_EQ(m_host.last->StateDir, m_install.stateDir());
    EXPECT_EQ(m_host.last->Engine, m_config.engine);

    // The test's own call reaches the served socket and gets the owner-level status.
    const CallResult status = QCoro::waitFor(callSession("status", "", kSession));
    // A true Status means the call succeeded.
    ASSERT_TRUE(status.error) << status.error.error().describe();
    EXPECT_TRUE(status.status.manage);
    EXPECT_EQ(status.status.state, "ONLINE");
    EXPECT_TRUE(status.status.online);

    // The console user who is not the owner reads the status without the owner's fields.
    const int code = testsupport::RunAsUser(testsupport::kNobodyUid, testsupport::kNobodyGid, [] {
        const CallResult other = QCoro::waitFor(callSession("status", "", kSession));
        if (!other.error || other.status.manage || !other.status.randomPassword.empty())
            return 1;
        const CallResult resume = QCoro::waitFor(callSession("resume", "", kSession));
        return !resume.error && resume.error.error().text() == kOwnerOnlyText ? 0 : 2;
    });
    EXPECT_EQ(code, 0);

    ctx.cancel();
    settle();
    ASSERT_TRUE(ended.has_value());
    // Cancellation ends RunWorker with a failed status.
    EXPECT_FALSE(*ended);
}

} // namespace
} // namespace winagent
