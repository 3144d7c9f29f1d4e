// The host's signalling loop against the testbed server, with the controller's side played by
// the test's stand-in for the controller core.

#include "internal/agent/host.h"

#include "internal/agent/chat_history.h"
#include "internal/agent/engine_bundle_test_support.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/base/secure_bytes.h"
#include "internal/clientdiag/event.h"
#include "internal/clientdiag/queue.h"
#include "internal/platform/console_user_fake.h"
#include "internal/platform/data_protection_fake.h"
#include "internal/platform/identity.h"
#include "internal/platform/test_env.h"
#include "testbed/engine/engine_settings.h"
#include "testbed/engine/jingle.h"
#include "testbed/signal_shims.h"
#include "tests/support/freed_bytes_watch.h"
#include "tests/support/private_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using testbed::Controller;
using testbed::testing::SpinUntil;

// The unattended password on the host's identity, which each controller starts with. A test that
// clears it shows that requests are then denied even when this password is given.
const std::string kPassword = "Harbour-Light-42";

struct Outcome
{
    std::optional<base::Status> result;
};

// Starts Run without the test awaiting it. The result lands in outcome when Run ends, so tests
// poll outcome.result to learn whether the host is still running. outcome must outlive the
// coroutine.
QCoro::Task<> runInto(Outcome &outcome, base::CancellationToken ctx, Options options)
{
    outcome.result = co_await Run(std::move(ctx), std::move(options));
}

// The system's clock for the engines; `readyWait` is called once, as the next engine's start
// begins to wait for the engine to sign in: after its folder is made and its process started,
// before the session is decided.
class ReadyWaitClock : public base::Clock
{
public:
    std::chrono::system_clock::time_point now() const override { return base::SystemClock().now(); }
    std::chrono::steady_clock::time_point steadyNow() const override
    {
        return base::SystemClock().steadyNow();
    }
    QCoro::Task<bool> sleep(std::chrono::milliseconds d, base::CancellationToken token) override
    {
        // The ready wait is recognised only by its duration, kEngineReadyTimeout. exchange clears
        // readyWait, so the hook runs at most once even if later sleeps have the same length.
        if (d == kEngineReadyTimeout) {
            if (auto call = std::exchange(readyWait, nullptr))
                call();
        }
        return base::SystemClock().sleep(d, std::move(token));
    }

    std::function<void()> readyWait;
};

// Lists the per-session engine folders by their native- prefix. A missing state folder sets ec and
// yields an empty list instead of throwing.
std::vector<std::string> nativeFolders(const fs::path &state)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(state, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("native-", 0) == 0)
            names.push_back(name);
    }
    return names;
}

class HostTest : public ::testing::Test
{
protected:
    // Ignoring SIGPIPE makes a write to a socket whose peer has gone fail with an error instead of
    // ending the test process.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // Enrols the device and a controller account on a fresh testbed, copies the host engine bundle
    // into the temporary folder, and sets a console user with uid 4242. The sample and
    // applications hooks count their calls in samples and forced, so tests can tell when reports
    // were made and whether each one asked for a forced refresh.
    void SetUp() override
    {
        testsupport::TestbedOptions testbed;
        testbed.persist = false;
        ASSERT_TRUE(server.start(testbed)) << server.process().stderrText();
        auto [id, secret] = testbed::EnrolDevice(server);
        ASSERT_FALSE(id.empty());
        deviceId = id;
        account = testbed::SignUp(server, "controller", "controller-password");
        ASSERT_FALSE(account.id.empty());
        enginePath = copyHostBundle(fs::path(folder.path()) / "engine");
        stateDir = fs::path(folder.path()) / "state";
        console.setConsoleUser(platform::UserAccount {4242, 4242, {}, "owner", "/home/owner"});

        options.Server = server.origin();
        options.Engine = enginePath.string();
        options.StateDir = stateDir.string();
        options.Identity.server = server.origin();
        options.Identity.deviceId = id;
        options.Identity.secret = secret;
        options.Identity.displayName = "Biuro";
        options.Identity.unattendedPassword = kPassword;
        // Status words are appended in the order they arrive. online, countOf and the emptiness
        // checks all read this list.
        options.Status = [this](std::string_view word) { words.emplace_back(word); };
        options.Chat = [this](base::CancellationToken, std::shared_ptr<sessionchat::Session> chat) {
            chats.push_back(std::move(chat));
        };
        options.hooks.protection = &protection;
        options.hooks.consoleUsers = &console;
        options.hooks.sample
            = [this](base::CancellationToken) -> QCoro::Task<base::Result<devicestats::Snapshot>> {
            ++samples;
            devicestats::Snapshot snapshot;
            snapshot.cpu = 12.5;
            snapshot.os = "Debian";
            co_return snapshot;
        };
        options.hooks.applications = [this](base::CancellationToken, bool force) {
            forced.push_back(force);
            devicestats::ApplicationList list;
            list.applications.push_back({"editor", "1.0", 0, ""});
            // A fixed timestamp in milliseconds; the tests check only the application name that
            // comes with it.
            list.at = 1700000000000;
            return list;
        };
    }

    void TearDown() override
    {
        // stop does nothing when start was never called, so tests that fail before starting the
        // host still tear down.
        stop();
        controllers.clear();
    }

    // Returns once the host reports ONLINE. If Run ends first, the second assertion prints Run's
    // error rather than letting the test go on without a host.
    void start()
    {
        started = true;
        runInto(outcome, ctx, options);
        ASSERT_TRUE(SpinUntil([&] { return online() || outcome.result.has_value(); }, 10s))
            << "host did not come online";
        ASSERT_FALSE(outcome.result.has_value()) << outcome.result->error().describe();
    }

    // Cancels the shared context and waits up to 15 s for Run to return. Runs started through
    // runInto directly leave started false and are not waited on here.
    void stop()
    {
        if (!started)
            return;
        ctx.cancel();
        EXPECT_TRUE(SpinUntil([&] { return outcome.result.has_value(); }, 15s))
            << "the host did not end";
    }

    bool online() const { return std::find(words.begin(), words.end(), "ONLINE") != words.end(); }

    int countOf(std::string_view word) const
    {
        return int(std::count(words.begin(), words.end(), word));
    }

    // Returns a null Value when the server lists no device with this ID.
    Value device() const
    {
        const Value state = server.state();
        for (const Value &d : state["devices"]) {
            if (d["id"] == deviceId)
                return d;
        }
        return nullptr;
    }

    Value remoteSession(const std::string &clientId) const
    {
        const Value state = server.state();
        for (const Value &s : state["remote_sessions"]) {
            if (s["client_id"] == clientId)
                return s;
        }
        return nullptr;
    }

    // Asks the testbed to push a raw signalling message to the host, as if the server had sent it.
    bool sendToHost(const Value &message) const
    {
        return server.post("send", Value {{"device_id", deviceId}, {"message", message}});
    }

    // Controllers are held by unique_ptr, so the reference returned here stays valid as more
    // controllers are added to the vector.
    Controller &addController()
    {
        controllers.push_back(std::make_unique<Controller>(server, account, deviceId));
        return *controllers.back();
    }

    testsupport::TempFolder folder;
    testsupport::TestbedServer server {folder.path()};
    std::string deviceId;
    testbed::Account account;
    fs::path enginePath;
    fs::path stateDir;
    base::FakeClock clock; // outlives the host, which may sleep on it until TearDown
    ReadyWaitClock engineClock; // the same
    platform::FakeDataProtection protection;
    platform::FakeConsoleUsers console;
    Options options;
    base::CancellationToken ctx;
    Outcome outcome;
    bool started = false;
    std::vector<std::string> words;
    std::vector<std::shared_ptr<sessionchat::Session>> chats;
    std::atomic<int> samples = 0;
    std::vector<bool> forced;
    std::vector<std::unique_ptr<Controller>> controllers;
};

// Follows one session end to end: approval, a single native folder, a chat that knows both names,
// refusal of a duplicate request without a second engine, and teardown reported as TRANSPORT_LOST
// when the controller leaves.
TEST_F(HostTest, AcceptsAControllerAndRelaysItsSession)
{
    start();
    EXPECT_TRUE(SpinUntil([&] { return device()["online"] == true; }));
    EXPECT_EQ(device()["paused"], false);

    Controller &controller = addController();
    ASSERT_TRUE(controller.start(kPassword)) << controller.failure;
    // The engines reach each other only through payloads relayed by the host loop.
    ASSERT_TRUE(controller.engine->waitFor("onHostConnected", 10s));
    EXPECT_EQ(countOf("SESSION_APPROVED"), 1);
    EXPECT_TRUE(SpinUntil([&] { return remoteSession(controller.id)["phase"] == "active"; }));
    EXPECT_EQ(nativeFolders(stateDir).size(), 1u);

    // The session's chat knows both names and carries the controller's messages.
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]->Snapshot().ownerName, "Biuro");
    EXPECT_EQ(chats[0]->Snapshot().remoteName, "controller");
    // Sends text from the controller's engine to the host over the peer channel as skillBridgeSend
    // data, which reaches the session's chat.
    auto toHost = [&](const std::string &data) {
        controller.engine->send(Value {{"type", "skillBridgeSend"}, {"data", data}});
    };
    toHost(R"({"protocol":"tn-chat-v1","type":"hello"})");
    toHost(R"({"protocol":"tn-chat-v1","type":"message","text":"dzień dobry"})");
    ASSERT_TRUE(SpinUntil([&] { return !chats[0]->Snapshot().messages.empty(); }));
    EXPECT_EQ(chats[0]->Snapshot().messages[0].text, "dzień dobry");

    // A second request from the same client while its entry stays is refused: no second engine.
    ASSERT_TRUE(sendToHost(Value {{"type", "session_request"}, {"client_id", controller.id},
        {"controller_name", "controller"}, {"controller_id", account.id}}));
    // A fixed wait, because success here is that nothing changes; no event marks the refusal.
    testbed::testing::SpinFor(300ms);
    EXPECT_EQ(countOf("SESSION_APPROVED"), 1);
    EXPECT_EQ(countOf("SESSION_DENIED"), 0);
    EXPECT_EQ(nativeFolders(stateDir).size(), 1u);
    EXPECT_EQ(remoteSession(controller.id)["phase"], "active");

    // The controller leaves: the server closes the session on the host, whose engine and folder
    // go; the session ended as the transport's loss, not the owner's stop.
    controller.close();
    ASSERT_TRUE(SpinUntil([&] { return countOf("SESSION_ENDED") == 1; }, 10s));
    EXPECT_TRUE(SpinUntil([&] { return nativeFolders(stateDir).empty(); }, 10s));
    EXPECT_TRUE(SpinUntil([&] {
        return remoteSession(controller.id)["host_end_reason"] == "TRANSPORT_LOST";
    })) << remoteSession(controller.id).dump();
    EXPECT_FALSE(outcome.result.has_value());
}

// An engine that sends faster than the server connection takes its payloads is held back, not
// ended: the session connects and every payload reaches the controller, in order.
TEST_F(HostTest, AFloodOfEnginePayloadsWaitsForRoom)
{
    platform::ScopedEnv env;
    // With this fault set, payloads with sid flood are expected. floodSequence collects their
    // sequence numbers from what the controller received through the server.
    env.set("BRISKO_HOST_FAULT", "flood");
    start();
    Controller &controller = addController();
    ASSERT_TRUE(controller.start(kPassword)) << controller.failure;
    auto floodSequence = [&] {
        std::vector<int> sequence;
        for (const Value &message : controller.server.received) {
            const std::string payload = message.value("payload", "");
            auto jingle = testbed::ParseJingle(payload);
            if (jingle && jingle->sid == "flood")
                sequence.push_back(jingle->sequence);
        }
        return sequence;
    };
    // The long message after the assertion only describes the state when it fails: how many flood
    // payloads arrived, ended sessions, status words and the last message received.
    ASSERT_TRUE(controller.engine->waitFor("onHostConnected", 20s))
        << floodSequence().size() << " flood payloads, " << countOf("SESSION_ENDED")
        << " ended, closed " << controller.closed() << " " << remoteSession(controller.id).dump()
        << " " << ::testing::PrintToString(words) << " end " << controller.endCode.value_or("-")
        << " last "
        << (controller.server.received.empty() ? "" : controller.server.received.back().dump());
    ASSERT_TRUE(SpinUntil(
        [&] { return floodSequence().size() >= std::size_t(testbed::kFloodPayloads); }, 20s))
        << floodSequence().size();
    const std::vector<int> sequence = floodSequence();
    ASSERT_EQ(sequence.size(), std::size_t(testbed::kFloodPayloads));
    // Each sequence number must equal its position, so no payload was lost, duplicated or
    // reordered.
    for (int i = 0; i < testbed::kFloodPayloads; ++i)
        ASSERT_EQ(sequence[i], i);
    EXPECT_EQ(countOf("SESSION_APPROVED"), 1);
    EXPECT_EQ(countOf("SESSION_ENDED"), 0);
    EXPECT_FALSE(controller.closed());
}

// Two rounds against the same host. The second session's chat starts with the first session's
// message loaded from the archive, and a history request returns that message framed by
// history-start and history-end.
TEST_F(HostTest, ChatHistoryFollowsTheControllerAcrossSessions)
{
    start();
    for (int round = 0; round < 2; ++round) {
        Controller &controller = addController();
        ASSERT_TRUE(controller.start(kPassword)) << controller.failure;
        ASSERT_TRUE(controller.engine->waitFor("onHostConnected", 10s));
        ASSERT_EQ(chats.size(), std::size_t(round + 1));
        auto toHost = [&](const std::string &data) {
            controller.engine->send(Value {{"type", "skillBridgeSend"}, {"data", data}});
        };
        toHost(R"({"protocol":"tn-chat-v1","type":"hello"})");
        toHost(R"({"protocol":"tn-chat-v1","type":"message","text":"runda )" + std::to_string(round)
            + R"("})");
        sessionchat::Session &chat = *chats.back();
        ASSERT_TRUE(
            SpinUntil([&] { return chat.Snapshot().messages.size() == std::size_t(round + 1); }));
        if (round == 1) {
            // The earlier session's message came back from the archive, the new one after it.
            const auto messages = chat.Snapshot().messages;
            EXPECT_EQ(messages[0].text, "runda 0");
            EXPECT_EQ(messages[1].text, "runda 1");
            // historyThrough points at the newest message taken from the archive, which here is
            // the first round's message.
            EXPECT_EQ(chat.Snapshot().historyThrough, messages[0].number);

            // A history page through the peer channel: start, the item, end.
            toHost(R"({"protocol":"tn-chat-v1","type":"history","before":)"
                + std::to_string(messages[1].number) + "}");
            std::vector<std::string> frames;
            // Reads up to six responses and keeps only the history frames, since other traffic on
            // the channel may arrive between them.
            for (int i = 0; i < 6; ++i) {
                auto answer = controller.engine->waitFor("skillBridgeResponse", 2s);
                if (!answer)
                    break;
                const std::string data = answer->value("data", "");
                if (data.find("history") != std::string::npos)
                    frames.push_back(data);
            }
            ASSERT_EQ(frames.size(), 3u);
            EXPECT_THAT(frames[0], ::testing::HasSubstr(R"("type":"history-start")"));
            EXPECT_THAT(frames[1], ::testing::HasSubstr(R"("text":"runda 0")"));
            EXPECT_THAT(frames[2], ::testing::HasSubstr(R"("type":"history-end")"));
        }
        controller.close();
        ASSERT_TRUE(SpinUntil([&] { return countOf("SESSION_ENDED") == round + 1; }, 10s));
    }
    // The chat archive lives under the state folder and remains after the sessions end.
    EXPECT_TRUE(fs::exists(stateDir / "chat" / "chat.sqlite"));
}

// Fills all kMaxSessions slots. The next controller must then be refused with DEVICE_BUSY and no
// SESSION_DENIED word. When all the controllers close, a single SESSION_ENDED word covers them
// all.
TEST_F(HostTest, RefusesWhenBusyOrPaused)
{
    std::atomic<bool> available = true;
    options.Available = [&] { return available.load(); };
    start();
    for (int i = 0; i < kMaxSessions; ++i) {
        Controller &controller = addController();
        ASSERT_TRUE(controller.start(kPassword)) << controller.failure;
    }
    ASSERT_TRUE(SpinUntil([&] { return countOf("SESSION_APPROVED") == kMaxSessions; }, 20s));
    Controller &fifth = addController();
    EXPECT_FALSE(fifth.start(kPassword));
    EXPECT_EQ(fifth.failure, "DEVICE_BUSY");
    EXPECT_EQ(countOf("SESSION_DENIED"), 0);

    for (auto &c : controllers)
        c->close();
    ASSERT_TRUE(SpinUntil([&] { return countOf("SESSION_ENDED") == 1; }, 20s));
    EXPECT_TRUE(SpinUntil([&] { return nativeFolders(stateDir).empty(); }, 10s));

    // Paused: the server hears it within about a second and requests are refused.
    available = false;
    EXPECT_TRUE(SpinUntil([&] { return device()["paused"] == true; }, 5s));
    Controller &paused = addController();
    EXPECT_FALSE(paused.start(kPassword));
    EXPECT_EQ(paused.failure, "HOST_PAUSED");
}

// SessionUI hands the test its stop callback. Calling that callback must end the session with
// OWNER_DISCONNECTED, run the close function the UI returned, and remove the engine's folder.
TEST_F(HostTest, OwnerStopEndsEverySession)
{
    std::function<void()> stopAll;
    bool overlayClosed = false;
    options.SessionUI = [&](controllerlabel::Context,
                            std::function<void()> stop) -> base::Result<std::function<void()>> {
        stopAll = std::move(stop);
        return std::function<void()>([&] { overlayClosed = true; });
    };
    start();
    Controller &controller = addController();
    ASSERT_TRUE(controller.start(kPassword)) << controller.failure;
    ASSERT_TRUE(controller.engine->waitFor("onHostConnected", 10s));
    ASSERT_TRUE(SpinUntil([&] { return bool(stopAll); })); // the overlay opened

    stopAll();
    EXPECT_TRUE(SpinUntil(
        [&] { return remoteSession(controller.id)["end_code"] == "OWNER_DISCONNECTED"; }));
    EXPECT_TRUE(SpinUntil([&] { return overlayClosed; }));
    EXPECT_TRUE(SpinUntil([&] { return nativeFolders(stateDir).empty(); }, 10s));
}

// The owner stops every session while another request is being approved: that request's engine
// had started, but the decision is withdrawn and nothing is reported for it.
TEST_F(HostTest, OwnerStopWithdrawsTheDecisionUnderWay)
{
    std::function<void()> stopAll;
    options.SessionUI = [&](controllerlabel::Context,
                            std::function<void()> stop) -> base::Result<std::function<void()>> {
        stopAll = std::move(stop);
        return std::function<void()>([] {});
    };
    options.hooks.engine.clock = &engineClock;
    start();
    Controller &first = addController();
    ASSERT_TRUE(first.start(kPassword)) << first.failure;
    ASSERT_TRUE(first.engine->waitFor("onHostConnected", 10s));
    ASSERT_TRUE(SpinUntil([&] { return bool(stopAll); }));

    // The owner stops everything while the second request's engine is starting: at the start's
    // own wait, not at a moment picked by a timer that a loaded machine may run too late.
    std::vector<std::string> foldersAtStop;
    // The hook runs inside the second engine's start, after its folder exists. Two folders at that
    // moment prove that the stop landed during that start.
    engineClock.readyWait = [&] {
        foldersAtStop = nativeFolders(stateDir);
        stopAll();
    };
    Controller &second = addController();
    EXPECT_FALSE(second.start(kPassword));
    ASSERT_EQ(foldersAtStop.size(), 2u) << "the stop came while the second engine was starting";
    EXPECT_EQ(second.failure, "DENIED");
    EXPECT_EQ(remoteSession(second.id)["end_code"], "DENIED");
    EXPECT_EQ(countOf("SESSION_APPROVED"), 1);
    EXPECT_EQ(countOf("SESSION_DENIED"), 0);
    EXPECT_TRUE(
        SpinUntil([&] { return remoteSession(first.id)["end_code"] == "OWNER_DISCONNECTED"; }));
    EXPECT_TRUE(SpinUntil([&] { return nativeFolders(stateDir).empty(); }, 10s));
    EXPECT_FALSE(outcome.result.has_value());
}

// A server payload for a session that is not a Jingle message closes that session's engine;
// the connection stays.
TEST_F(HostTest, APayloadThatIsNotJingleEndsItsSession)
{
    start();
    Controller &controller = addController();
    ASSERT_TRUE(controller.start(kPassword)) << controller.failure;
    ASSERT_TRUE(controller.engine->waitFor("onHostConnected", 10s));
    ASSERT_TRUE(SpinUntil([&] { return remoteSession(controller.id)["phase"] == "active"; }));
    ASSERT_EQ(nativeFolders(stateDir).size(), 1u);

    ASSERT_TRUE(sendToHost(
        Value {{"type", "signal"}, {"client_id", controller.id}, {"payload", "  {\"sdp\":1}"}}));
    EXPECT_TRUE(SpinUntil(
        [&] { return remoteSession(controller.id)["end_code"] == "TRANSPORT_LOST"; }, 10s))
        << remoteSession(controller.id).dump();
    EXPECT_EQ(remoteSession(controller.id)["host_end_reason"], "TRANSPORT_LOST");
    EXPECT_TRUE(SpinUntil([&] { return nativeFolders(stateDir).empty(); }, 10s));
    // A short wait after the teardown, to show that the connection did not end as a side effect.
    testbed::testing::SpinFor(200ms);
    EXPECT_FALSE(outcome.result.has_value());
    EXPECT_TRUE(device()["online"]);
}

TEST_F(HostTest, IdentityWithoutAnUnattendedPasswordIsDenied)
{
    // With no unattended password, the host denies even a correct password, and no engine folder
    // is made.
    options.Identity.unattendedPassword.clear();
    start();
    Controller &controller = addController();
    EXPECT_FALSE(controller.start(kPassword));
    EXPECT_EQ(controller.failure, "DENIED");
    EXPECT_EQ(countOf("SESSION_DENIED"), 1);
    EXPECT_TRUE(nativeFolders(stateDir).empty());
}

TEST_F(HostTest, EngineThatCannotStartIsReportedAndRecorded)
{
    // A bundle whose engine differs from the pinned one never runs.
    {
        // Appending bytes changes the engine file, so it no longer matches the pinned one.
        std::ofstream(enginePath, std::ios::app) << "tampered";
    }
    start();
    Controller &controller = addController();
    EXPECT_FALSE(controller.start(kPassword));
    EXPECT_EQ(controller.failure, "ENGINE_FAILED");
    EXPECT_EQ(countOf("ENGINE_FAILED"), 1);
    EXPECT_EQ(countOf("SESSION_DENIED"), 1);
    EXPECT_TRUE(nativeFolders(stateDir).empty());
    // A non-empty diagnostics-auto folder shows that the failure was recorded as an event.
    EXPECT_FALSE(fs::is_empty(stateDir / "diagnostics-auto"));
}

TEST_F(HostTest, ReportsMetricsAtOnceOnRequestAndEveryHalfMinute)
{
    // With the fake clock, the half-minute timer moves only when the test advances it. The first
    // report comes at start with forced false, a metrics_request forces a fresh list, and 30
    // one-second steps bring the next timed report with forced false again.
    options.hooks.clock = &clock;
    start();
    ASSERT_TRUE(SpinUntil([&] { return samples == 1; }));
    EXPECT_TRUE(SpinUntil([&] { return device()["metrics"].is_object(); }));
    EXPECT_EQ(device()["metrics"]["cpu"], 12.5);
    EXPECT_EQ(device()["metrics"]["applications"][0]["name"], "editor");
    EXPECT_EQ(forced, (std::vector<bool> {false}));

    ASSERT_TRUE(sendToHost(Value {{"type", "metrics_request"}}));
    ASSERT_TRUE(SpinUntil([&] { return samples == 2; }));
    EXPECT_EQ(forced.back(), true); // the request forces a fresh application list

    for (int i = 0; i < 30; ++i) {
        // Steps of 1 s with short spins let waiting coroutines run between steps instead of
        // jumping 30 s at once.
        clock.advance(1s);
        testbed::testing::SpinFor(5ms);
    }
    EXPECT_TRUE(SpinUntil([&] { return samples == 3; }));
    EXPECT_EQ(forced.back(), false);
}

// Two requests for metrics while a report is being made give one report after it.
TEST_F(HostTest, TwoTriggersDuringAReportGiveOneMore)
{
    options.hooks.clock = &clock; // no half-minute report, no availability check in between
    // The first sample blocks on gate, so both metrics requests arrive while a report is under
    // way.
    base::OneShot gate;
    options.hooks.sample
        = [&](base::CancellationToken) -> QCoro::Task<base::Result<devicestats::Snapshot>> {
        ++samples;
        co_await base::waitAny(clock, std::nullopt, gate.token());
        devicestats::Snapshot snapshot;
        snapshot.cpu = 50;
        co_return snapshot;
    };
    // A paused answer to a session request shows that the messages before it were read.
    std::atomic<int> checks = 0;
    std::atomic<bool> open = true;
    // Available counts its calls. The paused answer to the session request sent last is the sign
    // that the host has read the two metrics requests before it.
    options.Available = [&] {
        ++checks;
        return open.load();
    };
    start();
    ASSERT_TRUE(SpinUntil([&] { return samples == 1; })); // the first report waits on the gate

    // Closing availability makes the session request get a paused answer, which avoids starting an
    // engine.
    open = false;
    const int before = checks;
    ASSERT_TRUE(sendToHost(Value {{"type", "metrics_request"}}));
    ASSERT_TRUE(sendToHost(Value {{"type", "metrics_request"}}));
    ASSERT_TRUE(sendToHost(Value {{"type", "session_request"}, {"client_id", "client_000000000001"},
        {"controller_name", "x"}, {"controller_id", "x"}}));
    // A rise in checks means the session request was handled, and with it the two earlier
    // requests.
    ASSERT_TRUE(SpinUntil([&] { return checks > before; }));
    open = true;

    gate.fire();
    ASSERT_TRUE(SpinUntil([&] { return samples == 2; }));
    EXPECT_TRUE(SpinUntil([&] { return device()["metrics"]["cpu"] == 50; }));
    // A fixed wait and then a count of exactly two: the two triggers taken together yield one more
    // report.
    testbed::testing::SpinFor(300ms);
    EXPECT_EQ(samples, 2);
    // The report under way read the applications after the requests came: it took the refresh.
    EXPECT_EQ(forced, (std::vector<bool> {true, false}));
    EXPECT_FALSE(outcome.result.has_value());
}

TEST_F(HostTest, WithoutTheMetricsFeatureNothingIsReported)
{
    // With an empty feature list the host takes no sample, even when asked.
    ASSERT_TRUE(server.post("config", Value {{"host_features", Value::array()}}));
    start();
    ASSERT_TRUE(sendToHost(Value {{"type", "metrics_request"}}));
    // A payload for a client the host does not know is dropped; the connection stays.
    ASSERT_TRUE(
        sendToHost(Value {{"type", "signal"}, {"client_id", "client_1"}, {"payload", "<x/>"}}));
    testbed::testing::SpinFor(300ms);
    EXPECT_EQ(samples, 0);
    EXPECT_FALSE(outcome.result.has_value());
}

TEST_F(HostTest, PongsKeepTheConnectionAndSilenceEndsIt)
{
    // On the fake clock, pings and the read deadline move only with clock.advance.
    options.hooks.clock = &clock;
    start();
    // Pings every 25 s are answered, and each pong moves the read deadline.
    for (int i = 0; i < 100; ++i) {
        clock.advance(1s);
        testbed::testing::SpinFor(5ms);
    }
    testbed::testing::SpinFor(100ms);
    ASSERT_FALSE(outcome.result.has_value());

    // 75 s without a pong in between.
    clock.advance(76s);
    ASSERT_TRUE(SpinUntil([&] { return outcome.result.has_value(); }));
    // The error that ends Run names the expired deadline, and the loss is also queued as a
    // diagnostics event.
    EXPECT_THAT(outcome.result->error().describe(), ::testing::HasSubstr("deadline"));
    EXPECT_FALSE(fs::is_empty(stateDir / "diagnostics-auto")); // the "signal" event
}

TEST_F(HostTest, UnsolicitedSignallingEndsTheConnection)
{
    start();
    // A message type the host does not expect ends Run with this error.
    ASSERT_TRUE(sendToHost(Value {{"type", "surprise"}}));
    ASSERT_TRUE(SpinUntil([&] { return outcome.result.has_value(); }));
    EXPECT_EQ(outcome.result->error().text(), "unsolicited signaling");
}

TEST_F(HostTest, MessagesUpTo131072BytesAreRead)
{
    start();
    ASSERT_TRUE(SpinUntil([&] { return samples == 1; }));
    // Pads the message with p characters so that its encoded JSON is exactly size bytes; bare is
    // the encoded size with an empty pad. For example, if bare were 40, a size of 131072 would get
    // a pad of 131032 characters.
    auto request = [](std::size_t size) {
        Value message {{"type", "metrics_request"}, {"pad", ""}};
        const std::size_t bare = base::json::Encode(message).size();
        message["pad"] = std::string(size - bare, 'p');
        EXPECT_EQ(base::json::Encode(message).size(), size);
        return message;
    };
    ASSERT_TRUE(sendToHost(request(kMaxSignalMessageBytes)));
    ASSERT_TRUE(SpinUntil([&] { return samples == 2; }));
    EXPECT_FALSE(outcome.result.has_value());

    // One byte over the limit ends the connection with an error and is not acted on, so samples
    // stays at 2.
    ASSERT_TRUE(sendToHost(request(kMaxSignalMessageBytes + 1)));
    ASSERT_TRUE(SpinUntil([&] { return outcome.result.has_value(); }));
    EXPECT_FALSE(*outcome.result);
    EXPECT_EQ(samples, 2);
}

// Queued diagnostics go up as soon as Run starts (before the connection is online) and then
// every 30 s.
TEST_F(HostTest, DiagnosticsGoUpAtOnceThenEveryHalfMinute)
{
    options.hooks.clock = &clock;
    // Writes an event into the same diagnostics-auto queue that the host flushes.
    auto record = [&](std::string_view code) {
        clientdiag::Queue queue((stateDir / "diagnostics-auto").string(), clock);
        queue.Record(clientdiag::New("agent", "test", code, "1.0.0", 1, clock));
    };
    auto uploads = [&] {
        const testsupport::BlockingResponse r = server.control("GET", "diagnostics");
        auto body = base::json::Parse(r.body);
        return body && (*body)["uploads"].is_array() ? (*body)["uploads"].size() : 0;
    };
    record("FIRST_FAILURE");
    start();
    ASSERT_TRUE(SpinUntil([&] { return uploads() == 1; }, 10s));

    testbed::testing::SpinFor(300ms); // the flusher goes to sleep on the clock
    record("SECOND_FAILURE");
    // 29 s is one second short of the period, so no upload happens yet; the next second crosses
    // it.
    clock.advance(29s);
    testbed::testing::SpinFor(300ms);
    EXPECT_EQ(uploads(), 1u);
    clock.advance(1s);
    EXPECT_TRUE(SpinUntil([&] { return uploads() == 2; }, 10s));
}

// The diagnostics flusher keeps a copy of the device secret while it runs, and each upload makes
// one of its own: every one is wiped before its memory is freed, the flusher's when the host ends.
TEST_F(HostTest, CopiesOfTheDeviceSecretAreWipedBeforeTheyAreFreed)
{
    options.hooks.clock = &clock;
    // From before the sign-in, whose message carries the secret too.
    testsupport::FreedBytesWatch watch(options.Identity.secret);
    start(); // with nothing to send, the flusher is asleep on the clock
    const std::string queueDir = (stateDir / "diagnostics-auto").string();
    clientdiag::Queue(queueDir, clock)
        .Record(clientdiag::New("agent", "test", "FIRST_FAILURE", "1.0.0", 1, clock));
    // One flush period wakes the flusher, which sends the queued event in an upload holding its
    // own copy of the secret.
    clock.advance(kDiagnosticsFlushPeriod);
    ASSERT_TRUE(SpinUntil([&] { return clientdiag::Queue(queueDir).Pending().empty(); }, 10s))
        << "the event did not go up";
    stop();
    // found counts freed memory that still held the secret's bytes. Zero means every copy was
    // wiped before it was released.
    EXPECT_EQ(watch.found(), 0);
}

TEST_F(HostTest, ConnectionThatNeverGetsOnlineEndsWithItsFailure)
{
    // The server refuses the device: an answer other than auth_ok.
    ASSERT_TRUE(
        server.post("fault", Value {{"kind", "refuse-auth"}, {"role", "host"}, {"count", 1}}));
    Outcome refused;
    // This run has no start or stop around it; it ends on its own once authentication is refused.
    runInto(refused, ctx, options);
    ASSERT_TRUE(SpinUntil([&] { return refused.result.has_value(); }));
    ASSERT_FALSE(*refused.result);
    EXPECT_EQ(refused.result->error().text(), "host authentication rejected");

    // Nobody listens at the origin: the handshake fails, and the end is recorded as an event.
    testsupport::TestbedServer gone {folder.sub("gone")};
    testsupport::TestbedOptions quiet;
    quiet.persist = false;
    ASSERT_TRUE(gone.start(quiet));
    const std::string origin = gone.origin();
    gone.stop();
    Options unreachable = options;
    unreachable.Server = origin;
    unreachable.Identity.server = origin;
    // Recorded "signal" ends (equal events share one record and add up its count).
    auto events = [&] {
        std::int64_t ends = 0;
        for (const clientdiag::Event &e :
            clientdiag::Queue((stateDir / "diagnostics-auto").string()).Pending()) {
            if (e.operation == "signal" && e.code == "SIGNAL_DISCONNECTED")
                ends += e.count;
        }
        return ends;
    };
    const auto before = events();
    Outcome failed;
    runInto(failed, ctx, unreachable);
    ASSERT_TRUE(SpinUntil([&] { return failed.result.has_value(); }, 15s));
    ASSERT_FALSE(*failed.result);
    // The failed handshake must add exactly one SIGNAL_DISCONNECTED event.
    EXPECT_EQ(events(), before + 1);
    EXPECT_TRUE(words.empty()); // never online
}

// Each case must fail before any connection is made. At the end the device was never online and no
// status word was recorded. Cases with an empty error only need to fail.
TEST_F(HostTest, StartChecksComeBeforeAnyTraffic)
{
    struct Case
    {
        const char *name;
        std::function<void(Options &)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"foreign identity", [](Options &o) { o.Identity.server = "https://other.example"; },
            "identity belongs to a different server"},
        {"bad origin",
            [](Options &o) {
                o.Server = "ftp://127.0.0.1";
                o.Identity.server = o.Server;
            },
            ""},
        {"weak unattended password", [](Options &o) { o.Identity.unattendedPassword = "abc"; }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Options changed = options;
        c.change(changed);
        Outcome result;
        base::CancellationToken token;
        // Each case gets a fresh token, so Run ends through its own check rather than through a
        // cancellation.
        runInto(result, token, changed);
        ASSERT_TRUE(SpinUntil([&] { return result.result.has_value(); }));
        ASSERT_FALSE(*result.result);
        if (!c.error.empty()) {
            EXPECT_EQ(result.result->error().text(), c.error);
        }
    }
    EXPECT_EQ(device()["online"], false);
    EXPECT_TRUE(words.empty());
}

// What the secret's test relies on: a copy freed as it was is seen, a wiped one is not.
TEST(FreedBytesWatch, SeesOnlyCopiesFreedWithTheBytesInThem)
{
    const std::string secret = "a secret longer than a short string's own buffer";
    struct Case
    {
        const char *name;
        std::function<void()> copyAndFree;
        int found;
    };
    const Case cases[] = {
        {"string", [&] { std::string copy(secret); }, 1},
        {"wiped string",
            [&] {
                std::string copy(secret);
                base::wipe(copy);
            },
            0},
        {"secure bytes", [&] { base::SecureBytes copy(secret); }, 0},
        {"lambda's capture",
            [&] {
                // The lambda's captured string is freed, unwiped, together with the function, so
                // the watch sees it.
                std::function<std::size_t()> f = [copy = secret] { return copy.size(); };
                EXPECT_EQ(f(), secret.size());
            },
            1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FreedBytesWatch watch(secret);
        c.copyAndFree();
        EXPECT_EQ(watch.found(), c.found);
    }
}

// Refused paths are the state folder itself, its parent, a native- folder outside it, a folder
// without the prefix, a path through .., and a symlink pointing elsewhere. Only a real native-
// folder directly inside the state folder is removed.
TEST(RemoveNativeDir, RemovesOnlySessionFoldersInsideTheStateFolder)
{
    testsupport::TempFolder temp;
    const fs::path state = fs::path(temp.path()) / "state";
    fs::create_directories(state / "native-abc" / "inner");
    fs::create_directories(state / "chat");
    fs::create_directories(fs::path(temp.path()) / "native-outside");
    fs::create_directories(fs::path(temp.path()) / "elsewhere" / "keep");
    fs::create_directory_symlink(fs::path(temp.path()) / "elsewhere", state / "native-link");

    const std::string refused = "refusing to remove a path outside agent session directory";
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {state, refused},
        {state.parent_path(), refused},
        {fs::path(temp.path()) / "native-outside", refused},
        {state / "chat", refused},
        {state / ".." / "native-outside", refused},
        {state / "native-link", refused},
    };
    for (const auto &[dir, error] : cases) {
        SCOPED_TRACE(dir.string());
        auto s = removeNativeDir(state.string(), dir.string());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), error);
    }
    // The symlink's target survives, showing that the link was not followed.
    EXPECT_TRUE(fs::exists(fs::path(temp.path()) / "elsewhere" / "keep"));
    EXPECT_TRUE(fs::exists(fs::path(temp.path()) / "native-outside"));
    EXPECT_TRUE(fs::exists(state / "chat"));

    EXPECT_TRUE(removeNativeDir(state.string(), (state / "native-abc").string()));
    EXPECT_FALSE(fs::exists(state / "native-abc"));
}

TEST(ConversationKey, DigestOfTheThreeNames)
{
    // sha256 of ["https://a.example","7","uid:1000"]
    EXPECT_EQ(conversationKey("https://a.example", "7", "uid:1000"),
        base::Sha256Hex(R"(["https://a.example","7","uid:1000"])"));
    // HTML-sensitive characters are escaped the way every writer of the key does.
    EXPECT_EQ(
        conversationKey("s", "<&>", "o"), base::Sha256Hex(R"(["s","\u003c\u0026\u003e","o"])"));
    // Only the owner scope differs between the two calls, and that alone changes the key.
    EXPECT_NE(conversationKey("s", "c", "uid:1"), conversationKey("s", "c", "uid:2"));
}

// A process that is not the system runs with its own uid as the scope. A system process needs a
// console user and fails with no console owner until one is set.
TEST(ChatOwnerScope, ConsoleOwnerForARootHost)
{
    platform::FakeConsoleUsers console;
    if (!platform::IsSystem()) {
        auto own = chatOwnerScope(&console);
        ASSERT_TRUE(own);
        EXPECT_EQ(*own, "uid:" + std::to_string(platform::CurrentUid()));
        return;
    }
    auto nobody = chatOwnerScope(&console);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().text(), "no console owner");
    console.setConsoleUser(platform::UserAccount {1000, 1000, {}, "ola", "/home/ola"});
    auto owner = chatOwnerScope(&console);
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, "uid:1000");
}

// ws or wss follows http or https; the path stays the same.
TEST(SignalUrl, FollowsTheOriginsScheme)
{
    EXPECT_EQ(signalUrl("https://halcyra.example"), "wss://halcyra.example/v1/realtime/signal");
    EXPECT_EQ(signalUrl("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/v1/realtime/signal");
}

} // namespace
} // namespace agent
