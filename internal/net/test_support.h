#pragma once

// Helpers for tests of our loopback servers and clients: waiting on the event loop, a raw HTTP
// client that shows exactly what went over the wire, a WebSocket client that records what it
// was sent, a scripted TCP server for answers our server would not give, and the server's side
// of a signalling WebSocket.

#include "internal/net/loopback_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace net::testing {

using namespace std::chrono_literals;

// Creates the application object the helpers below need, unless there is one already.
inline void ensureApp()
{
    static int argc = 1;
    static char name[] = "test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// Runs the event loop until the condition holds; false if the limit passed first.
inline bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 3s)
{
    QDeadlineTimer deadline(limit);
    QTimer tick; // wakes the loop so that the deadline is noticed
    tick.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Lets the event loop run for a while, for "nothing happens" checks.
inline void spinFor(std::chrono::milliseconds span)
{
    spinUntil([] { return false; }, span);
}

// Runs what the event loop holds without waiting for more: queued wake-ups and deferred
// deletions, and what those in turn post.
inline void drain()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The two ends of TLS on loopback: a server's certificate and key, and a client's trust in it.
struct LoopbackTls
{
    QSslConfiguration server;
    QSslConfiguration client;
};

struct RawResponse
{
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// The value of a response header (the first one of that name, compared without regard to
// case), or an empty array.
inline QByteArray headerOf(const RawResponse &response, const QByteArray &name)
{
    for (const QByteArray &line : response.head.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.toLower().startsWith(name.toLower() + ":"))
            return trimmed.mid(name.size() + 1).trimmed();
    }
    return {};
}

// Splits what a server sent into responses; every response must carry Content-Length.
inline QList<RawResponse> parseResponses(QByteArray bytes)
{
    QList<RawResponse> out;
    for (qsizetype end; (end = bytes.indexOf("\r\n\r\n")) >= 0;) {
        RawResponse r;
        r.head = bytes.left(end + 4);
        r.status = r.head.mid(9, 3).toInt();
        qsizetype length = 0;
        const qsizetype at = r.head.toLower().indexOf("\r\ncontent-length: ");
        if (at >= 0) {
            const qsizetype from = at + 18;
            length = r.head.mid(from, r.head.indexOf("\r\n", from) - from).toLongLong();
        }
        if (bytes.size() < end + 4 + length)
            break;
        r.body = bytes.mid(end + 4, length);
        bytes.remove(0, end + 4 + length);
        out.append(r);
    }
    return out;
}

class RawClient
{
public:
    explicit RawClient(quint16 port)
    {
        QObject::connect(
            &m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        spinUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
    }

    void send(const QByteArray &bytes) { m_socket.write(bytes); }
    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    bool waitClosed(std::chrono::milliseconds limit = 3s)
    {
        return spinUntil(
            [this] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, limit);
    }
    QList<RawResponse> waitResponses(int count, std::chrono::milliseconds limit = 3s)
    {
        spinUntil([&] { return parseResponses(m_received).size() >= count; }, limit);
        return parseResponses(m_received);
    }
    const QByteArray &received() const { return m_received; }
    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

// Sends one request on a connection of its own; the first response, or an empty one (status 0)
// when none came.
inline RawResponse exchange(quint16 port, const QByteArray &bytes)
{
    RawClient client(port);
    client.send(bytes);
    return client.waitResponses(1).value(0);
}

// A WebSocket client of a loopback server: what it was sent, in order, and whether it was
// opened and closed. The constructor returns once the handshake has ended either way.
class WebSocketClient
{
public:
    WebSocketClient(quint16 port, const QString &path, const QByteArray &origin = {})
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
            [this](const QString &text) { messages.push_back(text.toStdString()); });
        QObject::connect(&socket, &QWebSocket::connected, &socket, [this] { opened = true; });
        QObject::connect(&socket, &QWebSocket::disconnected, &socket, [this] { closed = true; });
        QNetworkRequest request(QUrl(QString("ws://127.0.0.1:%1%2").arg(port).arg(path)));
        if (!origin.isEmpty())
            request.setRawHeader("Origin", origin);
        socket.open(request);
        spinUntil([this] { return opened || closed; });
    }

    void send(const std::string &text) { socket.sendTextMessage(QString::fromStdString(text)); }
    // False once the connection closed with fewer messages.
    bool waitMessages(std::size_t count)
    {
        return spinUntil([&] { return messages.size() >= count || closed; })
            && messages.size() >= count;
    }
    bool waitClosed()
    {
        return spinUntil([this] { return closed; });
    }

    QWebSocket socket;
    std::vector<std::string> messages;
    bool opened = false;
    bool closed = false;
};

// Accepts connections on 127.0.0.1 and lets the test script each one.
class ScriptedServer
{
public:
    explicit ScriptedServer(std::function<void(QTcpSocket *)> script)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this, script] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                script(socket);
        });
        m_server.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return m_server.serverPort(); }
    QByteArray url(const QByteArray &path = "/") const
    {
        return "http://127.0.0.1:" + QByteArray::number(port()) + path;
    }

private:
    QTcpServer m_server;
};

// Our loopback server recording each request and answering with the status and body the test
// sets, as JSON; a redirect points at `location`.
class RecordingServer
{
public:
    RecordingServer(QByteArray location, int status, QByteArray body = {})
        : status(status)
        , body(std::move(body))
        , m_location(std::move(location))
    {
        EXPECT_TRUE(m_server.listen());
        m_server.setHandler([this](HttpServerRequest r) -> QCoro::Task<HttpServerResponse> {
            requests.append(r);
            auto response = HttpServerResponse::text(this->status, this->body, "application/json");
            if (this->status / 100 == 3)
                response.setHeader("Location", m_location);
            co_return response;
        });
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_server.port()); }

    int status;
    QByteArray body;
    QList<HttpServerRequest> requests;

private:
    QByteArray m_location;
    LoopbackServer m_server;
};

// The server's side of a signalling WebSocket, plain or over TLS as localhost: connect() gives a
// client socket connected to it, and the server's side of the last connection made is peer.
class SignalServer
{
public:
    explicit SignalServer(std::optional<LoopbackTls> tls = std::nullopt)
        : m_server(QString(), tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode)
        , m_tls(std::move(tls))
    {
        if (m_tls)
            m_server.setSslConfiguration(m_tls->server);
        QObject::connect(&m_server, &QWebSocketServer::newConnection, &m_server, [this] {
            while (QWebSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(nullptr);
                peer.reset(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                    [this](const QString &text) { received.push_back(text.toStdString()); });
            }
        });
        m_server.listen(QHostAddress::LocalHost);
    }

    QUrl url() const
    {
        return QUrl(QString(m_tls ? "wss://localhost:%1/v1/realtime/signal"
                                  : "ws://127.0.0.1:%1/v1/realtime/signal")
                        .arg(m_server.serverPort()));
    }

    // A client socket connected to this server, and the server's side of it.
    QWebSocket *connect()
    {
        auto *socket = new QWebSocket;
        if (m_tls)
            socket->setSslConfiguration(m_tls->client);
        socket->open(url());
        spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState && peer; });
        return socket;
    }

    void send(const std::string &text) { peer->sendTextMessage(QString::fromStdString(text)); }
    bool waitReceived(std::size_t count)
    {
        return spinUntil([&] { return received.size() >= count; });
    }

    std::unique_ptr<QWebSocket> peer;
    std::vector<std::string> received;

private:
    QWebSocketServer m_server;
    std::optional<LoopbackTls> m_tls;
};

} // namespace net::testing
