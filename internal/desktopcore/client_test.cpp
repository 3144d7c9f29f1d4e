// The start of a controller session against the testbed server, with the test playing the
// host on the server's signalling: the checks of the request and of the client engine bundle
// that come before the server is asked, the approval wait, and each first answer that refuses
// the session. Also the private copy of the bundle, and how the engine's events are routed and
// its traffic counted.

#include "internal/desktopcore/client.h"

#include "internal/desktopcore/account_test_support.h"
#include "internal/desktopcore/client_bundle.h"
#include "internal/platform/test_env.h"
#include "testbed/server/server_test_support.h"

#include <QTemporaryDir>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>

namespace desktopcore {
namespace {

namespace fs = std::filesystem;
namespace dt = desktopcore::testing;
namespace tb = testbed::testing;
using base::json::Value;
using namespace std::chrono_literals;

// Twelve digits, which is the only device ID length that passes the start checks.
const std::string kDevice = "111122223333";
// The secret registered for the host device that the test plays.
const std::string kSecret(43, 's');
// Sixteen characters, within the accepted password length of 8 to 128.
const std::string kPassword = "Harbour-Light-42";

std::string enginePath()
{
    // The executable inside the build's engine directory, which holds the complete client bundle.
    return std::string(HALCYRA_ENGINE_DIR) + "/" + std::string(kClientExecutable);
}

unsigned modeOf(const fs::path &path)
{
    // Only the permission bits, so they can be compared with octal values such as 0700.
    return unsigned(fs::status(path).permissions() & fs::perms::mask);
}

class ClientStartTest : public tb::ServerFixture
{
public:
    static void SetUpTestSuite() { dt::ensureApp(); }

    // Registers the host device on the testbed server and signs it in, so session requests reach
    // this test as host. It also creates the controller's account with fake data protection.
    void SetUp() override
    {
        startServer();
        control("POST", "devices", {{"id", kDevice}, {"secret", kSecret}, {"name", "Desk"}});
        host = signedInHost(kDevice, kSecret);
        ASSERT_TRUE(host);
        account = dt::makeAccount(origin, folder, protection);
        ASSERT_TRUE(account);
    }

    void TearDown() override
    {
        host.reset();
        // Lets closed connections and deferred deletions finish before the server goes.
        net::testing::drain();
    }

    Emit emitter()
    {
        // Records every event and always reports success.
        return [this](const Value &event) {
            events.push_back(event);
            return true;
        };
    }

    // The shared options are read when the task starts, so a test sets options.clock or the
    // timeouts before calling begin.
    QCoro::Task<base::Result<std::shared_ptr<Client>>> begin(std::string device = kDevice,
        std::string password = kPassword, std::int64_t fps = 0, std::string path = enginePath())
    {
        return StartClient({}, *account, std::move(path), std::move(device), std::move(password),
            emitter(), fps, options);
    }

    static std::string errorOf(QCoro::Task<base::Result<std::shared_ptr<Client>>> &task)
    {
        // Spins the event loop for up to 15s of real time. A finished task gives its error text,
        // or "(started)" if it succeeded.
        if (!tb::spinUntil([&] { return task.isReady(); }, 15s))
            return "(still running)";
        auto result = QCoro::waitFor(task);
        return result ? "(started)" : result.error().text();
    }

    std::string startError(std::string device = kDevice, std::string password = kPassword,
        std::int64_t fps = 0, std::string path = enginePath())
    {
        auto task = begin(std::move(device), std::move(password), fps, std::move(path));
        return errorOf(task);
    }

    // Paths of the API the server was asked for so far.
    std::vector<std::string> apiRequests()
    {
        std::vector<std::string> out;
        // Reads the server's whole request log. Only paths starting with /api/ are kept, so the
        // control calls of the test itself are not counted.
        const Value log = control("GET", "requests?since=0");
        for (const Value &entry : log["requests"]) {
            const std::string path = entry.value("path", "");
            // rfind at position 0 can only match at the start, so this is a prefix test.
            if (path.rfind("/api/", 0) == 0)
                out.push_back(path);
        }
        return out;
    }

    // The server's record of a controller session: its phase and end code.
    std::pair<std::string, std::string> serverSession(const std::string &clientId)
    {
        const Value state = control("GET", "state");
        for (const Value &s : state["remote_sessions"]) {
            if (s.value("client_id", "") == clientId)
                return {s.value("phase", ""), s.value("end_code", "")};
        }
        // An empty pair when the server has no session with this client ID.
        return {};
    }

    // The host allows the next session request; its client id.
    std::string allowNext()
    {
        const Value request = host->nextOfType("session_request", 10s);
        EXPECT_TRUE(request.is_object());
        const std::string clientId = request.value("client_id", "");
        // host_mode and reason are sent with the decision even though allow is true.
        host->send({{"type", "session_decision"}, {"client_id", clientId}, {"allow", true},
            {"host_mode", ""}, {"reason", "DENIED"}});
        return clientId;
    }

    // For the tests that set options.clock. First, so that it goes last: a session's waits
    // still sleep on it until TearDown has let its end run through the event loop.
    base::FakeClock clock;
    QTemporaryDir folder;
    platform::FakeDataProtection protection;
    std::unique_ptr<Account> account;
    std::unique_ptr<tb::Peer> host;
    // Defaults, except for what a test sets before calling begin.
    ClientOptions options;
    std::vector<Value> events;
};

TEST_F(ClientStartTest, RequestIsCheckedBeforeTheBundleAndTheServer)
{
    struct Case
    {
        const char *name;
        std::string device;
        std::string password;
        std::int64_t fps;
        std::string error;
    };
    // The client path names no bundle: any request that gets past its own checks fails there.
    const std::string nowhere = folder.path().toStdString() + "/none/brisko_client";
    // The frame rate must be 0; 30 and -1 are both refused. The device ID must be exactly twelve
    // digits, and the password 8 to 128 characters without control characters. Both boundary
    // lengths pass these checks and fail only at the missing bundle, which shows that the request
    // checks run first.
    const Case cases[] = {
        {"frame rate", kDevice, kPassword, 30, "INVALID_COMMAND"},
        {"negative frame rate", kDevice, kPassword, -1, "INVALID_COMMAND"},
        {"11 digits", "11112222333", kPassword, 0, "INVALID_DEVICE_OR_PASSWORD"},
        {"13 digits", "1111222233334", kPassword, 0, "INVALID_DEVICE_OR_PASSWORD"},
        {"a letter", "11112222333a", kPassword, 0, "INVALID_DEVICE_OR_PASSWORD"},
        {"7 characters", kDevice, "Short77", 0, "INVALID_DEVICE_OR_PASSWORD"},
        {"129 characters", kDevice, std::string(129, 'p'), 0, "INVALID_DEVICE_OR_PASSWORD"},
        {"control character", kDevice, "Harbour\x01Light", 0, "INVALID_DEVICE_OR_PASSWORD"},
        {"8 characters", kDevice, "Eight888", 0, "NATIVE_BUNDLE_MISSING"},
        {"128 characters", kDevice, std::string(128, 'p'), 0, "NATIVE_BUNDLE_MISSING"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(startError(c.device, c.password, c.fps, nowhere), c.error);
    }
    // No case reached the server API, and the host never saw a request.
    EXPECT_TRUE(apiRequests().empty());
    EXPECT_EQ(host->pending(), 0u);
}

TEST_F(ClientStartTest, BundleIsCheckedBeforeTheServer)
{
    struct Case
    {
        const char *name;
        std::function<void(const fs::path &)> change;
        std::string executable;
        std::string error;
    };
    // Flips the lowest bit of the middle byte, so the size stays the same and only the content
    // differs. For a 10-byte file, at is 10 / 2 = 5.
    const auto flipByte = [](const fs::path &file) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(0, std::ios::end);
        const std::streamoff at = f.tellg() / 2;
        f.seekg(at);
        const char c = char(f.get());
        f.seekp(at);
        f.put(char(c ^ 0x01));
    };
    const Case cases[] = {
        {"name in another case",
            [](const fs::path &dir) { fs::rename(dir / "brisko_client", dir / "Brisko_client"); },
            "Brisko_client", "INVALID_NATIVE_CLIENT"},
        {"icudtl.dat missing", [](const fs::path &dir) { fs::remove(dir / "icudtl.dat"); },
            "brisko_client", "NATIVE_BUNDLE_MISSING"},
        {"one byte changed in brisko_core.so",
            [&](const fs::path &dir) { flipByte(dir / "brisko_core.so"); }, "brisko_client",
            "NATIVE_BUNDLE_INVALID"},
        {"one byte changed in the executable",
            [&](const fs::path &dir) { flipByte(dir / "brisko_client"); }, "brisko_client",
            "NATIVE_BUNDLE_INVALID"},
        {"icudtl.dat cannot be read",
            [](const fs::path &dir) {
                fs::remove(dir / "icudtl.dat");
                fs::create_directory(dir / "icudtl.dat");
            },
            "brisko_client", "NATIVE_BUNDLE_INVALID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir copies;
        const fs::path dir = copies.path().toStdString();
        // Each case changes its own copy of the engine directory, so the build's bundle stays
        // intact.
        fs::copy(HALCYRA_ENGINE_DIR, dir);
        // The unchanged copy must verify. Otherwise a failure below could not be pinned on the
        // change.
        ASSERT_TRUE(VerifyClient((dir / "brisko_client").string()));
        c.change(dir);
        EXPECT_EQ(startError(kDevice, kPassword, 0, (dir / c.executable).string()), c.error);
    }
    // Every bundle failure comes before any API request.
    EXPECT_TRUE(apiRequests().empty());
}

TEST_F(ClientStartTest, HostThatDoesNotDecideInTimeEndsTheStart)
{
    // The host allows at once but the server holds the decision far beyond the wait.
    control("POST", "fault", {{"kind", "delay-decision"}, {"ms", 600000}, {"device_id", kDevice}});
    options.clock = &clock;
    options.approvalTimeout = 3s;
    auto task = begin();
    const Value request = host->nextOfType("session_request", 10s);
    ASSERT_TRUE(request.is_object());
    const std::string clientId = request.value("client_id", "");
    host->send({{"type", "session_decision"}, {"client_id", clientId}, {"allow", true},
        {"host_mode", ""}, {"reason", "DENIED"}});
    // Waits until the server no longer reports a pending decision delay, so the delay is in place
    // before the clock moves.
    ASSERT_TRUE(
        tb::spinUntil([&] { return control("GET", "state")["faults"]["decision_delays"] == 0; }));

    // 2999ms keeps the start just inside the 3s approval wait, even after the event loop has run.
    clock.advance(2999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(task.isReady());
    clock.advance(1ms);
    EXPECT_EQ(errorOf(task), "HOST_APPROVAL_TIMEOUT");
    // The controller gave up: its connection closed, which ends the request on the server.
    EXPECT_TRUE(tb::spinUntil([&] {
        return serverSession(clientId)
            == std::pair<std::string, std::string>("ended", "CLIENT_CLOSED");
    }));
    // A start that times out while waiting for approval emits no events.
    EXPECT_TRUE(events.empty());
}

TEST_F(ClientStartTest, EngineThatNeverAnswersHelloIsStoppedAndRemoved)
{
    QTemporaryDir runtime;
    platform::ScopedEnv env;
    // Points the private folder at a temporary directory, so the test can watch the folder appear
    // and disappear.
    env.set("XDG_RUNTIME_DIR", runtime.path().toStdString());
    // Tells the engine to start but never answer hello.
    env.set("BRISKO_CLIENT_FAULT", "silent-hello");
    options.clock = &clock;
    auto task = begin();
    const Value request = host->nextOfType("session_request", 10s);
    ASSERT_TRUE(request.is_object());
    host->send({{"type", "session_decision"}, {"client_id", request.value("client_id", "")},
        {"allow", true}, {"host_mode", ""}, {"reason", "DENIED"}});
    // The private copy exists and its engine runs, waiting for nothing.
    ASSERT_TRUE(tb::spinUntil([&] { return !fs::is_empty(runtime.path().toStdString()); }));
    // The hello wait has started sleeping on the fake clock. An advance made before this would be
    // lost.
    ASSERT_TRUE(tb::spinUntil([&] { return clock.sleeperCount() > 0; }));
    // One millisecond short of helloTimeout.
    clock.advance(options.helloTimeout - 1ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(task.isReady());
    clock.advance(1ms);
    EXPECT_EQ(errorOf(task), "NATIVE_START_FAILED");
    // The engine is stopped and the folder goes once it has exited.
    EXPECT_TRUE(tb::spinUntil([&] { return fs::is_empty(runtime.path().toStdString()); }));
}

// An engine that closed its input after hello: connectToHost cannot be written, and the start
// fails at once with the write's error instead of answering for an engine that never got it.
TEST_F(ClientStartTest, EngineWhoseInputIsClosedFailsTheStartWithTheWriteError)
{
    // Without this, writing to the closed pipe would raise SIGPIPE and kill the test process
    // instead of returning EPIPE.
    std::signal(SIGPIPE, SIG_IGN); // as the core does
    QTemporaryDir runtime;
    platform::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.path().toStdString());
    env.set("BRISKO_CLIENT_FAULT", "closed-input");
    options.clock = &clock; // the hello wait never runs out here
    auto task = begin();
    allowNext();
    ASSERT_TRUE(tb::spinUntil([&] { return task.isReady(); }, 15s));
    auto result = QCoro::waitFor(task);
    ASSERT_FALSE(result) << "started";
    EXPECT_EQ(result.error().text(), "cannot write engine input");
    // The error keeps the system code of the failed write.
    EXPECT_EQ(result.error().systemCode(), EPIPE);
    // The engine is stopped and the folder goes once it has exited.
    EXPECT_TRUE(tb::spinUntil([&] { return fs::is_empty(runtime.path().toStdString()); }));
}

// The application learns of the engine's hello before connect's answer, however the threads
// run: the event reader is held up inside the stage event, and the answer still waits for it.
TEST_F(ClientStartTest, HelloStageGoesOutBeforeTheAnswer)
{
    QTemporaryDir runtime;
    platform::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.path().toStdString());
    std::mutex mutex;
    std::condition_variable answeredChanged;
    bool answered = false;
    std::vector<std::string> order;
    // Only the helloResponse stage blocks. It waits up to 200ms for the answer flag, so an answer
    // that did not wait would push "answer" first.
    const Emit emit = [&](const Value &event) {
        if (event.value("type", "") != "session-stage"
            || event.value("phase", "") != "helloResponse")
            return true;
        std::unique_lock lock(mutex);
        // Long enough for an answer that does not wait to overtake the event.
        answeredChanged.wait_for(lock, 200ms, [&] { return answered; });
        order.push_back("stage");
        return true;
    };
    auto task = StartClient({}, *account, enginePath(), kDevice, kPassword, emit, 0, options);
    allowNext();
    // The task is ready only after the blocked stage event has returned, so "stage" is already
    // recorded by then.
    ASSERT_TRUE(tb::spinUntil([&] { return task.isReady(); }, 15s));
    {
        std::lock_guard lock(mutex);
        order.push_back("answer");
        answered = true;
    }
    answeredChanged.notify_all();
    auto client = QCoro::waitFor(task);
    ASSERT_TRUE(client) << client.error().describe();
    // The answer came after the stage event, even though the event was delayed.
    EXPECT_EQ(order, (std::vector<std::string> {"stage", "answer"}));
    (*client)->Close();
    // The done token is kept before the client is released, so the test can still wait for the
    // close to finish.
    const base::CancellationToken done = (*client)->done();
    client->reset();
    EXPECT_TRUE(tb::spinUntil([&] { return done.isCanceled(); }, 15s));
}

TEST_F(ClientStartTest, FirstAnswerOtherThanApprovalRefusesTheStart)
{
    // Which party gives the first answer that refuses the start: the server at auth, the host's
    // decision, a raw server message, or the server ending the request.
    enum class Step { RefuseAuth, HostDecides, ServerSends, ServerEnds };
    struct Case
    {
        const char *name;
        Step step;
        Value detail; // the refusal's code, the host's reason, the message or the end code
        std::string error;
    };
    const Case cases[] = {
        {"refused at auth, busy", Step::RefuseAuth, "DEVICE_BUSY", "DEVICE_BUSY"},
        {"refused at auth, unknown code", Step::RefuseAuth, "NO_SUCH_CODE", "CONNECTION_ENDED"},
        {"refused at auth, code in lower case", Step::RefuseAuth, "device_busy",
            "CONNECTION_ENDED"},
        {"host busy", Step::HostDecides, "DEVICE_BUSY", "DEVICE_BUSY"},
        {"host paused", Step::HostDecides, "HOST_PAUSED", "HOST_PAUSED"},
        {"host denies", Step::HostDecides, "DENIED", "DENIED"},
        {"error without a code", Step::ServerSends, {{"type", "error"}}, "CONNECTION_ENDED"},
        {"code not a string", Step::ServerSends, {{"type", "error"}, {"code", 7}},
            "CONNECTION_ENDED"},
        {"code in a list", Step::ServerSends,
            {{"type", "error"}, {"code", Value::array({"DEVICE_BUSY"})}}, "CONNECTION_ENDED"},
        {"a payload before the decision", Step::ServerSends, {{"type", "signal"}, {"payload", "x"}},
            "CONNECTION_ENDED"},
        // The server's keys are matched exactly.
        {"approval under a key in capitals", Step::ServerSends, {{"TYPE", "auth_ok"}},
            "CONNECTION_ENDED"},
        {"code under a key in capitals", Step::ServerSends,
            {{"type", "error"}, {"CODE", "DEVICE_BUSY"}}, "CONNECTION_ENDED"},
        {"owner ended the request", Step::ServerEnds, "OWNER_DISCONNECTED", "OWNER_DISCONNECTED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.step == Step::RefuseAuth) {
            // The fault refuses only the next client auth, so it does not carry over into later
            // cases.
            control("POST", "fault",
                {{"kind", "refuse-auth"}, {"role", "client"}, {"code", c.detail}, {"count", 1}});
        }
        auto task = begin();
        if (c.step != Step::RefuseAuth) {
            const Value request = host->nextOfType("session_request", 10s);
            ASSERT_TRUE(request.is_object());
            const std::string clientId = request.value("client_id", "");
            if (c.step == Step::HostDecides) {
                host->send({{"type", "session_decision"}, {"client_id", clientId}, {"allow", false},
                    {"reason", c.detail}});
            } else if (c.step == Step::ServerSends) {
                Value message = c.detail;
                // Addresses the message to the pending request, so the client actually receives
                // it.
                message["client_id"] = clientId;
                control("POST", "send", {{"client_id", clientId}, {"message", message}});
            } else {
                // The server ends the request with this code before any decision is made.
                control("POST", "end-session", {{"client_id", clientId}, {"code", c.detail}});
            }
        }
        EXPECT_EQ(errorOf(task), c.error);
    }
    // None of them got as far as the session's own endpoint.
    EXPECT_TRUE(events.empty());
}

TEST(ClientBundleTest, PrivateCopyIsCheckedAndGoesWithItsFolder)
{
    QTemporaryDir runtime;
    // Saved by hand and restored right after MakePrivateFolder, so the variable is only changed
    // while the folder is made.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    const bool had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    auto made = MakePrivateFolder();
    if (had)
        qputenv("XDG_RUNTIME_DIR", saved);
    else
        qunsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(made) << made.error().describe();
    const fs::path folder = *made;
    // The folder lies directly under XDG_RUNTIME_DIR, has the fixed name prefix, and only its
    // owner can use it.
    EXPECT_EQ(folder.parent_path(), fs::path(runtime.path().toStdString()));
    EXPECT_EQ(folder.filename().string().rfind("halcyra-controller-", 0), 0u);
    EXPECT_EQ(modeOf(folder), 0700u);

    auto copy = CopyClientBundle(enginePath(), folder.string());
    ASSERT_TRUE(copy) << copy.error().describe();
    EXPECT_EQ(*copy, (folder / "brisko_client").string());
    EXPECT_TRUE(VerifyClient(*copy));
    // The executable is owner-only with execute permission. The two data files are owner read and
    // write only.
    EXPECT_EQ(modeOf(folder / "brisko_client"), 0700u);
    EXPECT_EQ(modeOf(folder / "brisko_core.so"), 0600u);
    EXPECT_EQ(modeOf(folder / "icudtl.dat"), 0600u);

    // Removal takes links inside away without following them.
    const fs::path outside = fs::path(runtime.path().toStdString()) / "keep.txt";
    std::ofstream(outside) << "kept";
    // A link inside the folder points at a file outside it. Removal must delete the link without
    // touching its target.
    fs::create_symlink(outside, folder / "debug.log");
    RemovePrivateFolder(folder.string());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(outside));

    // A copy never writes over what is there; the failed copy takes its folder with it.
    fs::create_directory(folder);
    std::ofstream(folder / "brisko_client") << "placed";
    // The copy fails on the existing executable, and removes the folder it was given.
    EXPECT_FALSE(CopyClientBundle(enginePath(), folder.string()));
    EXPECT_FALSE(fs::exists(folder));
}

TEST(NativeTrafficTest, CountsAreWholeAndNeverGoBack)
{
    const auto stats = [](Value received, Value sent, Value route = "direct") {
        return Value {{"type", "transportStatsUpdate"}, {"receivedBytes", std::move(received)},
            {"sentBytes", std::move(sent)}, {"route", std::move(route)}};
    };
    nativeTrafficTracker tracker;
    // Repeating the same counts is accepted, because only a decrease counts as going back.
    EXPECT_TRUE(tracker.accept(stats(10, 20)));
    EXPECT_TRUE(tracker.accept(stats(10, 20)));
    const double below = 1125899906842623.0; // 2^50 - 1
    struct Case
    {
        const char *name;
        Value event;
    };
    Value wrongType = stats(11, 21);
    wrongType["type"] = "performanceStatsUpdate";
    Value noSent = stats(11, 21);
    noSent.erase("sentBytes");
    // Each refused event leaves the counts at 10 and 20 and the route at direct.
    const Case refused[] = {
        {"received went back", stats(9, 30)},
        {"sent went back", stats(30, 19)},
        {"fraction", stats(1.5, 21)},
        {"2^50", stats(11, 1125899906842624.0)},
        {"2^50 as an integer", stats(std::int64_t(1) << 50, 21)},
        {"largest unsigned", stats(11, std::numeric_limits<std::uint64_t>::max())},
        {"negative", stats(-1, 21)},
        {"not finite", stats(std::nan(""), 21)},
        {"infinite", stats(11, std::numeric_limits<double>::infinity())},
        {"text", stats("11", 21)},
        {"boolean", stats(11, true)},
        {"missing", noSent},
        {"route of another case", stats(11, 21, "Direct")},
        {"unknown route", stats(11, 21, "tunnel")},
        {"route not text", stats(11, 21, 1)},
        {"other type", wrongType},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(tracker.accept(c.event));
        EXPECT_EQ(tracker.received(), 10);
        EXPECT_EQ(tracker.sent(), 20);
        EXPECT_EQ(tracker.route(), "direct");
    }
    // The largest accepted value is taken as received, and a known route replaces direct.
    EXPECT_TRUE(tracker.accept(stats(below, 21, "relay")));
    EXPECT_EQ(tracker.received(), std::int64_t(below));
    EXPECT_EQ(tracker.route(), "relay");
    // "unknown" is an accepted route value, unlike "tunnel".
    EXPECT_TRUE(tracker.accept(stats(below, 21, "unknown")));
    EXPECT_EQ(tracker.route(), "unknown");

    // The engine's keys ignore letter case.
    const Value anyCase = {{"Type", "transportStatsUpdate"}, {"RECEIVEDBYTES", below},
        {"sentbytes", 22}, {"Route", "direct"}};
    // Received is equal to before rather than smaller, so the event passes.
    EXPECT_TRUE(tracker.accept(anyCase));
    EXPECT_EQ(tracker.sent(), 22);
    EXPECT_EQ(tracker.route(), "direct");
}

TEST(NativeEventRouteTest, EventsByTypeAndConnection)
{
    using R = NativeEventRoute;
    struct Case
    {
        const char *type;
        R whileConnecting;
        R whileConnected;
    };
    // The second argument of routeNativeEvent says whether the engine is connected. Stage events
    // go to stages in both states. Transport stats are dropped until connected and then counted.
    // Frames, the clipboard and skill bridge answers are only passed on once connected.
    // skillMessage is never passed on.
    const Case cases[] = {
        {"error", R::Stage, R::Stage},
        {"helloResponse", R::Stage, R::Stage},
        {"connectionFailed", R::Stage, R::Stage},
        {"connectToHostResponse", R::Stage, R::Stage},
        {"signalingStateChanged", R::Stage, R::Stage},
        {"transportStatsUpdate", R::Drop, R::Traffic},
        {"onHostConnected", R::Forward, R::Forward},
        {"onHostDisconnected", R::Forward, R::Forward},
        {"onHostConnectionFailed", R::Forward, R::Forward},
        {"actionResult", R::Forward, R::Forward},
        {"routeChanged", R::Forward, R::Forward},
        {"hostCapabilities", R::Forward, R::Forward},
        {"cursorShapeChanged", R::Forward, R::Forward},
        {"displayListChanged", R::Forward, R::Forward},
        {"setBitrateResponse", R::Forward, R::Forward},
        {"setFramerateResponse", R::Forward, R::Forward},
        {"setFramerateBoostResponse", R::Forward, R::Forward},
        {"selectDisplayResponse", R::Forward, R::Forward},
        {"connectionStateChanged", R::Forward, R::Forward},
        {"performanceStatsUpdate", R::Forward, R::Forward},
        {"videoFrameReady", R::Drop, R::Forward},
        {"clipboardReceived", R::Drop, R::Forward},
        {"skillBridgeResponse", R::Drop, R::Forward},
        {"skillMessage", R::Drop, R::Drop},
        {"OnHostConnected", R::Drop, R::Drop},
        {"onHostConnected ", R::Drop, R::Drop},
        {"", R::Drop, R::Drop},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(routeNativeEvent(c.type, false), c.whileConnecting);
        EXPECT_EQ(routeNativeEvent(c.type, true), c.whileConnected);
    }
}

} // namespace
} // namespace desktopcore
