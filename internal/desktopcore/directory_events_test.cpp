// The directory-events reader: its line rules, and its connections, waits and end against a
// scripted server with an injected clock.

#include "internal/desktopcore/directory_events.h"

#include "internal/desktopcore/account_test_support.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QTcpSocket>

namespace desktopcore {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Outcome = DirectoryEventStream::Outcome;

const std::string kAccount = kUserId;
// Forty-three characters; the reader tests use it as the valid followed id, while the 42-character
// id below is refused.
const std::string kWorkspace(43, 'w');

std::string directory(const std::string &account, const std::string &workspace)
{
    // The server's type "presence" lets the tests check that the parser replaces it.
    return base::json::Encode(
        Value {{"account_id", account}, {"workspace_id", workspace}, {"type", "presence"}});
}

// Feeds the text in one piece and byte by byte; both must give the same.
std::pair<Outcome, std::vector<Value>> read(const std::string &text)
{
    DirectoryEventStream whole(kAccount, kWorkspace);
    std::vector<Value> all;
    Outcome outcome = whole.feed(text, all);
    // finish flushes a last line that has no LF.
    outcome = whole.finish(all);

    DirectoryEventStream pieces(kAccount, kWorkspace);
    std::vector<Value> each;
    Outcome pieceOutcome = Outcome::Reading;
    // One byte at a time puts a chunk boundary at every position, including between a CR and its
    // LF.
    for (char c : text)
        pieceOutcome = pieces.feed(std::string_view(&c, 1), each);
    pieceOutcome = pieces.finish(each);
    // Both feeding patterns must agree on outcome and events.
    EXPECT_EQ(outcome, pieceOutcome) << text.substr(0, 80);
    EXPECT_EQ(all, each) << text.substr(0, 80);
    return {outcome, all};
}

TEST(DirectoryEventStreamTest, LineRules)
{
    const std::string ours = directory(kAccount, kWorkspace);
    struct Case
    {
        const char *name;
        std::string text;
        std::size_t events;
        Outcome outcome = Outcome::Reading;
    };
    // "data before any event" yields nothing because no name is in force yet; in "auth required"
    // the single event is account-expired, and the directory line after it is never read.
    const Case cases[] = {
        {"two data lines", "event: directory\ndata: " + ours + "\ndata: " + ours + "\n", 2},
        {"data before any event", "data: " + ours + "\nevent: directory\n", 0},
        {"blank line keeps the name", "event: directory\n\ndata: " + ours + "\n", 1},
        {"CR LF", "event: directory\r\ndata: " + ours + "\r\n", 1},
        {"no space after the colon", "event: directory\ndata:" + ours + "\n", 0},
        {"comments and fields ignored",
            ": hi\nid: 4\nretry: 1\nevent: directory\ndata: " + ours + "\n", 1},
        {"another workspace",
            "event: directory\ndata: " + directory(kAccount, std::string(43, 'x')) + "\n", 0},
        {"another account",
            "event: directory\ndata: " + directory(std::string(43, 'x'), kWorkspace) + "\n", 0},
        {"account id as a number",
            "event: directory\ndata: {\"account_id\":1,\"workspace_id\":\"" + kWorkspace + "\"}\n",
            0},
        {"not JSON", "event: directory\ndata: {nope\n", 0},
        {"other event names", "event: presence\ndata: " + ours + "\n", 0},
        {"last line without LF", "event: directory\ndata: " + ours, 1},
        {"auth required ends the stream",
            "event: auth_required\ndata: {}\nevent: directory\ndata: " + ours + "\n", 1,
            Outcome::AuthRequired},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto [outcome, events] = read(c.text);
        EXPECT_EQ(outcome, c.outcome);
        ASSERT_EQ(events.size(), c.events);
        for (const Value &e : events) {
            // For AuthRequired the one event must be exactly the account-expired object for
            // kAccount.
            if (c.outcome == Outcome::AuthRequired)
                EXPECT_EQ(base::json::Encode(e),
                    R"({"account_id":")" + kAccount + R"(","type":"account-expired"})");
            else
                EXPECT_EQ(e["type"], "directory"); // the server's own type is replaced
        }
    }
}

TEST(DirectoryEventStreamTest, LinesHoldAtMost262144Bytes)
{
    const std::string head = "data: {\"account_id\":\"" + kAccount + "\",\"workspace_id\":\""
        + kWorkspace + "\",\"pad\":\"";
    const std::string tail = "\"}";
    // Padding is kMaxLineBytes minus head and tail, so the whole data line is exactly at the
    // limit.
    const std::string longest = head
        + std::string(DirectoryEventStream::kMaxLineBytes - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(longest.size(), DirectoryEventStream::kMaxLineBytes);
    auto [fits, events] = read("event: directory\n" + longest + "\n");
    EXPECT_EQ(fits, Outcome::Reading);
    EXPECT_EQ(events.size(), 1u);

    const std::string over = head + "p" + longest.substr(head.size());
    auto [tooLong, none] = read("event: directory\n" + over + "\n");
    EXPECT_EQ(tooLong, Outcome::LineTooLong);
    EXPECT_TRUE(none.empty());
}

// --- the reader ------------------------------------------------------------------------------

class DirectoryReaderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ensureApp(); }

    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        // Records each request and answers with whatever next holds at that moment, so a test can
        // change the answer between connections.
        server.setHandler([this](net::HttpServerRequest r) -> QCoro::Task<net::HttpServerResponse> {
            seen.append(r);
            net::HttpServerResponse reply = next;
            co_return reply;
        });
        // The session cookie is set for the server's origin so the test can find it in the
        // request's Cookie header.
        jar->setCookiesFromUrl({QNetworkCookie("tn_session", "cookie-value")},
            QUrl(QString::fromStdString(origin()) + "/"));
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

    QCoro::Task<> start(std::string workspace = kWorkspace)
    {
        DirectoryEventsSetup setup;
        setup.origin = origin();
        setup.workspaceId = std::move(workspace);
        setup.accountId = kAccount;
        setup.jar = jar;
        setup.emit = [this](const Value &event) {
            events.push_back(event);
            return true;
        };
        // The test shares the token: cancelling it stops the reader, and the reader cancels it
        // when it ends.
        setup.token = token;
        setup.clock = &clock;
        return readDirectoryEvents(std::move(setup));
    }

    void serveEvents(const std::string &body, QByteArray type = "text/event-stream")
    {
        next = net::HttpServerResponse::text(200, QByteArray::fromStdString(body), type);
    }

    bool connections(qsizetype n)
    {
        // Waits for at least n requests, then demands exactly n, so an extra connection fails the
        // check.
        return net::testing::spinUntil([&] { return seen.size() >= n; }) && seen.size() == n;
    }
    // Waits until the reader sleeps before its next connection.
    bool waiting()
    {
        // One sleeper on the fake clock means the reader is in its retry wait.
        return net::testing::spinUntil([&] { return clock.sleeperCount() == 1; });
    }

    net::LoopbackServer server;
    net::HttpServerResponse next;
    QList<net::HttpServerRequest> seen;
    std::shared_ptr<QNetworkCookieJar> jar = std::make_shared<QNetworkCookieJar>();
    std::vector<Value> events;
    base::CancellationToken token;
    base::FakeClock clock;
};

TEST_F(DirectoryReaderTest, ReadsEventsAndConnectsAgainFiveSecondsAfterTheStreamEnds)
{
    serveEvents("event: directory\ndata: " + directory(kAccount, kWorkspace) + "\n");
    auto reader = start();
    ASSERT_TRUE(connections(1));
    ASSERT_TRUE(waiting());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "directory");

    const auto &r = seen[0];
    EXPECT_EQ(r.target.toStdString(), "/api/workspaces/" + kWorkspace + "/events");
    EXPECT_EQ(r.header("X-Workspace-ID").toStdString(), kWorkspace);
    EXPECT_EQ(r.header("Origin").toStdString(), origin());
    // No X-CSRF-Token header is sent.
    EXPECT_TRUE(r.header("X-CSRF-Token").isEmpty());
    EXPECT_TRUE(r.header("Cookie").contains("tn_session=cookie-value"));

    // With the default retry of 5000 ms, 4999 ms makes no new connection; one more millisecond
    // does.
    clock.advance(4999ms);
    net::testing::spinFor(20ms);
    EXPECT_EQ(seen.size(), 1);
    clock.advance(1ms);
    EXPECT_TRUE(connections(2));
    token.cancel();
    // After cancel the reader finishes; the spin lets queued callbacks run.
    EXPECT_TRUE(net::testing::spinUntil([&] { return reader.isReady(); }));
}

TEST_F(DirectoryReaderTest, WrongAnswersAreAskedAgainWithoutEvents)
{
    // A 200 with application/json retries without emitting, even though the body holds a valid
    // directory line.
    serveEvents(
        "event: directory\ndata: " + directory(kAccount, kWorkspace) + "\n", "application/json");
    auto reader = start();
    ASSERT_TRUE(connections(1));
    ASSERT_TRUE(waiting());
    // A 500 retries in the same way.
    next = net::HttpServerResponse::text(500, "busy");
    clock.advance(5s);
    ASSERT_TRUE(connections(2));
    ASSERT_TRUE(waiting());
    EXPECT_TRUE(events.empty());
    token.cancel();
    EXPECT_TRUE(net::testing::spinUntil([&] { return reader.isReady(); }));
}

TEST_F(DirectoryReaderTest, UnauthorizedEndsTheReaderAfterOneExpiredEvent)
{
    // The 401 ends the reader by itself; advancing 60 s then makes no second request.
    next = net::HttpServerResponse::text(401, R"({"error":"AUTH_REQUIRED"})", "application/json");
    auto reader = start();
    ASSERT_TRUE(net::testing::spinUntil([&] { return reader.isReady(); }));
    clock.advance(60s);
    net::testing::spinFor(20ms);
    EXPECT_EQ(seen.size(), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "account-expired");
    EXPECT_EQ(events[0]["account_id"], kAccount);
}

TEST_F(DirectoryReaderTest, AuthRequiredEventExpiresButConnectsAgain)
{
    // The auth_required event emits account-expired yet ends only the stream, so the reader sleeps
    // and reconnects.
    serveEvents("event: auth_required\ndata: {}\n");
    auto reader = start();
    ASSERT_TRUE(connections(1));
    ASSERT_TRUE(waiting());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "account-expired");
    // The second answer, a 401, adds a second expired event and ends the reader.
    next = net::HttpServerResponse::text(401, "{}", "application/json");
    clock.advance(5s);
    ASSERT_TRUE(net::testing::spinUntil([&] { return reader.isReady(); }));
    EXPECT_EQ(seen.size(), 2);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(DirectoryReaderTest, DroppedStreamIsJoinedAgain)
{
    // A stream that breaks off in the middle of a line.
    net::testing::ScriptedServer dropping([](QTcpSocket *socket) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            // The single 16-byte chunk holds "event: directory" without a line end, then the
            // socket aborts, so the stream fails mid-line.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n10\r\nevent: directory\r\n");
            socket->flush();
            socket->abort();
        });
    });
    int connectionsMade = 0;
    DirectoryEventsSetup setup;
    setup.origin = "http://127.0.0.1:" + std::to_string(dropping.port());
    setup.workspaceId = kWorkspace;
    setup.accountId = kAccount;
    setup.jar = jar;
    setup.emit = [&](const Value &) { return true; };
    setup.token = token;
    setup.clock = &clock;
    auto reader = readDirectoryEvents(std::move(setup));
    // Each wait means a dropped connection led to a retry sleep; advancing 5 s starts the next
    // connection.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(waiting());
        ++connectionsMade;
        clock.advance(5s);
    }
    ASSERT_TRUE(waiting());
    EXPECT_EQ(connectionsMade, 2);
    token.cancel();
    // Cancelling during the sleep finishes the reader without spinning the event loop.
    EXPECT_TRUE(reader.isReady());
}

TEST_F(DirectoryReaderTest, FollowedIdThatIsNoWorkspaceIdNeverReachesAUrl)
{
    // A path, an id one character too short, slashes, and the empty string: each ends the reader
    // at once.
    for (const std::string &id : {std::string("../../api/auth/logout"), std::string(42, 'a'),
             std::string(43, '/'), std::string()}) {
        auto reader = start(id);
        EXPECT_TRUE(reader.isReady()) << id;
    }
    net::testing::spinFor(20ms);
    EXPECT_TRUE(seen.isEmpty());
}

TEST_F(DirectoryReaderTest, StopDuringTheWaitEndsAtOnce)
{
    // An empty body ends the stream cleanly with no events, so the reader sleeps.
    serveEvents("");
    auto reader = start();
    ASSERT_TRUE(waiting());
    token.cancel();
    EXPECT_TRUE(reader.isReady());
    clock.advance(10s);
    net::testing::spinFor(20ms);
    // Advancing 10 s after the stop makes no second request.
    EXPECT_EQ(seen.size(), 1);
}

} // namespace
} // namespace desktopcore
