/*
 * Tests Engine end to end against the testbed's host engine, which is copied with its companion
 * files into a fresh temporary folder for each test. The fixture builds an EngineStart for that
 * copy and a private session folder, and clears BRISKO_HOST_FAULT, which selects a misbehaviour of
 * the testbed engine. It runs each start on the event loop until the start ends. The tests cover
 * bundle verification, the start's calls, failures, timeout and cancellation, the session folder's
 * rules, and the cleanup after Close. The later tests attach a testbed client engine through
 * Controller, which relays signalling payloads so that chat, history, pointer and other peer texts
 * cross the data channel.
 */
#include "internal/agent/engine.h"

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/clientdiag/queue.h"
#include "internal/net/test_support.h"
#include "internal/platform/test_env.h"
#include "internal/sessionchat/frame.h"
#include "internal/sessionchat/session.h"
#include "testbed/engine/engine_test_support.h"
#include "tests/support/freed_bytes_watch.h"

#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using net::testing::spinUntil;

const std::string kDevice = "123456789012";
// Also the text that FreedBytesWatch looks for in freed memory.
const std::string kPassword = "Harbour-Light-42";
const std::string kClientId = "client_000000000042";

// True when the path can't be opened for writing. A successful open creates the file if it was
// absent and leaves it there.
bool blockedForWriting(const fs::path &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return true;
}

// Holds a start's result once the start ends, and stays empty while the start is still running.
struct Started
{
    std::optional<base::Result<std::shared_ptr<Engine>>> result;
};

// Runs StartEngine as a coroutine, so callers poll started.result while the event loop turns.
QCoro::Task<> startInto(
    Started &started, base::CancellationToken context, EngineStart start, EngineOptions options)
{
    started.result = co_await StartEngine(std::move(context), std::move(start), options);
}

class EngineTest : public ::testing::Test
{
protected:
    // Each test gets its own bundle copy and a session folder that only the owner may use.
    // BRISKO_HOST_FAULT is unset so that a value from the outer environment can't change the
    // testbed engine's behaviour.
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        root = temp.path().toStdString();
        executable = copyHostBundle(root / "engine");
        sessionFolder = root / "state" / "native-0a1b2c3d";
        fs::create_directories(sessionFolder);
        fs::permissions(sessionFolder, fs::perms::owner_all);
        env.set("BRISKO_HOST_FAULT", std::nullopt);
    }

    EngineStart start() const
    {
        EngineStart s;
        s.enginePath = executable.string();
        s.sessionFolder = sessionFolder.string();
        s.deviceId = kDevice;
        s.accessPassword = base::SecureBytes(kPassword);
        return s;
    }

    // Starts and runs the event loop until the start has ended.
    base::Result<std::shared_ptr<Engine>> startEngine(EngineOptions options = {})
    {
        Started started;
        startInto(started, context, start(), options);
        // Ten seconds bound the wait, so a start that never ends yields an error rather than a
        // hung test.
        EXPECT_TRUE(spinUntil([&] { return started.result.has_value(); }, 10s));
        if (!started.result)
            return base::fail("start did not end");
        return std::move(*started.result);
    }

    static bool waitFired(const base::CancellationToken &token)
    {
        return spinUntil([&] { return token.isCanceled(); }, 10s);
    }

    QTemporaryDir temp;
    fs::path root;
    fs::path executable;
    fs::path sessionFolder;
    platform::ScopedEnv env;
    // Passed as every start's context; canceling it is how a test cancels a start.
    base::CancellationToken context;
};

TEST_F(EngineTest, VerifiesTheBundle)
{
    EXPECT_TRUE(VerifyEngine(executable.string()));

    // The file name is checked exactly, so a copy whose name differs only in letter case is
    // refused.
    const fs::path upper = executable.parent_path() / "Brisko_host";
    EXPECT_EQ(VerifyEngine(upper.string()).error().text(), "expected pinned brisko_host");

    // Each case damages a fresh bundle copy in its own folder and names the start of the error it
    // expects. A missing companion and a companion reached through a link both surface as an open
    // error.
    const struct
    {
        const char *what;
        std::function<void(const fs::path &dir)> change;
        std::string error; // the start of the error's description
    } cases[] = {
        {"one byte of icudtl.dat",
            [](const fs::path &dir) {
                std::fstream f(dir / "icudtl.dat", std::ios::in | std::ios::out | std::ios::binary);
                char c = 0;
                // Flips the lowest bit of the byte at offset 3, leaving the size unchanged so that
                // only the digest differs.
                f.seekg(3);
                f.get(c);
                f.seekp(3);
                f.put(char(c ^ 1));
            },
            "native bundle checksum mismatch: icudtl.dat"},
        {"one byte appended to the executable",
            [](const fs::path &dir) {
                std::ofstream(dir / "brisko_host", std::ios::app | std::ios::binary) << 'x';
            },
            "native bundle checksum mismatch: brisko_host"},
        {"a companion missing", [](const fs::path &dir) { fs::remove(dir / "brisko_core.so"); },
            "open"},
        {"a companion as a link",
            [](const fs::path &dir) {
                fs::rename(dir / "icudtl.dat", dir / "real.dat");
                fs::create_symlink(dir / "real.dat", dir / "icudtl.dat");
            },
            "open"},
        {"a folder others can write",
            [](const fs::path &dir) { fs::permissions(dir, fs::perms(0775)); },
            "engine folder can be changed by others: "},
        {"a file others can write",
            [](const fs::path &dir) { fs::permissions(dir / "brisko_core.so", fs::perms(0666)); },
            "engine file can be changed by others: "},
    };
    int n = 0;
    for (const auto &c : cases) {
        const fs::path copy = copyHostBundle(root / ("case" + std::to_string(n++)));
        c.change(copy.parent_path());
        auto verified = VerifyEngine(copy.string());
        ASSERT_FALSE(verified) << c.what;
        EXPECT_THAT(verified.error().describe(), ::testing::StartsWith(c.error)) << c.what;
    }
}

TEST_F(EngineTest, StartsAndAuthenticatesAndEndsCleanly)
{
    auto engine = startEngine();
    ASSERT_TRUE(engine) << engine.error().describe();
    const std::string device = "/v1/devices/" + kDevice;
    const std::vector<std::string> expected {"POST /v1/devices:provision",
        "POST " + device + "/heartbeat", "POST " + device + "/signal-tokens",
        "PUT " + device + "/access-code", "GET /v1/ice-config", "GET /v1/realtime/signal"};
    // IsSupersetOf only asks that these calls were made, in any order and possibly among others.
    EXPECT_THAT((*engine)->trace(), ::testing::IsSupersetOf(expected));

    // The engine's own log files cannot be written while it runs.
    for (const char *name : kEngineLogNames)
        EXPECT_TRUE(blockedForWriting(sessionFolder / name)) << name;

    // In these cases, only text that starts with '<' after leading spaces, newlines, tabs or a
    // no-break space counts as Jingle. Empty, blank, JSON and x-prefixed text are refused.
    const struct
    {
        std::string payload;
        bool jingle;
    } payloads[] = {
        {"<iq type='result'/>", true},
        {" \n\t<iq/>", true},
        {"\u00a0<iq/>", true},
        {"", false},
        {"   ", false},
        {R"({"sdp":"v=0"})", false},
        {"x<iq/>", false},
    };
    for (const auto &p : payloads) {
        auto sent = (*engine)->Send(p.payload, kClientId);
        if (p.jingle)
            EXPECT_TRUE(sent) << p.payload;
        else
            EXPECT_EQ(sent.error().text(), "invalid Jingle") << p.payload;
    }
    // Nothing has connected as controller yet, so Connected stays uncanceled.
    EXPECT_FALSE((*engine)->Connected().isCanceled());

    const base::CancellationToken finished = (*engine)->Finished();
    (*engine)->Close();
    (*engine)->Close();
    // Done is already canceled when Close returns, and the second Close must do no harm. Finished
    // fires only later, once the engine has ended, so the test waits for it.
    EXPECT_TRUE((*engine)->Done().isCanceled());
    ASSERT_TRUE(waitFired(finished));
    for (const char *name : kEngineLogNames)
        EXPECT_FALSE(fs::exists(fs::symlink_status(sessionFolder / name))) << name;
    // After the end, the chat refuses to send.
    EXPECT_EQ(
        (*engine)->Chat()->Send("too late").error().text(), "chat unavailable or invalid text");
    // The cleanup leaves the session folder empty, the engine's logs included.
    EXPECT_TRUE(fs::is_empty(sessionFolder));
}

// The connect frame carries the access password ahead of the ICE list: however long the list,
// no copy of the password goes back to the allocator unwiped, during the start or at the end.
TEST_F(EngineTest, TheConnectFrameLeavesNoCopyOfThePasswordBehind)
{
    EngineStart s = start();
    s.iceServers = Value::array();
    // The 64 TURN entries lengthen the connect frame that carries the password.
    for (int i = 0; i < 64; ++i) {
        s.iceServers.push_back(
            Value {{"urls", "turn:relay-" + std::to_string(i) + ".example.net:3478?transport=udp"},
                {"username", "relay-user"}, {"credential", "relay-credential"}});
    }
    testsupport::FreedBytesWatch watch(kPassword);
    Started started;
    startInto(started, context, std::move(s), {});
    ASSERT_TRUE(spinUntil([&] { return started.result.has_value(); }, 10s));
    ASSERT_TRUE(*started.result) << started.result->error().describe();
    std::shared_ptr<Engine> engine = std::move(**started.result);
    // The result and then the engine are released before the watch is read, so that the engine's
    // memory can be freed and checked.
    started.result.reset();
    const base::CancellationToken finished = engine->Finished();
    engine->Close();
    ASSERT_TRUE(waitFired(finished));
    engine.reset();
    EXPECT_EQ(watch.found(), 0);
}

TEST_F(EngineTest, StartFailures)
{
    const std::string device = "/v1/devices/" + kDevice;
    const std::string calls = "POST /v1/devices:provision, POST " + device + "/heartbeat, POST "
        + device + "/signal-tokens, PUT " + device + "/access-code";
    // Each fault makes the testbed engine fail differently. With exit-early nothing follows the
    // error's prefix, and error-event adds the event's text as DecodeEngineEvent builds it. With
    // wrong-access-code the error lists the four calls made before the refusal.
    const struct
    {
        const char *fault;
        std::string error;
    } cases[] = {
        {"exit-early", "native engine rejected configuration; local endpoints/events: "},
        {"error-event",
            "native engine rejected configuration; local endpoints/events: native error "
            "TEST_FAULT"},
        {"wrong-access-code",
            "native engine rejected configuration; local endpoints/events: " + calls},
    };
    for (const auto &c : cases) {
        env.set("BRISKO_HOST_FAULT", c.fault);
        auto engine = startEngine();
        ASSERT_FALSE(engine) << c.fault;
        EXPECT_EQ(engine.error().text(), c.error) << c.fault;
        // The clean-up has waited for the process, so the folder may go at once.
        EXPECT_TRUE(fs::is_empty(sessionFolder)) << c.fault;
    }
}

TEST_F(EngineTest, AnEngineThatNeverAuthenticatesTimesOut)
{
    env.set("BRISKO_HOST_FAULT", "no-auth");
    base::FakeClock clock;
    EngineOptions options;
    // The fake clock drives both the start's wait and the signalling connection's wait, and only
    // the test moves it.
    options.clock = &clock;
    // Only the start's limit runs out here: a dropped connection would let the engine report
    // its own error first.
    options.authTimeout = 60s;
    Started started;
    startInto(started, context, start(), options);
    // Both waits have begun: the start's, and the signalling connection's for its auth.
    ASSERT_TRUE(spinUntil([&] { return clock.sleeperCount() == 2; }, 10s));
    // The start's own limit is 15 seconds of clock time: 14999 ms leaves it running, and one more
    // millisecond ends it.
    clock.advance(14999ms);
    EXPECT_FALSE(started.result);
    clock.advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return started.result.has_value(); }, 10s));
    ASSERT_FALSE(*started.result);
    const std::string device = "/v1/devices/" + kDevice;
    EXPECT_EQ(started.result->error().text(),
        "native engine startup timeout; local endpoints: POST /v1/devices:provision, POST " + device
            + "/heartbeat, POST " + device + "/signal-tokens, PUT " + device
            + "/access-code, GET /v1/ice-config, GET /v1/realtime/signal");
    EXPECT_TRUE(fs::is_empty(sessionFolder));
}

TEST_F(EngineTest, TheCallerCanCancelTheStart)
{
    env.set("BRISKO_HOST_FAULT", "no-auth");
    base::FakeClock clock;
    EngineOptions options;
    options.clock = &clock;
    Started started;
    startInto(started, context, start(), options);
    // Cancels only once both waits are running, so the cancellation ends a start already under
    // way.
    ASSERT_TRUE(spinUntil([&] { return clock.sleeperCount() == 2; }, 10s));
    context.cancel();
    ASSERT_TRUE(spinUntil([&] { return started.result.has_value(); }, 10s));
    ASSERT_FALSE(*started.result);
    EXPECT_EQ(started.result->error().kind(), base::ErrorKind::Canceled);
    EXPECT_TRUE(fs::is_empty(sessionFolder));

    // The context stays canceled, so a new start ends with Canceled without the clock moving.
    Started again;
    startInto(again, context, start(), options);
    ASSERT_TRUE(spinUntil([&] { return again.result.has_value(); }));
    EXPECT_EQ(again.result->error().kind(), base::ErrorKind::Canceled);
}

TEST_F(EngineTest, RefusesAnUnfitSessionFolder)
{
    EngineStart relative = start();
    // A relative folder is refused before anything waits, so the result is there as soon as
    // startInto returns.
    relative.sessionFolder = "state/native-0a1b2c3d";
    Started started;
    startInto(started, context, std::move(relative), {});
    ASSERT_TRUE(started.result);
    EXPECT_EQ(started.result->error().text(), "invalid session folder");

    // Mode 0777 lets others write the folder, and such a folder is refused with the same error.
    fs::permissions(sessionFolder, fs::perms(0777));
    auto shared = startEngine();
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().text(), "invalid session folder");
}

// Relays signalling payloads between a started host engine and a client engine, as the host's
// signalling loop and the controller's core do through the server.
QCoro::Task<> relayFromHost(std::shared_ptr<Engine> engine,
    testbed::testing::ClientEndpoint &client, std::vector<std::string> &waiting,
    base::CancellationToken stop)
{
    for (;;) {
        // Ends once stop is canceled. The engine is held through its own shared pointer for as
        // long as the relay runs.
        auto payload = co_await engine->Messages().next(stop);
        if (!payload)
            co_return;
        // Payloads the client endpoint can't take yet are kept in waiting, and Controller sends
        // them once the endpoint is admitted.
        if (!client.send(*payload))
            waiting.push_back(*payload);
    }
}

// Returns the data field of a client event, or an empty string when it is absent.
std::string skillData(const Value &event)
{
    return event.value("data", "");
}

// A client engine connected to a started host engine, the payloads relayed straight between
// them; peer texts go to the host through the client's data channel.
class Controller
{
public:
    // Wires the endpoint both ways before starting the relay. Payloads from the client go to the
    // host engine under the fixed client ID and must be accepted, and the admitted handler flushes
    // what the relay held back. Only once the client process has started does the constructor send
    // the client's hello and the connect frame carrying the password.
    explicit Controller(std::shared_ptr<Engine> engine)
        : m_endpoint(kDevice, kClientId, std::string(64, 'c'))
    {
        m_endpoint.handlers.admitted = [this] {
            for (const std::string &p : std::exchange(m_waiting, {}))
                (void)m_endpoint.send(p);
        };
        m_endpoint.handlers.payload = [engine](const std::string &payload) {
            EXPECT_TRUE(engine->Send(payload, kClientId));
        };
        relayFromHost(engine, m_endpoint, m_waiting, m_stop);
        if (!client.started())
            return;
        client.send(testbed::testing::ClientHello(kClientId));
        client.send(m_endpoint.connectFrame("tn_0a1b2c3d", kPassword));
    }
    // Stops the relay; the client process ends with the other members.
    ~Controller() { stopRelay(); }

    void toHost(const std::string &data)
    {
        // Has the client engine send data over its data channel, and the host receives it as a
        // peer text.
        client.send(Value {{"type", "skillBridgeSend"}, {"data", data}});
    }
    void stopRelay() { m_stop.cancel(); }

private:
    testbed::testing::ClientEndpoint m_endpoint;
    std::vector<std::string> m_waiting;
    base::CancellationToken m_stop;

public:
    // Public, so that tests can wait for the client's events directly.
    testbed::testing::EngineProcess client {"brisko_client"};
};

TEST_F(EngineTest, CarriesTheChatOfAConnectedController)
{
    auto started = startEngine();
    ASSERT_TRUE(started) << started.error().describe();
    std::shared_ptr<Engine> engine = *started;
    // The owner's name comes first, and it is the one the identity answer below carries.
    engine->Chat()->Participants("Właściciel", "Kontroler");

    Controller controller(engine);
    testbed::testing::EngineProcess &client = controller.client;
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(waitFired(engine->Connected()));
    ASSERT_TRUE(client.waitFor("onHostConnected")); // the client's side of the channel is up

    auto toHost = [&](const std::string &data) { controller.toHost(data); };
    toHost(R"({"protocol":"tn-chat-v1","type":"hello"})");
    std::vector<std::string> answers;
    // A hello gets three answers in this order: ready, clear-ready and the owner's identity.
    for (int i = 0; i < 3; ++i) {
        auto answer = client.waitFor("skillBridgeResponse");
        ASSERT_TRUE(answer);
        answers.push_back(skillData(*answer));
    }
    EXPECT_THAT(answers,
        ::testing::ElementsAre(R"({"protocol":"tn-chat-v1","type":"ready"})",
            R"({"protocol":"tn-chat-v1","type":"clear-ready"})",
            R"({"protocol":"tn-chat-v1","type":"identity","name":"Właściciel"})"));
    EXPECT_TRUE(engine->Chat()->Snapshot().ready);

    // A second hello gets no answer; texts that are no chat frames are dropped.
    toHost(R"({"protocol":"tn-chat-v1","type":"hello"})");
    toHost(R"({"protocol":"tn-chat-v1","type":"message","text":"hi","extra":1})");
    // An open frame is counted in the snapshot rather than stored as a message.
    toHost(R"({"protocol":"tn-chat-v1","type":"open"})");
    toHost(R"({"protocol":"tn-chat-v1","type":"message","text":"cześć"})");
    ASSERT_TRUE(spinUntil([&] { return !engine->Chat()->Snapshot().messages.empty(); }));
    sessionchat::State state = engine->Chat()->Snapshot();
    EXPECT_EQ(state.open, 1u);
    ASSERT_EQ(state.messages.size(), 1u);
    // The first stored message is number 1, from the remote side.
    EXPECT_EQ(state.messages[0], (sessionchat::Message {1, "remote", "cześć"}));

    ASSERT_TRUE(engine->Chat()->Send("Dzień dobry <3"));
    auto message = client.waitFor("skillBridgeResponse");
    ASSERT_TRUE(message);
    EXPECT_EQ(skillData(*message),
        R"({"protocol":"tn-chat-v1","type":"message","text":"Dzień dobry \u003c3"})");

    toHost(R"({"protocol":"tn-chat-v1","type":"clear"})");
    auto cleared = client.waitFor("skillBridgeResponse");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(skillData(*cleared), R"({"protocol":"tn-chat-v1","type":"cleared"})");
    EXPECT_EQ(engine->Chat()->Snapshot().cleared, 1u);

    // Pointer frames carry their protocol.
    engine->pointerFrame(
        Value {{"type", "state"}, {"local_blocked", true}, {"remote_blocked", false}});
    auto pointer = client.waitFor("skillBridgeResponse");
    ASSERT_TRUE(pointer);
    // The frame's keys come out sorted, with the protocol key added among them.
    EXPECT_EQ(skillData(*pointer),
        R"({"local_blocked":true,"protocol":"tn-pointer-v1","remote_blocked":false,"type":"state"})");

    // The relay is stopped first and the engine closed after it; once the engine has finished, the
    // chat is no longer ready.
    controller.stopRelay();
    engine->Close();
    ASSERT_TRUE(waitFired(engine->Finished()));
    EXPECT_FALSE(engine->Chat()->Snapshot().ready);
}

TEST_F(EngineTest, TheOwnersChatWaitsForTheController)
{
    auto started = startEngine();
    ASSERT_TRUE(started) << started.error().describe();
    std::shared_ptr<Engine> engine = *started;
    // Ready is set, but no controller has connected, so sending is refused and nothing is kept.
    engine->Chat()->Ready();
    const base::Status sent = engine->Chat()->Send("halo");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "chat unauthenticated");
    EXPECT_TRUE(engine->Chat()->Snapshot().messages.empty());
    engine->Close();
    ASSERT_TRUE(waitFired(engine->Finished()));
}

// A conversation of 250 messages whose reads can be made to fail.
class ArchivedConversation : public sessionchat::History
{
public:
    // Numbers continue from 250, so the first appended message is 251.
    base::Result<sessionchat::Message> Append(std::string_view from, std::string_view text) override
    {
        return sessionchat::Message {++m_last, std::string(from), std::string(text)};
    }
    base::Result<std::vector<sessionchat::Message>> Page(std::uint64_t before) override
    {
        if (failing)
            return base::fail("archive unreadable");
        // A before of 0 means from the newest: with 250 messages, end is 251. A before of 151
        // gives end 151.
        const std::uint64_t end = before == 0 ? m_last + 1 : std::min(before, m_last + 1);
        // At most kKeptMessages messages are taken, ending just below end. End 151 gives first 51
        // (items 51 to 150, a page of 100 as the test expects), and end 51 gives first 1 (items 1
        // to 50).
        const std::uint64_t first
            = end > sessionchat::kKeptMessages + 1 ? end - sessionchat::kKeptMessages : 1;
        std::vector<sessionchat::Message> page;
        for (std::uint64_t n = first; n < end; ++n)
            page.push_back({n, "remote", "wiadomość " + std::to_string(n)});
        return page;
    }
    // Atomic, because the test sets it while the engine may be reading pages.
    std::atomic<bool> failing = false;

private:
    std::uint64_t m_last = 250;
};

// History pages: a full page says there is more, a failed read is "history-unavailable", and
// more than ten requests within a second are dropped.
TEST_F(EngineTest, ChatHistoryPagesAreFullUnavailableOrDropped)
{
    // The fake clock keeps the request window from moving until the test advances it.
    base::FakeClock clock;
    EngineOptions options;
    options.clock = &clock;
    auto started = startEngine(options);
    ASSERT_TRUE(started) << started.error().describe();
    std::shared_ptr<Engine> engine = *started;
    auto history = std::make_shared<ArchivedConversation>();
    ASSERT_TRUE(engine->Chat()->SetHistory(history));

    Controller controller(engine);
    testbed::testing::EngineProcess &client = controller.client;
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(waitFired(engine->Connected()));
    ASSERT_TRUE(client.waitFor("onHostConnected"));
    controller.toHost(R"({"protocol":"tn-chat-v1","type":"hello"})");
    // The next chat frame from the host, the hello's answers skipped.
    auto next = [&]() -> sessionchat::Frame {
        for (;;) {
            auto answer = client.waitFor("skillBridgeResponse");
            if (!answer)
                return {};
            auto frame = sessionchat::Decode(skillData(*answer));
            if (frame && frame->type.starts_with("history"))
                return *frame;
        }
    };
    auto ask = [&](std::uint64_t before) {
        controller.toHost(R"({"protocol":"tn-chat-v1","type":"history","before":)"
            + std::to_string(before) + "}");
    };
    // A page of 100: the items, then the end with the oldest number and more to come.
    ask(151);
    EXPECT_EQ(next(),
        (sessionchat::Frame {.protocol = "tn-chat-v1", .type = "history-start", .before = 151}));
    for (std::uint64_t n = 51; n <= 150; ++n) {
        const sessionchat::Frame item = next();
        ASSERT_EQ(item.type, "history-item");
        ASSERT_EQ(item.number, n);
    }
    sessionchat::Frame end = next();
    EXPECT_EQ(end.type, "history-end");
    EXPECT_EQ(end.number, 51u);
    EXPECT_TRUE(end.more);
    // The rest: 50 messages, nothing more.
    ask(51);
    EXPECT_EQ(next().type, "history-start");
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(next().type, "history-item");
    end = next();
    EXPECT_EQ(end.number, 1u);
    EXPECT_FALSE(end.more);

    // A failed read, then the window's other requests: ten answers in all, the eleventh dropped.
    // The copy context's hello is answered after every request before it has been handled.
    history->failing = true;
    // The two requests above share this second's window with these nine. Eight of the nine are
    // answered, and the ninth, the eleventh request in all, is dropped.
    for (int i = 0; i < 9; ++i)
        ask(51);
    controller.toHost(R"({"protocol":"tn-copy-context-v1","type":"hello"})");
    std::vector<std::string> answers;
    for (;;) {
        auto answer = client.waitFor("skillBridgeResponse");
        ASSERT_TRUE(answer);
        const std::string data = skillData(*answer);
        if (data == R"({"protocol":"tn-copy-context-v1","type":"ready"})")
            break;
        answers.push_back(data);
    }
    EXPECT_EQ(answers,
        std::vector<std::string>(8, R"({"protocol":"tn-chat-v1","type":"history-unavailable"})"));
    // A second later the window opens again: the next answer is the new request's.
    history->failing = false;
    // One second later the window has room again, and a before of 3 gives a page of messages 1 and
    // 2.
    clock.advance(1s);
    ask(3);
    EXPECT_EQ(next(),
        (sessionchat::Frame {.protocol = "tn-chat-v1", .type = "history-start", .before = 3}));

    controller.stopRelay();
    engine->Close();
    ASSERT_TRUE(waitFired(engine->Finished()));
}

TEST_F(EngineTest, DispatchesTheControllersPeerTextsByProtocol)
{
    EngineOptions options;
    // A pointer monitor that can't start, so the pointer hello is answered with supported false.
    options.pointers
        = [](base::CancellationToken,
              pointercontrol::Callback) -> base::Result<std::shared_ptr<pointercontrol::Manager>> {
        return base::fail("POINTER_MONITOR_BUSY");
    };
    auto started = startEngine(options);
    ASSERT_TRUE(started) << started.error().describe();
    std::shared_ptr<Engine> engine = *started;

    Controller controller(engine);
    testbed::testing::EngineProcess &client = controller.client;
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(waitFired(engine->Connected()));
    ASSERT_TRUE(client.waitFor("onHostConnected"));

    const std::string id = "0123456789abcdef0123456789abcdef";
    // Handled one after another, so the answers come in this order; the copy query's result,
    // written by a task of its own, is asked for last.
    for (const std::string &data : std::vector<std::string> {
             R"({"protocol":"tn-controller-v1","type":"activity"})",
             R"({"protocol":"tn-pointer-v1","type":"hello"})",
             R"({"protocol":"tn-pointer-v1","type":"hello","x":1})",
             R"({"protocol":"zr-files-v1","id":1,"op":"list","path":"."})",
             R"({"protocol":"tn-copy-context-v1","type":"hello"})",
             R"({"protocol":"tn-chat-v1","type":"hello"})",
             R"({"protocol":"tn-copy-context-v1","type":"query","id":")" + id + "\"}",
         }) {
        controller.toHost(data);
    }
    // Seven texts give six answers. The activity text and the pointer hello with an extra field
    // get none, while the chat hello gets two: ready and clear-ready.
    std::vector<std::string> answers;
    for (int i = 0; i < 6; ++i) {
        auto answer = client.waitFor("skillBridgeResponse");
        ASSERT_TRUE(answer) << i;
        answers.push_back(skillData(*answer));
    }
    EXPECT_THAT(answers,
        ::testing::ElementsAre(
            R"({"local_blocked":false,"protocol":"tn-pointer-v1","remote_blocked":false,"supported":false,"type":"ready"})",
            R"({"protocol":"zr-files-v1","id":1,"ok":false,"error":"UNAVAILABLE","platform":"linux"})",
            R"({"protocol":"tn-copy-context-v1","type":"ready"})",
            R"({"protocol":"tn-chat-v1","type":"ready"})",
            R"({"protocol":"tn-chat-v1","type":"clear-ready"})",
            R"({"protocol":"tn-copy-context-v1","type":"result","id":")" + id
                + R"(","action":"copy"})"));

    controller.stopRelay();
    engine->Close();
    ASSERT_TRUE(waitFired(engine->Finished()));
    // The refused file request is in the host's diagnostic queue, with the device's ID.
    clientdiag::Queue queue((root / "state" / "diagnostics-auto").string());
    const auto events = queue.Pending();
    // Only the refused file list is pending; the pointer monitor's failure has queued no event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].component, "files");
    EXPECT_EQ(events[0].operation, "file.list");
    EXPECT_EQ(events[0].code, "FILE_OPERATION_FAILED");
    EXPECT_EQ(events[0].deviceId, kDevice);
}

} // namespace
} // namespace agent
