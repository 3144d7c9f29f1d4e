/*
 * Tests the discovery endpoint over real loopback sockets: each fixture test starts an endpoint on
 * a free port with a fixed origin and device id, sends raw HTTP/1.1 requests through exchange, and
 * cancels the context on teardown. The tests check the JSON body and its online flag, a table of
 * refused and answered requests with the headers each must or must not carry, failure on a taken
 * port, shutdown when the context ends, origin validation before listening, and the testing port
 * override.
 */
#include "internal/agent/discovery.h"

#include "internal/base/build_info.h"
#include "internal/base/json.h"
#include "internal/net/test_support.h"
#include "internal/platform/test_env.h"

#include <gtest/gtest.h>

#include <QTcpServer>

namespace agent {
namespace {

using namespace net::testing;

const std::string kOrigin = "https://remote.example.com";

class DiscoveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 asks for a free port so tests running side by side do not collide; port() then
        // reports the one chosen.
        auto started = StartDiscovery(ctx, kOrigin, "123456789012", 0);
        ASSERT_TRUE(started) << started.error().describe();
        discovery = *started;
        port = discovery->port();
        ASSERT_NE(port, 0);
    }

    void TearDown() override
    {
        // Cancelling the context stops the endpoint through its cancel callback before the fixture
        // releases the handle.
        ctx.cancel();
        drain();
    }

    // The only Host the loopback server accepts: the numeric loopback address with the actual
    // port.
    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(port); }

    RawResponse ask(
        const QByteArray &method, const QByteArray &target, const QList<QByteArray> &headers)
    {
        // The request has no body and ends with an empty line; a test that needs Content-Length
        // passes it among the headers.
        QByteArray request = method + " " + target + " HTTP/1.1\r\n";
        for (const QByteArray &line : headers)
            request += line + "\r\n";
        return exchange(port, request + "\r\n");
    }

    QList<QByteArray> good() const
    {
        return {"Host: " + host(), "Origin: " + QByteArray(kOrigin.c_str())};
    }

    base::CancellationToken ctx;
    std::shared_ptr<LocalDiscovery> discovery;
    quint16 port = 0;
};

TEST_F(DiscoveryTest, AnswersTheDeviceWithTheOnlineFlagOfTheMoment)
{
    RawResponse before = ask("GET", "/v1/device", good());
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(headerOf(before, "Content-Type"), "application/json");
    ASSERT_TRUE(before.body.endsWith("\n"));
    // The body ends in a newline, chopped off before parsing.
    auto body = base::json::Parse(before.body.chopped(1).toStdString());
    ASSERT_TRUE(body && body->is_object());
    const base::json::Value expected
        = {{"build", std::to_string(base::BuildNumber())}, {"id", "123456789012"},
            {"online", false}, {"server", kOrigin}, {"version", std::string(base::VersionText())}};
    EXPECT_EQ(*body, expected);

    // The running endpoint reports the new flag on the next request, with no restart.
    discovery->setOnline(true);
    auto after = base::json::Parse(ask("GET", "/v1/device", good()).body.chopped(1).toStdString());
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["online"], true);
}

struct Case
{
    const char *name;
    QByteArray method;
    QByteArray target;
    // "host" and "origin" stand for the right values.
    QList<QByteArray> headers;
    int status;
    QByteArray body;
    bool originHeaders; // Access-Control-Allow-Origin and Vary
};

TEST_F(DiscoveryTest, RefusesAndAnswersByTheTable)
{
    const QByteArray origin = "Origin: " + QByteArray(kOrigin.c_str());
    // Host and Origin refusals give 403 denied without CORS headers, duplicate Origin headers give
    // 400, path problems give 404, and only requests past the origin and path checks carry
    // Access-Control-Allow-Origin and Vary; only a GET preflight gets 204 with the method and
    // private-network headers.
    const QList<Case> cases = {
        {"localhost", "GET", "/v1/device", {"Host: localhost:" + QByteArray::number(port), origin},
            403, "denied", false},
        {"no host", "GET", "/v1/device", {origin}, 403, "denied", false},
        {"no origin", "GET", "/v1/device", {"Host: " + host()}, 403, "denied", false},
        {"other origin", "GET", "/v1/device", {"Host: " + host(), "Origin: https://evil.example"},
            403, "denied", false},
        {"origin with a slash", "GET", "/v1/device", {"Host: " + host(), origin + "/"}, 403,
            "denied", false},
        {"two origins", "GET", "/v1/device",
            {"Host: " + host(), origin, "Origin: https://evil.example"}, 400, {}, false},
        {"the same origin twice", "GET", "/v1/device", {"Host: " + host(), origin, origin}, 400, {},
            false},
        {"query", "GET", "/v1/device?x=1", {"Host: " + host(), origin}, 404, "404 page not found",
            false},
        {"other path", "GET", "/v1/devices", {"Host: " + host(), origin}, 404, "404 page not found",
            false},
        {"post", "POST", "/v1/device", {"Host: " + host(), origin, "Content-Length: 0"}, 405, "",
            true},
        {"preflight for get", "OPTIONS", "/v1/device",
            {"Host: " + host(), origin, "Access-Control-Request-Method: GET"}, 204, "", true},
        {"preflight for post", "OPTIONS", "/v1/device",
            {"Host: " + host(), origin, "Access-Control-Request-Method: POST"}, 405, "", true},
        {"preflight without a method", "OPTIONS", "/v1/device", {"Host: " + host(), origin}, 405,
            "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RawResponse answer = ask(c.method, c.target, c.headers);
        EXPECT_EQ(answer.status, c.status);
        // For 400 only the status is compared, not the body.
        if (c.status != 400) {
            EXPECT_EQ(answer.body.trimmed(), c.body);
        }
        // These two headers are set on the server itself, so every answer has them, refusals
        // included.
        EXPECT_EQ(headerOf(answer, "Cache-Control"), "no-store");
        EXPECT_EQ(headerOf(answer, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(headerOf(answer, "Access-Control-Allow-Origin"),
            c.originHeaders ? QByteArray(kOrigin.c_str()) : QByteArray());
        EXPECT_EQ(headerOf(answer, "Vary"), c.originHeaders ? "Origin" : "");
        const bool preflight = c.status == 204;
        EXPECT_EQ(
            headerOf(answer, "Access-Control-Allow-Private-Network"), preflight ? "true" : "");
        EXPECT_EQ(headerOf(answer, "Access-Control-Allow-Methods"), preflight ? "GET" : "");
    }
}

TEST_F(DiscoveryTest, ATakenPortFailsAndTheFirstEndpointKeepsAnswering)
{
    base::CancellationToken other;
    // Asking for the port the running endpoint holds makes listening fail, and the first endpoint
    // keeps answering.
    auto second = StartDiscovery(other, kOrigin, "123456789012", port);
    EXPECT_FALSE(second);
    other.cancel();
    EXPECT_EQ(ask("GET", "/v1/device", good()).status, 200);
}

TEST_F(DiscoveryTest, EndsWithItsContext)
{
    ctx.cancel();
    drain();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // No connection within a second shows the listener is gone once the context ended.
    EXPECT_FALSE(socket.waitForConnected(1000));
}

TEST(DiscoveryStartTest, AnInvalidOriginFailsBeforeListening)
{
    // The port is free; an endpoint that listened before checking would take it.
    QTcpServer probe;
    // Finds a free port and releases it, so any start that listened before rejecting the origin
    // would make the listen inside the loop fail.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    base::CancellationToken ctx;
    // Each is rejected: plain http, a trailing slash, a path, and an empty origin.
    for (const char *origin : {"http://remote.example.com", "https://remote.example.com/",
             "https://remote.example.com/path", ""}) {
        SCOPED_TRACE(origin);
        EXPECT_FALSE(StartDiscovery(ctx, origin, "123456789012", port));
        QTcpServer again;
        // The port can still be taken after each failed start, showing that nothing listened on
        // it.
        EXPECT_TRUE(again.listen(QHostAddress::LocalHost, port));
    }
    ctx.cancel();
}

TEST(DiscoveryStartTest, TestingBuildsTakeThePortFromTheEnvironment)
{
    platform::ScopedEnv env;
    // nullopt unsets the variable, giving the default port; 0 and 5123 come back exactly as given.
    env.set("HALCYRA_TEST_DISCOVERY_PORT", std::nullopt);
    EXPECT_EQ(DiscoveryPort(), kDiscoveryPort);
    env.set("HALCYRA_TEST_DISCOVERY_PORT", "0");
    EXPECT_EQ(DiscoveryPort(), 0);
    env.set("HALCYRA_TEST_DISCOVERY_PORT", "5123");
    EXPECT_EQ(DiscoveryPort(), 5123);
}

} // namespace
} // namespace agent
