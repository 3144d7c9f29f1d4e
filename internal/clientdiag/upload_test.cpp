// Uploads against a small server in the test that answers what each case needs.

#include "internal/clientdiag/http_exchange.h"
#include "internal/clientdiag/queue.h"
#include "internal/clientdiag/upload.h"
#include "internal/net/loopback_server.h"
#include "internal/net/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace clientdiag {
namespace {

using namespace std::chrono_literals;

// The ID is 31 zeros and the digit n, 32 characters; sample(3) gives "000…03". This keeps bodies
// comparable with encodeEvent output, and n stays within 0 to 9 for the last character to be a
// digit.
Event sample(int n)
{
    base::FakeClock clock;
    Event e = New("core", "connect", "DEVICE_BUSY", "0.4.3", 62, clock);
    e.id = std::string(31, '0') + static_cast<char>('0' + n);
    return e;
}

// Records each request and answers with the scripted status and body.
class Server : public net::testing::RecordingServer
{
public:
    Server()
        : RecordingServer("/elsewhere", 200, R"({"ok":true})")
    { }
};

// Five seconds bounds each upload, so a hanging case fails instead of blocking the test run.
QDeadlineTimer soon()
{
    return QDeadlineTimer(5s);
}

TEST(UploadSession, PostsEventsWithSessionHeaders)
{
    Server server;
    net::HttpClient client;
    auto st = QCoro::waitFor(UploadSession({}, soon(), client, server.origin(),
        "/api/client-errors", "csrf-1", {sample(1), sample(2)}));
    ASSERT_TRUE(st) << st.error().describe();
    ASSERT_EQ(server.requests.size(), 1);
    const auto &r = server.requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/client-errors");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Origin"), QByteArray::fromStdString(server.origin()));
    EXPECT_EQ(r.header("X-CSRF-Token"), "csrf-1");
    // The body must be exactly the object with both events in order, joined by a comma and no
    // whitespace.
    EXPECT_EQ(r.body.toStdString(),
        R"({"events":[)" + encodeEvent(sample(1)) + "," + encodeEvent(sample(2)) + "]}");
}

TEST(UploadSession, ReceiptRules)
{
    struct Case
    {
        const char *name;
        int status;
        QByteArray body;
        bool delivered;
    };
    // The last two cases probe the 1024-byte window. "ends after 1024 bytes" opens with the 8
    // bytes of {"pad":" plus 1020 of padding, so at byte 1024 the object is still open. A receipt
    // within the window still counts with 5000 bytes after it.
    const Case cases[] = {
        {"receipt", 200, R"({"ok":true})", true},
        {"receipt with more text", 200, R"( {"ok":true} and then {"ok":false})", true},
        {"receipt followed by a long tail", 200, R"({"ok":true})" + QByteArray(5000, 'x'), true},
        {"key in other case", 200, R"({"OK":true})", true},
        {"not ok", 200, R"({"ok":false})", false},
        {"ok as text", 200, R"({"ok":"true"})", false},
        {"no ok", 200, R"({})", false},
        {"array", 200, R"([{"ok":true}])", false},
        {"empty", 200, "", false},
        {"status 201", 201, R"({"ok":true})", false},
        {"status 500", 500, R"({"ok":true})", false},
        {"starts after 1024 bytes", 200, QByteArray(1100, ' ') + R"({"ok":true})", false},
        {"ends after 1024 bytes", 200, R"({"pad":")" + QByteArray(1020, 'p') + R"(","ok":true})",
            false},
    };
    Server server;
    net::HttpClient client;
    // One server and client serve every case; status and body are changed before each upload, and
    // every failure must read as pending.
    for (const auto &c : cases) {
        server.status = c.status;
        server.body = c.body;
        auto st = QCoro::waitFor(UploadSession(
            {}, soon(), client, server.origin(), "/api/guest/client-errors", "t", {sample(1)}));
        EXPECT_EQ(bool(st), c.delivered) << c.name;
        if (!st) {
            EXPECT_EQ(st.error().text(), "diagnostic delivery pending") << c.name;
        }
    }
}

TEST(UploadHost, PostsDeviceCredentialsAndTellsStatusFromReceipt)
{
    Server server;
    net::HttpClient client;
    struct Case
    {
        int status;
        QByteArray body;
        const char *error; // null: delivered
    };
    // Unlike the session upload, a 200 without a receipt is its own error here, while 403 or 302
    // is pending whatever the body holds.
    const Case cases[] = {
        {200, R"({"ok":true})", nullptr},
        {200, R"({"ok":false})", "invalid diagnostic receipt"},
        {200, "", "invalid diagnostic receipt"},
        {403, R"({"ok":true})", "diagnostic delivery pending"},
        {302, "", "diagnostic delivery pending"},
    };
    for (const auto &c : cases) {
        server.status = c.status;
        server.body = c.body;
        auto st = QCoro::waitFor(UploadHost({}, soon(), client, server.origin(), "123456789012",
            std::string(43, 's'), {sample(3)}));
        if (!c.error) {
            EXPECT_TRUE(st) << c.status;
        } else {
            ASSERT_FALSE(st) << c.status;
            EXPECT_EQ(st.error().text(), c.error) << c.status;
        }
    }
    // Only the first request is inspected: credentials travel in the body, and neither Origin nor
    // X-CSRF-Token is sent.
    const auto &r = server.requests[0];
    EXPECT_EQ(r.target, "/api/host/client-errors");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.header("Origin").isEmpty());
    EXPECT_TRUE(r.header("X-CSRF-Token").isEmpty());
    // Device ID and secret follow the events array, in that order.
    EXPECT_EQ(r.body.toStdString(),
        R"({"events":[)" + encodeEvent(sample(3))
            + R"(],"device_id":"123456789012","device_secret":")" + std::string(43, 's') + R"("})");
}

TEST(Upload, FailedRequestsComeBackAsTheyAre)
{
    net::HttpClient client;
    // A port nobody listens on.
    quint16 closed = 0;
    {
        // The listener closes at the end of this block, leaving a port that refuses connections
        // and so yields a Network error.
        net::LoopbackServer gone;
        ASSERT_TRUE(gone.listen());
        closed = gone.port();
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(closed);
    auto refused
        = QCoro::waitFor(UploadSession({}, soon(), client, origin, "/p", "t", {sample(1)}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), base::ErrorKind::Network) << refused.error().describe();

    // A server that accepts and never answers: the deadline ends the upload.
    net::testing::ScriptedServer silent([](QTcpSocket *) {});
    const std::string silentOrigin = "http://127.0.0.1:" + std::to_string(silent.port());
    // 50 ms against a server that accepts but never answers makes the deadline end the request.
    auto late = QCoro::waitFor(UploadHost(
        {}, QDeadlineTimer(50ms), client, silentOrigin, "123456789012", "s", {sample(1)}));
    ASSERT_FALSE(late);
    EXPECT_EQ(Kind(late.error()), "TIMEOUT");

    // Cancelling ends it at once, without touching the client's other requests.
    base::CancellationToken cancel;
    // The task is started here and awaited later, so the timer can cancel it 10 ms in; the 30 s
    // deadline is far enough away that only the cancellation can end it.
    auto pending
        = UploadSession(cancel, QDeadlineTimer(30s), client, silentOrigin, "/p", "t", {sample(1)});
    QTimer::singleShot(10ms, [cancel] { cancel.cancel(); });
    auto canceled = QCoro::waitFor(pending);
    ASSERT_FALSE(canceled);
    EXPECT_EQ(Kind(canceled.error()), "CANCELED");
}

TEST(Upload, FlushThroughTheSessionUploadSendsTheOldestBatch)
{
    QTemporaryDir tmp;
    base::FakeClock clock;
    Queue queue(tmp.path().toStdString() + "/q", clock);
    // Each event is moved back by 100 - n, so event 0 is the oldest; one flush sends 32 of the 40
    // and leaves 8.
    for (int n = 0; n < 40; ++n) {
        Event e = New("app", "start-" + std::to_string(n), "OPERATION_FAILED", "0.4.3", 62, clock);
        e.time -= 100 - n;
        queue.Record(e);
    }
    Server server;
    net::HttpClient client;
    auto upload = [&](base::CancellationToken cancel, std::vector<Event> events) {
        return UploadSession(cancel, QDeadlineTimer(5s), client, server.origin(),
            "/api/client-errors", "csrf", std::move(events));
    };
    ASSERT_TRUE(QCoro::waitFor(queue.Flush({}, upload)));
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_EQ(server.requests[0].body.count("\"id\""), 32);
    EXPECT_EQ(queue.Pending().size(), 8u);

    // With 503 the flush fails and the 8 remaining events stay pending rather than being dropped.
    server.status = 503;
    EXPECT_FALSE(QCoro::waitFor(queue.Flush({}, upload)));
    EXPECT_EQ(queue.Pending().size(), 8u);
}

TEST(LeadingJsonObject, FindsTheFirstObject)
{
    struct Case
    {
        std::string_view text;
        std::optional<std::string_view> object;
    };
    // Leading whitespace is skipped, and braces inside strings, even after an escaped quote, are
    // not counted. Any other character before the object, an array, an unclosed object or empty
    // text gives nothing.
    const Case cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {" \r\n\t{\"a\":{\"b\":[1,{}]}}tail", R"({"a":{"b":[1,{}]}})"},
        {R"({"a":"}\"{"} x)", R"({"a":"}\"{"})"},
        {R"({"a":1)", std::nullopt},
        {R"(x{"a":1})", std::nullopt},
        {R"([1])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(leadingJsonObject(c.text), c.object) << c.text;
}

} // namespace
} // namespace clientdiag
