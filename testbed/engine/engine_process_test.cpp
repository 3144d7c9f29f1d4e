// The engines as the host agent and the core see them: separate processes driven over framed
// standard input and output, reaching each other through a loopback stand-in for the
// signalling path.

#include "testbed/engine/engine_test_support.h"

#include "internal/base/crypto.h"
#include "testbed/engine_pins.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace testbed {
namespace {

using base::json::Value;
using testing::EngineProcess;
using testing::SignalBridge;
using namespace std::chrono_literals;

// Returns the whole file, or an empty string when it cannot be opened, so an unreadable file and
// an empty one look the same to callers.
std::string readFile(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

// Splits on newlines and parses each line on its own, skipping lines that fail to parse; text
// after the last newline is dropped, so {"a":1}\n{"b" yields one value. A log still being appended
// is therefore read without its half-written last record.
std::vector<Value> jsonLines(const std::string &text)
{
    std::vector<Value> out;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        auto value = base::json::Parse(text.substr(from, end - from));
        if (value)
            out.push_back(*value);
    }
    return out;
}

// Reads the first three entries of the host bundle and of the client bundle from where EnginePath
// finds them and compares their SHA-256 hex with the pins; an empty read fails first, so a missing
// file is not reported as a hash mismatch.
TEST(EnginePins, MatchTheBuiltFiles)
{
    for (const auto &bundle : {std::begin(pins::kHostBundle), std::begin(pins::kClientBundle)}) {
        for (const pins::PinnedFile *file = bundle; file != bundle + 3; ++file) {
            const std::string bytes = readFile(testing::EnginePath(file->name));
            ASSERT_FALSE(bytes.empty()) << file->name;
            EXPECT_EQ(base::Sha256Hex(bytes), file->sha256) << file->name;
        }
    }
}

TEST(ClientEngine, AnswersHelloAndRefusesWhatItCannotUse)
{
    // Each case drives a fresh client with its messages in order and waits for the event type in
    // expect; a null errorCode marks the one success case, which is checked by protocolVersion 3
    // instead.
    struct Case
    {
        const char *name;
        std::vector<Value> messages;
        const char *expect; // the event type that answers the last message
        const char *errorCode;
        std::map<std::string, std::string> env = {};
    };
    const SignalBridge bridge;
    const Value hello = bridge.clientHello();
    // Copies of the bridge's hello with one field spoiled each: protocol version 2, and a device
    // id of two digits where twelve are needed.
    Value oldProtocol = hello;
    oldProtocol["protocol_version"] = 2;
    Value shortId = hello;
    shortId["deviceId"] = "42";
    Value badUrl = bridge.clientConnect("x");
    badUrl["serverUrl"] = "ws://localhost:1";
    const Case cases[] = {
        {"hello", {hello}, "helloResponse", nullptr},
        {"another protocol", {oldProtocol}, "error", "UNSUPPORTED_PROTOCOL"},
        {"session id not 12 digits", {shortId}, "error", "INVALID_HELLO"},
        {"connect before hello", {bridge.clientConnect("x")}, "error", "HELLO_REQUIRED"},
        {"not a loopback address", {hello, badUrl}, "connectToHostResponse", "INVALID_CONFIG"},
        {"error fault", {hello, bridge.clientConnect("x")}, "error", "TEST_FAULT",
            {{"BRISKO_CLIENT_FAULT", "error-event"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineProcess client("brisko_client", c.env);
        ASSERT_TRUE(client.started());
        for (const Value &m : c.messages)
            client.send(m);
        auto event = client.waitFor(c.expect);
        ASSERT_TRUE(event);
        if (c.errorCode) {
            EXPECT_EQ(event->value("errorCode", ""), c.errorCode);
        } else {
            EXPECT_EQ(event->value("protocolVersion", 0.0), 3.0);
        }
    }
}

TEST(Engines, EndWithTheirInput)
{
    struct Case
    {
        const char *program;
        QByteArray input;
        int code;
    };
    // Empty input ends in order with 0; a zero length, or a header announcing five bytes followed
    // by only two, is a broken frame and ends with 1.
    const Case cases[] = {
        {"brisko_host", {}, 0}, {"brisko_client", {}, 0},
        {"brisko_host", QByteArray("\0\0\0\0", 4), 1}, // zero length
        {"brisko_client", QByteArray("\x05\0\0\0{}", 6), 1}, // body cut short
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.input.toHex().toStdString());
        EngineProcess engine(c.program);
        ASSERT_TRUE(engine.started());
        engine.sendRaw(c.input);
        engine.closeInput();
        EXPECT_EQ(engine.waitExit(), c.code);
    }
}

TEST(Engines, ExitEarlyOnHello)
{
    const SignalBridge bridge;
    // Each program gets its own fault variable set to exit-early; exit code 3 with no event at all
    // means the engine stops on hello before answering it.
    for (const auto &[program, variable, hello] :
        {std::tuple {"brisko_host", "BRISKO_HOST_FAULT", Value {{"id", 1}, {"type", "hello"}}},
            std::tuple {"brisko_client", "BRISKO_CLIENT_FAULT", bridge.clientHello()}}) {
        SCOPED_TRACE(program);
        EngineProcess engine(program, {{variable, "exit-early"}});
        engine.send(hello);
        EXPECT_EQ(engine.waitExit(), 3);
        EXPECT_TRUE(engine.events().empty());
    }
}

TEST(HostEngine, RegistersWithTheDeviceInterfaceAndAuthenticates)
{
    SignalBridge bridge;
    EngineProcess host("brisko_host");
    host.send(Value {{"id", 1}, {"type", "hello"}});
    host.send(bridge.hostConnect());
    ASSERT_TRUE(host.waitFor("hostStateChanged")); // STARTING
    // The second state must be READY, and by then the bridge must have seen exactly these requests
    // in this order and a single access code equal to the configured one.
    auto ready = host.waitFor("hostStateChanged");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->value("state", ""), "READY");
    EXPECT_TRUE(bridge.host.authenticated);
    const std::string device = "/v1/devices/" + bridge.options().deviceId;
    EXPECT_EQ(bridge.host.requests,
        (std::vector<std::string> {"POST /v1/devices:provision", "POST " + device + "/heartbeat",
            "POST " + device + "/signal-tokens", "PUT " + device + "/access-code",
            "GET /v1/ice-config"}));
    EXPECT_EQ(bridge.host.accessCodes, std::vector<std::string> {bridge.options().accessCode});
}

TEST(HostEngine, RefusesAConfigurationItCannotUse)
{
    // One bridge serves every case, so the check after the loop covers all five: a refused
    // configuration may not reach the bridge with any request, and each one ends in INVALID_CONFIG
    // and exit code 2.
    SignalBridge bridge;
    struct Case
    {
        const char *name;
        const char *key;
        Value value;
    };
    const Case cases[] = {
        {"another host name", "signalingServerUrl", "ws://localhost:4000"},
        {"a path", "signalingServerUrl", bridge.host.url() + "/v1"},
        {"plain http", "signalingServerUrl", "http://127.0.0.1:4000"},
        {"no api key", "apiKey", ""},
        {"no access code", "accessCode", Value()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EngineProcess host("brisko_host");
        Value connect = bridge.hostConnect();
        // Only the case's one key is replaced; an empty apiKey and a null accessCode are refused
        // like the bad addresses.
        connect[c.key] = c.value;
        host.send(Value {{"id", 1}, {"type", "hello"}});
        host.send(connect);
        auto error = host.waitFor("error");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->value("errorCode", ""), "INVALID_CONFIG");
        EXPECT_EQ(host.waitExit(), 2);
    }
    EXPECT_TRUE(bridge.host.requests.empty());
}

TEST(HostEngine, FaultSwitches)
{
    {
        SCOPED_TRACE("wrong access code");
        SignalBridge bridge;
        // The host sends a code other than the configured one, gets ACCESS_CODE_REJECTED, exits
        // with 1 and never opens a signalling socket.
        EngineProcess host("brisko_host", {{"BRISKO_HOST_FAULT", "wrong-access-code"}});
        host.send(Value {{"id", 1}, {"type", "hello"}});
        host.send(bridge.hostConnect());
        auto error = host.waitFor("error");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->value("errorCode", ""), "ACCESS_CODE_REJECTED");
        ASSERT_EQ(bridge.host.accessCodes.size(), 1u);
        EXPECT_NE(bridge.host.accessCodes[0], bridge.options().accessCode);
        EXPECT_EQ(host.waitExit(), 1);
        EXPECT_EQ(bridge.host.socketsOpened, 0);
    }
    {
        SCOPED_TRACE("error event");
        SignalBridge bridge;
        EngineProcess host("brisko_host", {{"BRISKO_HOST_FAULT", "error-event"}});
        host.send(Value {{"id", 1}, {"type", "hello"}});
        host.send(bridge.hostConnect());
        auto error = host.waitFor("error");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->value("errorCode", ""), "TEST_FAULT");
        EXPECT_TRUE(bridge.host.requests.empty());
    }
    {
        SCOPED_TRACE("never authenticate");
        SignalBridge bridge;
        EngineProcess host("brisko_host", {{"BRISKO_HOST_FAULT", "no-auth"}});
        host.send(Value {{"id", 1}, {"type", "hello"}});
        host.send(bridge.hostConnect());
        // One socket must open; 300 ms later the host has neither authenticated nor reported an
        // error.
        ASSERT_TRUE(testing::SpinUntil([&] { return bridge.host.socketsOpened == 1; }));
        testing::SpinFor(300ms);
        EXPECT_FALSE(bridge.host.authenticated);
        EXPECT_TRUE(host.eventsOf("error").empty());
    }
}

// A host and a client engine wired together through the bridge, up to the host's welcome.
struct Session
{
    // The bridge is declared before host and client, so it is built first and destroyed after
    // both. The client starts only after the host authenticates; if that wait runs out, hostReady
    // stays false for the tests to assert. An empty accessCode means the bridge's correct one.
    explicit Session(std::map<std::string, std::string> hostEnv = {},
        std::map<std::string, std::string> clientEnv = {}, std::string accessCode = {})
        : host("brisko_host", hostEnv)
        , client("brisko_client", clientEnv)
    {
        host.send(Value {{"id", 1}, {"type", "hello"}});
        host.send(bridge.hostConnect());
        hostReady = testing::SpinUntil([this] { return bridge.host.authenticated; });
        client.send(bridge.clientHello());
        client.send(
            bridge.clientConnect(accessCode.empty() ? bridge.options().accessCode : accessCode));
    }

    SignalBridge bridge;
    EngineProcess host;
    EngineProcess client;
    bool hostReady = false;
};

TEST(Engines, CarryASessionBetweenThemselves)
{
    QTemporaryDir dir;
    const std::string inputLog = dir.filePath("input.jsonl").toStdString();
    // The host records received input as JSON lines in inputLog and offers this clipboard text on
    // connect; word 8 of the shared section must later hold the 64 from its video setting.
    Session s({{"BRISKO_HOST_INPUT_LOG", inputLog}, {"BRISKO_HOST_CLIPBOARD", "copied on the host"},
        {"BRISKO_HOST_VIDEO", "64x48@20"}});
    ASSERT_TRUE(s.hostReady);

    ASSERT_TRUE(s.client.waitFor("helloResponse"));
    ASSERT_TRUE(s.client.waitFor("connectToHostResponse"));
    auto connected = s.client.waitFor("onHostConnected");
    ASSERT_TRUE(connected);
    // The client must report tn_0a1b2c3d, and the host must name the client id from the bridge's
    // options.
    EXPECT_EQ(connected->value("connectionId", ""), "tn_0a1b2c3d");
    auto clientConnected = s.host.waitFor("clientConnected");
    ASSERT_TRUE(clientConnected);
    EXPECT_EQ(clientConnected->value("clientId", ""), s.bridge.options().clientId);
    EXPECT_TRUE(s.bridge.client.authenticated);

    // Peer texts, both ways.
    const std::string toHost = R"({"protocol":"tn-chat-v1","type":"message","text":"cześć"})";
    const std::string toClient = R"({"protocol":"tn-chat-v1","type":"message","text":"hi <3"})";
    // The client's message carries a stray connectionId, tn_x; the text, with its non-ASCII
    // letters, must still arrive unchanged at the host as skillMessage, and the host's reply must
    // reach the client as skillBridgeResponse.
    s.client.send(Value {{"type", "skillBridgeSend"}, {"data", toHost}, {"connectionId", "tn_x"}});
    s.host.send(Value {{"type", "skillBridgeSend"}, {"data", toClient}});
    auto atHost = s.host.waitFor("skillMessage");
    ASSERT_TRUE(atHost);
    EXPECT_EQ(atHost->value("data", ""), toHost);
    auto atClient = s.client.waitFor("skillBridgeResponse");
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->value("data", ""), toClient);

    // Clipboard: the host's offer on connect, then the controller's text.
    auto clipboard = s.client.waitFor("clipboardReceived");
    ASSERT_TRUE(clipboard);
    EXPECT_EQ(clipboard->value("text", ""), "copied on the host");
    // Sent before any input, so it must be the first line of the host's record.
    s.client.send(Value {{"type", "clipboardSync"}, {"text", "from the controller"}});

    // Input reaches the host's record in order, without the session's connection id.
    const Value move {{"type", "mouseEvent"}, {"eventType", "move"}, {"x", 10}, {"y", 20},
        {"button", 0}, {"wheelDeltaX", 0}, {"wheelDeltaY", 0}};
    const Value key {{"type", "keyboardEvent"}, {"eventType", "press"}, {"nativeScanCode", 30},
        {"lockStates", 0}};
    // The move goes out stamped with the connection id, yet the recorded copy must equal the bare
    // move, so the client drops that field on the way.
    Value moveSent = move;
    moveSent["connectionId"] = "tn_0a1b2c3d";
    s.client.send(moveSent);
    s.client.send(key);
    s.client.send(Value {{"type", "sendAction"}, {"action", "releaseAllInputAction"}});
    auto action = s.client.waitFor("actionResult");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->value("action", ""), "releaseAllInputAction");
    std::vector<Value> recorded;
    // The log is reread until four records appear; they must keep the sending order: clipboard,
    // move, key, then the release-all action.
    ASSERT_TRUE(testing::SpinUntil([&] {
        recorded = jsonLines(readFile(inputLog));
        return recorded.size() >= 4;
    }));
    EXPECT_EQ(recorded[0], (Value {{"type", "clipboardSync"}, {"text", "from the controller"}}));
    EXPECT_EQ(recorded[1], move);
    EXPECT_EQ(recorded[2], key);
    EXPECT_EQ(recorded[3].value("action", ""), "releaseAllInputAction");

    // Pictures land in shared memory, each with a new index.
    auto first = s.client.waitFor("videoFrameReady");
    auto second = s.client.waitFor("videoFrameReady");
    ASSERT_TRUE(first && second);
    const std::string section = second->value("sharedMemoryName", "");
    EXPECT_EQ(first->value("sharedMemoryName", ""), section);
    EXPECT_NE(first->value("frameIndex", -1.0), second->value("frameIndex", -1.0));
    // A snapshot must start with the fixed word 0x424B4656 and hold 64 in word 8; the wait passes
    // only once word 20 reads differently, so the section is still being rewritten after the
    // events.
    auto before = testing::ReadSection(section);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->word(0), 0x424B4656u);
    EXPECT_EQ(before->word(8), 64u);
    ASSERT_TRUE(testing::SpinUntil([&] {
        auto now = testing::ReadSection(section);
        return now && now->word(20) != before->word(20);
    }));

    // Traffic counters, monotonic, over the direct route.
    auto stats1 = s.client.waitFor("transportStatsUpdate");
    auto stats2 = s.client.waitFor("transportStatsUpdate");
    ASSERT_TRUE(stats1 && stats2);
    EXPECT_EQ(stats2->value("route", ""), "direct");
    EXPECT_GT(stats1->value("receivedBytes", 0.0), 0.0);
    EXPECT_GE(stats2->value("receivedBytes", 0.0), stats1->value("receivedBytes", 0.0));
    EXPECT_GE(stats2->value("sentBytes", 0.0), stats1->value("sentBytes", 0.0));

    // The controller goes away: the host sees it, and the section goes with the client.
    s.client.closeInput();
    // The section is checked right after exit, with no wait, while the host's final state is
    // polled for.
    EXPECT_EQ(s.client.waitExit(), 0);
    EXPECT_FALSE(testing::SectionExists(section));
    ASSERT_TRUE(testing::SpinUntil([&] {
        const auto states = s.host.eventsOf("hostStateChanged");
        return !states.empty() && states.back().value("state", "") == "DISCONNECTED";
    }));
}

TEST(Engines, WrongAccessCodeFailsTheConnection)
{
    struct Case
    {
        const char *name;
        std::map<std::string, std::string> clientEnv;
        std::string accessCode;
    };
    // A wrong code given in connect, or the client's own fault switch with the right code, must
    // both end in errorCode 4 with no connected event on either side.
    const Case cases[] = {
        {"wrong password given", {}, "Harbour-Light-43"},
        {"fault switch", {{"BRISKO_CLIENT_FAULT", "wrong-access-code"}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s({}, c.clientEnv, c.accessCode);
        ASSERT_TRUE(s.hostReady);
        auto failed = s.client.waitFor("onHostConnectionFailed");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->value("errorCode", ""), "4");
        EXPECT_TRUE(s.client.eventsOf("onHostConnected").empty());
        EXPECT_TRUE(s.host.eventsOf("clientConnected").empty());
    }
}

TEST(Engines, FloodedSignallingStillConnects)
{
    // Both engines flood their signalling; the client gets ten seconds to connect, and each bridge
    // endpoint must count at least 1001 payloads, the client's side polled until it gets there.
    Session s({{"BRISKO_HOST_FAULT", "flood"}}, {{"BRISKO_CLIENT_FAULT", "flood"}});
    ASSERT_TRUE(s.hostReady);
    ASSERT_TRUE(s.client.waitFor("onHostConnected", 10s));
    EXPECT_GE(s.bridge.host.payloadsReceived, 1000 + 1); // the noise and the session-accept
    ASSERT_TRUE(testing::SpinUntil([&] { return s.bridge.client.payloadsReceived >= 1000 + 1; }));
}

TEST(ClientEngine, SignallingThatRefusesItEndsTheEngine)
{
    struct Case
    {
        const char *name;
        std::map<std::string, std::string> env;
        std::string token;
    };
    // Sixty-four d characters replace the bridge's token, so the client reports SIGNALING_REJECTED
    // and exits with 1; an empty token keeps the bridge's own, for the no-auth case.
    const Case cases[] = {
        {"wrong token", {}, std::string(64, 'd')},
        {"never authenticates", {{"BRISKO_CLIENT_FAULT", "no-auth"}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignalBridge bridge;
        EngineProcess client("brisko_client", c.env);
        Value connect = bridge.clientConnect(bridge.options().accessCode);
        if (!c.token.empty())
            connect["signalToken"] = c.token;
        client.send(bridge.clientHello());
        client.send(connect);
        // Exactly one socket must reach the bridge before either outcome is judged.
        ASSERT_TRUE(testing::SpinUntil([&] { return bridge.client.socketsOpened == 1; }));
        if (c.token.empty()) {
            // Nothing arrives, so the endpoint is the one to give up (after 5 s in the core).
            testing::SpinFor(300ms);
            EXPECT_FALSE(bridge.client.authenticated);
            continue;
        }
        auto error = client.waitFor("error");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->value("errorCode", ""), "SIGNALING_REJECTED");
        EXPECT_EQ(client.waitExit(), 1);
    }
}

} // namespace
} // namespace testbed
