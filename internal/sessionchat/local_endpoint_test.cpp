/*
 * Drives the loopback chat endpoint over real sockets: each fixture test builds a Session whose
 * engine callbacks record into a Wire, starts the endpoint with short timeouts, and sends
 * hand-built HTTP/1.1 requests to its port. The address's port and key feed every later request,
 * so start() must run before any exchange. Canceling ctx in TearDown, or inside a test, ends the
 * endpoint, and TearDown then spins the event loop so the queued stop and deleteLater can run.
 * Separate tests cover PagePolicy's hashing and the endpoint's end, whether by cancellation or by
 * a failing listener.
 */
#include "internal/sessionchat/local_endpoint.h"

#include "internal/net/test_support.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace sessionchat {
namespace {

using namespace net::testing;

// What the engine was asked to write to the controller.
struct Wire
{
    // Texts the session handed to the engine's send callback, in order.
    std::vector<std::string> sent;
    // Control types handed to the engine, such as "cleared" after a DELETE.
    std::vector<std::string> controls;
    // When set, the send callback fails, so Session::Send reports failure and the endpoint answers
    // 409.
    bool failSend = false;
    bool failControl = false;
};

// Keeps timeouts short so SlowClientsAreCutOff finishes fast: with a 150 ms head limit and a
// trickle every 40 ms, the head case should be cut after about four sends.
LocalEndpointLimits shortLimits()
{
    LocalEndpointLimits limits;
    limits.headerTimeout = 150ms;
    limits.requestTimeout = 250ms;
    limits.writeTimeout = 1s;
    limits.idleTimeout = 2s;
    return limits;
}

// Owns the session, its fake clock and the context shared by every endpoint a test starts.
class LocalEndpointTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The two callbacks stand in for the engine: each records its argument into wire, or fails
        // while the matching flag is set.
        session = New(
            [this](std::string_view text) -> base::Status {
                if (wire.failSend)
                    return base::fail("engine input closed");
                wire.sent.emplace_back(text);
                return {};
            },
            [this](std::string_view type) -> base::Status {
                if (wire.failControl)
                    return base::fail("engine input closed");
                wire.controls.emplace_back(type);
                return {};
            },
            clock);
        // These names come back in a snapshot as "owner_name" and "remote_name".
        session->Participants("Ola", "Jan");
    }

    void TearDown() override
    {
        // Cancels before the fixture's members go, so no endpoint is left holding the session.
        ctx.cancel();
        spinFor(10ms); // lets the endpoint go
    }

    // Starts the endpoint and takes its port and key from the address.
    void start()
    {
        auto started = ServeLocal(ctx, session, shortLimits());
        ASSERT_TRUE(started) << started.error().text();
        address = *started;
        // The key is 43 characters from the URL-safe Base64 alphabet, as kKeyBytes' comment gives
        // for 32 bytes; a mismatch fails start() and the test.
        static const std::regex kAddress(R"(http://127\.0\.0\.1:([0-9]+)/#([A-Za-z0-9_-]{43}))");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(address, match, kAddress)) << address;
        port = quint16(std::stoi(match[1]));
        key = QByteArray::fromStdString(match[2]);
        // Exactly the Host the server accepts; "localhost:<port>" is refused in RefusalsInOrder.
        host = "127.0.0.1:" + QByteArray::number(port);
        origin = "http://" + host;
    }

    QByteArray request(const QByteArray &method, const QByteArray &path,
        const QByteArray &headers = {}, const QByteArray &body = {}) const
    {
        // Every request built here names the endpoint's own Host; Content-Length is added only for
        // a non-empty body, so an empty POST carries none.
        QByteArray out = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
        if (!body.isEmpty())
            out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        return out + "\r\n" + body;
    }
    // The overlay's form of a call: the key with no Origin, which the endpoint allows only for
    // GET.
    QByteArray keyed(const QByteArray &more = {}) const
    {
        return "X-Session-Key: " + key + "\r\n" + more;
    }
    // The page's form of a call: key plus the endpoint's own origin, which POST and DELETE need.
    QByteArray keyedFromPage() const { return keyed("Origin: " + origin + "\r\n"); }

    RawResponse exchange(const QByteArray &raw) const { return net::testing::exchange(port, raw); }
    RawResponse send(const QByteArray &body) const
    {
        return exchange(request("POST", "/messages", keyedFromPage(), body));
    }

    // Refusals, timeouts and parse errors are checked too, so these headers must be set on the
    // server rather than in the handler.
    void expectCommonHeaders(const RawResponse &response, const std::string &name) const
    {
        EXPECT_EQ(headerOf(response, "Cache-Control"), "no-store") << name;
        EXPECT_EQ(headerOf(response, "Referrer-Policy"), "no-referrer") << name;
        EXPECT_EQ(headerOf(response, "X-Content-Type-Options"), "nosniff") << name;
        EXPECT_EQ(
            headerOf(response, "Content-Security-Policy").toStdString(), PagePolicy(OwnerPage()))
            << name;
    }

    // Drives the session's spacing between owner messages in ReadSendAndClear.
    base::FakeClock clock;
    Wire wire;
    std::shared_ptr<Session> session;
    base::CancellationToken ctx;
    std::string address;
    quint16 port = 0;
    QByteArray key;
    QByteArray host;
    QByteArray origin;
};

// Each case fails at one check; the order of cases shows the order of checks: Host, then path for
// the page, then key, then Origin, then method, body size and body content.
TEST_F(LocalEndpointTest, RefusalsInOrder)
{
    session->Ready();
    start();
    QByteArray wrongKey = key;
    // Flips one character and keeps the length, so only the constant-time comparison can reject
    // it, while "key cut short" is rejected by length.
    wrongKey[20] = wrongKey[20] == 'A' ? 'B' : 'A';
    const QByteArray port = QByteArray::number(this->port);
    // The opening {"text":" is 9 bytes and the closing "} is 2, so 9 + (12256 − 10) + 2 = 12257,
    // one byte past the limit.
    const QByteArray oversized
        = "{\"text\":\"" + QByteArray(int(kMaxOwnerMessageBody) - 10, 'x') + "\"}";
    // Proves the body above really exceeds kMaxOwnerMessageBody by exactly one byte.
    ASSERT_EQ(oversized.size(), qsizetype(kMaxOwnerMessageBody) + 1);

    const struct
    {
        std::string name;
        QByteArray request;
        int status;
        QByteArray body; // empty: not checked
    } cases[] = {
        {"localhost as Host, right key",
            "GET /messages HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + keyed() + "\r\n", 403,
            "host\n"},
        {"page under another Host", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403, "host\n"},
        {"no Host", "GET /messages HTTP/1.1\r\n" + keyed() + "\r\n", 403, "host\n"},
        {"no key", request("GET", "/messages"), 403, "denied\n"},
        {"one character wrong", request("GET", "/messages", "X-Session-Key: " + wrongKey + "\r\n"),
            403, "denied\n"},
        {"key cut short", request("GET", "/messages", "X-Session-Key: " + key.chopped(1) + "\r\n"),
            403, "denied\n"},
        {"foreign Origin", request("GET", "/messages", keyed("Origin: http://evil.example\r\n")),
            403, "denied\n"},
        {"foreign Origin on a send",
            request("POST", "/messages", keyed("Origin: http://localhost:" + port + "\r\n"),
                R"({"text":"x"})"),
            403, "denied\n"},
        {"send without Origin", request("POST", "/messages", keyed(), R"({"text":"x"})"), 403,
            "origin\n"},
        {"clear without Origin", request("DELETE", "/messages", keyed()), 403, "origin\n"},
        {"oversized send without key", request("POST", "/messages", {}, oversized), 403,
            "denied\n"},
        {"oversized send", request("POST", "/messages", keyedFromPage(), oversized), 409,
            "message unavailable\n"},
        {"extra key", request("POST", "/messages", keyedFromPage(), R"({"text":"x","extra":1})"),
            409, "message unavailable\n"},
        {"no text", request("POST", "/messages", keyedFromPage(), "{}"), 409,
            "message unavailable\n"},
        {"text of the wrong type", request("POST", "/messages", keyedFromPage(), R"({"text":1})"),
            409, "message unavailable\n"},
        {"not an object", request("POST", "/messages", keyedFromPage(), R"(["x"])"), 409,
            "message unavailable\n"},
        {"blank text", request("POST", "/messages", keyedFromPage(), R"({"text":" \n"})"), 409,
            "message unavailable\n"},
        {"PUT with key", request("PUT", "/messages", keyed()), 405, "method\n"},
        {"PUT without key", request("PUT", "/messages"), 403, "denied\n"},
        {"POST to the page", request("POST", "/", {}, "x"), 405, {}},
        {"other path", request("GET", "/index.html"), 404, {}},
        {"head too large", request("GET", "/", "X-Big: " + QByteArray(8192, 'a') + "\r\n"), 431,
            {}},
        // A second value of a checked header: which one a check would see is not the sender's
        // choice.
        {"our Origin, then a foreign one",
            request("POST", "/messages", keyedFromPage() + "Origin: http://evil.example\r\n",
                R"({"text":"x"})"),
            400, {}},
        {"the key twice", request("GET", "/messages", keyed(keyed())), 400, {}},
    };
    for (const auto &c : cases) {
        // "oversized send without key" is refused as denied, so the key is checked before the
        // body's size matters.
        const RawResponse response = exchange(c.request);
        EXPECT_EQ(response.status, c.status) << c.name;
        if (!c.body.isEmpty()) {
            EXPECT_EQ(response.body, c.body) << c.name;
            EXPECT_EQ(headerOf(response, "Content-Type"), "text/plain; charset=utf-8") << c.name;
        }
        expectCommonHeaders(response, c.name);
    }
    // No refused case may reach the engine or leave a message behind.
    EXPECT_TRUE(wire.sent.empty());
    EXPECT_TRUE(wire.controls.empty());
    EXPECT_TRUE(session->Snapshot().messages.empty());
}

// Each case stops mid-request and then keeps sending single bytes, so only a whole-head or
// whole-request deadline, not an idle one, can end it.
TEST_F(LocalEndpointTest, SlowClientsAreCutOff)
{
    session->Ready();
    start();
    const struct
    {
        std::string name;
        QByteArray first;
        QByteArray trickle;
    } cases[] = {
        {"head", "GET /messages HTTP/1.1\r\nX-Slow: ", "a"},
        {"body",
            "POST /messages HTTP/1.1\r\nHost: " + host + "\r\n" + keyedFromPage()
                + "Content-Length: 100\r\n\r\n{\"text\":\"",
            "x"},
    };
    for (const auto &c : cases) {
        RawClient client(port);
        client.send(c.first);
        int trickles = 0;
        // At most 25 trickles, 40 ms apart, about one second in all; the loop ends early once the
        // server hangs up.
        for (; trickles < 25 && client.connected(); ++trickles) {
            spinFor(40ms);
            client.send(c.trickle);
        }
        EXPECT_LT(trickles, 25) << c.name;
        EXPECT_TRUE(client.waitClosed(1s)) << c.name;
        const auto responses = net::testing::parseResponses(client.received());
        // Exactly one response, the 408, and nothing after it before the close.
        ASSERT_EQ(responses.size(), 1) << c.name;
        EXPECT_EQ(responses[0].status, 408) << c.name;
        expectCommonHeaders(responses[0], c.name);
    }
    EXPECT_TRUE(wire.sent.empty());
}

TEST_F(LocalEndpointTest, ReadSendAndClear)
{
    session->Ready();
    start();
    ASSERT_TRUE(session->Receive("Dzień dobry <b>"));

    RawResponse read = exchange(request("GET", "/messages", keyed()));
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(headerOf(read, "Content-Type"), "application/json");
    expectCommonHeaders(read, "read");
    // The remote message takes number 1; "open" is 0 in this state.
    EXPECT_EQ(read.body,
        R"({"ready":true,"messages":[{"number":1,"from":"remote","text":"Dzień dobry \u003cb\u003e"}],)"
        R"("owner_name":"Ola","remote_name":"Jan","open":0})"
        "\n");

    // The page's own calls carry its Origin; the overlay's GET comes without one.
    RawResponse sent = send(R"({"text":"Cześć\nco słychać?"})");
    EXPECT_EQ(sent.status, 204);
    EXPECT_TRUE(sent.body.isEmpty());
    expectCommonHeaders(sent, "send");
    EXPECT_EQ(wire.sent, std::vector<std::string> {"Cześć\nco słychać?"});

    // Within 100 ms of the last message the session refuses the next.
    EXPECT_EQ(send(R"({"text":"za szybko"})").status, 409);
    // Once 100 ms have passed the next message is accepted again.
    clock.advance(100ms);
    // Keys match without regard to case; only the first JSON value counts.
    EXPECT_EQ(send(R"( {"TEXT":"drugi"} {"text":"ignored")").status, 204);
    clock.advance(100ms);
    // A body may fill the limit exactly.
    const QByteArray padded
        = R"({"text":"trzeci")" + QByteArray(int(kMaxOwnerMessageBody) - 17, ' ') + "}";
    ASSERT_EQ(padded.size(), qsizetype(kMaxOwnerMessageBody));
    EXPECT_EQ(send(padded).status, 204);
    clock.advance(100ms);
    // The engine refuses now, so the session does not keep the message and the endpoint answers
    // 409.
    wire.failSend = true;
    EXPECT_EQ(send(R"({"text":"nie dojdzie"})").status, 409);

    State state = session->Snapshot();
    // One remote message plus three owner messages; the refused send is absent.
    ASSERT_EQ(state.messages.size(), 4);
    EXPECT_EQ(state.messages[1], (Message {2, "owner", "Cześć\nco słychać?"}));
    EXPECT_EQ(state.messages[2], (Message {3, "owner", "drugi"}));
    EXPECT_EQ(state.messages[3], (Message {4, "owner", "trzeci"}));
    EXPECT_EQ(wire.sent.size(), 3);

    RawResponse cleared = exchange(request("DELETE", "/messages", keyedFromPage()));
    EXPECT_EQ(cleared.status, 204);
    EXPECT_EQ(wire.controls, std::vector<std::string> {"cleared"});
    state = session->Snapshot();
    EXPECT_TRUE(state.messages.empty());
    EXPECT_EQ(state.cleared, 1);
    // historyThrough holds the number of the last message removed, here 4.
    EXPECT_EQ(state.historyThrough, 4);

    // The notice to the controller fails: reported, though the conversation is cleared.
    wire.failControl = true;
    // A new message gives the second clear something to remove, so cleared counts 2 even though
    // the notice failed.
    ASSERT_TRUE(session->Receive("jeszcze"));
    RawResponse unnoticed = exchange(request("DELETE", "/messages", keyedFromPage()));
    EXPECT_EQ(unnoticed.status, 409);
    EXPECT_EQ(unnoticed.body, "history unavailable\n");
    EXPECT_EQ(session->Snapshot().cleared, 2);
}

// Before Ready the state reads as not ready and empty, and both writes are refused with 409.
TEST_F(LocalEndpointTest, NothingBeforeTheChatIsReady)
{
    start();
    const RawResponse read = exchange(request("GET", "/messages", keyed()));
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(read.body.startsWith(R"({"ready":false,"messages":[],)"));
    const RawResponse cleared = exchange(request("DELETE", "/messages", keyedFromPage()));
    EXPECT_EQ(cleared.status, 409);
    EXPECT_EQ(cleared.body, "history unavailable\n");
    EXPECT_EQ(send(R"({"text":"halo"})").status, 409);
    EXPECT_TRUE(wire.sent.empty());
}

TEST_F(LocalEndpointTest, PageWithItsPolicy)
{
    start();
    // The page itself needs neither key nor Origin.
    const RawResponse page = exchange(request("GET", "/"));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(headerOf(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.body.toStdString(), OwnerPage());
    EXPECT_TRUE(page.body.contains("<html lang=\"pl\">"));
    EXPECT_EQ(page.body.count("<script>"), 1);
    expectCommonHeaders(page, "page");
    // The key is the page's way in: it must never be part of the page itself.
    EXPECT_FALSE(page.body.contains(key));
    // Only the path is matched, so a query string still reaches the page.
    EXPECT_EQ(exchange(request("GET", "/?from=tray")).status, 200);
}

// The first script's text becomes "a\nb\nc\n\n" once the CR LF, lone CR, LF and CR LF are read as
// line feeds; the second script is never read.
TEST(PagePolicy, HashesTheFirstInlineScriptAsABrowserReadsIt)
{
    const std::string tail = "'; style-src 'unsafe-inline'; connect-src 'self'; "
                             "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
    // CR LF and a lone CR count as LF; only the first script counts.
    EXPECT_EQ(PagePolicy("<p>x</p><script>a\r\nb\rc\n\r\n</script><script>z</script>"),
        "default-src 'none'; script-src 'sha256-eF7o/E6sKMsz43EKjapiP56ZH+Ifw4kgxhCpoNhQtpg="
            + tail);
    // Without any script tag the policy is still complete, with the same directives after the
    // hash.
    EXPECT_EQ(PagePolicy("<p>no script</p>"),
        "default-src 'none'; script-src 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="
            + tail);
}

// Two endpoints on one session must differ in both port and key.
TEST_F(LocalEndpointTest, EveryEndpointHasItsOwnKey)
{
    start();
    base::CancellationToken other;
    auto second = ServeLocal(other, session, shortLimits());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, address);
    // Compares just the fragments, so the keys themselves differ and not only the ports.
    EXPECT_NE(second->substr(second->find('#')), address.substr(address.find('#')));
    other.cancel();
}

TEST_F(LocalEndpointTest, EndsWithItsContext)
{
    session->Ready();
    start();
    RawClient kept(port);
    kept.send(request("GET", "/messages", keyed()));
    // A kept-alive connection that has already been served, so the close below must reach open
    // connections too.
    ASSERT_EQ(kept.waitResponses(1).value(0).status, 200);

    // The session's context ends on another thread.
    std::thread([token = ctx] { token.cancel(); }).join();
    EXPECT_TRUE(kept.waitClosed(1s)) << "open connections are closed too";
    // stop() also closed the Session, so its snapshot no longer reads as ready.
    EXPECT_FALSE(session->Snapshot().ready);

    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(spinUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }));
    // The listener is closed, so a new connection is refused outright.
    EXPECT_EQ(late.error(), QAbstractSocket::ConnectionRefusedError);
}

TEST_F(LocalEndpointTest, AlreadyEndedContext)
{
    session->Ready();
    // The context has already ended when the endpoint starts; the test expects the endpoint to
    // stop at once all the same, and the session to close with it.
    ctx.cancel();
    start();
    EXPECT_FALSE(session->Snapshot().ready);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(spinUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }));
}

// Lowers the limit of open files so that the next descriptor cannot be made; restores it when
// it goes.
class NoMoreFiles
{
public:
    // dup(0) returns the lowest free descriptor number; with that as the soft limit no new
    // descriptor can be made: if 0 to 9 are open, dup gives 10, the limit becomes 10 and the next
    // one fails.
    NoMoreFiles()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit tight = m_saved;
        tight.rlim_cur = rlim_t(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoMoreFiles() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved {};
};

// With descriptors exhausted, accepting the pending connection fails, the accept error handler
// runs servingFailed, and both listener and Session close.
TEST_F(LocalEndpointTest, ListenerFailureEndsTheChat)
{
#ifdef __SANITIZE_ADDRESS__
    // UndefinedBehaviorSanitizer opens a pipe to check an object's type the first time: with no
    // descriptor left, it reports every such check as a fault of the program.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    session->Ready();
    start();
    // A connection the kernel has taken but the endpoint has not accepted yet.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    {
        NoMoreFiles exhausted;
        // Only the failed accept can end the session here; nothing else cancels ctx.
        EXPECT_TRUE(spinUntil([&] { return !session->Snapshot().ready; }));
    }
    ::close(fd);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(spinUntil([&] { return late.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(late.error(), QAbstractSocket::ConnectionRefusedError) << "nobody listens any more";
}

} // namespace
} // namespace sessionchat
