/*
 * Checks a loopback HTTP/1.1 server by driving it over raw TCP and WebSocket clients. The cases
 * cover keep-alive and pipelining, exact Host matching, size and time limits, eviction at the
 * connection limit, back-pressure from a client that does not read, server-wide response headers,
 * and handing an upgrade off to a WebSocket handler. LoopbackServerTest starts a server with small
 * limits and an echo handler that counts its calls. Many cases assert that this count stays zero,
 * which shows the refusal happened before any handler ran. WebSocketTest adds an upgrade check and
 * a handler that takes ownership of accepted sockets and echoes their text.
 */
#include "internal/net/loopback_server.h"
#include "internal/net/test_support.h"

#include <QCoroTimer>
#include <QWebSocket>

#include <gtest/gtest.h>

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::spinFor;
using testing::spinUntil;

// Limits small enough to reach quickly. A Content-Length of 65 is one byte over the 64-byte body
// limit. The 150 ms header and body timeouts run out well inside ten 40 ms trickles (400 ms). The
// 200 ms idle timeout ends a keep-alive connection within the one-second waits.
LoopbackServerLimits shortLimits()
{
    LoopbackServerLimits limits;
    limits.maxHeaderBytes = 1024;
    limits.maxBodyBytes = 64;
    limits.headerTimeout = 150ms;
    limits.bodyTimeout = 150ms;
    limits.idleTimeout = 200ms;
    limits.maxConnections = 3;
    limits.maxWebSocketMessageBytes = 1024;
    return limits;
}

// Only the connection count changes; every other limit keeps the default of LoopbackServerLimits.
LoopbackServerLimits connectionLimit(int connections)
{
    LoopbackServerLimits limits;
    limits.maxConnections = connections;
    return limits;
}

// The Host value the server accepts by default. HostMustMatchExactly shows that "localhost", a
// missing port or another port are all refused.
QByteArray hostOf(const LoopbackServer &server)
{
    return "127.0.0.1:" + QByteArray::number(server.port());
}

class LoopbackServerTest : public ::testing::Test
{
protected:
    // The handler echoes method, target and body joined by spaces, so a GET without a body ends in
    // a space, as in "GET /a ". Only "/slow" pauses, which lets pipelined requests after it check
    // the order of answers.
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        server.setHandler([this](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
            // Counted on entry, before any pause, so a test can tell whether a request reached the
            // handler even if the client has left.
            ++handled;
            if (request.path() == "/slow")
                co_await QCoro::sleepFor(50ms);
            HttpServerResponse response = HttpServerResponse::text(
                200, request.method + " " + request.target + " " + request.body);
            response.setHeader("Cache-Control", "no-store");
            response.setHeader("Content-Security-Policy", "default-src 'none'");
            co_return response;
        });
    }

    QByteArray host() const { return "127.0.0.1:" + QByteArray::number(server.port()); }
    // extra goes before the blank line that ends the head, so each header in it must end with its
    // own CRLF.
    QByteArray get(const QByteArray &target, const QByteArray &extra = {}) const
    {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
    }

    LoopbackServer server {shortLimits()};
    int handled = 0;
};

TEST_F(LoopbackServerTest, KeepAliveAndPipelining)
{
    RawClient client(server.port());
    // The first write carries three whole requests (a GET, a POST with a 4-byte body, and
    // "/slow"). The fourth comes in a second write. The answers must keep request order even
    // though "/slow" answers 50 ms late.
    client.send(get("/a") + "POST /b HTTP/1.1\r\nHost: " + host()
        + "\r\nContent-Length: 4\r\n\r\nbody" + get("/slow"));
    client.send(get("/c"));
    const auto responses = client.waitResponses(4);
    ASSERT_EQ(responses.size(), 4);
    EXPECT_EQ(responses[0].body, "GET /a ");
    EXPECT_EQ(responses[1].body, "POST /b body");
    EXPECT_EQ(responses[2].body, "GET /slow ");
    EXPECT_EQ(responses[3].body, "GET /c ");
    EXPECT_TRUE(responses[0].head.contains("\r\nCache-Control: no-store\r\n"));
    EXPECT_TRUE(responses[0].head.contains("\r\nContent-Security-Policy: default-src 'none'\r\n"));
    // No request asked to close, so the last answer keeps the connection open.
    EXPECT_FALSE(responses[3].head.contains("Connection: close"));
    EXPECT_TRUE(client.connected());
}

TEST_F(LoopbackServerTest, ClosesWhenAsked)
{
    RawClient client(server.port());
    // The close header is asked for by the client; the answer repeats it and the server then ends
    // the connection.
    client.send(get("/a", "Connection: close\r\n"));
    const auto responses = client.waitResponses(1);
    ASSERT_EQ(responses.size(), 1);
    EXPECT_TRUE(responses[0].head.contains("\r\nConnection: close\r\n"));
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(LoopbackServerTest, HeadRequestGetsNoBody)
{
    RawClient client(server.port());
    // The HEAD answer announces the length of "HEAD /a ", which is 8 bytes, and is followed at
    // once by the next status line. This proves no body bytes were written for HEAD.
    client.send("HEAD /a HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" + get("/b"));
    spinUntil([&] { return client.received().contains("GET /b "); });
    EXPECT_TRUE(client.received().contains("Content-Length: 8\r\n\r\nHTTP/1.1 200 OK"));
}

TEST_F(LoopbackServerTest, HostMustMatchExactly)
{
    // A missing Host draws 400. A Host with the wrong name, no port, the wrong port or a foreign
    // name draws 421. Every case closes the connection and none reaches the handler.
    const QByteArray port = QByteArray::number(server.port());
    const struct
    {
        QByteArray hostLine;
        int status;
    } cases[] = {
        {"", 400},
        {"Host: localhost:" + port + "\r\n", 421},
        {"Host: 127.0.0.1\r\n", 421},
        {"Host: 127.0.0.1:1\r\n", 421},
        {"Host: evil.example:" + port + "\r\n", 421},
    };
    for (const auto &c : cases) {
        RawClient client(server.port());
        client.send("GET / HTTP/1.1\r\n" + c.hostLine + "\r\n");
        const auto responses = client.waitResponses(1);
        ASSERT_EQ(responses.size(), 1) << c.hostLine.constData();
        EXPECT_EQ(responses[0].status, c.status) << c.hostLine.constData();
        EXPECT_TRUE(client.waitClosed());
    }
    EXPECT_EQ(handled, 0);

    // Once "localhost:port" is allowed, "LocalHost" with the same port is served, so the name is
    // matched without regard to case.
    server.setAllowedHosts({"localhost:" + port});
    RawClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: LocalHost:" + port + "\r\n\r\n");
    ASSERT_EQ(client.waitResponses(1).value(0).status, 200);
}

TEST_F(LoopbackServerTest, LimitsAnswerAndClose)
{
    const struct
    {
        QByteArray request;
        int status;
    } cases[] = {
        {get("/", "X-Big: " + QByteArray(2000, 'a') + "\r\n"), 431},
        {"POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 65\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
    };
    for (const auto &c : cases) {
        RawClient client(server.port());
        client.send(c.request);
        const auto responses = client.waitResponses(1);
        ASSERT_EQ(responses.size(), 1);
        EXPECT_EQ(responses[0].status, c.status);
        EXPECT_TRUE(responses[0].head.contains("\r\nConnection: close\r\n"));
        EXPECT_TRUE(client.waitClosed());
    }
    // None of the limit refusals reaches the handler.
    EXPECT_EQ(handled, 0);
}

TEST_F(LoopbackServerTest, SlowPartsTimeOut)
{
    // Each case sends a start and then trickles one byte every 40 ms. If trickling reset the 150
    // ms clock, the connection would outlive all ten trickles and the EXPECT_LT would fail.
    const struct
    {
        const char *name;
        QByteArray sent;
        QByteArray trickle;
        int status; // 0: closed without an answer
    } cases[] = {
        {"nothing sent", "", "", 0},
        {"partial head", "GET / HTTP/1.1\r\nX-Slow: ", "a", 408},
        {"partial body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", "x", 408},
    };
    for (const auto &c : cases) {
        RawClient client(server.port());
        // An empty send writes nothing, so the first case is a connection that never sends a byte;
        // it is closed without any answer.
        client.send(c.sent);
        // Trickling bytes does not extend the time allowed (150 ms).
        int trickles = 0;
        for (; trickles < 10 && client.connected(); ++trickles) {
            spinFor(40ms);
            client.send(c.trickle);
        }
        EXPECT_LT(trickles, 10) << c.name;
        EXPECT_TRUE(client.waitClosed(1s)) << c.name;
        const auto responses = testing::parseResponses(client.received());
        // A status of 0 stands for "no response parsed" and matches the first case. The partial
        // head and the partial body both draw 408.
        EXPECT_EQ(responses.isEmpty() ? 0 : responses[0].status, c.status) << c.name;
    }
    EXPECT_EQ(handled, 0);
}

TEST_F(LoopbackServerTest, IdleKeepAliveCloses)
{
    RawClient client(server.port());
    client.send(get("/a"));
    ASSERT_EQ(client.waitResponses(1).size(), 1);
    // Only the 200 ms idle timeout can end this connection; the one parsed response shows the
    // close adds no answer of its own.
    EXPECT_TRUE(client.waitClosed(1s));
    EXPECT_EQ(testing::parseResponses(client.received()).size(), 1);
}

TEST_F(LoopbackServerTest, ClientGoneWhileHandlerRuns)
{
    {
        RawClient client(server.port());
        client.send(get("/slow"));
        // The client leaves scope while "/slow" is still sleeping in the handler.
        spinUntil([&] { return handled == 1; });
    }
    EXPECT_TRUE(spinUntil([&] { return server.connectionCount() == 0; }));
    // 80 ms outlasts the handler's 50 ms sleep, so its answer comes after the connection is gone.
    // The next request shows the server still serves.
    spinFor(80ms); // the handler finishes with nobody to answer
    RawClient client(server.port());
    client.send(get("/a"));
    EXPECT_EQ(client.waitResponses(1).value(0).status, 200);
}

// A connection that has sent a whole request head is never the one closed for a newer one.
TEST(LoopbackServer, ExcessConnectionsClosedAtOnceWhenNoneIsIdle)
{
    // Each client sends a whole head declaring 4 bytes but only one body byte, so both connections
    // wait for their bodies with the head complete.
    LoopbackServer server(connectionLimit(2));
    ASSERT_TRUE(server.listen());
    const QByteArray host = hostOf(server);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        clients.back()->send("POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 4\r\n\r\nb");
    }
    ASSERT_TRUE(spinUntil([&] { return server.connectionCount() == 2; }));
    spinFor(50ms); // both heads are in
    // With both connections at the limit holding complete heads, neither is evicted, so the new
    // connection is closed without a byte written.
    RawClient excess(server.port());
    EXPECT_TRUE(excess.waitClosed(1s));
    EXPECT_TRUE(excess.received().isEmpty());

    // Three more bytes complete the 4-byte body ("b" + "ody"). With no handler set, the server
    // answers 404.
    clients[0]->send("ody");
    EXPECT_EQ(clients[0]->waitResponses(1).value(0).status, 404) << "no handler: 404";
    clients.clear();
    EXPECT_TRUE(spinUntil([&] { return server.connectionCount() == 0; }));
    RawClient later(server.port());
    // Once the earlier clients are gone, a new connection is admitted and counted again.
    EXPECT_TRUE(spinUntil([&] { return server.connectionCount() == 1; }));
}

// Connections held open without a request cannot lock out one that sends its request: at the
// limit the one that has waited longest for a head goes.
TEST(LoopbackServer, AtTheLimitTheLongestWaitingConnectionMakesRoom)
{
    LoopbackServer server(connectionLimit(3));
    ASSERT_TRUE(server.listen());
    const QByteArray host = hostOf(server);
    server.setHandler([](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        co_return HttpServerResponse::text(200, "ok");
    });
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 3; ++i) {
        flood.push_back(std::make_unique<RawClient>(server.port()));
        // Waiting for each connection to be counted fixes the accept order, so flood[0] is the one
        // that has waited longest.
        ASSERT_TRUE(spinUntil([&] { return server.connectionCount() == i + 1; }));
        // Each flood connection sends an incomplete head and then stays silent. The 20 ms gap
        // gives them distinct ages.
        flood.back()->send("GET / HTTP/1.1\r\nHo"); // part of a head, then nothing
        spinFor(20ms);
    }
    std::vector<std::unique_ptr<RawClient>> owners; // kept open (and idle) to the end
    // Each round's owner is served at the limit by evicting the oldest flood connection. Owners
    // from earlier rounds stay open and idle, yet they are not chosen over older flood
    // connections. The count never rises above three.
    for (int round = 0; round < 3; ++round) {
        owners.push_back(std::make_unique<RawClient>(server.port()));
        RawClient &owner = *owners.back();
        owner.send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(owner.waitResponses(1).value(0).status, 200) << round;
        // The oldest held connection went, in the order they came.
        EXPECT_TRUE(flood[round]->waitClosed(1s)) << round;
        for (int later = round + 1; later < 3; ++later)
            EXPECT_TRUE(flood[later]->connected()) << round << " " << later;
        EXPECT_LE(server.connectionCount(), 3);
    }
}

TEST(LoopbackServer, RepeatedCheckedHeadersAreRefused)
{
    LoopbackServer server;
    ASSERT_TRUE(server.listen());
    int handled = 0;
    server.setHandler([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        ++handled;
        co_return HttpServerResponse::text(200, "ok");
    });
    // Only these two names are checked for repeats. They are compared without regard to case, as
    // the "origin"/"ORIGIN" and "x-session-key" cases show.
    server.setCheckedHeaders({"Origin", "X-Session-Key"});
    const QByteArray start
        = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n";
    const struct
    {
        QByteArray headers;
        int status;
    } cases[] = {
        {"Origin: http://a\r\nOrigin: http://evil.example\r\n", 400},
        {"X-Session-Key: k\r\nx-session-key: k\r\n", 400},
        {"origin: http://a\r\nX-Session-Key: k\r\nORIGIN: http://a\r\n", 400},
        {"Origin: http://a\r\nX-Session-Key: k\r\n", 200},
        {"X-Other: 1\r\nX-Other: 2\r\n", 200}, // not checked, so not refused
    };
    for (const auto &c : cases) {
        // testing::exchange is given a fresh port connection and a complete request for each case.
        const testing::RawResponse r = testing::exchange(server.port(), start + c.headers + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.headers.constData();
    }
    // Only the two 200 cases reach the handler; all three repeats are refused before it.
    EXPECT_EQ(handled, 2);
}

TEST(LoopbackServer, ForeignBytesGet400AtOnce)
{
    LoopbackServerLimits limits;
    limits.headerTimeout = 30s; // the answer must not wait for it
    LoopbackServer server(limits);
    ASSERT_TRUE(server.listen());
    const QByteArray host = "127.0.0.1:" + QByteArray::number(server.port());
    // The first input ends its lines with a bare LF. The second is eleven raw bytes; the explicit
    // length keeps its zero bytes in the QByteArray. Both must draw 400 and a close, long before
    // the 30 s header timeout.
    for (const QByteArray &bytes : {"GET / HTTP/1.1\nHost: " + host + "\n\n",
             QByteArray("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11)}) {
        RawClient client(server.port());
        client.send(bytes);
        EXPECT_EQ(client.waitResponses(1, 2s).value(0).status, 400) << bytes.toHex().constData();
        EXPECT_TRUE(client.waitClosed(2s));
    }
}

// A client that sends requests without reading the answers holds up its own requests instead of
// filling the server's memory; once it reads, every answer comes.
TEST(LoopbackServer, UnreadAnswersHoldBackFurtherRequests)
{
    LoopbackServerLimits limits;
    // A long write timeout keeps the server from dropping the slow reader, so the test sees
    // back-pressure rather than a disconnect.
    limits.writeTimeout = 30s;
    LoopbackServer server(limits);
    ASSERT_TRUE(server.listen());
    int handled = 0;
    server.setHandler([&](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        ++handled;
        // Each answer carries a 256 KiB body, so 400 answers total 100 MiB.
        co_return HttpServerResponse::text(200, QByteArray(256 * 1024, 'a'));
    });
    const QByteArray get
        = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n\r\n";
    constexpr int kRequests = 400; // 100 MiB of answers
    QTcpSocket client;
    // A small read buffer lets Qt take only 4 KiB off the socket while the test is not reading.
    client.setReadBufferSize(4096);
    client.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    QByteArray all;
    for (int i = 0; i < kRequests; ++i)
        all += get;
    // All 400 requests are written at once; the server must not handle them all while the answers
    // go unread.
    client.write(all);
    // Only what the kernel buffers of both ends and the server's small allowance hold is made.
    spinFor(500ms);
    EXPECT_LT(handled, kRequests / 2);

    // A read buffer size of 0 lifts the limit, and the readyRead handler now drains everything as
    // it comes.
    client.setReadBufferSize(0);
    qint64 read = 0;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { read += client.readAll().size(); });
    read += client.readAll().size();
    // Limits for a stall only: under the sanitizers on a busy machine the 100 MiB take a while.
    EXPECT_TRUE(spinUntil([&] { return handled == kRequests; }, 50s)) << handled;
    // The byte count exceeds 400 × 256 KiB once every body and its head have arrived.
    EXPECT_TRUE(spinUntil([&] { return read > kRequests * 256 * 1024; }, 50s)) << read;
}

TEST(LoopbackServer, OwnersHeadersAndHostRefusal)
{
    LoopbackServerLimits limits;
    limits.maxHeaderBytes = 1024;
    LoopbackServer server(limits);
    ASSERT_TRUE(server.listen());
    // These headers are added to every answer, including refusals and limit answers. A header set
    // by the handler replaces the server's, as the single "X-Frame: own" shows.
    server.setResponseHeaders({{"Cache-Control", "no-store"}, {"X-Frame", "deny"}});
    // The custom refusal replaces both the 421 for a wrong Host and the 400 for a missing Host;
    // both cases get 403 with this body.
    server.setHostRefusal(HttpServerResponse::text(403, "host\n"));
    server.setHandler([](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        HttpServerResponse response = HttpServerResponse::text(200, "ok\n");
        response.setHeader("X-Frame", "own");
        co_return response;
    });
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n";
    const struct
    {
        QByteArray request;
        int status;
        QByteArray body;
        QByteArray frame;
    } cases[] = {
        {"GET / HTTP/1.1\r\n" + host + "\r\n", 200, "ok\n", "own"},
        {"GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n", 403, "host\n", "deny"},
        {"GET / HTTP/1.1\r\n\r\n", 403, "host\n", "deny"},
        {"GET / HTTP/1.1\r\n" + host + "X-Big: " + QByteArray(2000, 'a') + "\r\n\r\n", 431, {},
            "deny"},
    };
    for (const auto &c : cases) {
        RawClient client(server.port());
        client.send(c.request);
        const auto responses = client.waitResponses(1);
        ASSERT_EQ(responses.size(), 1) << c.status;
        EXPECT_EQ(responses[0].status, c.status);
        // The 431 case has an empty expected body, so its body is not compared.
        if (!c.body.isEmpty()) {
            EXPECT_EQ(responses[0].body, c.body);
        }
        EXPECT_TRUE(responses[0].head.contains("\r\nCache-Control: no-store\r\n")) << c.status;
        EXPECT_TRUE(responses[0].head.contains("\r\nX-Frame: " + c.frame + "\r\n")) << c.status;
        // Exactly one X-Frame line, so the handler's value replaced the server's rather than
        // adding to it.
        EXPECT_EQ(responses[0].head.count("X-Frame"), 1) << c.status;
    }
}

TEST(LoopbackServer, OversizedBodyGoesToTheHandlerThenCloses)
{
    LoopbackServerLimits limits;
    limits.maxBodyBytes = 64;
    // With this flag, a declared body over the limit still reaches the handler, flagged and empty,
    // instead of being refused with 413.
    limits.oversizedBodyToHandler = true;
    LoopbackServer server(limits);
    ASSERT_TRUE(server.listen());
    QList<HttpServerRequest> seen;
    server.setHandler([&](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        seen.append(request);
        // 409 marks that the handler saw bodyTooLarge, which separates this path from a normal
        // 200.
        co_return HttpServerResponse::text(request.bodyTooLarge ? 409 : 200, "answer\n");
    });
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n";
    // The body is a request of its own: the server must not serve it.
    const QByteArray inner = "GET /inner HTTP/1.1\r\n" + host + "\r\n";
    // The inner request is padded with newlines to exactly 65 bytes, one past the limit. If the
    // server parsed these bytes after the answer, "/inner" would show up in seen.
    const QByteArray body = inner + QByteArray(65 - inner.size(), '\n');
    RawClient client(server.port());
    client.send("POST /up HTTP/1.1\r\n" + host + "Content-Length: 65\r\n\r\n" + body);
    const auto responses = client.waitResponses(1);
    ASSERT_EQ(responses.size(), 1);
    // The handler's 409 is sent with Connection: close, and the server then closes because the
    // unread body bytes are never consumed as a request.
    EXPECT_EQ(responses[0].status, 409);
    EXPECT_TRUE(responses[0].head.contains("\r\nConnection: close\r\n"));
    EXPECT_TRUE(client.waitClosed());
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].target, "/up");
    EXPECT_TRUE(seen[0].body.isEmpty());
}

TEST(LoopbackServer, WholeRequestTimeLimit)
{
    LoopbackServerLimits limits;
    limits.headerTimeout = 10s;
    limits.bodyTimeout = 10s;
    limits.idleTimeout = 10s;
    // Only the 300 ms whole-request limit is short; the 10 s head, body and idle limits cannot
    // explain a close.
    limits.requestTimeout = 300ms;
    LoopbackServer server(limits);
    ASSERT_TRUE(server.listen());
    server.setHandler([](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        co_return HttpServerResponse::text(200, request.body);
    });
    const QByteArray head = "POST / HTTP/1.1\r\nHost: 127.0.0.1:"
        + QByteArray::number(server.port()) + "\r\nContent-Length: 40\r\n\r\n";

    // A body trickled in is cut off by the request's limit, long before the body's own.
    RawClient slow(server.port());
    slow.send(head + "x");
    int trickles = 0;
    // Up to twenty 40 ms trickles (800 ms) would fill the 40-byte body if nothing cut it off. The
    // 300 ms request limit ends it first with 408.
    for (; trickles < 20 && slow.connected(); ++trickles) {
        spinFor(40ms);
        slow.send("x");
    }
    EXPECT_LT(trickles, 20);
    EXPECT_TRUE(slow.waitClosed(1s));
    EXPECT_EQ(testing::parseResponses(slow.received()).value(0).status, 408);

    // Time spent idle before a request does not count against it.
    RawClient kept(server.port());
    kept.send(head + QByteArray(40, 'a'));
    ASSERT_EQ(kept.waitResponses(1).size(), 1);
    // 400 ms idle exceeds the 300 ms request limit, so the connection surviving shows the clock
    // only starts with a new request.
    spinFor(400ms);
    // The second body comes in two 20-byte halves. The answer echoes all 40 bytes, showing both
    // halves joined into one body.
    kept.send(head + QByteArray(20, 'b'));
    spinFor(20ms);
    kept.send(QByteArray(20, 'b'));
    const auto responses = kept.waitResponses(2);
    ASSERT_EQ(responses.size(), 2);
    EXPECT_EQ(responses[1].status, 200);
    EXPECT_EQ(responses[1].body, QByteArray(40, 'b'));
}

TEST(LoopbackServer, UnreadResponseDropsTheConnection)
{
    LoopbackServerLimits limits;
    // With 100 ms allowed for a write to drain, a response that is never read ends the connection.
    limits.writeTimeout = 100ms;
    LoopbackServer server(limits);
    ASSERT_TRUE(server.listen());
    server.setHandler([](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        // More than the kernel buffers of both ends hold.
        co_return HttpServerResponse::text(200, QByteArray(64 * 1024 * 1024, 'z'));
    });
    QTcpSocket client;
    // Qt's own buffer then stops at 1 KiB, so the 64 MiB answer backs up in the kernel buffers and
    // the server's write cannot finish.
    client.setReadBufferSize(1024); // and never read
    client.connectToHost(QHostAddress::LocalHost, server.port());
    ASSERT_TRUE(spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    client.write(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n\r\n");
    ASSERT_TRUE(spinUntil([&] { return server.connectionCount() == 1; }));
    // Building and pushing 64 MiB into the socket takes a while on a busy machine; the limit
    // only guards against a hang.
    EXPECT_TRUE(spinUntil([&] { return server.connectionCount() == 0; }, 60s));
}

TEST(LoopbackServer, RefusesNonLoopbackAddresses)
{
    // Each of these four addresses fails listen() with the same error text; elsewhere the tests
    // call listen() with no address.
    for (const char *address : {"0.0.0.0", "::", "::1", "192.0.2.1"}) {
        LoopbackServer server;
        const auto status = server.listen(QHostAddress(QString::fromLatin1(address)));
        ASSERT_FALSE(status) << address;
        EXPECT_EQ(status.error().text(), "loopback address required");
    }
}

TEST(LoopbackServer, HandlerExceptionAnswers500)
{
    LoopbackServer server;
    ASSERT_TRUE(server.listen());
    server.setHandler([](HttpServerRequest) -> QCoro::Task<HttpServerResponse> {
        throw std::runtime_error("boom");
        // The co_return makes the lambda a coroutine, so the exception leaves through the task
        // rather than at the call. The server turns it into 500.
        co_return HttpServerResponse {};
    });
    RawClient client(server.port());
    client.send(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n\r\n");
    EXPECT_EQ(client.waitResponses(1).value(0).status, 500);
}

class WebSocketTest : public LoopbackServerTest
{
protected:
    void SetUp() override
    {
        LoopbackServerTest::SetUp();
        // The check refuses any query other than "token=good" with a 403 body; returning an empty
        // optional accepts the upgrade.
        server.setWebSocketCheck([this](const HttpServerRequest &upgrade) {
            std::optional<HttpServerResponse> refusal;
            ++checked;
            if (upgrade.query() != "token=good")
                refusal = HttpServerResponse::text(403, "forbidden\n");
            return refusal;
        });
        // Every socket the server hands over is kept in sockets and answers each text message with
        // "echo " and the text.
        server.setWebSocketHandler([this](QWebSocket *socket) {
            ++accepted;
            sockets.emplace_back(socket); // ours now
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                [socket](const QString &text) { socket->sendTextMessage("echo " + text); });
        });
    }

    // Builds an upgrade request through get(), so the Host is the server's own; version lets a
    // case offer a version other than 13.
    QByteArray upgrade(const QByteArray &target, const QByteArray &version = "13") const
    {
        return get(target,
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: "
                + version + "\r\n");
    }
    QUrl url(const QString &query) const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?%2").arg(server.port()).arg(query));
    }

    int checked = 0;
    int accepted = 0;
    std::vector<std::unique_ptr<QWebSocket>> sockets;
};

TEST_F(WebSocketTest, AcceptedSocketExchangesMessages)
{
    QWebSocket client;
    QStringList received;
    QObject::connect(&client, &QWebSocket::textMessageReceived,
        [&](const QString &text) { received.append(text); });
    // The ping goes out only once the handshake completes, so the first echo proves the upgrade
    // was accepted and handed off.
    QObject::connect(&client, &QWebSocket::connected, [&] { client.sendTextMessage("ping"); });
    client.open(url("token=good"));
    ASSERT_TRUE(spinUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList {"echo ping"});
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(handled, 0);
    // After the handoff the socket is owned by the handler and no longer counted among the
    // server's connections.
    EXPECT_TRUE(spinUntil([&] { return server.connectionCount() == 0; }))
        << "handed-off sockets no longer count";

    // The server's message limit applies to accepted sockets.
    client.sendTextMessage(QString(2000, 'x'));
    // 2000 characters exceed the 1024-byte message limit of shortLimits, and the server's side
    // closes with CloseCodeTooMuchData.
    EXPECT_TRUE(spinUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(client.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

TEST_F(WebSocketTest, RefusedUpgradesNeverReachTheWebSocketServer)
{
    const struct
    {
        QByteArray request;
        int status;
    } cases[] = {
        {upgrade("/ws?token=bad"), 403},
        {upgrade("/ws?token=good", "8"), 426},
        {"GET /ws?token=good HTTP/1.1\r\nHost: 127.0.0.2:1\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n",
            421},
    };
    for (const auto &c : cases) {
        RawClient client(server.port());
        client.send(c.request);
        const auto responses = client.waitResponses(1);
        ASSERT_EQ(responses.size(), 1);
        EXPECT_EQ(responses[0].status, c.status);
        EXPECT_TRUE(client.waitClosed());
    }
    // Only the bad-token request reached the check; the other two were refused by the server's own
    // rules first.
    EXPECT_EQ(checked, 1) << "only the request that passed our own checks is offered";
    EXPECT_EQ(accepted, 0);

    // A real client with a bad token passes the server's rules, is refused by the check, and ends
    // unconnected; no socket is ever handed over.
    QWebSocket refused;
    refused.open(url("token=bad"));
    EXPECT_TRUE(spinUntil(
        [&] { return checked == 2 && refused.state() == QAbstractSocket::UnconnectedState; }));
    spinFor(20ms);
    EXPECT_EQ(accepted, 0);
}

TEST_F(WebSocketTest, RawHandshakeIsReplayedToTheWebSocketServer)
{
    RawClient client(server.port());
    // Fragmented on purpose: our parser reads it in two reads, the WebSocket server needs it whole.
    const QByteArray request = upgrade("/ws?token=good");
    // 20 bytes split the request line from the rest, so the server has to gather the head across
    // two reads before replaying it.
    client.send(request.left(20));
    spinFor(20ms);
    client.send(request.mid(20));
    ASSERT_TRUE(spinUntil([&] { return accepted == 1; }));
    // The WebSocket side answers with 101 and an accept key. Its presence shows the handshake
    // reached it whole, with the original key.
    ASSERT_TRUE(spinUntil([&] { return client.received().contains("\r\n\r\n"); }));
    EXPECT_TRUE(client.received().startsWith("HTTP/1.1 101"));
    // The accept key for the sample nonce of RFC 6455.
    EXPECT_TRUE(client.received().contains("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

} // namespace
} // namespace net
