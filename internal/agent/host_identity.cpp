/*
 * Checks a device identity against a server with one sign-in exchange over a fresh signalling
 * connection, which is then closed. The shape of the identity and the TLS peer verification are
 * checked before anything is opened. The handshake and the read each wait for their own limit or
 * the caller's deadline, whichever comes first. Every failure is wrapped in a kVerify error that
 * names the step where it happened.
 */
#include "internal/agent/host_identity.h"

#include "internal/agent/host.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/origin.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/wait.h"
#include "internal/net/signal_connection.h"

#include <QNetworkRequest>
#include <QSslSocket>
#include <QUrl>

#include <algorithm>

namespace agent {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

Deadline earlier(Deadline limit, std::optional<Deadline> deadline)
{
    // With no caller deadline, the limit is used as it is.
    return deadline && *deadline < limit ? *deadline : limit;
}

// Sorted keys, as the server's own clients send it.
std::string authText(const identity::Identity &identity)
{
    // Room for the worst escaping first, so that no outgrown buffer keeps the secret.
    std::string auth;
    auth.reserve(64 + 6 * (identity.deviceId.size() + identity.secret.size()));
    base::json::Writer w(auth);
    w.beginObject();
    w.field("device_id", identity.deviceId);
    w.field("device_secret", identity.secret);
    w.field("role", "host");
    w.field("type", "auth");
    w.endObject();
    return auth;
}

bool verifiesPeer(const QSslConfiguration &tls)
{
    const QSslSocket::PeerVerifyMode mode = tls.peerVerifyMode();
    // Only VerifyPeer and AutoVerifyPeer count; any other mode is refused before connecting.
    return mode == QSslSocket::VerifyPeer || mode == QSslSocket::AutoVerifyPeer;
}

// The given trust at TLS 1.2 or newer; the WebSocket upgrade needs HTTP/1.1.
QSslConfiguration verifyTls(QSslConfiguration tls)
{
    // TLS 1.2 and 1.3 settings are kept as given; any other protocol is raised to 1.2 or later.
    switch (tls.protocol()) {
    case QSsl::TlsV1_2:
    case QSsl::TlsV1_2OrLater:
    case QSsl::TlsV1_3:
    case QSsl::TlsV1_3OrLater:
        break;
    default:
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        break;
    }
    tls.setAllowedNextProtocols({QByteArray("http/1.1")});
    return tls;
}

} // namespace

QCoro::Task<base::Status> VerifyHostIdentity(base::CancellationToken context,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::string server,
    QSslConfiguration tls, identity::Identity identity, base::Clock *clock)
{
    if (auto valid = base::ValidateServer(server); !valid)
        co_return valid;
    // The device id must pass base::IsDecimal with 12 and the secret must be exactly 43 bytes, or
    // nothing is sent.
    if (!base::IsDecimal(identity.deviceId, 12) || identity.secret.size() != 43)
        co_return base::fail(kVerifyInvalidIdentity);
    if (!verifiesPeer(tls))
        co_return base::fail(kVerifyNeedsCertificateCheck);
    base::Clock &time = clock ? *clock : base::SystemClock();

    net::SignalOpenOptions open;
    open.maxMessageBytes = qint64(kVerifyMaxMessageBytes);
    const Deadline handshakeEnd = earlier(time.steadyNow() + kVerifyHandshakeTimeout, deadline);
    // Rounded up to whole milliseconds and clamped at zero. A deadline 3.2 s away gives 3200 ms,
    // and one already past gives 0.
    open.handshakeTimeout = std::max(std::chrono::milliseconds(0),
        std::chrono::ceil<std::chrono::milliseconds>(handshakeEnd - time.steadyNow()));
    open.tls = verifyTls(std::move(tls));
    open.clock = &time;
    const QNetworkRequest request(QUrl(QString::fromStdString(signalUrl(server))));
    auto opened = co_await net::SignalConnection::open(request, open, context);
    if (!opened)
        co_return base::fail(base::Error::wrap(kVerifyCannotConnect, opened.error()));
    const std::shared_ptr<net::SignalConnection> connection = std::move(*opened);
    const std::weak_ptr<net::SignalConnection> weak = connection;
    // Cancelling the context closes the connection, which ends a pending read.
    const auto closeOnEnd = context.onCancel([weak] {
        if (auto open = weak.lock())
            open->close();
    });

    // Measured after the handshake, so a slow open does not use up the read's own limit.
    const Deadline readEnd = earlier(time.steadyNow() + kVerifyReadTimeout, deadline);
    std::string auth = authText(identity);
    const base::Status sent = connection->writeText(auth);
    base::wipe(auth);
    // Preset to a failure, so when the send fails there is no read and the send error is the one
    // reported.
    base::Result<base::json::Value> answer = base::fail(base::Error("not read"));
    if (sent)
        answer = co_await connection->readObject(context, readEnd);
    const bool confirmed = answer && base::json::TextOf(*answer, "type") == "auth_ok";
    connection->close();
    // The close frame is waited for only on success, and for at most kVerifyCloseTimeout or until
    // the context ends.
    if (confirmed) {
        // The close frame goes out before the connection is let go.
        const base::CancellationToken gone = connection->disconnected();
        (void)co_await base::waitAny(
            time, std::chrono::milliseconds(kVerifyCloseTimeout), gone, context);
    }
    // Removed before returning, so the callback never runs on a connection that has been let go.
    context.removeCallback(closeOnEnd);
    if (!sent)
        co_return base::fail(base::Error::wrap(kVerifySendFailed, sent.error()));
    if (!answer)
        co_return base::fail(base::Error::wrap(kVerifyNotConfirmed, answer.error()));
    // The error carries the reply's type and code fields as the server sent them.
    if (!confirmed) {
        const std::string type = base::json::TextOf(*answer, "type");
        const std::string code = base::json::TextOf(*answer, "code");
        co_return base::fail(
            base::Error::wrap(kVerifyNotConfirmed, base::Error("answered " + type + " " + code)));
    }
    co_return base::Status {};
}

} // namespace agent
