// The signalling WebSocket: host and controller authentication, the session request and its
// decision, relay of payloads, statistics, and session_closed at every kind of end.

#include "testbed/server/server_test_support.h"

namespace testbed::testing {
namespace {

// kClient has a form the server accepts as a client id, unlike "client_12" in
// ControllerTokenRules.
const std::string kDevice = "111122223333";
// The intruder below uses a secret of the same length and different content, so only the content
// decides.
const std::string kSecret(43, 's');
const std::string kClient = "client_000000000001";

// Each test starts a fresh server with one registered device and the demo account logged in.
class SignallingTest : public ServerFixture
{
public:
    void SetUp() override
    {
        startServer();
        control("POST", "devices", {{"id", kDevice}, {"secret", kSecret}, {"name", "Desk"}});
        demo = login("demo", "demo-password");
        // The device is one of demo's saved computers, so demo's lists show its sessions.
        api("PUT", "/api/contacts", &demo, {{"id", kDevice}, {"name", "Desk"}});
    }

    // Sends auth straight away without waiting for a reply; callers read auth_ok or the error with
    // next().
    std::unique_ptr<Peer> connectHost(const std::string &secret = kSecret)
    {
        auto host = std::make_unique<Peer>();
        EXPECT_TRUE(host->open(origin));
        host->send({{"type", "auth"}, {"role", "host"}, {"device_id", kDevice},
            {"device_secret", secret}, {"multi_session", "multi-control-v1"}});
        return host;
    }

    // An empty string is returned when the response has no token, after the status check has
    // already recorded the failure.
    std::string signalToken(const Login &who, const std::string &device = kDevice,
        const QByteArray &path = "/api/sessions")
    {
        const Response r = api("POST", path, &who, {{"device_id", device}});
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.json().value("signal_token", "");
    }

    // The cookie and origin travel on the handshake, because the server takes the controller's
    // identity from the upgrade request and checks the token's owner against it.
    std::unique_ptr<Peer> connectClient(
        const Login &who, const std::string &token, const std::string &clientId = kClient)
    {
        auto client = std::make_unique<Peer>();
        EXPECT_TRUE(client->open(
            origin, {{"Origin", QByteArray::fromStdString(origin)}, {"Cookie", who.cookie}}));
        client->send({{"type", "auth"}, {"role", "client"}, {"device_id", kDevice},
            {"client_id", clientId}, {"signal_token", token}});
        return client;
    }

    // Host online, a controller approved: both sides ready to relay.
    void approvedSession(std::unique_ptr<Peer> &host, std::unique_ptr<Peer> &client)
    {
        host = connectHost();
        ASSERT_EQ(host->next()["type"], "auth_ok");
        client = connectClient(demo, signalToken(demo));
        ASSERT_EQ(host->next()["type"], "session_request");
        // The reason is ignored on an approval; the server uses it only when allow is false.
        host->send({{"type", "session_decision"}, {"client_id", kClient}, {"allow", true},
            {"host_mode", ""}, {"reason", "DENIED"}});
        ASSERT_EQ(client->next()["type"], "auth_ok");
    }

    // Returns null when the server lists no session with that client id.
    Value phaseOf(const std::string &clientId)
    {
        const Value state = control("GET", "state");
        for (const Value &s : state["remote_sessions"]) {
            if (s["client_id"] == clientId)
                return s["phase"];
        }
        return nullptr;
    }

    Login demo;
};

TEST_F(SignallingTest, HostAuthenticatesAndReportsItsState)
{
    auto intruder = connectHost(std::string(43, 'w'));
    // A wrong secret gets AUTH_REQUIRED and a closed socket.
    EXPECT_EQ(intruder->next(), Value({{"type", "error"}, {"code", "AUTH_REQUIRED"}}));
    EXPECT_TRUE(intruder->waitClosed());

    // Configured before the host connects, because auth_ok carries the ICE servers current at that
    // moment.
    control("POST", "config",
        {{"ice_servers", Value::array({Value {{"urls", "stun:127.0.0.1:3478"}}})}});
    auto host = connectHost();
    const Value ok = host->next();
    EXPECT_EQ(ok["type"], "auth_ok");
    EXPECT_EQ(ok["features"], Value::array({"host-metrics-v1"}));
    EXPECT_EQ(ok["ice_servers"][0]["urls"], "stun:127.0.0.1:3478");

    auto status = [&] {
        return api("POST", "/api/devices/status", &demo, {{"ids", {kDevice, "999999999999"}}})
            .json();
    };
    EXPECT_EQ(status(),
        Value({{"devices", {{kDevice, true}, {"999999999999", false}}},
            {"paused", {{kDevice, false}, {"999999999999", false}}},
            {"busy", {{kDevice, false}, {"999999999999", false}}}}));
    host->send({{"type", "host_status"}, {"paused", true}});
    // The paused flag reaches the status list asynchronously, hence the polling.
    EXPECT_TRUE(spinUntil([&] { return status()["paused"][kDevice] == true; }));

    // Metrics go to the account's device metrics; a refresh asks the host again.
    const Value sample = {{"at", 1}, {"cpu", 12.5}, {"os", "Linux"}};
    host->send({{"type", "host_metrics"}, {"metrics", sample}});
    EXPECT_TRUE(spinUntil([&] {
        return api("GET", "/api/devices/metrics", &demo).json()["metrics"][kDevice] == sample;
    }));
    const Response refresh
        = api("POST", "/api/devices/metrics/refresh", &demo, {{"ids", Value::array()}});
    EXPECT_EQ(refresh.json()["requested"], Value::array({kDevice}));
    EXPECT_EQ(host->next(), Value({{"type", "metrics_request"}}));

    // A second connection of the same computer replaces the first.
    auto again = connectHost();
    EXPECT_EQ(again->next()["type"], "auth_ok");
    // The first connection is closed by the server, and the device stays online through its
    // replacement.
    EXPECT_TRUE(host->waitClosed());
    EXPECT_EQ(status()["devices"][kDevice], true);
    again->socket().close();
    EXPECT_TRUE(spinUntil([&] { return status()["devices"][kDevice] == false; }));
}

TEST_F(SignallingTest, SessionRequestDecisionRelayAndEnd)
{
    auto host = connectHost();
    ASSERT_EQ(host->next()["type"], "auth_ok");
    auto client = connectClient(demo, signalToken(demo));
    EXPECT_EQ(host->next(),
        Value({{"type", "session_request"}, {"client_id", kClient}, {"controller_name", "demo"},
            {"controller_id", kDemoId}}));
    // The controller hears nothing until the host decides.
    EXPECT_EQ(client->pending(), 0u); // no answer before the host decided

    host->send({{"type", "session_decision"}, {"client_id", kClient}, {"allow", true},
        {"host_mode", ""}, {"reason", "DENIED"}});
    // No ICE servers are configured in this test, so the list is empty.
    EXPECT_EQ(client->next(), Value({{"type", "auth_ok"}, {"ice_servers", Value::array()}}));

    // A message without a type is relayed as a payload.
    client->send({{"client_id", kClient}, {"payload", "<jingle action='session-initiate'/>"}});
    EXPECT_EQ(host->next(),
        Value({{"type", "signal"}, {"client_id", kClient},
            {"payload", "<jingle action='session-initiate'/>"}}));
    host->send({{"client_id", kClient}, {"payload", "<jingle action='session-accept'/>"}});
    EXPECT_EQ(client->next(),
        Value({{"type", "signal"}, {"client_id", kClient},
            {"payload", "<jingle action='session-accept'/>"}}));
    // Another client's id is not relayed.
    host->send({{"client_id", "client_999999999999"}, {"payload", "<x/>"}});

    host->send({{"type", "session_active"}, {"client_id", kClient}});
    // This is the session's first statistics sample, so only the totals and the route are stored.
    client->send({{"type", "session_stats"}, {"client_id", kClient},
        {"stats", {{"received_bytes", 1000}, {"sent_bytes", 200}, {"route", "direct"}}}});
    EXPECT_TRUE(spinUntil([&] { return phaseOf(kClient) == "active"; }));
    Value listed;
    EXPECT_TRUE(spinUntil([&] {
        listed = api("GET", "/api/workspace/sessions", &demo).json();
        return listed["sessions"].size() == 1 && listed["sessions"][0]["received_bytes"] == 1000;
    }));
    EXPECT_EQ(listed["active"], 1);
    EXPECT_EQ(listed["online"], 1);
    EXPECT_EQ(listed["sessions"][0]["client_id"], kClient);
    EXPECT_EQ(listed["sessions"][0]["device_name"], "Desk");
    EXPECT_EQ(listed["sessions"][0]["username"], "demo");
    EXPECT_EQ(listed["sessions"][0]["route"], "direct");

    host->send({{"type", "session_end"}, {"client_id", kClient}, {"reason", "OWNER_DISCONNECTED"}});
    // The host's own reason reaches the controller unchanged, and the host hears session_closed
    // because it approved the session.
    EXPECT_EQ(client->nextOfType("session_ended"),
        Value({{"type", "session_ended"}, {"code", "OWNER_DISCONNECTED"}}));
    EXPECT_TRUE(client->waitClosed());
    EXPECT_EQ(host->next(), Value({{"type", "session_closed"}, {"client_id", kClient}}));
    listed = api("GET", "/api/workspace/sessions", &demo).json();
    EXPECT_EQ(listed["active"], 0);
    // Only the approved session is recorded in history.
    ASSERT_EQ(listed["history"].size(), 1u);
    EXPECT_EQ(listed["history"][0]["end_code"], "OWNER_DISCONNECTED");
    const Value usage = api("GET", "/api/devices/usage", &demo).json();
    EXPECT_EQ(usage["summary"][kDevice]["sessions"], 1);
    EXPECT_EQ(usage["devices"][kDevice].size(), 30u);
    EXPECT_EQ(usage["devices"][kDevice][29], 1);
}

// Every way a running session ends tells the controller why and the host session_closed.
TEST_F(SignallingTest, EveryEndClosesTheSessionOnBothSides)
{
    struct Case
    {
        const char *name;
        std::function<void(SignallingTest &, Peer &host, Peer &client)> end;
        // A controller that closes its own socket is sent no session_ended, since the server skips
        // closed peers.
        const char *clientCode; // null: the controller left by itself
    };
    const Case cases[] = {
        {"controller disconnects",
            [](SignallingTest &, Peer &, Peer &client) { client.socket().close(); }, nullptr},
        {"controller's socket dropped",
            [](SignallingTest &t, Peer &, Peer &) {
                t.control("POST", "drop", {{"client_id", kClient}});
            },
            nullptr},
        {"workspace administrator ends it",
            [](SignallingTest &t, Peer &, Peer &) {
                EXPECT_EQ(t.api("POST",
                               "/api/workspace/sessions/" + QByteArray::fromStdString(kClient)
                                   + "/disconnect",
                               &t.demo, Value::object())
                              .status,
                    200);
            },
            "SESSION_ENDED"},
        {"controller's account ends its own",
            [](SignallingTest &t, Peer &, Peer &) {
                EXPECT_EQ(t.api("POST",
                               "/api/devices/" + QByteArray::fromStdString(kDevice) + "/disconnect",
                               &t.demo, {{"client_id", kClient}})
                              .status,
                    200);
            },
            "SESSION_ENDED"},
        {"test expires it",
            [](SignallingTest &t, Peer &, Peer &) {
                t.control(
                    "POST", "end-session", {{"client_id", kClient}, {"code", "TRANSPORT_LOST"}});
            },
            "TRANSPORT_LOST"},
    };
    // Every case reuses kClient. This works because the earlier session has Ended by then, and the
    // server lets an Ended client id be requested again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Peer> host, client;
        approvedSession(host, client);
        c.end(*this, *host, *client);
        if (c.clientCode) {
            EXPECT_EQ(client->nextOfType("session_ended"),
                Value({{"type", "session_ended"}, {"code", c.clientCode}}));
        }
        EXPECT_EQ(host->nextOfType("session_closed"),
            Value({{"type", "session_closed"}, {"client_id", kClient}}));
        EXPECT_TRUE(client->waitClosed());
        EXPECT_EQ(phaseOf(kClient), "ended");
        // The host is closed so the next case starts with a fresh host connection.
        host->socket().close();
        host->waitClosed();
    }
}

TEST_F(SignallingTest, HostLossEndsItsSessions)
{
    std::unique_ptr<Peer> host, client;
    approvedSession(host, client);
    // This token is issued while the host is still online.
    const std::string laterToken = signalToken(demo);
    control("POST", "drop", {{"device_id", kDevice}});
    EXPECT_EQ(client->nextOfType("session_ended"),
        Value({{"type", "session_ended"}, {"code", "TRANSPORT_LOST"}}));
    EXPECT_TRUE(client->waitClosed());
    EXPECT_TRUE(host->waitClosed());

    // A controller that got its token while the host was still there.
    auto late = connectClient(demo, laterToken, "client_000000000003");
    // The token passes every check, but with no host connected the late controller is refused with
    // TRANSPORT_LOST.
    EXPECT_EQ(late->next(), Value({{"type", "error"}, {"code", "TRANSPORT_LOST"}}));
    EXPECT_TRUE(late->waitClosed());
}

TEST_F(SignallingTest, RefusalsReachTheController)
{
    auto host = connectHost();
    ASSERT_EQ(host->next()["type"], "auth_ok");
    // Each refusal ends its request, so kClient can be requested again in the next round.
    for (const char *reason : {"DEVICE_BUSY", "HOST_PAUSED", "DENIED", "ENGINE_FAILED"}) {
        SCOPED_TRACE(reason);
        auto client = connectClient(demo, signalToken(demo));
        ASSERT_EQ(host->next()["type"], "session_request");
        host->send({{"type", "session_decision"}, {"client_id", kClient}, {"allow", false},
            {"reason", reason}});
        // The host's reason reaches the controller as the error code.
        EXPECT_EQ(client->next(), Value({{"type", "error"}, {"code", reason}}));
        EXPECT_TRUE(client->waitClosed());
    }
    // Refused requests were never sessions: the host hears nothing more.
    spinFor(50ms);
    // A refused request never set the host's engine flag, so no session_closed follows; the short
    // wait gives any stray message time to arrive.
    EXPECT_EQ(host->pending(), 0u);

    // A controller that gives up while the host decides: an approval after that is closed
    // again on the host.
    auto leaving = connectClient(demo, signalToken(demo));
    ASSERT_EQ(host->next()["type"], "session_request");
    // The controller leaves while its request is still undecided, which ends the request at once.
    leaving->socket().close();
    ASSERT_TRUE(leaving->waitClosed());
    EXPECT_TRUE(spinUntil([&] { return phaseOf(kClient) == "ended"; }));
    host->send({{"type", "session_decision"}, {"client_id", kClient}, {"allow", true}});
    // The host's approval came too late, so the engine it created is closed again at once.
    EXPECT_EQ(host->next(), Value({{"type", "session_closed"}, {"client_id", kClient}}));
}

TEST_F(SignallingTest, ControllerTokenRules)
{
    auto host = connectHost();
    ASSERT_EQ(host->next()["type"], "auth_ok");
    control("POST", "devices", {{"id", "444455556666"}, {"secret", kSecret}});
    const Login other = login("admin", "admin-password");
    const Login visitor = guest();

    // Offline devices get no token.
    EXPECT_EQ(api("POST", "/api/sessions", &demo, {{"device_id", "444455556666"}}).status, 404);

    struct Case
    {
        const char *name;
        const Login *cookie;
        std::string token;
        std::string clientId;
    };
    // This token is used up by the first connection, so the "token used before" case below is
    // refused.
    const std::string used = signalToken(demo);
    {
        auto first = connectClient(demo, used, "client_000000000007");
        ASSERT_EQ(host->next()["type"], "session_request");
    }
    const Case cases[] = {
        {"token of another account", &other, signalToken(demo), kClient},
        {"token used before", &demo, used, kClient},
        {"no cookie on the handshake", nullptr, signalToken(demo), kClient},
        {"guest token with account cookie", &demo,
            signalToken(visitor, kDevice, "/api/guest/sessions"), kClient},
        {"made-up token", &demo, std::string(43, 't'), kClient},
        {"bad client id", &demo, signalToken(demo), "client_12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_unique<Peer>();
        Headers headers = {{"Origin", QByteArray::fromStdString(origin)}};
        if (c.cookie)
            headers.emplace_back("Cookie", c.cookie->cookie);
        ASSERT_TRUE(client->open(origin, headers));
        client->send({{"type", "auth"}, {"role", "client"}, {"device_id", kDevice},
            {"client_id", c.clientId}, {"signal_token", c.token}});
        // Every failure gives the same AUTH_REQUIRED, so nothing tells the controller which check
        // failed.
        EXPECT_EQ(client->next(), Value({{"type", "error"}, {"code", "AUTH_REQUIRED"}}));
        EXPECT_TRUE(client->waitClosed());
    }
    // None of the refused attempts reached the host.
    EXPECT_EQ(host->pending(), 0u);

    // A guest's own token with its own cookie works.
    auto guestClient = connectClient(
        visitor, signalToken(visitor, kDevice, "/api/guest/sessions"), "client_000000000002");
    const Value request = host->next();
    // A guest's request reaches the host under the name "Guest" and with the guest's own id.
    EXPECT_EQ(request["controller_name"], "Guest");
    EXPECT_EQ(request["controller_id"], visitor.id);

    // Another site's page cannot open the endpoint at all.
    Peer foreign;
    // The origin check refuses the handshake itself.
    EXPECT_FALSE(foreign.open(origin, {{"Origin", "http://evil.example"}}));
}

TEST_F(SignallingTest, InjectedAuthRefusalAndDecisionDelay)
{
    control(
        "POST", "fault", {{"kind", "refuse-auth"}, {"role", "host"}, {"code", "AUTH_REQUIRED"}});
    auto refused = connectHost();
    EXPECT_EQ(refused->next(), Value({{"type", "error"}, {"code", "AUTH_REQUIRED"}}));
    // The fault no longer matches, so the second host authenticates.
    auto host = connectHost();
    ASSERT_EQ(host->next()["type"], "auth_ok");

    control("POST", "fault", {{"kind", "delay-decision"}, {"ms", 300}});
    auto client = connectClient(demo, signalToken(demo));
    ASSERT_EQ(host->next()["type"], "session_request");
    host->send({{"type", "session_decision"}, {"client_id", kClient}, {"allow", true}});
    // The decision has reached the server (its state says so) but not the controller yet.
    EXPECT_TRUE(
        spinUntil([&] { return control("GET", "state")["faults"]["decision_delays"] == 0; }));
    // The controller has still heard nothing.
    EXPECT_EQ(client->pending(), 0u);
    // The controller's auth_ok arrives only after the delay.
    EXPECT_EQ(client->next()["type"], "auth_ok");
}

TEST_F(SignallingTest, UnauthenticatedPeersAreDropped)
{
    ServerOptions options;
    // A short deadline keeps the silent-peer case quick.
    options.signalAuthTimeout = 50ms;
    startServer(options);
    Peer silent;
    ASSERT_TRUE(silent.open(origin));
    // A peer that never authenticates gets AUTH_REQUIRED when the deadline passes, and is then
    // closed.
    EXPECT_EQ(silent.next(), Value({{"type", "error"}, {"code", "AUTH_REQUIRED"}}));
    EXPECT_TRUE(silent.waitClosed());

    Peer garbled;
    ASSERT_TRUE(garbled.open(origin));
    garbled.socket().sendTextMessage("not json");
    // Non-JSON text aborts the connection without sending an error message.
    EXPECT_TRUE(garbled.waitClosed());
}

} // namespace
} // namespace testbed::testing
