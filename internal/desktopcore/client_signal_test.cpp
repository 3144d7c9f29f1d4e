/*
 * Drives a LocalSignalEndpoint from both of its sides. Engine clients connect over loopback as the
 * native engine would, a SignalServer plays the session's server connection, and the emitter
 * collects every event in Harness::events. Each Harness builds one endpoint on a FakeClock, so the
 * auth, relay and header waits are stepped with clock.advance instead of being waited out, while
 * spinFor and spinUntil pump the Qt event loop so the endpoint's tasks can run. The tests cover
 * request filtering, the single admitted engine, relaying both ways, and how each kind of end
 * reaches the session and closes the engine's socket.
 */
#include "internal/desktopcore/client_signal.h"

#include "internal/net/test_support.h"

#include <QWebSocket>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace desktopcore {
namespace {

using namespace net::testing;
using base::json::Value;

const std::string kClientId = "client_123456789012";
const std::string kDevice = "210987654321";
// Must equal the harness's localToken. The rejection cases build wrong tokens from it by changing
// or appending a single character.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The defaults produce an auth message that the harness accepts. Each parameter lets a case spoil
// exactly one field while the others stay valid.
std::string auth(std::string_view token = kToken, std::string_view clientId = kClientId,
    std::string_view role = "client", std::string_view device = kDevice)
{
    return base::json::Encode(Value {{"type", "auth"}, {"role", role}, {"device_id", device},
        {"client_id", clientId}, {"signal_token", token}});
}

// The engine's side of the loopback signalling WebSocket.
struct Engine : WebSocketClient
{
    // Opens the signalling path on the endpoint's port. The opened, closed and messages members it
    // uses come from WebSocketClient.
    explicit Engine(quint16 port)
        : WebSocketClient(port, kLocalSignalPath)
    { }
};

// One session's loopback endpoint, with its server connection and its events.
struct Harness
{
    // adjust runs after the defaults are set, so a test can replace a timeout or the peer factory
    // before the endpoint is constructed.
    explicit Harness(std::function<void(LocalSignalConfig &)> adjust = {})
    {
        ensureApp();
        // The server connection runs on the same FakeClock, so the relay's read deadline only
        // moves when a test advances the clock.
        server = net::SignalConnection::create(signalServer.connect(), clock);
        LocalSignalConfig config;
        config.clientId = kClientId;
        config.device = kDevice;
        config.localToken = base::SecureBytes(kToken);
        config.iceServers = Value::array({Value {{"urls", "stun:x"}}});
        if (adjust)
            adjust(config);
        // The emitter records every event and always reports success, so emitting never fails
        // inside these tests.
        endpoint = std::make_unique<LocalSignalEndpoint>(
            std::move(config),
            [this](const Value &event) {
                events.push_back(event);
                return true;
            },
            session, server);
        // listen must come before address(), because the address includes the port that the system
        // picks.
        EXPECT_TRUE(endpoint->listen());
        host = QByteArray::fromStdString(endpoint->address());
    }

    // Keeps only session-stage events. It also checks that each of them names this session's
    // client ID.
    std::vector<std::string> phases() const
    {
        std::vector<std::string> out;
        for (const Value &event : events) {
            if (event["type"] == "session-stage") {
                EXPECT_EQ(event["connectionId"], kClientId);
                out.push_back(event["phase"]);
            }
        }
        return out;
    }

    // Waits for exactly one message before returning, so messages[0] of the returned engine is
    // always auth_ok.
    std::unique_ptr<Engine> admitted()
    {
        auto engine = std::make_unique<Engine>(endpoint->port());
        engine->send(auth());
        EXPECT_TRUE(engine->waitMessages(1));
        return engine;
    }

    RawResponse request(const QByteArray &head)
    {
        // Appends the blank line that ends a request head. Each call uses a fresh raw connection.
        return exchange(endpoint->port(), head + "\r\n");
    }

    bool waitEnded()
    {
        return spinUntil([this] { return session->ended(); });
    }

    ~Harness()
    {
        // Lets the session's tasks see their end before the clock goes.
        endpoint.reset();
        // Resetting the endpoint ends the session only when an engine was admitted, so the session
        // is ended explicitly here as well.
        session->end();
        server->close();
        // Runs pending deletions and socket closes while the clock and server still exist.
        drain();
    }

    // Declared first, so it is destroyed last and outlives the server connection and the session
    // that sleep on it.
    base::FakeClock clock;
    SignalServer signalServer;
    std::shared_ptr<net::SignalConnection> server;
    base::CancellationToken core;
    // Built on the core token, so cancelling core ends this session as well.
    std::shared_ptr<SessionContext> session = std::make_shared<SessionContext>(core);
    std::vector<Value> events;
    std::unique_ptr<LocalSignalEndpoint> endpoint;
    QByteArray host;
};

class ClientSignal : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ensureApp(); }
    // Each test gets a fresh endpoint. Tests that need one endpoint per case build their own
    // Harness instead.
    Harness h;
};

TEST_F(ClientSignal, AdmittedEngineRelaysBothWays)
{
    auto engine = h.admitted();
    // The ICE servers are copied unchanged from the harness config into auth_ok.
    EXPECT_EQ(engine->messages[0], R"({"type":"auth_ok","ice_servers":[{"urls":"stun:x"}]})");
    EXPECT_EQ(h.phases(), std::vector<std::string> {"local-authenticated"});
    EXPECT_TRUE(h.endpoint->used());
    EXPECT_EQ(h.endpoint->serverUrl(), "ws://" + h.endpoint->address());

    // Engine to server: the payload exactly as sent, white space included.
    engine->send(R"({"Type":"offer","payload":"  <jingle sid=\"1\"/>","extra":1})");
    ASSERT_TRUE(h.signalServer.waitReceived(1));
    EXPECT_EQ(h.signalServer.received[0],
        R"({"client_id":"client_123456789012","payload":"  \u003cjingle sid=\"1\"/\u003e"})");

    engine->send(R"({"type":"ping"})");
    ASSERT_TRUE(engine->waitMessages(2));
    // The ping arrives as the second message, because messages[0] is auth_ok.
    EXPECT_EQ(engine->messages[1], R"({"type":"pong","server_time":1704067200000})");

    // Server to engine: only what is addressed to this session; type is not looked at.
    h.signalServer.send(R"({"client_id":"client_999999999999","payload":"<other/>"})");
    // An empty payload is not passed on.
    h.signalServer.send(R"({"client_id":"client_123456789012","payload":""})");
    // Dropped because the server's keys are matched exactly, so Client_id is not client_id.
    h.signalServer.send(R"({"Client_id":"client_123456789012","payload":"<case/>"})");
    h.signalServer.send(R"({"client_id":"client_123456789012","payload":"<answer/>","x":[1]})");
    ASSERT_TRUE(engine->waitMessages(3));
    EXPECT_EQ(engine->messages[2],
        R"({"client_id":"client_123456789012","payload":"\u003canswer/\u003e"})");
    // Gives any wrongly passed message time to arrive, so the count of three proves the other
    // messages were dropped.
    spinFor(50ms);
    EXPECT_EQ(engine->messages.size(), 3u);
    EXPECT_FALSE(h.session->ended());
}

TEST_F(ClientSignal, RefusesForeignRequests)
{
    const QByteArray port = QByteArray::number(h.endpoint->port());
    const QByteArray upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n";
    const QByteArray host = "Host: " + h.host + "\r\n";
    const struct
    {
        const char *what;
        QByteArray head;
        int status;
        bool event; // local-origin-rejected
    } cases[] = {
        {"localhost in Host",
            "GET /v1/realtime/signal HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + upgrade, 403,
            true},
        {"no Host", "GET /v1/realtime/signal HTTP/1.1\r\n" + upgrade, 403, true},
        {"other path", "GET /v1/realtime/other HTTP/1.1\r\n" + host + upgrade, 403, true},
        {"query", "GET /v1/realtime/signal?a=1 HTTP/1.1\r\n" + host + upgrade, 403, true},
        {"empty query", "GET /v1/realtime/signal? HTTP/1.1\r\n" + host + upgrade, 403, true},
        {"localhost in Origin",
            "GET /v1/realtime/signal HTTP/1.1\r\n" + host + "Origin: http://localhost:" + port
                + "\r\n" + upgrade,
            403, true},
        {"web page Origin",
            "GET /v1/realtime/signal HTTP/1.1\r\n" + host + "Origin: https://example.net\r\n"
                + upgrade,
            403, true},
        {"plain request", "GET /v1/realtime/signal HTTP/1.1\r\n" + host, 400, false},
        {"other method", "POST /v1/realtime/signal HTTP/1.1\r\n" + host, 405, false},
        {"own Origin",
            "GET /v1/realtime/signal HTTP/1.1\r\n" + host + "Origin: http://" + h.host + "\r\n"
                + upgrade,
            101, false},
        {"empty Origin", "GET /v1/realtime/signal HTTP/1.1\r\n" + host + "Origin:\r\n" + upgrade,
            101, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = h.events.size();
        const RawResponse response = h.request(c.head);
        EXPECT_EQ(response.status, c.status);
        // Only the 403 answers carry the "denied" body.
        if (c.status == 403) {
            EXPECT_EQ(response.body, "denied\n");
        }
        const auto phases = h.phases();
        // Only the refused upgrades must add exactly one event. Cases marked false are not checked
        // for events.
        if (c.event) {
            ASSERT_EQ(h.events.size(), before + 1);
            EXPECT_EQ(phases.back(), "local-origin-rejected");
        }
    }
    // Upgraded connections that never authenticate are refused in their turn.
    h.clock.advance(5s);
    spinFor(20ms);
    EXPECT_FALSE(h.session->ended());
    EXPECT_FALSE(h.endpoint->used());
}

TEST_F(ClientSignal, RejectsWrongAuthenticationAndGoesOn)
{
    // Differs from kToken only in its final character, so the whole length has to be compared.
    const std::string last = kToken.substr(0, 63) + "e";
    const struct
    {
        const char *what;
        std::string message;
    } cases[] = {
        {"token differs in its last digit", auth(last)},
        {"token one character longer", auth(kToken + "0")},
        {"token empty", auth("")},
        {"other session's id", auth(kToken, "client_000000000001")},
        {"host role", auth(kToken, kClientId, "host")},
        {"other device", auth(kToken, kClientId, "client", "111111111111")},
        {"not auth",
            base::json::Encode(Value {{"type", "hello"}, {"role", "client"}, {"device_id", kDevice},
                {"client_id", kClientId}, {"signal_token", kToken}})},
        {"token as a number",
            R"({"type":"auth","role":"client","device_id":")" + kDevice + R"(","client_id":")"
                + kClientId + R"(","signal_token":5})"},
        {"not JSON", "auth"},
    };
    // Each case uses a new connection. It is closed without auth_ok and produces
    // local-auth-rejected.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Engine engine(h.endpoint->port());
        ASSERT_TRUE(engine.opened);
        engine.send(c.message);
        ASSERT_TRUE(engine.waitClosed());
        EXPECT_TRUE(engine.messages.empty());
        EXPECT_EQ(h.phases().back(), "local-auth-rejected");
    }
    // Nine refusals neither end the session nor use up its one admission.
    EXPECT_FALSE(h.session->ended());
    EXPECT_FALSE(h.endpoint->used());

    // Key names of the engine's messages match without regard to case.
    Engine engine(h.endpoint->port());
    // Mixed-case keys still authenticate after the refusals above, which shows that refused
    // attempts do not set the used flag.
    engine.send(R"({"TYPE":"auth","Role":"client","device_ID":")" + kDevice + R"(","client_id":")"
        + kClientId + R"(","Signal_Token":")" + kToken + "\"}");
    ASSERT_TRUE(engine.waitMessages(1));
    EXPECT_EQ(h.phases().back(), "local-authenticated");
}

TEST_F(ClientSignal, AdmitsOneEngineConnectionOnly)
{
    auto first = h.admitted();
    Engine second(h.endpoint->port());
    // A valid auth from a second connection is refused only because the first engine was already
    // admitted.
    second.send(auth());
    ASSERT_TRUE(second.waitClosed());
    EXPECT_TRUE(second.messages.empty());
    EXPECT_EQ(
        h.phases(), (std::vector<std::string> {"local-authenticated", "local-auth-rejected"}));

    // The first carries on.
    first->send(R"({"type":"ping"})");
    ASSERT_TRUE(first->waitMessages(2));
    EXPECT_FALSE(first->closed);
    EXPECT_FALSE(h.session->ended());
}

TEST_F(ClientSignal, RejectsAnEngineThatDoesNotAuthenticateInTime)
{
    Engine engine(h.endpoint->port());
    ASSERT_TRUE(engine.opened);
    // One millisecond short of the default 5000ms authTimeout. spinFor gives the endpoint a chance
    // to act too early.
    h.clock.advance(4999ms);
    spinFor(20ms);
    EXPECT_FALSE(engine.closed);
    h.clock.advance(1ms);
    ASSERT_TRUE(engine.waitClosed());
    EXPECT_EQ(h.phases(), std::vector<std::string> {"local-auth-rejected"});
    EXPECT_FALSE(h.session->ended());
}

// The endpoint's end may be the last thing its thread's event loop sees: the wait for an
// engine's sign-in ends with it, and with it the hold of that wait on the endpoint's state.
TEST_F(ClientSignal, DestroyingTheEndpointEndsTheWaitForAnEngineThatHasNotSignedIn)
{
    Engine engine(h.endpoint->port());
    ASSERT_TRUE(engine.opened);
    // One sleeper means the endpoint's wait for this engine's auth is now sleeping on the fake
    // clock.
    ASSERT_TRUE(spinUntil([&] { return h.clock.sleeperCount() == 1; }));
    h.endpoint.reset();
    // The wait is released as soon as the endpoint is destroyed, without any clock advance.
    EXPECT_EQ(h.clock.sleeperCount(), 0u);
}

TEST(ClientSignalHeaders, SlowHeadersAreRefused)
{
    Harness h([](LocalSignalConfig &config) { config.headerTimeout = 50ms; });
    RawClient client(h.endpoint->port());
    // The head lacks its terminating blank line, so it is never complete. The endpoint answers 408
    // and closes without emitting an event.
    client.send("GET /v1/realtime/signal HTTP/1.1\r\nHost: " + h.host + "\r\n");
    ASSERT_TRUE(client.waitClosed());
    EXPECT_TRUE(client.received().startsWith("HTTP/1.1 408 "));
    EXPECT_TRUE(h.events.empty());
    EXPECT_FALSE(h.session->ended());
}

TEST_F(ClientSignal, EngineConnectionEndsTheSession)
{
    const struct
    {
        const char *what;
        std::string message; // empty: the engine closes
    } cases[] = {
        {"second authentication", auth()},
        {"payload that is not markup", R"({"type":"offer","payload":"jingle"})"},
        {"payload of white space", R"({"type":"offer","payload":" \n "})"},
        {"no payload", R"({"type":"offer"})"},
        {"payload not text", R"({"type":"offer","payload":["<a/>"]})"},
        {"not an object", R"("<a/>")"},
        {"engine closes", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own session, because every one of them ends it.
        Harness run;
        auto engine = run.admitted();
        if (c.message.empty())
            engine->socket.close();
        else
            engine->send(c.message);
        ASSERT_TRUE(run.waitEnded());
        // Ends that come from the engine's side leave the session without an error.
        EXPECT_FALSE(run.session->error());
        ASSERT_TRUE(engine->waitClosed());
        // The offending message was not forwarded to the server, even when it contained markup.
        EXPECT_TRUE(run.signalServer.received.empty());
    }
}

TEST_F(ClientSignal, UnwritableAuthOkEndsTheSessionWithItsError)
{
    // The connection breaks just as auth_ok is to be written.
    class Breaking final : public LocalPeer
    {
    public:
        explicit Breaking(QWebSocket *socket)
            : m_socket(socket)
            , m_peer(SocketPeer(socket))
        { }
        base::Status send(std::string_view json) override
        {
            // Breaks the socket before delegating, so the real peer's send fails on this exact
            // write.
            m_socket->abort();
            return m_peer->send(json);
        }
        void close() override { m_peer->close(); }

    private:
        QWebSocket *m_socket;
        std::unique_ptr<LocalPeer> m_peer;
    };
    Harness run([](LocalSignalConfig &config) {
        config.peer = [](QWebSocket *socket) { return std::make_unique<Breaking>(socket); };
    });
    Engine engine(run.endpoint->port());
    engine.send(auth());
    ASSERT_TRUE(run.waitEnded());
    ASSERT_TRUE(run.session->error());
    EXPECT_EQ(run.session->error()->describe(),
        "cannot answer the engine's authentication: engine connection closed");
    // The used flag is set before auth_ok is written, so it stays true after the failed write.
    EXPECT_TRUE(run.endpoint->used());
    // local-authenticated is emitted before the write fails, and no event follows it.
    EXPECT_EQ(run.phases(), std::vector<std::string> {"local-authenticated"});
}

TEST_F(ClientSignal, ServerEndEmitsSessionEnded)
{
    const struct
    {
        std::string message;
        std::string code;
        bool terminal;
    } cases[] = {
        {R"({"type":"error"})", "CONNECTION_ENDED", true},
        {R"({"type":"session_ended","code":"TRANSPORT_LOST"})", "TRANSPORT_LOST", false},
        {R"({"type":"session_ended","code":"HOST_PAUSED"})", "HOST_PAUSED", true},
        {R"({"type":"error","code":"OWNER_DISCONNECTED"})", "OWNER_DISCONNECTED", true},
        {R"({"type":"error","code":"owner_disconnected"})", "CONNECTION_ENDED", true},
        {R"({"type":"session_ended","code":5})", "CONNECTION_ENDED", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> recorded;
        Harness run([&recorded](LocalSignalConfig &config) {
            config.recordFailure
                = [&recorded](const std::string &operation, const base::Error &error) {
                      recorded.push_back(operation + " " + error.text());
                  };
        });
        auto engine = run.admitted();
        run.signalServer.send(c.message);
        ASSERT_TRUE(run.waitEnded());
        const Value expected = {{"type", "session-ended"}, {"connectionId", kClientId},
            {"code", c.code}, {"terminal", c.terminal}};
        EXPECT_EQ(run.events.back(), expected);
        // The end's code goes to the core's failure record too.
        EXPECT_EQ(recorded, std::vector<std::string> {"session-event " + c.code});
        EXPECT_TRUE(engine->waitClosed());
    }
}

TEST_F(ClientSignal, RelayEndsTheSessionWhenTheServerGoes)
{
    auto engine = h.admitted();
    // A server message that is not an object ends the relay without a coded end, so the last event
    // is still a session-stage.
    h.signalServer.send("[1]"); // not an object
    ASSERT_TRUE(h.waitEnded());
    EXPECT_TRUE(engine->waitClosed());
    EXPECT_EQ(h.events.back()["type"], "session-stage"); // no coded end

    Harness closing;
    auto other = closing.admitted();
    // Closing the server's side of the connection ends the session too.
    closing.signalServer.peer->close();
    ASSERT_TRUE(closing.waitEnded());
    EXPECT_TRUE(other->waitClosed());
}

TEST_F(ClientSignal, SessionEndClosesTheEndpoint)
{
    auto engine = h.admitted();
    // An upgraded connection that never authenticated, used to check that the end also closes
    // waiting connections.
    Engine waiting(h.endpoint->port());
    ASSERT_TRUE(waiting.opened);
    h.core.cancel(); // the core's end reaches every session
    ASSERT_TRUE(engine->waitClosed());
    ASSERT_TRUE(waiting.waitClosed());
    EXPECT_FALSE(h.session->error());

    QTcpSocket late;
    // After the end the listener is gone, so a new TCP connection ends up unconnected.
    late.connectToHost(QHostAddress::LocalHost, h.endpoint->port());
    EXPECT_TRUE(spinUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }));
}

TEST_F(ClientSignal, RelayTimesOutWithoutServerTraffic)
{
    auto engine = h.admitted();
    // The first message sets the relay's read deadline.
    h.signalServer.send(R"({"type":"noop"})");
    ASSERT_TRUE(spinUntil([&] { return h.server->readDeadline().has_value(); }));
    // One millisecond short of the default 75000ms serverReadTimeout.
    h.clock.advance(74999ms);
    spinFor(20ms);
    EXPECT_FALSE(h.session->ended());
    h.clock.advance(1ms);
    ASSERT_TRUE(h.waitEnded());
    EXPECT_TRUE(engine->waitClosed());
}

TEST_F(ClientSignal, DestroyingTheEndpointEndsAnAdmittedSession)
{
    auto engine = h.admitted();
    h.endpoint.reset();
    // Destroying the endpoint ends an admitted session at once, before any event-loop turn.
    EXPECT_TRUE(h.session->ended());
    EXPECT_TRUE(engine->waitClosed());
}

} // namespace
} // namespace desktopcore
