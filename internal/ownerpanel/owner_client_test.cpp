/*
 * Drives OwnerClient against a local Panel that records every request and answers with statuses
 * and bodies the test can set. attachOwner is checked against accepted and refused addresses. The
 * fixture attaches a client to the running panel in SetUp. Each test then checks what the client
 * returned and which requests the panel saw: the headers sent, how the state is mapped into the
 * host-state object, the answer size limit, refusals, a closed panel and the flow of commands.
 */
#include "internal/ownerpanel/owner_client.h"

#include "internal/net/loopback_server.h"
#include "internal/net/test_support.h"

#include <QCoro/QCoroTask>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace ownerpanel {
namespace {

using base::json::Value;
using namespace net::testing;

// Forty letters plus the three other key characters make the 43 that attachOwner requires, so
// every fixture test uses the allowed - and _ characters.
const std::string kKey = std::string(40, 'k') + "-_9";

// A stand-in owner panel: /state answers what the test sets, /action is noted and answered 204
// (or what the test sets).
class Panel
{
public:
    Panel()
    {
        server.setHandler(
            [this](net::HttpServerRequest request) -> QCoro::Task<net::HttpServerResponse> {
                // Each request is recorded before it is answered, so tests can count them: a
                // refused command must leave this empty, and a followed redirect would add a
                // second entry.
                requests.push_back(request);
                net::HttpServerResponse response;
                // Only /action gets the action answer; every other path, including /state and any
                // redirect target, gets the state answer.
                if (request.path() == "/action") {
                    response.status = actionStatus;
                    response.body = actionBody;
                    co_return response;
                }
                response.status = stateStatus;
                // A 302 carries a Location, so a client that followed redirects would have
                // somewhere to go; the tests check that it does not.
                if (stateStatus == 302)
                    response.setHeader("Location", "/elsewhere");
                response.setHeader("Content-Type", "application/json");
                response.body = stateBody;
                co_return response;
            });
        EXPECT_TRUE(server.listen());
    }

    std::string address() const
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/#" + kKey;
    }

    net::LoopbackServer server;
    std::vector<net::HttpServerRequest> requests;
    int stateStatus = 200;
    int actionStatus = 204;
    QByteArray actionBody;
    // The default state uses the panel's own key names: a capitalised Name, password, error and an
    // extra key, which the snapshot renames, maps or drops.
    QByteArray stateBody
        = R"({"Name":"Biuro","id":"123456789012","server":"https://remote.example.com",
        "password":"abcd2345efgh","password_mode":"random","has_permanent_password":false,
        "password_modes_supported":true,"online":true,"paused":false,"connected":true,
        "autostart":true,"show":7,"settings":true,"error":"offline for now","extra":[1,2]})";
};

class OwnerClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Attaches to the address built from the panel's listening port; the ASSERT stops the test
        // before the null client could be used.
        auto attached = attachOwner(panel.address());
        ASSERT_TRUE(attached) << attached.error().describe();
        client = std::move(*attached);
    }

    // waitFor runs the task to its end, so each helper returns only after the panel has answered
    // or the call has failed.
    base::Result<Value> snapshot() { return QCoro::waitFor(client->snapshot(ctx)); }
    base::Result<Value> action(std::string name, std::string value = {})
    {
        return QCoro::waitFor(client->action(ctx, std::move(name), std::move(value)));
    }

    // Declared before client, so the panel is destroyed after the client.
    Panel panel;
    base::CancellationToken ctx;
    std::unique_ptr<OwnerClient> client;
};

TEST(AttachOwnerTest, TakesOnlyTheLoopbackAddressWithAKey)
{
    const std::string key(43, 'a');
    EXPECT_TRUE(attachOwner("http://127.0.0.1:8080/#" + key));
    EXPECT_TRUE(attachOwner("http://127.0.0.1:1024/#" + kKey));
    // This fragment is 45 raw characters and is accepted only because %61 is decoded before the
    // length check; 65535 is the top of the allowed port range.
    EXPECT_TRUE(attachOwner("http://127.0.0.1:65535/#%61" + key.substr(1)));
    for (const std::string &address : {
             "http://localhost:8080/#" + key,
             "http://127.0.0.1:80/#" + key,
             "http://127.0.0.1:1023/#" + key,
             "http://127.0.0.1:65536/#" + key,
             "http://127.0.0.1/#" + key,
             "https://127.0.0.1:8080/#" + key,
             "http://127.0.0.1:8080#" + key,
             "http://127.0.0.1:8080/panel#" + key,
             "http://127.0.0.1:8080/?a=1#" + key,
             "http://user@127.0.0.1:8080/#" + key,
             "http://127.0.0.1:8080/#" + key.substr(1),
             "http://127.0.0.1:8080/#" + key + "a",
             "http://127.0.0.1:8080/#+" + key.substr(1),
             "http://127.0.0.1:8080/#/" + key.substr(1),
             std::string("http://127.0.0.1:8080/"),
             "http://2130706433:8080/#" + key,
             std::string(),
         }) {
        auto attached = attachOwner(address);
        ASSERT_FALSE(attached) << address;
        EXPECT_EQ(attached.error().text(), "INVALID_OWNER_ENDPOINT") << address;
    }
}

TEST_F(OwnerClientTest, SnapshotMapsThePanelStateWithTheThreeHeaders)
{
    auto state = snapshot();
    ASSERT_TRUE(state) << state.error().describe();
    // The panel's password becomes random_password, error becomes state, extra is dropped, and
    // manage is true although the panel sent none; 15 keys in all.
    const Value expected
        = {{"name", "Biuro"}, {"id", "123456789012"}, {"server", "https://remote.example.com"},
            {"online", true}, {"paused", false}, {"connected", true}, {"autostart", true},
            {"random_password", "abcd2345efgh"}, {"password_mode", "random"},
            {"has_permanent_password", false}, {"password_modes_supported", true}, {"manage", true},
            {"state", "offline for now"}, {"show", 7}, {"settings", true}};
    EXPECT_EQ(*state, expected);
    ASSERT_EQ(panel.requests.size(), 1u);
    const net::HttpServerRequest &request = panel.requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/state");
    EXPECT_EQ(request.header("origin"), QByteArray::fromStdString(client->origin()));
    EXPECT_EQ(request.header("x-panel-key"), QByteArray::fromStdString(kKey));
    // The JSON content type is sent even on this GET, which carries no body.
    EXPECT_EQ(request.header("content-type"), "application/json");
}

TEST_F(OwnerClientTest, AnswerLimitsAndRefusals)
{
    // Exactly 16384 bytes are read; one more is too many.
    const QByteArray object = R"({"server":"https://remote.example.com"})";
    // The object plus padding spaces is exactly kMaxAnswerBytes, 16384 bytes, and it still parses
    // because trailing whitespace is valid JSON.
    panel.stateBody = object + QByteArray(kMaxAnswerBytes - object.size(), ' ');
    EXPECT_TRUE(snapshot());
    // One more space makes 16385 bytes, over the limit, which gives INVALID_OWNER_RESPONSE rather
    // than a decoding error.
    panel.stateBody += ' ';
    auto tooLong = snapshot();
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().text(), "INVALID_OWNER_RESPONSE");

    // A known key with the wrong type fails, although the earlier object, which lacked most keys,
    // passed.
    panel.stateBody = R"({"online":"yes"})";
    EXPECT_FALSE(snapshot());
    panel.stateBody = "not json";
    EXPECT_FALSE(snapshot());

    panel.requests.clear();
    panel.stateStatus = 302;
    auto redirected = snapshot();
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().text(), "OWNER_ACTION_DENIED");
    // Only one request arrived: the Location pointing to /elsewhere was never requested.
    EXPECT_EQ(panel.requests.size(), 1u) << "the redirect was followed";
    panel.stateStatus = 403;
    EXPECT_EQ(snapshot().error().text(), "OWNER_ACTION_DENIED");
}

// The status is looked at before any of the body, and a body is read only where it is used: a
// long refusal is still a refusal, and a long answer to an action, which nobody reads, is fine.
TEST_F(OwnerClientTest, TheStatusDecidesBeforeTheAnswersLength)
{
    // 65536 bytes, four times the limit, so reading the body before the status would turn these
    // refusals into INVALID_OWNER_RESPONSE.
    const QByteArray tooLong(4 * kMaxAnswerBytes, 'x');
    for (int status : {403, 500, 302}) {
        panel.stateStatus = status;
        panel.stateBody = tooLong;
        auto refused = snapshot();
        ASSERT_FALSE(refused) << status;
        EXPECT_EQ(refused.error().text(), "OWNER_ACTION_DENIED") << status;
    }

    panel.stateStatus = 200;
    panel.stateBody = R"({"name":"Biuro"})";
    panel.actionStatus = 200;
    // The oversized 200 answer to the action is not read: pause then reads the short state, and
    // quit needs nothing more.
    panel.actionBody = tooLong;
    auto paused = action("pause");
    ASSERT_TRUE(paused) << paused.error().describe();
    EXPECT_EQ((*paused)["name"], "Biuro");
    auto quit = action("quit");
    ASSERT_TRUE(quit) << quit.error().describe();
    EXPECT_EQ(*quit, Value(true));
    panel.actionStatus = 409;
    EXPECT_EQ(action("pause").error().text(), "OWNER_ACTION_DENIED");
}

TEST_F(OwnerClientTest, APanelThatIsGoneIsNoHost)
{
    // With nothing listening the connection is refused, and both snapshot and action report this
    // as no host.
    panel.server.close();
    auto state = snapshot();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text(), "HOST_ATTACHMENT_UNAVAILABLE");
    EXPECT_EQ(action("pause").error().text(), "HOST_ATTACHMENT_UNAVAILABLE");
}

TEST_F(OwnerClientTest, ActionsArePassedOnAndAnsweredWithTheState)
{
    auto paused = action("password", "Harbour-Light-42");
    ASSERT_TRUE(paused) << paused.error().describe();
    EXPECT_EQ((*paused)["name"], "Biuro");
    // Two requests: the POST carrying the command, then a GET of /state for the fresh snapshot.
    ASSERT_EQ(panel.requests.size(), 2u);
    EXPECT_EQ(panel.requests[0].method, "POST");
    EXPECT_EQ(panel.requests[0].target, "/action");
    EXPECT_EQ(panel.requests[0].header("x-panel-key"), QByteArray::fromStdString(kKey));
    EXPECT_EQ(*base::json::Parse(panel.requests[0].body.toStdString()),
        (Value {{"command", "password"}, {"value", "Harbour-Light-42"}}));
    EXPECT_EQ(panel.requests[1].target, "/state");

    panel.requests.clear();
    auto quit = action("quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ(*quit, Value(true));
    ASSERT_EQ(panel.requests.size(), 1u) << "quit reads no state";
    EXPECT_EQ(
        *base::json::Parse(panel.requests[0].body.toStdString()), (Value {{"command", "quit"}}));

    panel.requests.clear();
    panel.actionStatus = 400;
    EXPECT_EQ(action("pause").error().text(), "OWNER_ACTION_DENIED");
    // A refused action stops there, and no state is read after it.
    EXPECT_EQ(panel.requests.size(), 1u);

    panel.requests.clear();
    // Unknown commands, a differently cased Pause and an empty name are all refused before any
    // request is made.
    for (const char *name : {"pointer-remote", "update-start", "start", "install", "Pause", ""}) {
        auto refused = action(name, "on");
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().text(), "INVALID_COMMAND") << name;
    }
    EXPECT_TRUE(panel.requests.empty()) << "a refused command was sent";
}

} // namespace
} // namespace ownerpanel
