/*
 * Drives one WebSocket to the signalling endpoint. open starts the connection and the auth timer;
 * connected sends the auth record; onMessage waits for auth_ok, then starts pinging and passes
 * payloads on. The drop to UnconnectedState runs onClosed, which stops both timers and reports
 * once.
 */
#include "testbed/engine/signal_client.h"

#include <QNetworkRequest>

namespace testbed {

using base::json::Value;
using namespace std::chrono_literals;

namespace {
// Incoming messages and frames are both capped at 1 MiB, 1048576 bytes.
constexpr qint64 kMaxMessageBytes = 1024 * 1024;
}

SignalClient::SignalClient(Handlers handlers)
    : m_handlers(std::move(handlers))
{
    m_socket.setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    m_socket.setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    m_ping.setInterval(20s);
    m_authTimer.setSingleShot(true);
    // The socket is the context of every connection here, so none outlives it; a failed auth send
    // aborts at once rather than waiting out the time-out.
    QObject::connect(&m_socket, &QWebSocket::connected, &m_socket, [this] {
        if (m_auth && !sendJson(*m_auth))
            m_socket.abort();
    });
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_socket,
        [this](const QString &text) { onMessage(text); });
    // A refused connection never reaches "connected", so the end is taken from the state.
    QObject::connect(&m_socket, &QWebSocket::stateChanged, &m_socket,
        [this](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState)
                onClosed();
        });
    QObject::connect(&m_ping, &QTimer::timeout, &m_socket, [this] {
        (void)sendJson(Value {{"type", "ping"}});
    });
    QObject::connect(&m_authTimer, &QTimer::timeout, &m_socket, [this] {
        // Without an auth record the timer still fires but closes nothing, so the connection stays
        // open and unauthenticated.
        if (!m_authenticated && m_auth)
            m_socket.abort();
    });
}

SignalClient::~SignalClient()
{
    m_closed = true; // no handler runs from the destructor
    // Cutting the socket's connections keeps abort from reaching onClosed or any handler.
    m_socket.disconnect();
    m_socket.abort();
}

void SignalClient::open(
    const QUrl &base, std::optional<Value> auth, std::chrono::milliseconds authTimeout)
{
    m_auth = std::move(auth);
    QUrl url = base;
    url.setPath("/v1/realtime/signal");
    QNetworkRequest request(url);
    // Same origin as the endpoint, which both loopback endpoints accept.
    const QString origin = QStringLiteral("http://%1:%2").arg(base.host()).arg(base.port());
    request.setRawHeader("Origin", origin.toUtf8());
    m_socket.open(request);
    m_authTimer.start(authTimeout);
}

base::Status SignalClient::sendPayload(const std::string &payload)
{
    // Payloads wait for auth_ok; the auth record goes out through sendJson directly.
    if (!m_authenticated)
        return base::fail("signalling not authenticated");
    return sendJson(Value {{"type", "signal"}, {"payload", payload}});
}

void SignalClient::close()
{
    m_socket.close();
}

base::Status SignalClient::sendJson(const Value &message)
{
    if (!m_socket.isValid())
        return base::fail("signalling connection closed");
    const std::string text = base::json::Encode(message);
    m_socket.sendTextMessage(QString::fromUtf8(text.data(), qsizetype(text.size())));
    return {};
}

void SignalClient::onMessage(const QString &text)
{
    auto message = base::json::ParseObject(text.toStdString());
    if (!message)
        return; // the endpoints only send objects; anything else is noise
    const Value &type = message->value("type", Value());
    // Before auth_ok every other message, payloads included, is dropped.
    if (!m_authenticated) {
        if (type == "auth_ok") {
            m_authenticated = true;
            m_authTimer.stop();
            m_ping.start();
            if (m_handlers.authenticated)
                m_handlers.authenticated(*message);
        }
        return;
    }
    // Keep-alive messages never reach a handler.
    if (type == "pong" || type == "ping")
        return;
    const Value &payload = message->value("payload", Value());
    if (!payload.is_string() || payload.get<std::string>().empty())
        return;
    const Value &clientId = message->value("client_id", Value());
    if (m_handlers.payload) {
        m_handlers.payload(clientId.is_string() ? clientId.get<std::string>() : std::string(),
            payload.get<std::string>());
    }
}

void SignalClient::onClosed()
{
    // Only the first end is reported; the destructor's flag also makes this return.
    if (std::exchange(m_closed, true))
        return;
    m_ping.stop();
    m_authTimer.stop();
    if (m_handlers.closed)
        m_handlers.closed(m_authenticated);
}

} // namespace testbed
