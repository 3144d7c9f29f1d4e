/*
 * Tests HttpClient against local servers in the same process. A LoopbackServer serves ordinary
 * HTTP and a ScriptedServer writes raw answers by hand. A plain QTcpServer acts as a silent proxy,
 * and a QSslServer serves TLS. Each test runs the event loop through QCoro::waitFor or spinUntil
 * until the request or stream ends, so the servers answer on the same thread. The cases cover
 * statuses without redirects, the body cap, failure classification, bypassing the proxy,
 * cancellation on destruction, streaming through an SseReader, a shared cookie jar and custom root
 * certificates.
 */
#include "internal/net/http_client.h"
#include "internal/net/loopback_server.h"
#include "internal/net/sse_reader.h"
#include "internal/net/tls_test_support.h"

#include <QNetworkCookieJar>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using testing::spinUntil;
using testing::testFile;

// Builds a request with a 3 s time-out: long enough for loopback answers, short enough that a hang
// fails the test quickly.
HttpRequest request(
    const QByteArray &url, const QByteArray &method = "GET", const QByteArray &body = {})
{
    HttpRequest r;
    r.method = method;
    r.url = QUrl(QString::fromLatin1(url));
    r.body = body;
    r.timeout = 3s;
    return r;
}

// Answers every request once its head has arrived.
void answerWith(QTcpSocket *socket, QByteArray answer, bool close)
{
    // Each readyRead reads everything buffered and answers once that chunk holds the blank line
    // that ends a request head; the request body is not waited for. With close, disconnecting
    // right after the write is what ends a response that has no Content-Length.
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer, close] {
        if (!socket->readAll().contains("\r\n\r\n"))
            return;
        socket->write(answer);
        if (close)
            socket->disconnectFromHost();
    });
}

TEST(HttpClient, StatusesAreResponsesAndRedirectsAreNotFollowed)
{
    LoopbackServer server;
    ASSERT_TRUE(server.listen());
    QList<QByteArray> seen;
    // Records every path the server receives, so the test can show that the redirect target was
    // never requested.
    server.setHandler([&seen](HttpServerRequest r) -> QCoro::Task<HttpServerResponse> {
        seen.append(r.path());
        if (r.path() == "/moved") {
            HttpServerResponse response = HttpServerResponse::text(302, "");
            response.setHeader("Location", "/target");
            co_return response;
        }
        // Echoes the method, the X-Test header (looked up in lower case) and the body, which shows
        // that each method and body reach the server.
        if (r.path() == "/echo")
            co_return HttpServerResponse::text(
                200, r.method + ":" + r.header("x-test") + ":" + r.body);
        co_return HttpServerResponse::text(404, "none\n");
    });
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(server.port());

    HttpClient client;
    // A 302 and a 404 come back as successful results that carry their status and body.
    const struct
    {
        QByteArray method;
        QByteArray path;
        QByteArray body;
        int status;
        QByteArray responseBody;
    } cases[] = {
        {"GET", "/moved", "", 302, ""},
        {"GET", "/missing", "", 404, "none\n"},
        {"PUT", "/echo", "data", 200, "PUT:yes:data"},
        {"POST", "/echo", "", 200, "POST:yes:"},
        {"DELETE", "/echo", "", 200, "DELETE:yes:"},
    };
    for (const auto &c : cases) {
        HttpRequest r = request(base + c.path, c.method, c.body);
        r.headers.append({QByteArray("X-Test"), QByteArray("yes")});
        const auto result = QCoro::waitFor(client.send(r));
        ASSERT_TRUE(result) << c.path.constData() << ": " << result.error().describe();
        EXPECT_EQ(result->status, c.status) << c.method.constData() << " " << c.path.constData();
        EXPECT_EQ(result->body, c.responseBody)
            << c.method.constData() << " " << c.path.constData();
    }
    // Sent again to read the Location header, which is looked up in lower case.
    const auto moved = QCoro::waitFor(client.send(request(base + "/moved")));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->header("location"), "/target");
    // With manual redirects the 302 is only returned, so /target never reaches the server.
    EXPECT_FALSE(seen.contains("/target"));
}

TEST(HttpClient, BodyCap)
{
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    // With maxResponseBytes at 1000, a body of exactly 1000 bytes fits, because the cap refuses
    // only sizes above it. A Content-Length over the cap fails from the head alone. A body without
    // a length is refused as soon as the bytes received would pass 1000, whether or not the server
    // ever ends it.
    const struct
    {
        const char *name;
        QByteArray answer;
        bool close;
        int fits; // the body size when it fits, or -1
    } cases[] = {
        {"announced", ok + "Content-Length: 1000\r\n\r\n" + QByteArray(1000, 'b'), false, 1000},
        // Refused on the announcement alone: the body never comes.
        {"announced too large", ok + "Content-Length: 1001\r\n\r\n", false, -1},
        {"ends at close", ok + "\r\n" + QByteArray(1000, 'b'), true, 1000},
        // Refused as the bytes arrive: this body never ends.
        {"grows too large", ok + "\r\n" + QByteArray(1001, 'b'), false, -1},
        {"much too large", ok + "\r\n" + QByteArray(3 * 1024 * 1024, 'b'), true, -1},
    };
    // One client serves every case, while each case gets a fresh ScriptedServer that lives only
    // for that iteration.
    HttpClient client;
    for (const auto &c : cases) {
        ScriptedServer server([&](QTcpSocket *s) { answerWith(s, c.answer, c.close); });
        HttpRequest r = request(server.url());
        r.maxResponseBytes = 1000;
        const auto result = QCoro::waitFor(client.send(r));
        if (c.fits >= 0) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().describe();
            EXPECT_EQ(result->body.size(), c.fits) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().text(), "response too large") << c.name;
        }
    }
}

TEST(HttpClient, FailuresAreClassified)
{
    ScriptedServer silent([](QTcpSocket *) {});
    quint16 closedPort = 0;
    {
        // The probe listens only to learn a free port and is destroyed at the end of the block, so
        // a connection to that port is normally refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    const struct
    {
        QByteArray url;
        base::ErrorKind kind;
        bool timedOut;
        // Only the silent server is meant to run out of time; the others fail well before a
        // limit that a busy machine cannot reach.
        std::chrono::milliseconds timeout = 10s;
    } cases[] = {
        {silent.url(), base::ErrorKind::Network, true, 200ms},
        {"http://127.0.0.1:" + QByteArray::number(closedPort) + "/", base::ErrorKind::Network,
            false},
        // .invalid never resolves, and fails without asking the network.
        {"http://nonexistent.invalid/", base::ErrorKind::Dns, false},
    };
    HttpClient client;
    for (const auto &c : cases) {
        HttpRequest r = request(c.url);
        r.timeout = c.timeout;
        const auto result = QCoro::waitFor(client.send(r));
        ASSERT_FALSE(result) << c.url.constData();
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().describe();
        EXPECT_EQ(result.error().timedOut(), c.timedOut) << result.error().describe();
    }
}

// The environment's proxy is followed unless the client is told to connect directly (Qt never
// sends loopback addresses through a proxy, so the target is a name that cannot resolve).
TEST(HttpClient, DirectConnectionIgnoresTheEnvironmentsProxy)
{
    // Stands in for a proxy that takes connections and never replies, so a request sent through it
    // can only time out; held counts the connections that arrived.
    QTcpServer proxy;
    ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost));
    std::vector<std::unique_ptr<QTcpSocket>> held; // taken and never answered
    QObject::connect(&proxy, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = proxy.nextPendingConnection())
            held.emplace_back(socket);
    });
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.serverPort());
    // Puts a variable back on scope exit, or removes it if it was unset, so the test leaves the
    // environment as it found it.
    struct Saved
    {
        const char *name;
        std::optional<QByteArray> value;
        ~Saved() { value ? qputenv(name, *value) : qunsetenv(name); }
    };
    auto saved = [](const char *name) {
        return Saved {
            name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt};
    };
    const Saved keptProxy = saved("http_proxy");
    const Saved keptNoProxy = saved("no_proxy");
    // Both variables are set before either client is made, and no_proxy is cleared so nothing
    // exempts the target.
    qputenv("http_proxy", proxyUrl);
    qunsetenv("no_proxy");

    // The proxied round runs first with a 300 ms time-out and leaves one held connection. The
    // direct round must fail with Dns and leave that count at one.
    for (const bool direct : {false, true}) {
        HttpClient client;
        if (direct)
            client.setDirectConnection();
        HttpRequest r = request("http://nonexistent.invalid/");
        r.timeout = direct ? 10s : 300ms;
        const auto result = QCoro::waitFor(client.send(r));
        ASSERT_FALSE(result);
        if (direct) {
            EXPECT_EQ(result.error().kind(), base::ErrorKind::Dns) << result.error().describe();
            EXPECT_EQ(held.size(), 1u) << "the direct request did not go to the proxy";
        } else {
            EXPECT_EQ(held.size(), 1u) << "without it the proxy is asked";
        }
    }
}

TEST(HttpClient, ClassifyNetworkError)
{
    using E = QNetworkReply::NetworkError;
    // One list for each outcome of the handshake case: a host-name mismatch and a self-signed
    // certificate are trust errors, UnspecifiedError is not, so that last list gives a plain
    // Network error.
    const QList<QSslError> mismatch {QSslError(QSslError::HostNameMismatch)};
    const QList<QSslError> untrusted {QSslError(QSslError::SelfSignedCertificate)};
    const QList<QSslError> other {QSslError(QSslError::UnspecifiedError)};
    const struct
    {
        E code;
        QList<QSslError> ssl;
        base::ErrorKind kind;
        bool timedOut;
    } cases[] = {
        {E::HostNotFoundError, {}, base::ErrorKind::Dns, false},
        {E::SslHandshakeFailedError, mismatch, base::ErrorKind::TlsTrust, false},
        {E::SslHandshakeFailedError, untrusted, base::ErrorKind::TlsTrust, false},
        {E::SslHandshakeFailedError, other, base::ErrorKind::Network, false},
        {E::TimeoutError, {}, base::ErrorKind::Network, true},
        {E::OperationCanceledError, {}, base::ErrorKind::Canceled, false},
        {E::ConnectionRefusedError, {}, base::ErrorKind::Network, false},
        {E::RemoteHostClosedError, {}, base::ErrorKind::Network, false},
        {E::ProtocolFailure, {}, base::ErrorKind::Network, false},
    };
    for (const auto &c : cases) {
        // Only kind and timedOut are compared; the non-empty detail becomes a wrapped cause that
        // the test does not read.
        const base::Error e = classifyNetworkError(c.code, "detail", c.ssl);
        EXPECT_EQ(e.kind(), c.kind) << int(c.code);
        EXPECT_EQ(e.timedOut(), c.timedOut) << int(c.code);
    }
}

TEST(HttpClient, DestroyedClientEndsRequestsWithCanceled)
{
    int connections = 0;
    ScriptedServer silent([&](QTcpSocket *) { ++connections; });
    auto client = std::make_unique<HttpClient>();
    auto pending = client->send(request(silent.url()));
    std::optional<base::Status> streamEnd;
    HttpStreamHandlers handlers;
    handlers.onEnd = [&](base::Status end) { streamEnd = end; };
    auto stream = client->openStream(request(silent.url()), handlers);
    // Waiting for both connections ensures that both replies are in flight before the client is
    // destroyed.
    ASSERT_TRUE(spinUntil([&] { return connections == 2; }));

    // Destroying the client aborts each reply, which Qt reports as OperationCanceledError and
    // which is classified as Canceled.
    client.reset();
    const auto result = QCoro::waitFor(pending);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), base::ErrorKind::Canceled);
    // The stream's end is posted to the event loop, so the test waits for it instead of checking
    // at once.
    ASSERT_TRUE(spinUntil([&] { return streamEnd.has_value(); }));
    ASSERT_FALSE(*streamEnd);
    EXPECT_EQ(streamEnd->error().kind(), base::ErrorKind::Canceled);
    stream.reset(); // outliving the client is fine
}

// Fixture that records what a stream delivers: the head, the SSE events parsed from each data
// chunk, and the end status.
class StreamTest : public ::testing::Test
{
protected:
    std::unique_ptr<HttpStream> open(const QByteArray &url, std::chrono::milliseconds timeout = 3s)
    {
        HttpStreamHandlers handlers;
        handlers.onResponse = [this](const HttpResponse &head) { this->head = head; };
        handlers.onData = [this](QByteArrayView chunk) {
            // ASSERT_TRUE here returns only from the lambda, but it still marks the test as
            // failed.
            ASSERT_TRUE(reader.feed(std::string_view(chunk.data(), chunk.size()), events));
        };
        handlers.onEnd = [this](base::Status status) { end = status; };
        HttpRequest r = request(url);
        r.timeout = timeout;
        return client.openStream(r, handlers);
    }

    HttpClient client;
    SseReader reader;
    std::vector<SseEvent> events;
    std::optional<HttpResponse> head;
    std::optional<base::Status> end;
};

// Sends an event stream in two parts, then ends it.
void streamTwoEvents(QTcpSocket *socket)
{
    // The head and first event go out as soon as the request head arrives. With Connection: close
    // and no length, the body ends when the socket disconnects.
    answerWith(socket,
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
        "data: one\n\n",
        false);
    // 30 ms later the second event, with an id and CRLF line endings, is written on its own and
    // the connection is closed.
    QTimer::singleShot(30ms, socket, [socket] {
        socket->write("id: 2\ndata: two\r\n\r\n");
        socket->disconnectFromHost();
    });
}

TEST_F(StreamTest, DeliversEventsAsTheyCome)
{
    ScriptedServer server(streamTwoEvents);
    auto stream = open(server.url());
    // onEnd fires once the disconnect ends the body, and it reports success because the reply
    // finished without error.
    ASSERT_TRUE(spinUntil([&] { return end.has_value(); }));
    EXPECT_TRUE(*end);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
    // Events default to the type message, and the first one carries no id.
    const std::vector<SseEvent> expected {{"message", "one", ""}, {"message", "two", "2"}};
    EXPECT_EQ(events, expected);
    // A stream that ended by itself counts as closed too, not only one closed through close().
    EXPECT_FALSE(stream->isOpen());
}

TEST_F(StreamTest, ClosedStreamIsSilent)
{
    ScriptedServer server(streamTwoEvents);
    auto stream = open(server.url());
    // Closing after the first event aborts the reply. Waiting 80 ms, past the 30 ms delay of the
    // second event, shows that neither more data nor onEnd arrives.
    ASSERT_TRUE(spinUntil([&] { return events.size() == 1; }));
    stream->close();
    testing::spinFor(80ms);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_FALSE(end);
}

TEST_F(StreamTest, HeadTimeOut)
{
    ScriptedServer silent([](QTcpSocket *) {});
    // The 100 ms time-out covers only the wait for the head. When it fires, the reply is aborted
    // and onEnd reports a timed-out error with no head delivered.
    auto stream = open(silent.url(), 100ms);
    ASSERT_TRUE(spinUntil([&] { return end.has_value(); }));
    ASSERT_FALSE(*end);
    EXPECT_TRUE(end->error().timedOut());
    EXPECT_FALSE(head);
}

TEST(HttpClient, SharedCookieJar)
{
    LoopbackServer server;
    ASSERT_TRUE(server.listen());
    server.setHandler([](HttpServerRequest r) -> QCoro::Task<HttpServerResponse> {
        // Echoes the Cookie header the request carried; /set also sets a session cookie.
        HttpServerResponse response = HttpServerResponse::text(200, r.header("cookie"));
        if (r.path() == "/set")
            response.setHeader("Set-Cookie", "session=s1; Path=/; HttpOnly");
        co_return response;
    });
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(server.port());

    // The jar lives on the test's stack and outlives both clients. setCookieJar gives the jar back
    // its own parent, so destroying the first client's manager does not delete it.
    QNetworkCookieJar jar;
    {
        HttpClient first;
        first.setCookieJar(&jar);
        ASSERT_TRUE(QCoro::waitFor(first.send(request(base + "/set"))));
    }
    // The second client sends the cookie the first one stored, which shows that the jar is shared
    // between clients.
    HttpClient second;
    second.setCookieJar(&jar);
    EXPECT_EQ(second.cookieJar(), &jar);
    const auto result = QCoro::waitFor(second.send(request(base + "/get")));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, "session=s1");
}

TEST(HttpClient, TlsTrustsOnlyTheRootsFile)
{
    const testing::LoopbackTls tls = testing::localhostTls();
    // A null key would mean the test certificates did not load, and every case would then fail for
    // that reason instead.
    ASSERT_FALSE(tls.server.privateKey().isNull());

    QSslServer server;
    server.setSslConfiguration(tls.server);
    QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection())
            answerWith(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false);
    });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const QByteArray port = QByteArray::number(server.serverPort());

    const struct
    {
        bool roots;
        QByteArray host;
        bool trusted;
    } cases[] = {
        {false, "localhost", false}, {true, "localhost", true},
        {true, "127.0.0.1", false}, // the certificate names localhost only
    };
    for (const auto &c : cases) {
        // A new client each round, so roots set in one case do not carry over into the next.
        HttpClient client;
        if (c.roots) {
            ASSERT_TRUE(client.setRootCertificatesFile(testFile("localhost_cert.pem")));
        }
        const auto result
            = QCoro::waitFor(client.send(request("https://" + c.host + ":" + port + "/")));
        if (c.trusted) {
            ASSERT_TRUE(result) << result.error().describe();
            EXPECT_EQ(result->body, "ok");
        } else {
            ASSERT_FALSE(result) << c.host.constData();
            EXPECT_EQ(result.error().kind(), base::ErrorKind::TlsTrust)
                << result.error().describe();
        }
    }

    HttpClient client;
    // A missing file cannot be opened, and a key file opens but holds no certificate, so both
    // calls return a failure.
    EXPECT_FALSE(client.setRootCertificatesFile(testFile("missing.pem")));
    EXPECT_FALSE(client.setRootCertificatesFile(testFile("localhost_key.pem")));
}

} // namespace
} // namespace net
