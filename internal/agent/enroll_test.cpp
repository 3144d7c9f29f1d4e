// Enrolment against a small server in the test that answers what each case needs.

#include "internal/agent/enroll.h"

#include "internal/net/loopback_server.h"
#include "internal/net/test_support.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace agent {
namespace {

using namespace std::chrono_literals;

// 43 characters drawn from every class the secret check allows (upper and lower letters, digits,
// '-' and '_'), so the good cases exercise the whole alphabet.
const QByteArray kSecret = "AbQpIfGhBvPwOhPkLkJhKgDbQn3942328331-_nppnb";

// Plain concatenation lets a case put any bytes, such as non-digits or wide characters, inside the
// quoted values.
QByteArray answer(const QByteArray &deviceId, const QByteArray &secret)
{
    return R"({"device_id":")" + deviceId + R"(","device_secret":")" + secret + R"("})";
}

class Server : public net::testing::RecordingServer
{
public:
    // The path passed here differs from the enrolment path, so the target check after the loop
    // would catch any request sent to it.
    Server()
        : RecordingServer("/api/devices/elsewhere", 201)
    { }
};

TEST(EnrollTLS, AnswersAndTheirErrors)
{
    // One row per server answer; error holds the exact text expected, or null when enrolment must
    // succeed.
    struct Case
    {
        const char *name;
        int status;
        QByteArray body;
        const char *error; // null: enrolled
    };
    // good is well under the cap, so padding it with spaces gives bodies of exactly 8192 and 8193
    // bytes, one on each side of kMaxEnrollmentAnswer.
    const QByteArray good = answer("123456789012", kSecret);
    const char *invalid = "invalid enrollment response";
    // The non-201 rows show the status is judged before the body, so a 20000-byte page still
    // yields the HTTP error, not the invalid one.
    const Case cases[] = {
        {"created", 201, good, nullptr},
        {"created with more after the value", 201, good + "\n{\"x\":1}", nullptr},
        {"keys in other case and extra keys", 201,
            R"({"Device_ID":"123456789012","DEVICE_SECRET":")" + kSecret
                + R"(","display_name":"given","extra":[1]})",
            nullptr},
        {"exactly 8192 bytes", 201, good + QByteArray(8192 - good.size(), ' '), nullptr},
        {"200", 200, good, "enrollment HTTP 200"},
        {"403", 403, R"({"error":"denied"})", "enrollment HTTP 403"},
        {"403 with a large page", 403, QByteArray(20000, '<'), "enrollment HTTP 403"},
        {"redirect is the answer", 302, "", "enrollment HTTP 302"},
        {"over 8192 bytes", 201, good + QByteArray(8193 - good.size(), ' '), invalid},
        {"device id of 11 characters", 201, answer("12345678901", kSecret), invalid},
        {"device id of 12 non-digits", 201, answer("12345678901a", kSecret), invalid},
        {"device id of 12 bytes not digits", 201, answer("１２３４", kSecret), invalid},
        {"secret of 42 characters", 201, answer("123456789012", kSecret.left(42)), invalid},
        {"secret of 44 characters", 201, answer("123456789012", kSecret + "x"), invalid},
        {"secret outside URL-safe Base64", 201, answer("123456789012", kSecret.left(41) + "+/"),
            invalid},
        {"secret with padding", 201, answer("123456789012", kSecret.left(42) + "="), invalid},
        {"device id as a number", 201,
            R"({"device_id":123456789012,"device_secret":")" + kSecret + R"("})", invalid},
        {"malformed", 201, R"({"device_id":"123456789012",)", invalid},
        {"null", 201, "null", invalid},
        {"empty", 201, "", invalid},
    };
    // One server serves every case; status and body change between calls while its request log
    // accumulates for the checks after the loop.
    Server server;
    for (const auto &c : cases) {
        server.status = c.status;
        server.body = c.body;
        // waitFor drives the coroutine to completion; the default token is never cancelled here.
        auto id = QCoro::waitFor(EnrollTLS({}, server.origin()));
        if (!c.error) {
            ASSERT_TRUE(id) << c.name << ": " << id.error().describe();
            EXPECT_EQ(id->deviceId, "123456789012") << c.name;
            EXPECT_EQ(id->secret, kSecret.toStdString()) << c.name;
            EXPECT_EQ(id->server, server.origin()) << c.name;
        } else {
            ASSERT_FALSE(id) << c.name;
            EXPECT_EQ(id.error().text(), c.error) << c.name;
        }
    }
    // The redirect was not followed: every request went to the enrolment path.
    ASSERT_EQ(server.requests.size(), static_cast<qsizetype>(std::size(cases)));
    for (const auto &r : server.requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/devices");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, "{}");
    }
}

TEST(EnrollTLS, ServerOfTheAnswerIsIgnoredAndOtherFieldsKept)
{
    Server server;
    // The answer names another server; the result must keep the origin asked while still carrying
    // the other fields.
    server.body = R"({"server":"https://elsewhere.example","display_name":"desk",)"
                  R"("device_id":"000000000000","device_secret":")"
        + kSecret + R"("})";
    auto id = QCoro::waitFor(EnrollTLS({}, server.origin()));
    ASSERT_TRUE(id) << id.error().describe();
    EXPECT_EQ(id->server, server.origin());
    EXPECT_EQ(id->displayName, "desk");
    EXPECT_EQ(id->deviceId, "000000000000");
}

TEST(EnrollTLS, FailuresBeforeAndDuringTheRequest)
{
    // The origin is checked before anything is sent.
    auto refused = QCoro::waitFor(EnrollTLS({}, "http://192.168.1.10"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "HTTPS required except localhost");
    auto withPath = QCoro::waitFor(EnrollTLS({}, "https://remote.example.com/"));
    ASSERT_FALSE(withPath);
    EXPECT_EQ(withPath.error().text(), "server must be https://host[:port], without a path");

    EnrollSettings missingRoots;
    missingRoots.rootCertificatesFile = "/nonexistent/roots.pem";
    // Only failure is checked: an unloadable roots file, or nothing listening on port 1, would
    // each end it.
    EXPECT_FALSE(QCoro::waitFor(EnrollTLS({}, "https://localhost:1", missingRoots)));

    // Nothing listens: the transport's error as it is.
    quint16 closed = 0;
    {
        // Listening and then destroying a loopback server yields a port that, just afterwards,
        // most likely has no listener, so the connection is refused.
        net::LoopbackServer gone;
        ASSERT_TRUE(gone.listen());
        closed = gone.port();
    }
    auto noServer = QCoro::waitFor(EnrollTLS({}, "http://127.0.0.1:" + std::to_string(closed)));
    ASSERT_FALSE(noServer);
    EXPECT_EQ(noServer.error().kind(), base::ErrorKind::Network);

    // A server that never answers: the time-out, then a cancellation.
    net::testing::ScriptedServer silent([](QTcpSocket *) {});
    const std::string origin = "http://127.0.0.1:" + std::to_string(silent.port());
    EnrollSettings quick;
    quick.timeout = 50ms;
    // With a 50 ms time-out the deadline, not the server, ends the exchange.
    auto late = QCoro::waitFor(EnrollTLS({}, origin, quick));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().timedOut()) << late.error().describe();

    base::CancellationToken cancel;
    // Started before waitFor so the timer can cancel the pending call; the default 10 s time-out
    // far exceeds the 10 ms delay, so the kind is Canceled.
    auto pending = EnrollTLS(cancel, origin);
    QTimer::singleShot(10ms, [cancel] { cancel.cancel(); });
    auto canceled = QCoro::waitFor(pending);
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().kind(), base::ErrorKind::Canceled);
}

} // namespace
} // namespace agent
