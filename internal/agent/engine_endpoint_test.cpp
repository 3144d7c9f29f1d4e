/*
 * Tests the endpoint on a real loopback port with a fake clock and a payload queue, using raw HTTP
 * and WebSocket clients from the network test support. The fixture counts the ready and close
 * hooks and, like the engine, closes the endpoint when asked to, unless closeOnHook is cleared.
 * Cases that need a fresh endpoint call SetUp again, which replaces the old one. The tests cover
 * the HTTP checks and answers, tracing, sign-in, payload relay, queue back-pressure, and the end
 * of waits when the endpoint closes or is destroyed.
 */
#include "internal/agent/engine_endpoint.h"

#include "internal/net/test_support.h"

#include <QWebSocket>

#include <QCoreApplication>
#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <functional>

namespace agent {
namespace {

using namespace net::testing;

// Each secret is 43 bytes, so a 42-byte or wrong 43-byte value exercises both the size check and
// the byte comparison.
const std::string kDevice = "123456789012";
const std::string kPassword = "Harbour-Light-42";
const std::string kApiKey(43, 'k');
const std::string kSecret(43, 's');
const std::string kToken(43, 't');

// The default arguments make a valid sign-in; each parameter is replaced to build one wrong
// variant.
std::string auth(std::string_view token = kToken, std::string_view role = "host",
    std::string_view device = kDevice, std::string_view type = "auth")
{
    return base::json::Encode(base::json::Value {
        {"type", type}, {"signal_token", token}, {"role", role}, {"device_id", device}});
}

// The engine's side of the signalling WebSocket.
struct WsClient : WebSocketClient
{
    // Opens a WebSocket on the signalling path, with an Origin header only when one is given.
    explicit WsClient(quint16 port, const QByteArray &origin = {})
        : WebSocketClient(port, kSignalPath, origin)
    { }
};

class Endpoint : public ::testing::Test
{
protected:
    // Queue capacity; SmallQueueEndpoint uses 2 to force back-pressure.
    explicit Endpoint(std::size_t queue = 64)
        : out(queue)
    { }

    // Called again inside tests; each call builds a new endpoint and queue users, and the old
    // endpoint is destroyed by the assignment.
    void SetUp() override
    {
        EngineEndpointConfig config;
        config.deviceId = kDevice;
        config.accessPassword = base::SecureBytes(kPassword);
        config.iceServers = base::json::Value::array({base::json::Value {{"urls", "stun:x"}}});
        config.apiKey = base::SecureBytes(kApiKey);
        config.deviceSecret = base::SecureBytes(kSecret);
        config.signalToken = base::SecureBytes(kToken);
        EngineEndpoint::Hooks hooks;
        hooks.ready = [this] { ++ready; };
        // Closing from within the hook checks that close() is safe there.
        hooks.close = [this] {
            ++closes;
            if (closeOnHook)
                endpoint->close(); // as the engine does
        };
        endpoint = std::make_unique<EngineEndpoint>(std::move(config), out, scope, clock, hooks);
        ASSERT_TRUE(endpoint->listen());
        host = QByteArray::fromStdString(endpoint->address());
    }

    // The endpoint's server and sockets are deleted later: let that happen before the next test.
    void TearDown() override
    {
        endpoint.reset();
        drain();
    }

    // withHost false lets a case send its own Host or none; Content-Length is added only for a
    // body, and Connection: close lets exchange read until the socket closes.
    RawResponse request(const QByteArray &method, const QByteArray &path,
        QList<QByteArray> headers = {}, const QByteArray &body = {}, bool withHost = true)
    {
        QByteArray bytes = method + " " + path + " HTTP/1.1\r\n";
        if (withHost)
            bytes += "Host: " + host + "\r\n";
        for (const QByteArray &h : headers)
            bytes += h + "\r\n";
        if (!body.isEmpty())
            bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        bytes += "Connection: close\r\n\r\n" + body;
        return exchange(endpoint->port(), bytes);
    }

    // An admitted signalling connection.
    std::unique_ptr<WsClient> admitted()
    {
        // auth_ok is message 0, so later replies are indexed from 1.
        auto ws = std::make_unique<WsClient>(endpoint->port());
        ws->send(auth());
        EXPECT_TRUE(ws->waitMessages(1));
        return ws;
    }

    base::FakeClock clock;
    PayloadQueue out;
    base::CancellationToken scope;
    int ready = 0;
    int closes = 0;
    bool closeOnHook = true;
    std::unique_ptr<EngineEndpoint> endpoint;
    QByteArray host;
};

const QByteArray kKey = "X-API-Key: " + QByteArray::fromStdString(kApiKey);
const QByteArray kBearerSecret = "Authorization: Bearer " + QByteArray::fromStdString(kSecret);

TEST_F(Endpoint, AnswersTheDeviceInterface)
{
    // Path prefix shared by the per-device routes.
    const QByteArray device = "/v1/devices/" + QByteArray::fromStdString(kDevice);
    const struct
    {
        QByteArray method;
        QByteArray path;
        QList<QByteArray> headers;
        int status;
        QByteArray body;
    } cases[] = {
        {"POST", "/v1/devices:provision", {kKey}, 200,
            R"({"device_id":"123456789012","device_secret":")" + QByteArray::fromStdString(kSecret)
                + R"(","is_new":true})"
                  "\n"},
        {"POST", device + "/heartbeat", {kBearerSecret}, 200,
            R"({"server_time":"2024-01-01T00:00:00Z","turn_config_version":1})"
            "\n"},
        {"POST", device + "/signal-tokens",
            {"Authorization: " + QByteArray::fromStdString(kSecret)}, 200,
            R"({"signal_token":")" + QByteArray::fromStdString(kToken)
                + R"(","expires_at":"2024-01-01T00:01:00Z"})"
                  "\n"},
        {"GET", "/v1/ice-config", {kKey}, 200,
            R"({"ice_servers":[{"urls":"stun:x"}],"iceServers":[{"urls":"stun:x"}],)"
            R"("lifetimeDuration":"600s","ttl":600})"
            "\n"},
        {"GET", "/v1/devices/999999999999/heartbeat", {kKey}, 404, "not found\n"},
        {"GET", device + "/heartbeat", {kKey}, 405, "method not allowed\n"},
        {"POST", "/v1/ice-config", {kKey}, 405, "method not allowed\n"},
        {"GET", "/v1/realtime/signal", {}, 400, "websocket upgrade required\n"},
    };
    for (const auto &c : cases) {
        const RawResponse r = request(c.method, c.path, c.headers);
        EXPECT_EQ(r.status, c.status) << c.method.data() << " " << c.path.data();
        EXPECT_EQ(r.body, c.body) << c.method.data() << " " << c.path.data();
        // Only the GET answers are checked for their headers.
        if (c.status == 200 && c.method == "GET") {
            EXPECT_TRUE(r.head.contains("Content-Type: application/json\r\n"));
            EXPECT_TRUE(r.head.contains("Cache-Control: no-store\r\n"));
        }
    }
    // HEAD of a GET route: the head alone.
    RawClient head(endpoint->port());
    // The key follows Host as its own header line.
    head.send("HEAD /v1/ice-config HTTP/1.1\r\nHost: " + host + "\r\n" + kKey
        + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(head.waitClosed());
    EXPECT_TRUE(head.received().startsWith("HTTP/1.1 200 "));
    EXPECT_TRUE(head.received().endsWith("\r\n\r\n"));

    // A signal token is valid for 60 s from each request.
    clock.advance(90s);
    EXPECT_TRUE(request("POST", device + "/signal-tokens", {kKey})
                    .body.contains(R"("expires_at":"2024-01-01T00:02:30Z")"));
    // Nothing in the device interface asks the engine to end.
    EXPECT_EQ(closes, 0);
}

TEST_F(Endpoint, RefusesForeignRequests)
{
    const QByteArray port = QByteArray::number(endpoint->port());
    const QByteArray secret = QByteArray::fromStdString(kSecret);
    const struct
    {
        const char *what;
        QList<QByteArray> headers;
        int status;
        QByteArray body;
        bool withHost = true;
    } cases[] = {
        {"localhost in Host", {"Host: localhost:" + port, kKey}, 403, "invalid host\n", false},
        {"no Host", {kKey}, 403, "invalid host\n", false},
        {"Host in other case", {"Host: LOCALHOST:" + port, kKey}, 403, "invalid host\n", false},
        // Which of two values a check sees is not the sender's choice.
        {"our Origin and a foreign one",
            {"Origin: http://" + host, "Origin: http://evil.example", kKey}, 400, {}},
        {"two keys", {kKey, "X-API-Key: " + QByteArray(43, 'x')}, 400, {}},
        {"two Authorization values", {"Authorization: " + secret, "authorization: x"}, 400, {}},
        {"foreign Origin", {"Origin: http://evil.example", kKey}, 403, "invalid origin\n"},
        {"Origin on another port", {"Origin: http://127.0.0.1:1", kKey}, 403, "invalid origin\n"},
        {"no key", {}, 403, "denied\n"},
        {"wrong key", {"X-API-Key: " + QByteArray(43, 'x')}, 403, "denied\n"},
        {"short key", {"X-API-Key: " + QByteArray::fromStdString(kApiKey).left(42)}, 403,
            "denied\n"},
        {"lower-case bearer", {"Authorization: bearer " + secret}, 403, "denied\n"},
        {"bearer with two spaces", {"Authorization: Bearer  " + secret}, 403, "denied\n"},
        {"our Origin, ws", {"Origin: ws://" + host, kKey}, 200, {}},
        {"our Origin, http", {"Origin: http://" + host, kBearerSecret}, 200, {}},
        {"the secret alone", {"Authorization: " + secret}, 200, {}},
    };
    for (const auto &c : cases) {
        const RawResponse r = request("GET", "/v1/ice-config", c.headers, {}, c.withHost);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (!c.body.isEmpty()) {
            EXPECT_EQ(r.body, c.body) << c.what;
        }
    }
}

// A correct code is accepted even with extra fields of other types.
TEST_F(Endpoint, AccessCodeMustBeTheAccessPassword)
{
    const QByteArray path = "/v1/devices/" + QByteArray::fromStdString(kDevice) + "/access-code";
    RawResponse r = request(
        "PUT", path, {kKey}, R"({"access_code":"Harbour-Light-42","extra":[1,2],"ok":null})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(closes, 0);

    const struct
    {
        const char *what;
        QByteArray body;
    } refused[] = {
        {"wrong value", R"({"access_code":"Harbour-Light-43"})"},
        {"not JSON", "access_code=Harbour-Light-42"},
        {"wrong type", R"({"access_code":42})"},
        {"over 8192 bytes",
            R"({"access_code":"Harbour-Light-42","pad":")" + QByteArray(8200, 'p') + "\"}"},
        {"over what the server reads",
            R"({"access_code":"Harbour-Light-42","pad":")" + QByteArray(70000, 'p') + "\"}"},
    };
    for (const auto &c : refused) {
        // With closeOnHook, each refusal closes the endpoint, so a new one is needed.
        SetUp(); // a fresh endpoint: each refusal closes the engine
        closes = 0;
        r = request("PUT", path, {kKey}, c.body);
        EXPECT_EQ(r.status, 403) << c.what;
        EXPECT_EQ(r.body, "unexpected engine password\n") << c.what;
        // Exactly one close request per refusal.
        EXPECT_EQ(closes, 1) << c.what;
    }
}

TEST_F(Endpoint, TracesRequestsButNotTheTokenPath)
{
    request("POST", "/v1/devices:provision", {kKey});
    request("GET", "/v1/ice-config"); // refused, still recorded
    request("GET", "/v1/ice-config", {"Origin: http://evil.example"});
    // A foreign Host is refused but still traced.
    request("GET", "/v1/ice-config", {"Host: localhost:1", kKey}, {}, false);
    // The path contains the signal token, so it is not recorded.
    request("GET",
        "/native-" + QByteArray::fromStdString(kToken) + "/signal/"
            + QByteArray::fromStdString(kDevice),
        {kKey});
    // Four entries: the token path is the only one missing.
    EXPECT_THAT(endpoint->trace(),
        ::testing::ElementsAre("POST /v1/devices:provision", "GET /v1/ice-config",
            "GET /v1/ice-config", "GET /v1/ice-config"));
    // Sixteen of these fill the trace to 20, and the other four are dropped.
    for (int i = 0; i < 20; ++i)
        request("GET", "/v1/ice-config", {kKey});
    EXPECT_EQ(request("GET", "/v1/ice-config", {kKey}).status, 200); // served, not recorded
    EXPECT_EQ(endpoint->trace().size(), kMaxTrace);
    // Unlimited entries bring the trace to 21.
    endpoint->addTrace("native error X", false); // the engine's own error always goes in
    EXPECT_EQ(endpoint->trace().back(), "native error X");
}

TEST_F(Endpoint, UpgradesOnlyTheSignallingPath)
{
    // Headers of a WebSocket upgrade, sent by hand.
    const QByteArray upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
    RawClient foreign(endpoint->port());
    foreign.send("GET /v1/realtime/signal HTTP/1.1\r\nHost: " + host
        + "\r\nOrigin: http://evil.example\r\n" + upgrade + "\r\n\r\n");
    // A foreign Origin is refused by the gate before any upgrade.
    auto r = foreign.waitResponses(1);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r.front().status, 403);
    EXPECT_EQ(r.front().body, "invalid origin\n");

    RawClient elsewhere(endpoint->port());
    elsewhere.send("GET /v1/ice-config HTTP/1.1\r\nHost: " + host + "\r\n" + upgrade + "\r\n\r\n");
    // An upgrade on another path is answered as a plain request, and without a key that is 403
    // "denied".
    r = elsewhere.waitResponses(1);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r.front().status, 403);
    EXPECT_EQ(r.front().body, "denied\n");

    // Our own Origin on the signalling path is upgraded.
    WsClient ours(endpoint->port(), "http://" + host);
    EXPECT_TRUE(ours.opened);
}

TEST_F(Endpoint, AdmitsOneAuthenticatedConnection)
{
    // The endpoint stays open after the close hook, so the rule for a second admission can be
    // seen.
    closeOnHook = false; // to see the endpoint's own rule after the engine's connection ended
    const struct
    {
        const char *what;
        std::string message;
    } wrong[] = {
        {"role client", auth(kToken, "client")},
        {"other device", auth(kToken, "host", "210987654321")},
        {"wrong token", auth(std::string(43, 'x'))},
        {"short token", auth(kToken.substr(1))},
        {"other type", auth(kToken, "host", kDevice, "hello")},
        {"token of wrong JSON type", R"({"type":"auth","signal_token":1,"role":"host"})"},
        {"not JSON", "auth please"},
        {"an array", "[]"},
    };
    // Each wrong sign-in closes the socket without a message and leaves ready at 0.
    for (const auto &c : wrong) {
        WsClient ws(endpoint->port());
        ASSERT_TRUE(ws.opened) << c.what;
        ws.send(c.message);
        EXPECT_TRUE(ws.waitClosed()) << c.what;
        EXPECT_TRUE(ws.messages.empty()) << c.what;
    }
    EXPECT_EQ(ready, 0);
    // No admitted connection yet, so sending fails.
    EXPECT_EQ(
        endpoint->sendPayload("client_000000000042", "<x/>").error().text(), "engine unavailable");

    // Keys without regard to case; values exactly.
    WsClient first(endpoint->port());
    // Mixed-case keys and an extra field still sign in.
    first.send(R"({"TYPE":"auth","Signal_Token":")" + kToken
        + R"(","role":"host","device_id":"123456789012","extra":true})");
    ASSERT_TRUE(first.waitMessages(1));
    EXPECT_EQ(first.messages[0], R"({"type":"auth_ok"})");
    EXPECT_EQ(ready, 1);

    // A valid second sign-in is refused while the first stays open.
    WsClient second(endpoint->port());
    second.send(auth());
    EXPECT_TRUE(second.waitClosed());
    EXPECT_TRUE(second.messages.empty());
    EXPECT_FALSE(first.closed);

    // Once the admitted connection is gone, nobody else gets in.
    first.socket.close();
    ASSERT_TRUE(spinUntil([&] { return closes == 1; }));
    // Still refused: admission is once in the endpoint's life.
    WsClient third(endpoint->port());
    ASSERT_TRUE(third.opened);
    third.send(auth());
    EXPECT_TRUE(third.waitClosed());
    EXPECT_TRUE(third.messages.empty());
    EXPECT_EQ(ready, 1);
}

TEST_F(Endpoint, LateAuthenticationIsRefused)
{
    WsClient late(endpoint->port());
    ASSERT_TRUE(late.opened);
    // One sleeper is the sign-in deadline waiting on the fake clock.
    ASSERT_TRUE(spinUntil([&] { return clock.sleeperCount() == 1; }));
    // 1 ms short of the 5000 ms authTimeout; the next 1 ms reaches it and the socket closes.
    clock.advance(4999ms);
    spinFor(20ms);
    EXPECT_FALSE(late.closed);
    clock.advance(1ms);
    EXPECT_TRUE(late.waitClosed());
    EXPECT_EQ(ready, 0);
    // An unadmitted connection ending does not ask the engine to end.
    EXPECT_EQ(closes, 0);

    // The engine may try again within its own start limit.
    auto ws = admitted();
    EXPECT_EQ(ready, 1);
    // No deadline applies to an idle admitted connection.
    clock.advance(60s);
    ws->send(R"({"type":"ping"})");
    ASSERT_TRUE(ws->waitMessages(2));
    // 5 s from the earlier advances plus 60 s gives 00:01:05 past the clock's start.
    EXPECT_EQ(ws->messages[1], R"({"type":"pong","server_time":"2024-01-01T00:01:05Z"})");
}

// Its end is the last thing the endpoint may see of its thread's event loop: no wait of its
// connections is left for a later pass, which would leave it suspended on the clock for good.
TEST_F(Endpoint, ItsEndLeavesNoWaitOfItsConnectionsRunning)
{
    // Both ways of ending must cancel the sign-in wait before they return.
    const struct
    {
        const char *what;
        std::function<void(std::unique_ptr<EngineEndpoint> &)> end;
    } cases[] = {
        {"closed", [](std::unique_ptr<EngineEndpoint> &e) { e->close(); }},
        {"destroyed", [](std::unique_ptr<EngineEndpoint> &e) { e.reset(); }},
    };
    for (const auto &c : cases) {
        SetUp();
        WsClient waiting(endpoint->port());
        ASSERT_TRUE(waiting.opened) << c.what;
        ASSERT_TRUE(spinUntil([&] { return clock.sleeperCount() == 1; })) << c.what;
        c.end(endpoint);
        // Checked at once, with no event-loop pass in between.
        EXPECT_EQ(clock.sleeperCount(), 0u) << c.what << ": the wait for its sign-in still runs";
        drain();
    }
}

// A pong is not queued, and any type with a payload is.
TEST_F(Endpoint, RelaysPayloadsBothWays)
{
    auto ws = admitted();
    ws->send(R"({"type":"signal","payload":"<iq type='set'/>"})");
    ws->send(R"({"type":"pong"})");
    ws->send(R"({"payload":"<second/>","type":"anything"})");
    ASSERT_TRUE(spinUntil([&] { return out.size() == 2; }));
    EXPECT_EQ(out.tryPop(), "<iq type='set'/>");
    EXPECT_EQ(out.tryPop(), "<second/>");

    ASSERT_TRUE(endpoint->sendPayload("client_000000000042", "  <jingle/>\n"));
    ASSERT_TRUE(ws->waitMessages(2));
    EXPECT_EQ(ws->messages[1],
        R"({"client_id":"client_000000000042","payload":"  \u003cjingle/\u003e\n"})");
    EXPECT_EQ(closes, 0);
}

// Each case must end the connection, call the close hook once and queue nothing.
TEST_F(Endpoint, WhatTheEngineCannotMeanEndsIt)
{
    const struct
    {
        const char *what;
        std::string message;
    } cases[] = {
        {"no payload", R"({"type":"signal"})"},
        {"empty payload", R"({"type":"signal","payload":""})"},
        {"payload of wrong type", R"({"type":"signal","payload":7})"},
        {"not JSON", "ping"},
        {"over 131072 bytes", R"({"type":"signal","payload":")" + std::string(131072, 'a') + "\"}"},
    };
    for (const auto &c : cases) {
        SetUp();
        closes = 0;
        auto ws = admitted();
        ws->send(c.message);
        EXPECT_TRUE(ws->waitClosed()) << c.what;
        EXPECT_EQ(closes, 1) << c.what;
        EXPECT_EQ(out.size(), 0u) << c.what;
    }
}

// With room for two payloads, the third blocks.
class SmallQueueEndpoint : public Endpoint
{
protected:
    SmallQueueEndpoint()
        : Endpoint(2)
    { }
};

TEST_F(SmallQueueEndpoint, WaitsForRoomInTheQueue)
{
    auto ws = admitted();
    for (const char *p : {"<a/>", "<b/>", "<c/>"})
        ws->send(R"({"type":"signal","payload":")" + std::string(p) + "\"}");
    // The ping sits behind the blocked third payload, because reading has stopped.
    ws->send(R"({"type":"ping"})");
    ASSERT_TRUE(spinUntil([&] { return out.size() == 2; }));
    spinFor(50ms);
    EXPECT_EQ(ws->messages.size(), 1u); // the ping waits behind the third payload

    // Popping one makes room: <c/> is pushed, then the ping is answered.
    EXPECT_EQ(out.tryPop(), "<a/>");
    ASSERT_TRUE(ws->waitMessages(2));
    EXPECT_THAT(ws->messages[1], ::testing::StartsWith(R"({"type":"pong")"));
    EXPECT_EQ(out.tryPop(), "<b/>");
    EXPECT_EQ(out.tryPop(), "<c/>");

    // The engine's end while a payload waits closes it.
    for (const char *p : {"<d/>", "<e/>", "<f/>"})
        ws->send(R"({"type":"signal","payload":")" + std::string(p) + "\"}");
    ASSERT_TRUE(spinUntil([&] { return out.size() == 2; }));
    // With <f/> waiting, cancelling the scope ends the connection and calls the close hook.
    scope.cancel();
    EXPECT_TRUE(ws->waitClosed());
    EXPECT_EQ(closes, 1);
}

// A burst far beyond the queue is held back, not ended: every payload comes, in order.
TEST_F(SmallQueueEndpoint, ABurstWaitsForRoomAndLosesNothing)
{
    auto ws = admitted();
    // About 410 bytes each, some 820 KB in all, well beyond what the socket buffers while reading
    // is stopped.
    constexpr int kBurst = 2000;
    // Far more than the connection buffers while it is not read.
    const std::string pad(400, 'p');
    for (int i = 0; i < kBurst; ++i) {
        ws->send(R"({"type":"signal","payload":"<p n=')" + std::to_string(i) + "' pad='" + pad
            + R"('/>"})");
        // Pings at i = 0, 100, …, 1900: 20 of them.
        if (i % 100 == 0)
            ws->send(R"({"type":"ping"})");
    }
    std::vector<std::string> got;
    ASSERT_TRUE(spinUntil(
        [&] {
            while (auto payload = out.tryPop())
                got.push_back(*payload);
            // Stops early if the socket closes, so a lost payload fails the comparison below
            // rather than timing out.
            return got.size() == std::size_t(kBurst) || ws->closed;
        },
        20s));
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(got[i], "<p n='" + std::to_string(i) + "' pad='" + pad + "'/>");
    // auth_ok plus 20 pongs gives 21 = 1 + 2000 / 100 messages.
    EXPECT_TRUE(ws->waitMessages(1 + kBurst / 100)); // every ping answered
    EXPECT_FALSE(ws->closed);
    EXPECT_EQ(closes, 0);
}

} // namespace
} // namespace agent
