/*
 * Tests the chat client first against a scripted loopback server and then against the real local
 * chat endpoint. The scripted server records each request's head and body and replies with fixed
 * raw bytes. It answers only once a whole request has arrived and then closes the connection, so
 * each client call shows up as one recorded request and one counted connection. The cases pin the
 * status each call needs, the limits on state size, message count and text length, where the key
 * travels, and how the time limit and cancellation end a request.
 */
#include "internal/hostui/chat_client.h"

#include "internal/net/test_support.h"
#include "internal/sessionchat/local_endpoint.h"

#include <QCoroTask>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <string>

namespace hostui {
namespace {

using namespace net::testing;

// The key follows '#' in every address built here; the header test checks that it never appears in
// a request line.
const std::string kKey = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

// A loopback endpoint that records each request whole and answers it as the test says.
class FakeEndpoint
{
public:
    // head is everything before the blank line; body is exactly the declared Content-Length bytes
    // that follow it.
    struct Request
    {
        QByteArray head;
        QByteArray body;
    };

    // answer: the raw bytes to send back; an empty answer sends nothing and keeps the
    // connection open.
    explicit FakeEndpoint(QByteArray answer)
        : m_answer(std::move(answer))
        , m_server([this](QTcpSocket *socket) { serve(socket); })
    { }

    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(m_server.port()) + "/#" + kKey;
    }
    // Incremented once per accepted connection, before any bytes arrive, so a request refused
    // before connecting leaves it unchanged.
    int connections = 0;
    std::vector<Request> requests;

private:
    void serve(QTcpSocket *socket)
    {
        ++connections;
        // The buffer belongs to this one connection and persists across readyRead calls, since a
        // request may arrive in several reads.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end);
            qsizetype length = 0;
            // Header names are compared case-insensitively, and mid(15) skips the 15 characters of
            // "content-length:". Without that header the body length stays 0.
            for (const QByteArray &line : head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            // Waits until the head, the 4 bytes of the blank line and the whole declared body are
            // buffered; for example, end 100 and length 20 need 124 bytes.
            if (buffer->size() < end + 4 + length)
                return;
            requests.push_back({head, buffer->mid(end + 4, length)});
            // Clearing the buffer lets a later request on the same connection be parsed from its
            // start.
            buffer->clear();
            // An empty answer leaves the socket open and silent, which the time-limit test relies
            // on.
            if (!m_answer.isEmpty()) {
                socket->write(m_answer);
                socket->disconnectFromHost();
            }
        });
        // The socket deletes itself once either side disconnects.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    QByteArray m_answer;
    ScriptedServer m_server;
};

// Builds a raw HTTP/1.1 response with a matching Content-Length. extra is spliced in as further
// header lines, each already ending in CRLF, before the blank line.
QByteArray answer(int status, const QByteArray &body = {}, const QByteArray &extra = {})
{
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// Builds a state with the given number of remote messages numbered from 1, plus an unknown member
// the decoder must ignore. Commas go only between entries, so 0 gives an empty array.
QByteArray stateWith(int messages)
{
    QByteArray body = R"({"ready":true,"remote_name":"Ala","unknown":[1,2],"messages":[)";
    for (int i = 1; i <= messages; ++i) {
        if (i > 1)
            body += ',';
        body += R"({"number":)" + QByteArray::number(i) + R"(,"from":"remote","text":"m"})";
    }
    return body + "]}";
}

// The fake's address must be accepted, since every test that uses this helper needs a working
// client.
ChatClient clientFor(const FakeEndpoint &endpoint)
{
    auto client = ChatClient::New(endpoint.url());
    EXPECT_TRUE(client);
    return *client;
}

TEST(ChatClientTest, RefusesAnAddressThatIsNoChatEndpoint)
{
    auto client = ChatClient::New("http://localhost:1/#" + kKey);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().describe(), "invalid local chat address");
}

TEST(ChatClientTest, SnapshotAnswers)
{
    const struct
    {
        const char *name;
        QByteArray answer;
        std::string error; // empty: success
    } cases[] = {
        {"state", answer(200, stateWith(2)), ""},
        {"exactly 100 messages", answer(200, stateWith(100)), ""},
        {"101 messages", answer(200, stateWith(101)), "chat limit"},
        {"redirect", answer(302, {}, "Location: http://127.0.0.1:1/\r\n"),
            "chat session unavailable"},
        {"forbidden", answer(403, "denied\n"), "chat session unavailable"},
        {"conflict", answer(409), "chat session unavailable"},
        {"no content", answer(204), "chat session unavailable"},
        {"broken JSON", answer(200, R"({"ready":tru)"), "json"},
        {"wrong type", answer(200, R"({"ready":"yes"})"), "json"},
        {"over 2 MiB", answer(200, QByteArray(2 * 1024 * 1024 + 1, ' ')), "?"},
    };
    // Each case gets its own fake, so answers and connection counts never carry over. "?" accepts
    // any error: only the fact that a body one byte over kMaxChatStateBytes fails is pinned, not
    // its wording. The 302 case shows that a redirect is reported as an unavailable session, not
    // followed.
    for (const auto &c : cases) {
        FakeEndpoint endpoint(c.answer);
        const ChatClient client = clientFor(endpoint);
        const auto state = QCoro::waitFor(client.snapshot(base::CancellationToken()));
        if (c.error.empty()) {
            ASSERT_TRUE(state) << c.name << ": " << state.error().describe();
            EXPECT_TRUE(state->ready) << c.name;
            EXPECT_EQ(state->remoteName, "Ala") << c.name;
        } else {
            ASSERT_FALSE(state) << c.name;
            if (c.error != "?") {
                EXPECT_NE(state.error().describe().find(c.error), std::string::npos)
                    << c.name << ": " << state.error().describe();
            }
        }
    }
}

TEST(ChatClientTest, EveryRequestCarriesTheKeyOnlyInItsHeaderOnAConnectionOfItsOwn)
{
    FakeEndpoint endpoint(answer(204));
    const ChatClient client = clientFor(endpoint);
    ASSERT_TRUE(QCoro::waitFor(client.send(base::CancellationToken(), "cześć \"ty\"")));
    ASSERT_TRUE(QCoro::waitFor(client.clear(base::CancellationToken())));
    // The fake answers 204 to everything, but snapshot needs 200, so the third call fails even
    // though its request was made and recorded.
    ASSERT_FALSE(QCoro::waitFor(client.snapshot(base::CancellationToken()))); // 204 for GET
    ASSERT_EQ(endpoint.requests.size(), 3u);
    // Three connections for three requests shows that no connection is reused.
    EXPECT_EQ(endpoint.connections, 3);

    const QByteArray origin = QByteArray::fromStdString(client.origin());
    const char *methods[] = {"POST", "DELETE", "GET"};
    for (std::size_t i = 0; i < 3; ++i) {
        const QByteArray &head = endpoint.requests[i].head;
        // The request line is everything before the first CRLF. The key must appear only in the
        // X-Session-Key header, Origin must repeat client.origin(), and every method, GET and
        // DELETE included, carries the JSON content type.
        const QByteArray line = head.left(head.indexOf("\r\n"));
        EXPECT_EQ(line, QByteArray(methods[i]) + " /messages HTTP/1.1");
        EXPECT_FALSE(line.contains(QByteArray::fromStdString(kKey)));
        EXPECT_TRUE(head.contains("X-Session-Key: " + QByteArray::fromStdString(kKey)))
            << head.toStdString();
        EXPECT_TRUE(head.contains("Origin: " + origin)) << head.toStdString();
        EXPECT_TRUE(head.contains("Content-Type: application/json")) << head.toStdString();
    }
    // The quotes are escaped as in JSON, and the non-ASCII letters pass through as raw UTF-8
    // bytes.
    EXPECT_EQ(endpoint.requests[0].body, R"({"text":"cześć \"ty\""})");
}

TEST(ChatClientTest, SendAndClearStatuses)
{
    // 200 counts as a failure here too, because send and clear accept only 204.
    for (int status : {200, 302, 403, 409}) {
        FakeEndpoint endpoint(answer(status));
        const ChatClient client = clientFor(endpoint);
        auto sent = QCoro::waitFor(client.send(base::CancellationToken(), "hej"));
        ASSERT_FALSE(sent) << status;
        EXPECT_EQ(sent.error().describe(), "message unavailable");
        auto cleared = QCoro::waitFor(client.clear(base::CancellationToken()));
        ASSERT_FALSE(cleared) << status;
        EXPECT_EQ(cleared.error().describe(), "could not clear chat");
    }
}

TEST(ChatClientTest, TextsTheChatRefusesMakeNoRequest)
{
    FakeEndpoint endpoint(answer(204));
    const ChatClient client = clientFor(endpoint);
    // The refused texts are: empty, whitespace only, one byte over the 2000-byte limit, an
    // embedded NUL (kept by giving the length), and bytes that are not valid UTF-8.
    const std::string cases[]
        = {"", "   \n\t", std::string(2001, 'a'), std::string("a\0b", 3), "\xff\xfe"};
    for (const auto &text : cases) {
        auto sent = QCoro::waitFor(client.send(base::CancellationToken(), text));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().describe(), "invalid message");
    }
    // Zero connections proves that every refusal happened before any request was made.
    EXPECT_EQ(endpoint.connections, 0);
    // Exactly 2000 bytes is at the limit and goes through.
    EXPECT_TRUE(QCoro::waitFor(client.send(base::CancellationToken(), std::string(2000, 'a'))));
}

TEST(ChatClientTest, NoAnswerEndsWithinTheTimeLimitAndCancellationEndsAtOnce)
{
    // With an empty answer the fake reads the request and never replies.
    FakeEndpoint endpoint({});
    const ChatClient client = clientFor(endpoint);
    QElapsedTimer timer;
    timer.start();
    auto state = QCoro::waitFor(client.snapshot(base::CancellationToken()));
    ASSERT_FALSE(state);
    // The 2 s limit on the whole exchange must end the wait; 5000 ms bounds it with margin.
    EXPECT_LT(timer.elapsed(), 5000);

    base::CancellationToken ctx;
    // The token copy captured by the timer cancels the snapshot awaited below. The bound of 1500
    // ms, under the 2 s limit, shows that cancellation rather than the time limit ended it.
    QTimer::singleShot(50, [ctx] { ctx.cancel(); });
    timer.restart();
    auto cancelled = QCoro::waitFor(client.snapshot(ctx));
    ASSERT_FALSE(cancelled);
    EXPECT_LT(timer.elapsed(), 1500);
    ctx.cancel();
    // An already cancelled token makes clear fail without connecting, so the count stays at the
    // two connections of the snapshots.
    EXPECT_FALSE(QCoro::waitFor(client.clear(ctx))); // already cancelled: no request
    EXPECT_EQ(endpoint.connections, 2);
}

TEST(ChatClientTest, RoundTripWithTheRealEndpoint)
{
    std::vector<std::string> toController;
    auto session = sessionchat::New(
        [&](std::string_view text) -> base::Status {
            toController.emplace_back(text);
            return {};
        },
        [](std::string_view) -> base::Status { return {}; });
    session->Participants("Owner", "Ala & Ola");
    session->Ready();
    // A remote message received before serving gives the first snapshot exactly one entry.
    ASSERT_TRUE(session->Receive("dzień dobry"));
    base::CancellationToken ctx;
    // Serves the real session on loopback under ctx and yields an address that ChatClient::New
    // accepts.
    auto url = sessionchat::ServeLocal(ctx, session);
    ASSERT_TRUE(url);
    auto client = ChatClient::New(*url);
    ASSERT_TRUE(client);

    auto state = QCoro::waitFor(client->snapshot(ctx));
    ASSERT_TRUE(state) << state.error().describe();
    EXPECT_TRUE(state->ready);
    EXPECT_EQ(state->remoteName, "Ala & Ola");
    ASSERT_EQ(state->messages.size(), 1u);
    EXPECT_EQ(state->messages[0].text, "dzień dobry");

    ASSERT_TRUE(QCoro::waitFor(client->send(ctx, "中文 ok")));
    // The owner's text reaches the first callback given to sessionchat::New unchanged, then shows
    // up in the state as the second message, marked as from the owner.
    EXPECT_EQ(toController, std::vector<std::string> {"中文 ok"});
    state = QCoro::waitFor(client->snapshot(ctx));
    ASSERT_TRUE(state);
    ASSERT_EQ(state->messages.size(), 2u);
    EXPECT_EQ(state->messages[1].from, "owner");

    ASSERT_TRUE(QCoro::waitFor(client->clear(ctx)));
    // After clear, the state holds no messages at all, the received one included.
    state = QCoro::waitFor(client->snapshot(ctx));
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->messages.empty());

    // A client with a wrong key is refused.
    std::string wrong = *url;
    // The address ends with the key, so changing its last character to another letter keeps an
    // address New accepts. The endpoint then refuses the request, which the client reports as an
    // unavailable session.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    auto stranger = ChatClient::New(wrong);
    ASSERT_TRUE(stranger);
    auto refused = QCoro::waitFor(stranger->snapshot(ctx));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().describe(), "chat session unavailable");
    ctx.cancel();
}

} // namespace
} // namespace hostui
