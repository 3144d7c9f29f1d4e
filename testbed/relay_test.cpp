// The testbed as a whole: two engines reach each other through halcyra-testbed-server. Small
// stand-ins for the host agent and the controller core (only what a session needs of them) sit
// between the server's /v1/realtime/signal and the engines' loopback endpoints, so every
// payload the engines exchange crosses the server before the engines open their own channel.

#include "testbed/engine/engine_test_support.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include "internal/base/crypto.h"

#include <QNetworkRequest>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testbed {
namespace {

using base::json::Value;
using testing::ClientEndpoint;
using testing::EngineProcess;
using testing::HostEndpoint;
using testing::SpinUntil;
using namespace std::chrono_literals;

const std::string kAccessCode = "Harbour-Light-42";

std::string textOf(const Value &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string randomDigits(std::size_t count)
{
    std::string digits;
    while (digits.size() < count) {
        unsigned char byte = 0;
        if (!base::RandomBytes(&byte, 1))
            return {};
        if (byte < 250)
            digits += char('0' + byte % 10);
    }
    return digits;
}

// One JSON-over-WebSocket connection to the server's signalling endpoint, with every message
// kept in both directions.
class ServerLink
{
public:
    ServerLink()
    {
        QObject::connect(
            &m_socket, &QWebSocket::textMessageReceived, &m_socket, [this](const QString &text) {
                auto message = base::json::Parse(text.toStdString());
                received.push_back(message ? *message : Value(text.toStdString()));
                if (onMessage)
                    onMessage(Value(received.back()));
            });
        QObject::connect(&m_socket, &QWebSocket::stateChanged, &m_socket,
            [this](QAbstractSocket::SocketState state) {
                if (state != QAbstractSocket::UnconnectedState || std::exchange(m_closed, true))
                    return;
                if (onClosed)
                    onClosed();
            });
    }
    ~ServerLink()
    {
        onMessage = nullptr;
        onClosed = nullptr;
        m_socket.disconnect();
        m_socket.abort();
    }
    ServerLink(const ServerLink &) = delete;
    ServerLink &operator=(const ServerLink &) = delete;

    bool open(
        const std::string &origin, const std::vector<std::pair<QByteArray, QByteArray>> &headers)
    {
        QNetworkRequest request(QUrl(QString::fromStdString(
            "ws" + origin.substr(std::string("http").size()) + "/v1/realtime/signal")));
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        m_socket.open(request);
        return SpinUntil([this] {
            return m_socket.state() == QAbstractSocket::ConnectedState || m_closed;
        }) && !m_closed;
    }
    void send(const Value &message)
    {
        sent.push_back(message);
        m_socket.sendTextMessage(QString::fromStdString(base::json::Encode(message)));
    }
    void close() { m_socket.close(); }
    bool closed() const { return m_closed; }

    std::vector<Value> sentOfType(const std::string &type) const
    {
        std::vector<Value> out;
        for (const Value &m : sent) {
            if (textOf(m, "type") == type)
                out.push_back(m);
        }
        return out;
    }
    std::vector<Value> receivedOfType(const std::string &type) const
    {
        std::vector<Value> out;
        for (const Value &m : received) {
            if (m.is_object() && textOf(m, "type") == type)
                out.push_back(m);
        }
        return out;
    }

    std::function<void(const Value &message)> onMessage;
    std::function<void()> onClosed;
    std::vector<Value> received;
    std::vector<Value> sent;

private:
    QWebSocket m_socket;
    bool m_closed = false;
};

// The host agent's part: one host connection to the server, and for each approved controller a
// host engine behind its own loopback endpoint, its payloads relayed with the client id both
// ways. The engine is started on the request and the approval goes out once it is ready.
class HostAgent
{
public:
    struct Session
    {
        std::unique_ptr<HostEndpoint> endpoint;
        std::unique_ptr<EngineProcess> engine;
        bool approved = false;
        bool active = false;
        bool ended = false; // session_end sent (or the start failed)
        bool ownerEnded = false;
        bool closedByServer = false;
    };

    HostAgent(std::string origin, std::string deviceId, std::string deviceSecret,
        std::map<std::string, std::string> engineEnv = {})
        : m_origin(std::move(origin))
        , m_deviceId(std::move(deviceId))
        , m_deviceSecret(std::move(deviceSecret))
        , m_engineEnv(std::move(engineEnv))
    { }

    // Authenticates and reports the host as available.
    bool goOnline()
    {
        if (!server.open(m_origin, {}))
            return false;
        server.send(Value {{"type", "auth"}, {"role", "host"}, {"device_id", m_deviceId},
            {"device_secret", m_deviceSecret}, {"multi_session", "multi-control-v1"}});
        if (!SpinUntil([this] { return !server.received.empty() || server.closed(); }))
            return false;
        const Value &reply = server.received.front();
        if (textOf(reply, "type") != "auth_ok")
            return false;
        m_iceServers = reply.value("ice_servers", Value::array());
        server.send(Value {{"type", "host_status"}, {"paused", false}});
        server.onMessage = [this](const Value &message) { onMessage(message); };
        return true;
    }

    // The owner stops one session.
    void stop(const std::string &clientId)
    {
        if (Session *s = session(clientId)) {
            s->ownerEnded = true;
            finish(clientId);
        }
    }

    Session *session(const std::string &clientId)
    {
        auto it = m_sessions.find(clientId);
        return it == m_sessions.end() ? nullptr : it->second.get();
    }

    ServerLink server;
    // Messages from the server that a host cannot read: not an object, a key of the wrong
    // type, or an empty payload of a type it does not handle.
    std::vector<std::string> unreadable;

private:
    void onMessage(const Value &message)
    {
        if (!message.is_object()) {
            unreadable.push_back(message.dump());
            return;
        }
        for (const char *key :
            {"type", "client_id", "payload", "controller_name", "controller_id"}) {
            if (message.contains(key) && !message[key].is_string())
                unreadable.push_back(message.dump());
        }
        const std::string type = textOf(message, "type");
        const std::string clientId = textOf(message, "client_id");
        if (type == "session_request")
            return onRequest(clientId);
        if (type == "session_closed") {
            if (Session *s = session(clientId)) {
                s->closedByServer = true;
                finish(clientId);
            }
            return;
        }
        if (type == "metrics_request")
            return;
        const std::string payload = textOf(message, "payload");
        if (payload.empty()) {
            unreadable.push_back("unsolicited " + message.dump());
            return;
        }
        Session *s = session(clientId);
        if (s && !s->ended && !s->endpoint->send(clientId, payload))
            finish(clientId); // the engine refused it: that engine is closed
    }

    void onRequest(const std::string &clientId)
    {
        if (Session *existing = session(clientId); existing && !existing->closedByServer) {
            decide(clientId, false, "DEVICE_BUSY");
            return;
        }
        auto &slot = m_sessions[clientId];
        slot = std::make_unique<Session>();
        Session *s = slot.get();
        s->endpoint = std::make_unique<HostEndpoint>(m_deviceId, kAccessCode);
        s->endpoint->handlers.ready = [this, clientId] {
            session(clientId)->approved = true;
            decide(clientId, true, "DENIED"); // the reason an approval carries
        };
        s->endpoint->handlers.payload = [this, clientId](const std::string &payload) {
            server.send(Value {{"client_id", clientId}, {"payload", payload}});
        };
        s->endpoint->handlers.ended = [this, clientId] { engineGone(clientId); };
        s->engine = std::make_unique<EngineProcess>("brisko_host", m_engineEnv);
        s->engine->onEvent = [this, clientId](const Value &event) {
            const std::string type = textOf(event, "type");
            Session *s = session(clientId);
            if (type == "error") {
                engineGone(clientId);
            } else if ((type == "clientConnected"
                           || (type == "hostStateChanged" && textOf(event, "state") == "CONNECTED"))
                && !std::exchange(s->active, true)) {
                server.send(Value {{"type", "session_active"}, {"client_id", clientId}});
            }
        };
        s->engine->onFinished = [this, clientId] { engineGone(clientId); };
        s->engine->send(testing::HostHello());
        s->engine->send(s->endpoint->connectFrame(m_iceServers));
    }

    void decide(const std::string &clientId, bool allow, const std::string &reason)
    {
        server.send(Value {{"type", "session_decision"}, {"client_id", clientId}, {"allow", allow},
            {"host_mode", ""}, {"reason", reason}});
    }

    // The engine ended, failed or was refused by its endpoint.
    void engineGone(const std::string &clientId)
    {
        Session *s = session(clientId);
        if (!s || s->ended)
            return;
        if (s->approved)
            return finish(clientId);
        s->ended = true;
        s->endpoint->close();
        s->engine->closeInput();
        decide(clientId, false, "ENGINE_FAILED");
    }

    // The session's relay ends: the engine is closed and the server told why.
    void finish(const std::string &clientId)
    {
        Session *s = session(clientId);
        if (!s || std::exchange(s->ended, true))
            return;
        s->endpoint->close();
        s->engine->closeInput();
        server.send(Value {{"type", "session_end"}, {"client_id", clientId},
            {"reason", s->ownerEnded ? "OWNER_DISCONNECTED" : "TRANSPORT_LOST"}});
    }

    std::string m_origin;
    std::string m_deviceId;
    std::string m_deviceSecret;
    std::map<std::string, std::string> m_engineEnv;
    Value m_iceServers = Value::array();
    std::map<std::string, std::unique_ptr<Session>> m_sessions;
};

// A signed-in account as the core holds it.
struct Account
{
    std::string id;
    std::string cookie; // "name=value"
    std::string csrf;
};

// The controller core's part of one session: a signal token from the server, the client role
// on the server's signalling, the client engine behind its one-time loopback endpoint, the
// relay between the two, and the engine's traffic counters passed on as statistics.
class Controller
{
public:
    Controller(const testsupport::TestbedServer &server, Account account, std::string deviceId)
        : id("client_" + randomDigits(12))
        , m_server(server)
        , m_account(std::move(account))
        , m_deviceId(std::move(deviceId))
    { }

    // Up to the engine's connectToHost; on failure `failure` holds the reason.
    bool start(const std::string &accessCode)
    {
        testsupport::BlockingRequest request;
        request.method = "POST";
        request.path = "/api/sessions";
        request.headers = {{"Origin", m_server.origin()}, {"Cookie", m_account.cookie},
            {"X-CSRF-Token", m_account.csrf}, {"Content-Type", "application/json"}};
        request.body = base::json::Encode(Value {{"device_id", m_deviceId}});
        const testsupport::BlockingResponse answer = m_server.send(request);
        auto body = base::json::Parse(answer.body);
        if (answer.status != 200 || !body || !body->is_object())
            return failed("signal token: " + std::to_string(answer.status) + " " + answer.body);
        const std::string signalToken = textOf(*body, "signal_token");

        server.onClosed = [this] { close(); };
        if (!server.open(m_server.origin(),
                {{"Origin", QByteArray::fromStdString(m_server.origin())},
                    {"Cookie", QByteArray::fromStdString(m_account.cookie)}}))
            return failed("SIGNALING_UNAVAILABLE");
        server.send(Value {{"type", "auth"}, {"role", "client"}, {"device_id", m_deviceId},
            {"client_id", id}, {"signal_token", signalToken}});
        if (!SpinUntil([this] { return !server.received.empty() || m_closed; }, 10s)
            || server.received.empty())
            return failed("HOST_APPROVAL_TIMEOUT");
        const Value answerToAuth = server.received.front();
        if (textOf(answerToAuth, "type") != "auth_ok") {
            close();
            return failed(textOf(answerToAuth, "code"));
        }
        Value iceServers = answerToAuth.value("ice_servers", Value::array());
        if (!iceServers.is_array())
            iceServers = Value::array();
        server.onMessage = [this](const Value &message) { onServerMessage(message); };

        auto localToken = base::RandomHex(32);
        auto localId = base::RandomHex(4);
        if (!localToken || !localId)
            return failed("random source");
        endpoint = std::make_unique<ClientEndpoint>(m_deviceId, id, *localToken, iceServers);
        endpoint->handlers.payload = [this](const std::string &payload) {
            server.send(Value {{"client_id", id}, {"payload", payload}});
        };
        endpoint->handlers.ended = [this] { close(); };

        engine = std::make_unique<EngineProcess>("brisko_client");
        engine->onEvent = [this](const Value &event) { onEngineEvent(event); };
        engine->onFinished = [this] { close(); };
        engine->send(testing::ClientHello(id));
        if (!engine->waitFor("helloResponse", 8s))
            return failed("NATIVE_START_FAILED");
        engine->send(endpoint->connectFrame("tn_" + *localId, accessCode));
        return true;
    }

    // The session's end from this side: everything it opened is closed.
    void close()
    {
        if (std::exchange(m_closed, true))
            return;
        server.close();
        if (endpoint)
            endpoint->close();
        if (engine)
            engine->closeInput();
    }
    bool closed() const { return m_closed; }

    ServerLink server;
    std::unique_ptr<ClientEndpoint> endpoint;
    std::unique_ptr<EngineProcess> engine;
    const std::string id;
    std::optional<std::string> endCode; // as the server announced the end
    std::string failure;

private:
    bool failed(std::string why)
    {
        failure = std::move(why);
        return false;
    }

    void onServerMessage(const Value &message)
    {
        const std::string type = textOf(message, "type");
        if (type == "session_ended" || type == "error") {
            endCode = textOf(message, "code");
            return close();
        }
        const std::string payload = textOf(message, "payload");
        if (payload.empty() || textOf(message, "client_id") != id)
            return;
        if (!endpoint->send(payload))
            close();
    }

    void onEngineEvent(const Value &event)
    {
        const std::string type = textOf(event, "type");
        if (type == "onHostConnected")
            m_connected = true;
        else if (type == "onHostDisconnected" || type == "onHostConnectionFailed")
            m_connected = false;
        if (type != "transportStatsUpdate" || !m_connected || m_closed)
            return;
        const double received = event.value("receivedBytes", -1.0);
        const double sent = event.value("sentBytes", -1.0);
        if (received < m_received || sent < m_sent)
            return;
        m_received = received;
        m_sent = sent;
        server.send(Value {{"type", "session_stats"}, {"client_id", id},
            {"stats",
                {{"received_bytes", std::int64_t(received)}, {"sent_bytes", std::int64_t(sent)},
                    {"route", textOf(event, "route")}}}});
    }

    const testsupport::TestbedServer &m_server;
    Account m_account;
    std::string m_deviceId;
    bool m_closed = false;
    bool m_connected = false;
    double m_received = 0;
    double m_sent = 0;
};

// Members are public so that tables of cases can hold lambdas that use them.
class RelayTest : public ::testing::Test
{
public:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        testsupport::TestbedOptions options;
        options.persist = false;
        ASSERT_TRUE(server.start(options)) << server.process().stderrText();

        // The host enrols as a new computer; the controller signs up.
        testsupport::BlockingRequest enrol;
        enrol.method = "POST";
        enrol.path = "/api/devices";
        enrol.headers = {{"Content-Type", "application/json"}};
        enrol.body = "{}";
        const testsupport::BlockingResponse enrolled = server.send(enrol);
        ASSERT_EQ(enrolled.status, 201) << enrolled.body;
        auto identity = base::json::Parse(enrolled.body);
        ASSERT_TRUE(identity);
        deviceId = textOf(*identity, "device_id");
        deviceSecret = textOf(*identity, "device_secret");

        testsupport::BlockingRequest signUp;
        signUp.method = "POST";
        signUp.path = "/api/auth/register";
        signUp.headers = {{"Origin", server.origin()}, {"Content-Type", "application/json"}};
        signUp.body = base::json::Encode(
            Value {{"username", "controller"}, {"password", "controller-password"}});
        const testsupport::BlockingResponse signedUp = server.send(signUp);
        ASSERT_EQ(signedUp.status, 200) << signedUp.body;
        auto answer = base::json::Parse(signedUp.body);
        ASSERT_TRUE(answer);
        const std::string setCookie = signedUp.header("set-cookie");
        account = {(*answer)["user"].value("id", ""), setCookie.substr(0, setCookie.find(';')),
            textOf(*answer, "csrf")};
    }

    // The host online and a controller's engine connected to the host's engine.
    void connect(HostAgent &host, Controller &controller)
    {
        ASSERT_TRUE(host.goOnline());
        ASSERT_TRUE(controller.start(kAccessCode)) << controller.failure;
        ASSERT_TRUE(controller.engine->waitFor("onHostConnected"));
        HostAgent::Session *session = host.session(controller.id);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->engine->waitFor("clientConnected"));
    }

    Value remoteSession(const std::string &clientId)
    {
        const Value state = server.state();
        for (const Value &s : state["remote_sessions"]) {
            if (s["client_id"] == clientId)
                return s;
        }
        return nullptr;
    }

    testsupport::TempFolder folder;
    testsupport::TestbedServer server {folder.path()};
    std::string deviceId;
    std::string deviceSecret;
    Account account;
};

TEST_F(RelayTest, EnginesCarryPeerTextsThroughTheServer)
{
    HostAgent host(server.origin(), deviceId, deviceSecret);
    Controller controller(server, account, deviceId);
    connect(host, controller);
    if (HasFatalFailure())
        return;
    HostAgent::Session &session = *host.session(controller.id);

    const auto requests = host.server.receivedOfType("session_request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
        (Value {{"type", "session_request"}, {"client_id", controller.id},
            {"controller_name", "controller"}, {"controller_id", account.id}}));
    EXPECT_TRUE(SpinUntil([&] { return remoteSession(controller.id)["phase"] == "active"; }, 5s));

    // Peer texts, both ways, over the engines' own channel.
    const std::string toHost = R"({"protocol":"tn-chat-v1","type":"message","text":"zdrowie"})";
    const std::string toClient = R"({"protocol":"tn-chat-v1","type":"message","text":"<b>&</b>"})";
    controller.engine->send(Value {{"type", "skillBridgeSend"}, {"data", toHost}});
    session.engine->send(Value {{"type", "skillBridgeSend"}, {"data", toClient}});
    auto atHost = session.engine->waitFor("skillMessage");
    ASSERT_TRUE(atHost);
    EXPECT_EQ(atHost->value("data", ""), toHost);
    auto atClient = controller.engine->waitFor("skillBridgeResponse");
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->value("data", ""), toClient);

    // The engines found each other only through the server: each engine's payloads reached the
    // other side's endpoint as server messages, every one of them.
    auto payloadsIn = [](const ServerLink &link) {
        int n = 0;
        for (const Value &m : link.received)
            n += !textOf(m, "payload").empty();
        return n;
    };
    EXPECT_GE(session.endpoint->payloadsReceived, 1);
    EXPECT_GE(controller.endpoint->payloadsReceived, 1);
    EXPECT_TRUE(SpinUntil([&] {
        return payloadsIn(controller.server) == session.endpoint->payloadsReceived
            && payloadsIn(host.server) == controller.endpoint->payloadsReceived;
    }));

    // The engine's traffic counters reach the server's record of the session.
    Value record;
    EXPECT_TRUE(SpinUntil([&] {
        record = remoteSession(controller.id);
        return record["received_bytes"].is_number() && record["received_bytes"] > 0;
    }));
    EXPECT_EQ(record["route"], "direct");

    // The controller leaves: the server closes the session on the host, whose engine goes.
    controller.close();
    ASSERT_TRUE(SpinUntil([&] { return !host.server.receivedOfType("session_closed").empty(); }));
    EXPECT_EQ(host.server.receivedOfType("session_closed")[0],
        (Value {{"type", "session_closed"}, {"client_id", controller.id}}));
    EXPECT_EQ(session.engine->waitExit(), 0);
    EXPECT_EQ(controller.engine->waitExit(), 0);
    EXPECT_EQ(host.server.sentOfType("session_end")[0]["reason"], "TRANSPORT_LOST");
    EXPECT_EQ(remoteSession(controller.id)["phase"], "ended");
    EXPECT_TRUE(host.unreadable.empty()) << host.unreadable[0];
}

// However a running session ends, the controller learns why and the host hears session_closed.
TEST_F(RelayTest, EveryEndReachesBothSides)
{
    struct Case
    {
        const char *name;
        std::function<void(RelayTest &, HostAgent &, Controller &)> end;
        std::optional<std::string> code; // what the controller is told, if anything
    };
    const Case cases[] = {
        {"the host's owner stops it",
            [](RelayTest &, HostAgent &host, Controller &c) { host.stop(c.id); },
            "OWNER_DISCONNECTED"},
        {"the host engine dies",
            [](RelayTest &, HostAgent &host, Controller &c) { host.session(c.id)->engine->kill(); },
            "TRANSPORT_LOST"},
        {"the server ends it",
            [](RelayTest &t, HostAgent &, Controller &c) {
                EXPECT_TRUE(
                    t.server.post("end-session", {{"client_id", c.id}, {"code", "SESSION_ENDED"}}));
            },
            "SESSION_ENDED"},
        {"the controller's connection drops",
            [](RelayTest &t, HostAgent &, Controller &c) {
                EXPECT_TRUE(t.server.post("drop", {{"client_id", c.id}}));
            },
            std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostAgent host(server.origin(), deviceId, deviceSecret);
        Controller controller(server, account, deviceId);
        connect(host, controller);
        if (HasFatalFailure())
            return;

        c.end(*this, host, controller);
        ASSERT_TRUE(SpinUntil([&] { return controller.closed(); }));
        EXPECT_EQ(controller.endCode, c.code);
        ASSERT_TRUE(
            SpinUntil([&] { return !host.server.receivedOfType("session_closed").empty(); }));
        EXPECT_EQ(host.server.receivedOfType("session_closed")[0]["client_id"], controller.id);
        EXPECT_TRUE(SpinUntil([&] { return !host.session(controller.id)->engine->running(); }));
        EXPECT_TRUE(SpinUntil([&] { return !controller.engine->running(); }));
        EXPECT_EQ(remoteSession(controller.id)["phase"], "ended");
        EXPECT_TRUE(host.unreadable.empty()) << host.unreadable[0];
    }
}

TEST_F(RelayTest, AHostEngineThatCannotStartRefusesTheController)
{
    HostAgent host(
        server.origin(), deviceId, deviceSecret, {{"BRISKO_HOST_FAULT", "wrong-access-code"}});
    ASSERT_TRUE(host.goOnline());
    Controller controller(server, account, deviceId);
    EXPECT_FALSE(controller.start(kAccessCode));
    EXPECT_EQ(controller.failure, "ENGINE_FAILED");
    const auto decisions = host.server.sentOfType("session_decision");
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0]["allow"], false);
    EXPECT_EQ(decisions[0]["reason"], "ENGINE_FAILED");
    EXPECT_TRUE(host.server.receivedOfType("session_closed").empty());
    EXPECT_EQ(remoteSession(controller.id)["phase"], "ended");
}

} // namespace
} // namespace testbed
