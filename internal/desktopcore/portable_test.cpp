// The portable host against the testbed server: its start, its back-off and the owner's
// actions, with the controller's side played by the testbed's stand-in for the controller core.

#include "internal/desktopcore/portable.h"
#include "tests/support/read_file.h"

#include "internal/base/io.h"
#include "internal/base/native_frame.h"
#include "internal/desktopcore/core.h"
#include "internal/net/loopback_server.h"

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/base/clock.h"
#include "internal/desktopcore/errors.h"
#include "internal/platform/data_protection_fake.h"
#include "internal/platform/folders.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/pointer_hooks_fake.h"
#include "internal/platform/test_env.h"
#include "internal/pointercontrol/manager.h"
#include "testbed/signal_shims.h"
#include "tests/support/private_env.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace desktopcore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using testbed::Controller;
using testbed::testing::SpinUntil;

const std::string kHostName = "biurko-7";

// Expected host name for every host started here: the first-start test checks it as both the
// snapshot's `name` and the stored `displayName`, and the name test starts its `current` from it.
class PortableTest : public ::testing::Test
{
protected:
    // SIGPIPE is ignored once for the whole suite. A write to a closed socket or to one of
    // throughCore's pipes then fails with an error instead of ending the test process.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        // The private environment is applied before the server starts and before `configHome()` is
        // read, so `stateDir` lies inside this test's own user folder and no two tests share a
        // lock or an identity.
        for (const auto &[name, value] : testsupport::PrivateEnvironment(folder.sub("user")))
            env.set(name, value);
        testsupport::TestbedOptions testbed;
        testbed.persist = false;
        // On a failed start, the server process's stderr is printed with the assertion.
        ASSERT_TRUE(server.start(testbed)) << server.process().stderrText();
        // The client path points into the same copied bundle. The "changed engine byte" case
        // therefore edits the very files that `startPortable` is given.
        enginePath = agent::copyHostBundle(fs::path(folder.path()) / "engine").string();
        clientPath = (fs::path(folder.path()) / "engine" / "brisko_client").string();
        // `stateDir` depends on both the config home and the server origin. Tests check that it is
        // absent after start failures, and they take its lock to prove a host released it.
        stateDir = portableStateDirectory(platform::configHome(), server.origin());

        options.protection = &protection;
        options.identity = &identity;
        options.hostName = [] { return kHostName; };
        options.discoveryPort = 0;
        // Every session the host opens raises `overlays`, keeps the stop callback in `stopAll` and
        // marks the overlay open. The closer it returns clears `overlayOpen`, which the pause and
        // disconnect tests wait on.
        options.show = [this](controllerlabel::Context,
                           std::function<void()> stop) -> base::Result<std::function<void()>> {
            ++overlays;
            stopAll = std::move(stop);
            overlayOpen = true;
            return std::function<void()>([this] { overlayOpen = false; });
        };
    }

    void TearDown() override
    {
        // Each started host is cancelled and awaited for up to 15 s. This keeps any host from
        // outliving the members it was given, such as the clock, the protection and identity
        // objects, and `options.show`'s capture of `this`.
        for (const auto &host : hosts) {
            host->cancel();
            EXPECT_TRUE(SpinUntil([&] { return host->done().isCanceled(); }, 15s));
        }
        controllers.clear();
    }

    base::Result<std::shared_ptr<PortableHost>> start(PortableOptions with)
    {
        // The task is polled with `SpinUntil` for up to 20 s before `waitFor`. A start that never
        // finishes then fails the expectation instead of blocking the test.
        auto task = startPortable(ctx, server.origin(), clientPath, std::move(with));
        EXPECT_TRUE(SpinUntil([&] { return task.isReady(); }, 20s));
        auto host = QCoro::waitFor(task);
        // Only successful starts are recorded, so TearDown cancels exactly the hosts that exist.
        // Failures are returned to the caller unchanged.
        if (host)
            hosts.push_back(*host);
        return host;
    }
    base::Result<std::shared_ptr<PortableHost>> start() { return start(options); }

    // Returns nullptr after a failed expectation when the start fails. If the host never reports
    // `online`, it still returns the host but the expectation has failed, so callers guard with
    // `ASSERT_TRUE`.
    std::shared_ptr<PortableHost> startOnline()
    {
        auto host = start();
        EXPECT_TRUE(host) << host.error().describe();
        if (!host)
            return nullptr;
        std::shared_ptr<PortableHost> started = *host;
        EXPECT_TRUE(SpinUntil([&] { return started->snapshot()["online"] == true; }, 15s));
        return started;
    }

    std::string errorOf(PortableOptions with)
    {
        auto host = start(std::move(with));
        // Reduces a start to one comparable string, the error text or "(started)". A host that did
        // start is still recorded and cancelled in TearDown.
        return host ? "(started)" : host.error().text();
    }

    fs::path identityFile() const { return fs::path(stateDir) / "identity.dpapi"; }

    identity::Identity storedIdentity()
    {
        // Loads the identity with the same protection object the host sealed it with. On failure
        // it returns a default `Identity` after a failed expectation.
        auto identity = identity::LoadIdentity(stateDir, protection);
        EXPECT_TRUE(identity);
        return identity ? *identity : identity::Identity();
    }

    // Upgrades of the host loop's signalling connection, one per attempt; the controllers' come
    // from their pages' origin.
    int attempts() const
    {
        int count = 0;
        for (const Value &entry : server.requests()) {
            // A request without an `origin` field is counted as the host's own. Tests compare the
            // count before and after an action to tell whether the host opened a new attempt.
            if (entry.value("path", "") == "/v1/realtime/signal" && !entry.contains("origin"))
                ++count;
        }
        return count;
    }

    // Whether the server sees the device paused.
    bool pausedAtServer(const std::string &deviceId) const
    {
        // Reads the server's whole state on each call. A device id that is not listed counts as
        // not paused.
        const Value state = server.state();
        for (const Value &device : state["devices"]) {
            if (device.value("id", "") == deviceId)
                return device.value("paused", false);
        }
        return false;
    }

    Controller &addController(const std::string &deviceId)
    {
        // A single controller account is signed up on first use and shared by every Controller in
        // the test.
        if (account.id.empty())
            account = testbed::SignUp(server, "controller", "controller-password");
        // Controllers are held by `unique_ptr`. The returned reference stays valid when the vector
        // grows, and each Controller lives until TearDown clears the list.
        controllers.push_back(std::make_unique<Controller>(server, account, deviceId));
        return *controllers.back();
    }

    // `folder` is declared before `server`, so its path exists when `server` is built from it. It
    // is also destroyed after the server.
    testsupport::TempFolder folder;
    platform::ScopedEnv env;
    testsupport::TestbedServer server {folder.path()};
    std::string enginePath;
    std::string clientPath;
    std::string stateDir;
    platform::FakeDataProtection protection;
    platform::FakeIdentity identity;
    base::FakeClock backoff; // outlives the hosts, which may wait on it until TearDown
    // Filled in SetUp. Tests copy it to vary one option, or change it before `start()` or
    // `coreOptions()` reads it.
    PortableOptions options;
    base::CancellationToken ctx;
    std::vector<std::shared_ptr<PortableHost>> hosts;
    testbed::Account account;
    std::vector<std::unique_ptr<Controller>> controllers;
    int overlays = 0;
    bool overlayOpen = false;
    std::function<void()> stopAll;
};

TEST_F(PortableTest, FirstStartEnrolsWithAGeneratedPasswordAndComesOnline)
{
    auto host = startOnline();
    ASSERT_TRUE(host);
    const Value state = host->snapshot();
    // Pins the exact number of keys in a snapshot, so any key added to or removed from it fails
    // here.
    EXPECT_EQ(state.size(), 15u) << state.dump();
    EXPECT_EQ(state["random_password"].get<std::string>().size(), 12u);
    EXPECT_EQ(state["password_mode"], "random");
    EXPECT_EQ(state["has_permanent_password"], false);
    EXPECT_EQ(state["name"], kHostName);
    EXPECT_EQ(state["server"], server.origin());
    EXPECT_EQ(state["service"], false);
    EXPECT_EQ(state["manage"], true);
    EXPECT_EQ(state["autostart"], false);
    EXPECT_EQ(state["paused"], false);
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["pointer_supported"], false);

    // The identity is sealed in user scope in a private folder.
    EXPECT_EQ(protection.lastScope(), platform::ProtectionScope::User);
    // The masked permissions must be exactly owner read, write and execute, with nothing for group
    // or others.
    EXPECT_EQ(fs::status(stateDir).permissions() & fs::perms::mask, fs::perms::owner_all);
    const identity::Identity stored = storedIdentity();
    // The stored identity must match what the snapshot reports: device id, generated password and
    // display name.
    EXPECT_EQ(stored.deviceId, state["id"]);
    EXPECT_TRUE(stored.generatedPassword);
    EXPECT_EQ(stored.unattendedPassword, state["random_password"]);
    EXPECT_EQ(stored.displayName, kHostName);

    // A controller reaches the host with the generated password, and the overlay shows it.
    Controller &controller = addController(stored.deviceId);
    ASSERT_TRUE(controller.start(stored.unattendedPassword)) << controller.failure;
    EXPECT_TRUE(SpinUntil([&] { return host->snapshot()["connected"] == true; }, 15s));
    // One session opened exactly one overlay.
    EXPECT_EQ(overlays, 1);
}

TEST_F(PortableTest, StartFailuresInTheirOrder)
{
    struct Case
    {
        const char *name;
        std::function<void(PortableOptions &)> arrange;
        std::string code;
    };
    // Each case arranges one reason for refusal on a copy of the options.
    const std::vector<Case> cases = {
        {"service account", [this](PortableOptions &) { identity.setSystem(true); },
            "HOST_ATTACHMENT_UNAVAILABLE"},
        {"service installed",
            [](PortableOptions &o) { o.servicePresence = [] { return base::Result<bool>(true); }; },
            "EXISTING_SERVICE_UNAVAILABLE"},
        {"service manager not answering",
            [](PortableOptions &o) {
                // A service manager that cannot answer is refused with the same code as an
                // installed service.
                o.servicePresence = [] { return base::Result<bool>(base::fail("access denied")); };
            },
            "EXISTING_SERVICE_UNAVAILABLE"},
        {"changed engine byte",
            [this](PortableOptions &) {
                // Opened read/write without truncation, so putting one byte at offset 100 alters
                // the bundle's content while keeping its size.
                std::fstream engine(enginePath, std::ios::in | std::ios::out | std::ios::binary);
                engine.seekp(100);
                engine.put('\x7f');
            },
            "NATIVE_BUNDLE_INVALID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PortableOptions with = options;
        c.arrange(with);
        EXPECT_EQ(errorOf(with), c.code);
        // Undoes the first case's system identity so it does not leak into later cases.
        identity.setSystem(false);
        // Every refusal comes before anything is written: the state folder is never created.
        EXPECT_FALSE(fs::exists(stateDir));
    }
    // `safeError` passes this code through unchanged, while codes such as INVALID_NAME and
    // PORTABLE_ALREADY_RUNNING are reported as OPERATION_FAILED.
    EXPECT_EQ(safeError(base::Error("NATIVE_BUNDLE_INVALID")), "NATIVE_BUNDLE_INVALID");
}

TEST_F(PortableTest, StateFailuresLeaveNothingBehindAndTheLockFree)
{
    // Enrolment refused by the server: no identity is written.
    ASSERT_TRUE(server.post("fault",
        {{"kind", "http"}, {"method", "POST"}, {"path", "/api/devices"}, {"status", 503}}));
    // With the server answering 503 to enrolment, the start fails before any identity file exists.
    EXPECT_EQ(errorOf(options), "PORTABLE_ENROLL_FAILED");
    EXPECT_FALSE(fs::exists(identityFile()));
    // Faults are cleared so that the next cases reach the identity checks.
    ASSERT_TRUE(server.post("clear", Value::object()));

    // An identity of another server is not touched.
    identity::Identity foreign;
    foreign.server = "http://127.0.0.1:1";
    foreign.deviceId = "123456789012";
    foreign.secret = std::string(43, 's');
    ASSERT_TRUE(
        identity::saveIdentity(stateDir, platform::ProtectionScope::User, foreign, protection));
    const std::string before = testsupport::ReadWholeFile(identityFile());
    EXPECT_EQ(errorOf(options), "PORTABLE_IDENTITY_UNAVAILABLE");
    EXPECT_EQ(testsupport::ReadWholeFile(identityFile()), before);

    // An identity that cannot be opened.
    std::ofstream(identityFile(), std::ios::trunc) << "garbage";
    EXPECT_EQ(errorOf(options), "PORTABLE_IDENTITY_UNAVAILABLE");
    EXPECT_EQ(testsupport::ReadWholeFile(identityFile()), "garbage");

    // A file where the state folder must go.
    fs::remove_all(fs::path(stateDir).parent_path());
    std::ofstream(fs::path(stateDir).parent_path()) << "in the way";
    auto blocked = start(options);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "PORTABLE_STATE_WRITE_FAILED");
    ASSERT_NE(blocked.error().cause(), nullptr);
    EXPECT_EQ(blocked.error().cause()->kind(), base::ErrorKind::FileOperation);

    // None of them kept the lock.
    auto lock = lockPortable(stateDir);
    EXPECT_TRUE(lock) << lock.error().describe();
}

TEST_F(PortableTest, ASecondCoreOfTheUserIsRefusedWhileTheFirstHosts)
{
    auto first = startOnline();
    ASSERT_TRUE(first);
    auto second = start(options);
    ASSERT_FALSE(second);
    // The second start sees the first host's lock. The lock error becomes the cause, and
    // `safeError` reports the result as OPERATION_FAILED.
    EXPECT_EQ(second.error().text(), "PORTABLE_ALREADY_RUNNING");
    ASSERT_NE(second.error().cause(), nullptr);
    EXPECT_EQ(second.error().cause()->text(), "lock already held");
    EXPECT_EQ(safeError(second.error()), "OPERATION_FAILED");

    // Once the first has ended, the folder is free again.
    first->cancel();
    ASSERT_TRUE(SpinUntil([&] { return first->done().isCanceled(); }, 15s));
    EXPECT_TRUE(start(options));
}

TEST_F(PortableTest, BacksOffWhileTheServerRefusesAndStartsOverOnceOnline)
{
    PortableOptions with = options;
    // Only the back-off waits use the manually advanced clock. The run's own timing stays on the
    // system clock, so online sessions are unaffected.
    with.clock = &backoff;
    with.run.clock = &base::SystemClock();
    // The server refuses the host's authentication until the `clear` below. Every attempt in
    // between fails and is followed by a back-off wait.
    ASSERT_TRUE(server.post("fault", {{"kind", "refuse-auth"}, {"role", "host"}, {"count", -1}}));
    auto started = start(with);
    ASSERT_TRUE(started) << started.error().describe();
    const std::shared_ptr<PortableHost> host = *started;

    // Each wait is checked a millisecond before its end and at its end.
    auto waitIs = [&](std::chrono::milliseconds wait) -> ::testing::AssertionResult {
        // Each check waits until the host sleeps on the clock, advances to 1 ms short of the wait,
        // allows 30 ms for a wrongly early attempt, then advances the last millisecond and expects
        // exactly one new attempt.
        const int before = attempts();
        if (!SpinUntil([&] { return backoff.sleeperCount() == 1; }, 10s))
            return ::testing::AssertionFailure() << "no back-off wait began";
        backoff.advance(wait - 1ms);
        SpinUntil([] { return false; }, 30ms);
        if (attempts() != before)
            return ::testing::AssertionFailure()
                << "an attempt came before " << wait.count() << " ms";
        backoff.advance(1ms);
        if (!SpinUntil([&] { return attempts() == before + 1; }, 10s))
            return ::testing::AssertionFailure() << "no attempt after " << wait.count() << " ms";
        return ::testing::AssertionSuccess();
    };
    // The first attempt comes at once, with no wait before it.
    ASSERT_TRUE(SpinUntil([&] { return attempts() == 1; }, 10s));
    // The waits double from 1 s and stop at 30 s: 1, 2, 4, 8, 16, then 30 and 30.
    for (auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s})
        ASSERT_TRUE(waitIs(wait));

    // The server takes the host again: after that connection the wait is 1 s once more.
    ASSERT_TRUE(SpinUntil([&] { return backoff.sleeperCount() == 1; }, 10s));
    // The fault is cleared while the host sleeps in its capped 30 s wait, so advancing 30 s gives
    // an attempt the server accepts.
    ASSERT_TRUE(server.post("clear", Value::object()));
    backoff.advance(30s);
    ASSERT_TRUE(SpinUntil([&] { return host->snapshot()["online"] == true; }, 10s));
    // The server drops the online host. The next wait is 1 s again, because a connection that came
    // online starts the sequence over.
    ASSERT_TRUE(server.post("drop", {{"device_id", host->snapshot()["id"]}}));
    ASSERT_TRUE(waitIs(1s));
}

TEST_F(PortableTest, NameAndAutostartActions)
{
    auto host = startOnline();
    ASSERT_TRUE(host);
    const std::string polish = "ąćęłńóśźżĄĆĘŁŃÓŚŹŻąćęłńóśźżĄĆĘŁŃÓŚŹŻąćęłńóśźżĄĆĘŁŃÓŚŹŻąćęłńóśźżĄ";
    // 128 bytes, the longest name accepted below. The same name plus one letter, 129 bytes, is
    // refused.
    ASSERT_EQ(polish.size(), 128u); // 64 letters of two bytes
    struct Case
    {
        std::string value;
        std::string stored; // empty: refused with INVALID_NAME
    };
    const std::vector<Case> cases = {
        {"  Biuro Ani \t", "Biuro Ani"},
        {polish, polish},
        {"\u00a0" + polish + " ", polish},
        {polish + "a", ""},
        {"", ""},
        {"   ", ""},
        {"Biuro\tAni", ""},
        {"Biuro\x7f", ""},
        {"Biuro\xc3", ""},
    };
    // The name the host should report, which changes only when a case is accepted.
    std::string current = kHostName;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // A refused name must leave the identity file byte-identical.
        const std::string before = testsupport::ReadWholeFile(identityFile());
        auto answer = host->action("name", c.value);
        if (c.stored.empty()) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().text(), "INVALID_NAME");
            EXPECT_EQ(safeError(answer.error()), "OPERATION_FAILED");
            EXPECT_EQ(testsupport::ReadWholeFile(identityFile()), before);
        } else {
            ASSERT_TRUE(answer) << answer.error().describe();
            current = c.stored;
            EXPECT_EQ(storedIdentity().displayName, c.stored);
        }
        EXPECT_EQ(host->snapshot()["name"], current);
    }

    // A name that cannot be saved changes nothing.
    protection.setFailProtect(true);
    EXPECT_FALSE(host->action("name", "Kuchnia"));
    protection.setFailProtect(false);
    EXPECT_EQ(host->snapshot()["name"], current);

    const std::string before = testsupport::ReadWholeFile(identityFile());
    // Autostart needs the installed service. Neither it nor the unknown or wrongly cased commands
    // changes the file, pauses the host or takes it offline.
    auto autostart = host->action("autostart", "true");
    ASSERT_FALSE(autostart);
    EXPECT_EQ(autostart.error().text(), "INSTALL_SERVICE_REQUIRED");
    EXPECT_EQ(host->action("start", "").error().text(), "INVALID_COMMAND");
    EXPECT_EQ(host->action("Pause", "").error().text(), "INVALID_COMMAND");
    EXPECT_EQ(testsupport::ReadWholeFile(identityFile()), before);
    EXPECT_EQ(host->snapshot()["paused"], false);
    EXPECT_EQ(host->snapshot()["online"], true);
}

TEST_F(PortableTest, PointerRemoteNeedsAManagerAndTheExactValue)
{
    auto host = startOnline();
    ASSERT_TRUE(host);
    // Without a pointer Manager, the action fails for every value, valid or not.
    for (const char *value : {"on", "ON", "off", ""})
        EXPECT_EQ(host->action("pointer-remote", value).error().text(), "POINTER_UNAVAILABLE");

    platform::FakePointerHooks hooks;
    base::CancellationToken session;
    std::vector<pointercontrol::Event> events;
    std::mutex eventsMutex;
    // The events callback runs outside the test thread, so the event list is guarded by a mutex in
    // both the callback and the check below.
    auto manager = pointercontrol::Manager::New(
        session,
        [&](const pointercontrol::Event &event) {
            std::lock_guard lock(eventsMutex);
            events.push_back(event);
        },
        hooks);
    ASSERT_TRUE(manager) << manager.error().describe();

    // Even with a Manager, only the exact lowercase "on" is accepted.
    EXPECT_EQ(host->action("pointer-remote", "ON").error().text(), "POINTER_UNAVAILABLE");
    auto on = host->action("pointer-remote", "on");
    ASSERT_TRUE(on) << on.error().describe();
    EXPECT_EQ((*on)["pointer_supported"], true);
    EXPECT_EQ((*on)["pointer_remote_blocked"], true);
    // Turning it on must deliver this exact event as the Manager's latest.
    EXPECT_TRUE(SpinUntil([&] {
        std::lock_guard lock(eventsMutex);
        return !events.empty() && events.back() == pointercontrol::Event {false, 0, 0, false, true};
    }));
    auto off = host->action("pointer-remote", "off");
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["pointer_remote_blocked"], false);

    // Once the Manager's session ends, the host reports pointer support as gone again.
    session.cancel();
    ASSERT_TRUE(SpinUntil([&] { return (*manager)->Done().isCanceled(); }));
    EXPECT_EQ(host->snapshot()["pointer_supported"], false);
}

TEST_F(PortableTest, PasswordActionsAreSavedAndUsedByTheNextAttempt)
{
    auto host = startOnline();
    ASSERT_TRUE(host);
    const int before = attempts();
    const std::string deviceId = host->snapshot()["id"];

    // A refused password changes nothing and keeps the connection.
    const std::string file = testsupport::ReadWholeFile(identityFile());
    // A too-short password and an unknown mode are refused without touching the file or ending the
    // current attempt.
    EXPECT_FALSE(host->action("password", "short"));
    EXPECT_FALSE(host->action("password-mode", "sometimes"));
    EXPECT_EQ(testsupport::ReadWholeFile(identityFile()), file);
    EXPECT_EQ(attempts(), before);

    // A permanent password switches the mode and clears the random one.
    auto permanent = host->action("password", "Harbour-Light-42");
    ASSERT_TRUE(permanent) << permanent.error().describe();
    EXPECT_EQ((*permanent)["password_mode"], "permanent");
    EXPECT_EQ((*permanent)["random_password"], "");
    EXPECT_EQ((*permanent)["has_permanent_password"], true);
    EXPECT_EQ(storedIdentity().unattendedPassword, "Harbour-Light-42");

    // The attempt ended; the next one, a second later, serves the new password.
    ASSERT_TRUE(SpinUntil([&] { return attempts() == before + 1; }, 10s));
    ASSERT_TRUE(SpinUntil([&] { return host->snapshot()["online"] == true; }, 10s));
    Controller &controller = addController(deviceId);
    ASSERT_TRUE(controller.start("Harbour-Light-42")) << controller.failure;
    EXPECT_TRUE(SpinUntil([&] { return host->snapshot()["connected"] == true; }, 15s));

    // Going back to random mode makes a new 12-character password but keeps the permanent one,
    // both in the snapshot flag and in the identity.
    auto random = host->action("password-mode", "random");
    ASSERT_TRUE(random);
    EXPECT_EQ((*random)["password_mode"], "random");
    EXPECT_EQ((*random)["random_password"].get<std::string>().size(), 12u);
    EXPECT_EQ((*random)["has_permanent_password"], true);
    EXPECT_EQ(storedIdentity().permanentPassword, "Harbour-Light-42");
}

TEST_F(PortableTest, PauseEndsTheSessionAndRefusesTheNextUntilResumed)
{
    auto host = startOnline();
    ASSERT_TRUE(host);
    const Value state = host->snapshot();
    const std::string deviceId = state["id"];
    const std::string password = state["random_password"];

    Controller &first = addController(deviceId);
    ASSERT_TRUE(first.start(password)) << first.failure;
    ASSERT_TRUE(SpinUntil([&] { return host->snapshot()["connected"] == true; }, 15s));

    const int attempt = attempts();
    // Pausing closes the live session and its overlay at once.
    auto paused = host->action("pause", "");
    ASSERT_TRUE(paused);
    EXPECT_EQ((*paused)["paused"], true);
    EXPECT_TRUE(SpinUntil([&] { return first.closed(); }, 10s));
    EXPECT_FALSE(overlayOpen);
    EXPECT_EQ(host->snapshot()["connected"], false);

    // The next attempt reports itself paused.
    ASSERT_TRUE(SpinUntil([&] { return attempts() == attempt + 1; }, 10s));
    ASSERT_TRUE(SpinUntil([&] { return host->snapshot()["online"] == true; }, 10s));
    ASSERT_TRUE(SpinUntil([&] { return pausedAtServer(deviceId); }, 10s));
    Controller &refused = addController(deviceId);
    EXPECT_FALSE(refused.start(password));
    EXPECT_EQ(refused.failure, "HOST_PAUSED");

    // Resuming needs no new connection.
    const int before = attempts();
    // Resuming only updates the server over the existing connection: the attempt count must not
    // change.
    auto resumed = host->action("resume", "");
    ASSERT_TRUE(resumed);
    EXPECT_EQ((*resumed)["paused"], false);
    ASSERT_TRUE(SpinUntil([&] { return !pausedAtServer(deviceId); }, 10s));
    Controller &again = addController(deviceId);
    ASSERT_TRUE(again.start(password)) << again.failure;
    EXPECT_TRUE(SpinUntil([&] { return host->snapshot()["connected"] == true; }, 15s));
    EXPECT_EQ(attempts(), before);
}

TEST_F(PortableTest, DisconnectIsTheOwnersEndOfTheSessionAndTheHostStaysOnline)
{
    auto host = startOnline();
    ASSERT_TRUE(host);
    const Value state = host->snapshot();
    Controller &controller = addController(state["id"]);
    ASSERT_TRUE(controller.start(state["random_password"])) << controller.failure;
    ASSERT_TRUE(SpinUntil([&] { return host->snapshot()["connected"] == true; }, 15s));
    const int before = attempts();

    // With a controller connected, disconnect ends only that session, with OWNER_DISCONNECTED as
    // its end code. The host stays online on the same attempt.
    ASSERT_TRUE(host->action("disconnect", ""));
    EXPECT_TRUE(SpinUntil([&] { return controller.closed(); }, 10s));
    // The controller learns that the owner ended it, which it does not reconnect after.
    EXPECT_EQ(controller.endCode.value_or("(none)"), "OWNER_DISCONNECTED");
    EXPECT_TRUE(SpinUntil([&] { return !overlayOpen; }, 10s));
    EXPECT_TRUE(SpinUntil([&] { return host->snapshot()["connected"] == false; }, 10s));
    EXPECT_EQ(host->snapshot()["online"], true);
    EXPECT_EQ(attempts(), before) << "the host kept its connection to the server";

    // The next controller is welcome again.
    Controller &next = addController(state["id"]);
    ASSERT_TRUE(next.start(state["random_password"])) << next.failure;
    EXPECT_TRUE(SpinUntil([&] { return host->snapshot()["connected"] == true; }, 15s));
}

TEST_F(PortableTest, DisconnectWithNobodyConnectedStartsTheAttemptOver)
{
    auto host = startOnline();
    ASSERT_TRUE(host);
    const int before = attempts();
    // With nobody connected, disconnect instead ends the attempt, and the host comes back online
    // unpaused on a new one.
    ASSERT_TRUE(host->action("disconnect", ""));
    EXPECT_TRUE(SpinUntil([&] { return attempts() == before + 1; }, 10s));
    EXPECT_TRUE(SpinUntil([&] { return host->snapshot()["online"] == true; }, 10s));
    EXPECT_EQ(host->snapshot()["paused"], false);
}

TEST_F(PortableTest, WithoutAnOverlayEverySessionEndsAndTheHostStaysOnline)
{
    // With no overlay callback, the controller's start succeeds but the session is closed straight
    // away. The host stays online.
    options.show = nullptr;
    auto host = startOnline();
    ASSERT_TRUE(host);
    const Value state = host->snapshot();
    Controller &controller = addController(state["id"]);
    ASSERT_TRUE(controller.start(state["random_password"])) << controller.failure;
    EXPECT_TRUE(SpinUntil([&] { return controller.closed(); }, 15s));
    EXPECT_EQ(host->snapshot()["connected"], false);
    EXPECT_EQ(host->snapshot()["online"], true);
}

TEST_F(PortableTest, QuitEndsTheHostWhoseStateStillAnswers)
{
    auto host = startOnline();
    ASSERT_TRUE(host);
    auto quit = host->action("quit", "");
    ASSERT_TRUE(quit);
    // Offline from the answer to the quit on, not only once the loop has noticed it.
    EXPECT_EQ((*quit)["online"], false);
    EXPECT_EQ(host->snapshot()["online"], false);
    ASSERT_TRUE(SpinUntil([&] { return host->done().isCanceled(); }, 10s));
    const Value state = host->snapshot();
    EXPECT_EQ(state["online"], false);
    // After the end, the snapshot still has all its keys and actions are refused with
    // INVALID_COMMAND.
    EXPECT_EQ(state.size(), 15u);
    EXPECT_EQ(host->action("start", "").error().text(), "INVALID_COMMAND");
    // The lock went with the host.
    EXPECT_TRUE(lockPortable(stateDir));
}

// A stand-in owner panel whose state names the server of the test's choice.
class StandInPanel
{
public:
    // Serves `/state` with the given origin, the id and `show` 1. While `sameServer` is false, the
    // origin carries an extra trailing "/". Every other path gets an empty 204.
    explicit StandInPanel(std::string origin, std::string id = "999999999999")
        : m_origin(std::move(origin))
        , m_id(std::move(id))
    {
        m_server.setHandler(
            [this](net::HttpServerRequest request) -> QCoro::Task<net::HttpServerResponse> {
                net::HttpServerResponse response;
                if (request.path() == "/state") {
                    response.body = QByteArray::fromStdString(base::json::Encode(
                        Value {{"server", sameServer ? m_origin : m_origin + "/"}, {"id", m_id},
                            {"show", 1}}));
                } else {
                    response.status = 204;
                }
                co_return response;
            });
        // Listens on loopback. The chosen port is read back in `address()`.
        EXPECT_TRUE(m_server.listen());
    }

    std::string address() const
    {
        // The loopback URL of this server with a fixed fragment after "#", given to the core as
        // the value of `attach-owner`.
        return "http://127.0.0.1:" + std::to_string(m_server.port()) + "/#" + std::string(43, 'k');
    }

    // Atomic because throughCore's request thread sets it while the server's handler reads it.
    std::atomic<bool> sameServer = false;

private:
    std::string m_origin;
    std::string m_id;
    net::LoopbackServer m_server;
};

// Runs a core on this thread with the requests sent one after the other from another thread;
// before each request, `before` is called with its index. Returns the responses in order.
std::vector<Value> throughCore(const RunOptions &base, const std::vector<Value> &requests,
    const std::function<void(std::size_t)> &before = {})
{
    // `in` carries requests to the core and `out` carries the core's frames back. Both pipes are
    // close-on-exec so no child process inherits them.
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<Value> answers;
    std::thread application([&] {
        base::FdWriter writer(in[1]);
        base::FdReader reader(out[0]);
        auto next = [&] {
            auto frame = base::ReadNative(reader);
            return frame ? *frame : Value();
        };
        // The first frame is read and discarded before the first request is sent.
        next(); // ready
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (before)
                before(i);
            Value request = requests[i];
            // Ids run from 1, so the 0 that `value("id", 0)` returns for frames without an id
            // never matches an answer.
            request["id"] = int(i + 1);
            (void)base::WriteNative(writer, request);
            Value frame;
            // Frames with other ids are skipped. A null frame means the core's output ended, and
            // that null is kept as the answer, read later as "(no answer)".
            for (frame = next(); !frame.is_null(); frame = next()) {
                if (frame.value("id", 0) == int(i + 1))
                    break;
            }
            answers.push_back(frame);
        }
        ::close(in[1]);
    });
    RunOptions core = base;
    core.inFd = in[0];
    core.outFd = out[1];
    // The core runs on the calling thread while the request thread drives it.
    auto ended = desktopcore::Run(std::move(core));
    application.join();
    // `in[1]` was already closed by the request thread. The remaining three ends are closed only
    // after the join.
    for (int fd : {in[0], out[0], out[1]})
        ::close(fd);
    EXPECT_TRUE(ended) << ended.error().describe();
    return answers;
}

std::string answerError(const Value &answer)
{
    // A missing or non-object answer reads as "(no answer)". An object without `error` reads as
    // "".
    return answer.is_object() ? answer.value("error", std::string()) : "(no answer)";
}

Value resultOf(const Value &answer)
{
    // Anything but an object gives null, so indexing a failed answer's result compares unequal
    // rather than throwing.
    return answer.is_object() ? answer.value("result", Value()) : Value();
}

Value hostAction(const char *name)
{
    return {{"command", "host-action"}, {"name", name}};
}

class PortableCoreTest : public PortableTest
{
protected:
    // Options are copied at call time, so any change to `options` must come before `coreOptions()`
    // is called.
    RunOptions coreOptions()
    {
        RunOptions core;
        core.origin = server.origin();
        core.clientPath = clientPath;
        core.privileged = [] { return false; };
        core.diagnosticsDirectory = folder.sub("diagnostics");
        core.account.configRoot = folder.sub("core-config");
        core.account.protection = &protection;
        core.recordFailure = [](const std::string &, const base::Error &, const std::string &) {};
        core.portable = options;
        return core;
    }
};

// Without a back end, then with an owner panel: the service's actions fail at its pipe, "Install"
// is not the installation, and only a panel of the core's own server is attached.
TEST_F(PortableCoreTest, HostCommandsGoToTheOwnerPanelWhenNoPortableHostRuns)
{
    StandInPanel panel(server.origin());
    // Its `sameServer` is never set, so this panel always names the origin with a trailing "/" and
    // is refused.
    StandInPanel other(server.origin(), "888888888888"); // names the origin with a "/"
    const Value status = {{"command", "host-status"}};
    const Value attach = {{"command", "attach-owner"}, {"value", panel.address()}};
    const Value attachOther = {{"command", "attach-owner"}, {"value", other.address()}};
    // The panel names the core's own origin from request index 6 on. The attach at index 4 is
    // refused and the one at index 6 is accepted.
    const std::vector<Value> answers = throughCore(coreOptions(),
        {status, hostAction("pause"), hostAction("Install"), hostAction("install"), attach, status,
            attach, status, hostAction("start"), hostAction("install"), attachOther, status},
        [&](std::size_t i) { panel.sameServer = i >= 6; });
    ASSERT_EQ(answers.size(), 12u);
    EXPECT_EQ(answerError(answers[0]), "HOST_ATTACHMENT_UNAVAILABLE");
    // With no portable host and no panel, host actions go to a service pipe, and none answers
    // here.
    EXPECT_EQ(answerError(answers[1]), "OPERATION_FAILED") << "no service's pipe answers";
    EXPECT_EQ(answerError(answers[2]), "INVALID_COMMAND");
    EXPECT_EQ(answerError(answers[3]), "INSTALLER_UNAVAILABLE") << "none beside the client";
    EXPECT_EQ(answerError(answers[4]), "OPERATION_FAILED") << "a panel of another server";
    EXPECT_EQ(answerError(answers[5]), "HOST_ATTACHMENT_UNAVAILABLE") << "the refused panel stayed";
    EXPECT_EQ(resultOf(answers[6])["id"], "999999999999");
    EXPECT_EQ(resultOf(answers[7])["show"], 1);
    // With a panel attached, "start" is refused and does not create a portable host.
    EXPECT_EQ(answerError(answers[8]), "INVALID_COMMAND") << "start went past the panel";
    EXPECT_EQ(answerError(answers[9]), "INSTALLER_UNAVAILABLE");
    EXPECT_EQ(answerError(answers[10]), "OPERATION_FAILED");
    // After the refused attach of the other panel, status still answers with the first panel's id.
    EXPECT_EQ(resultOf(answers[11])["id"], "999999999999") << "the earlier panel went";
    // No request in this test created the portable state folder.
    EXPECT_FALSE(fs::exists(stateDir));
}

// start makes the portable host, which comes before an attached panel; an installation that
// fails (no installer beside the client engine) brings it back, as no service exists; the
// core's end ends it and frees its lock.
TEST_F(PortableCoreTest, ThePortableHostComesFirstUntilTheCoreEnds)
{
    StandInPanel panel(server.origin());
    panel.sameServer = true;
    const Value status = {{"command", "host-status"}};
    // Sequence: start, attach, status, then two installs, status and start again. The portable
    // host answers status before the attached panel does.
    const std::vector<Value> answers = throughCore(coreOptions(),
        {hostAction("start"), {{"command", "attach-owner"}, {"value", panel.address()}}, status,
            hostAction("Install"), hostAction("install"), status, hostAction("start")});
    ASSERT_EQ(answers.size(), 7u);
    const Value started = resultOf(answers[0]);
    ASSERT_TRUE(started.is_object()) << answers[0].dump();
    EXPECT_EQ(started["service"], false);
    EXPECT_EQ(started["random_password"].get<std::string>().size(), 12u);
    EXPECT_EQ(resultOf(answers[1])["show"], 1);
    EXPECT_EQ(resultOf(answers[2])["id"], started["id"]);
    EXPECT_EQ(answerError(answers[3]), "INVALID_COMMAND");
    // The failed installation restarts the portable host, so status again gives its id and a
    // second start is refused.
    EXPECT_EQ(answerError(answers[4]), "INSTALLER_UNAVAILABLE");
    EXPECT_EQ(resultOf(answers[5])["id"], started["id"]) << "the portable host came back";
    EXPECT_EQ(answerError(answers[6]), "INVALID_COMMAND");
    // Once `Run` has returned, the host's lock is free.
    EXPECT_TRUE(lockPortable(stateDir));
}

// A failed installation brings the portable host back only when no service exists for sure:
// a service that now exists, or a presence that cannot be told, leaves none running.
TEST_F(PortableCoreTest, AFailedInstallationLeavesTheHostStoppedUnlessNoServiceExists)
{
    // The loop runs twice. After the start, the service presence first reports an installed
    // service, then a failed lookup.
    for (const bool presenceFails : {false, true}) {
        // Atomic because the presence check is read on the core's side while the request thread
        // sets it.
        std::atomic<int> phase = 0; // 0: no service; 1: a service (or no answer) after start
        options.servicePresence = [&]() -> base::Result<bool> {
            if (phase == 0)
                return false;
            if (presenceFails)
                return base::fail("service manager unavailable");
            return true;
        };
        const Value status = {{"command", "host-status"}};
        const std::vector<Value> answers
            = throughCore(coreOptions(), {hostAction("start"), hostAction("install"), status},
                [&](std::size_t i) { phase = i >= 1 ? 1 : 0; });
        ASSERT_EQ(answers.size(), 3u);
        ASSERT_TRUE(resultOf(answers[0]).is_object()) << answers[0].dump();
        EXPECT_EQ(answerError(answers[1]), "INSTALLER_UNAVAILABLE");
        // The host was not brought back, so status finds neither a portable host nor a working
        // service.
        EXPECT_EQ(answerError(answers[2]), "EXISTING_SERVICE_UNAVAILABLE")
            << "no portable host answers";
        // The lock is free after each round. Calling the returned release frees it again so that
        // the second round can start its host.
        auto lock = lockPortable(stateDir);
        ASSERT_TRUE(lock) << "the host's lock went with it";
        (*lock)();
    }
}

} // namespace
} // namespace desktopcore
