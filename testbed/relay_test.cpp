// The testbed as a whole: two engines reach each other through halcyra-testbed-server. Small
// stand-ins for the host agent and the controller core (only what a session needs of them) sit
// between the server's /v1/realtime/signal and the engines' loopback endpoints, so every
// payload the engines exchange crosses the server before the engines open their own channel.

#include "testbed/engine/engine_test_support.h"
#include "testbed/signal_shims.h"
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
#include <tuple>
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
        std::tie(deviceId, deviceSecret) = EnrolDevice(server);
        ASSERT_FALSE(deviceId.empty());
        account = SignUp(server, "controller", "controller-password");
        ASSERT_FALSE(account.id.empty());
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
