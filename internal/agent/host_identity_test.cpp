/*
 * Tests VerifyHostIdentity against a testbed HTTPS server that knows one enrolled device. The
 * fixture posts that device, builds a client TLS configuration that trusts the test CA, and wraps
 * the coroutine in a blocking verify helper. online reads the server's state to tell whether the
 * device is currently connected as a host. The tests cover three things: the success path and the
 * socket being closed afterwards, a table of refusals that each map to an exact error text, and
 * the deadline and cancellation exits against a listener that never answers.
 */
#include "internal/agent/host_identity.h"

#include "internal/agent/client_tls.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QTcpServer>

#include <chrono>
#include <functional>

namespace agent {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// The testbed over HTTPS with one device it knows.
class VerifyHostIdentityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testsupport::TestbedOptions options;
        options.https = true;
        options.persist = false;
        // The server's stderr is streamed into the failure message, so a testbed that will not
        // start explains itself.
        ASSERT_TRUE(m_server.start(options)) << m_server.process().stderrText();
        // The identity has a 12-digit ID and a 43-character secret. The Refusals cases cut the ID
        // to 11 digits, put a letter in it or shorten the secret by one, and each of these must
        // fail as an invalid identity.
        m_known.server = "https://old.example";
        m_known.deviceId = "123456789012";
        m_known.secret = std::string(43, 'k');
        m_known.unattendedPassword = "Unattended-1";
        ASSERT_TRUE(
            m_server.post("devices", Value {{"id", m_known.deviceId}, {"secret", m_known.secret}}));
        auto tls = ClientTLS(HALCYRA_TEST_CA_FILE);
        ASSERT_TRUE(tls) << tls.error().describe();
        m_tls = *tls;
    }

    // Blocks on the coroutine with QCoro::waitFor, so tests read a plain Status. An empty server
    // argument means the testbed's own origin, so only the cases that aim elsewhere pass one.
    base::Status verify(const identity::Identity &identity, const QSslConfiguration &tls,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
        std::string server = {}, base::CancellationToken context = {})
    {
        return QCoro::waitFor(VerifyHostIdentity(std::move(context), deadline,
            server.empty() ? m_server.origin() : std::move(server), tls, identity));
    }

    // Scans the server's state snapshot for the known device's entry. A missing devices array or a
    // missing entry counts as offline.
    bool online() const
    {
        const Value state = m_server.state();
        for (const Value &device : state.value("devices", Value::array())) {
            if (base::json::TextOf(device, "id") == m_known.deviceId)
                return base::json::FlagOf(device, "online");
        }
        return false;
    }

    testsupport::TempFolder m_folder;
    testsupport::TestbedServer m_server {m_folder.path()};
    identity::Identity m_known;
    QSslConfiguration m_tls;
};

// A success result alone does not show that the socket was closed. The test therefore polls the
// server for up to 200 × 10 ms, about two seconds, until it stops listing the device as online.
TEST_F(VerifyHostIdentityTest, AKnownDeviceIsConfirmedAndTheConnectionClosed)
{
    const base::Status verified = verify(m_known, m_tls);
    ASSERT_TRUE(verified) << verified.error().describe();
    // The close frame went out: the server let the host go.
    for (int i = 0; i < 200 && online(); ++i)
        QCoro::waitFor(base::SystemClock().sleep(10ms));
    EXPECT_FALSE(online());
}

TEST_F(VerifyHostIdentityTest, Refusals)
{
    QSslConfiguration unchecked = m_tls;
    unchecked.setPeerVerifyMode(QSslSocket::VerifyNone);
    // QueryPeer asks for the peer certificate without requiring it to be valid, so it is refused
    // just as VerifyNone is.
    QSslConfiguration queried = m_tls;
    queried.setPeerVerifyMode(QSslSocket::QueryPeer);
    // The default configuration trusts the system roots but not the test CA. The handshake itself
    // fails, so the error is the connection text rather than the certificate-check text.
    QSslConfiguration systemRoots = QSslConfiguration::defaultConfiguration();
    identity::Identity stranger = m_known;
    stranger.deviceId = "999999999999";
    identity::Identity shortId = m_known;
    shortId.deviceId = "12345678901";
    identity::Identity letters = m_known;
    letters.deviceId = "12345678901a";
    identity::Identity shortSecret = m_known;
    shortSecret.secret.pop_back();
    const struct
    {
        const char *label;
        // These members are references to the locals above, which outlive the cases array.
        const identity::Identity &identity;
        const QSslConfiguration &tls;
        std::string server;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"unknown device", stranger, m_tls, "", {}, kVerifyNotConfirmed},
        {"server refuses the host", m_known, m_tls, "",
            [&] {
                ASSERT_TRUE(m_server.post("fault",
                    Value {{"kind", "refuse-auth"}, {"code", "DEVICE_BLOCKED"}, {"count", 1}}));
            },
            kVerifyNotConfirmed},
        {"eleven digits", shortId, m_tls, "", {}, kVerifyInvalidIdentity},
        {"not digits", letters, m_tls, "", {}, kVerifyInvalidIdentity},
        {"short secret", shortSecret, m_tls, "", {}, kVerifyInvalidIdentity},
        {"certificate not verified", m_known, unchecked, "", {}, kVerifyNeedsCertificateCheck},
        {"certificate only queried", m_known, queried, "", {}, kVerifyNeedsCertificateCheck},
        {"server's CA not trusted", m_known, systemRoots, "", {}, kVerifyCannotConnect},
        {"plain HTTP elsewhere", m_known, m_tls, "http://example.com", {},
            "HTTPS required except localhost"},
    };
    // Every case runs against the same server. When arrange is set, it plants a one-shot fault
    // just before that case's call.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.arrange)
            c.arrange();
        const base::Status verified = verify(c.identity, c.tls, std::nullopt, c.server);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().text(), c.error) << verified.error().describe();
    }
    // Nothing was left behind for the next try.
    EXPECT_TRUE(verify(m_known, m_tls));
}

// A bare QTcpServer accepts the TCP connection but never speaks TLS, so the handshake waits until
// a deadline or a cancellation ends it.
TEST_F(VerifyHostIdentityTest, TheContextsEndAndDeadlineStopTheWait)
{
    // A server that takes the connection and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const std::string origin = "https://127.0.0.1:" + std::to_string(silent.serverPort());

    // A deadline already 1 ms in the past must end the attempt at once. It is reported with the
    // same text as a failed handshake.
    const base::Status late
        = verify(m_known, m_tls, std::chrono::steady_clock::now() - 1ms, origin);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), kVerifyCannotConnect);

    base::CancellationToken context;
    // Cancelling from newConnection ends the context after the TCP connect but while the TLS
    // handshake is still pending. This covers cancellation in the middle of a wait.
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { context.cancel(); });
    const base::Status ended = verify(m_known, m_tls, std::nullopt, origin, context);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), kVerifyCannotConnect);
    EXPECT_TRUE(context.isCanceled());
}

} // namespace
} // namespace agent
