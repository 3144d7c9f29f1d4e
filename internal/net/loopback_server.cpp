#include "internal/net/loopback_server.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <vector>

namespace net {
namespace detail {

class Connection;

struct ServerCore
{
    LoopbackServerLimits limits;
    QList<QByteArray> allowedHosts;
    std::optional<HttpServerResponse> hostRefusal;
    std::function<HttpServerResponse(const HttpServerRequest &)> hostRefusalHandler;
    RequestGate gate;
    QList<QByteArray> checkedHeaders;
    HttpHeaders responseHeaders;
    std::function<void(const base::Error &)> acceptErrorHandler;
    HttpHandler handler;
    WebSocketCheck webSocketCheck;
    WebSocketHandler webSocketHandler;
    int connections = 0;
    std::vector<Connection *> open; // counted ones, oldest first
    std::unique_ptr<QTcpServer> tcp;
    std::unique_ptr<QWebSocketServer> webSockets;
    // Connections handed to webSockets whose QWebSocket has not come out yet.
    std::vector<QPointer<QTcpSocket>> upgrading;

    ~ServerCore()
    {
        // Connections are children of the TCP server and count themselves out of `connections`.
        tcp.reset();
        webSockets.reset();
    }

    // The open connection that has waited longest for a whole request head, if any.
    Connection *longestWaiting() const;

    bool hostAllowed(QByteArrayView host) const
    {
        if (allowedHosts.isEmpty())
            return equalsIgnoreCase(host, "127.0.0.1:" + QByteArray::number(tcp->serverPort()));
        return std::any_of(allowedHosts.begin(), allowedHosts.end(),
            [&](const QByteArray &allowed) { return equalsIgnoreCase(allowed, host); });
    }
};

} // namespace detail

namespace {

constexpr const char *kTransportProperty = "net.transport";

// While more than this of a connection's answers waits to be taken, no further request of it is
// read or handled.
constexpr qint64 kMaxUnsentBytes = 256 * 1024;
// Bytes taken from a socket per parser step; the socket buffers at most this much more, so
// a client that sends faster than we handle is held back by TCP.
constexpr qint64 kReadChunk = 64 * 1024;
// After refusing a request, unread bytes are drained this long at most, so that closing does
// not reset the connection before the client has read our answer.
constexpr std::chrono::milliseconds kMaxLinger {1000};

QCoro::Task<HttpServerResponse> runHandler(HttpHandler handler, HttpServerRequest request)
{
    try {
        co_return co_await handler(std::move(request));
    } catch (...) {
        co_return HttpServerResponse::text(500, "internal error\n");
    }
}

HttpServerResponse statusResponse(int status)
{
    return HttpServerResponse::text(status, reasonPhrase(status).toLower() + "\n");
}

} // namespace

namespace detail {

// One accepted TCP connection, from the first byte to the close or the WebSocket hand-off.
class Connection : public QObject
{
public:
    Connection(QTcpSocket *socket, ServerCore *core)
        : QObject(core->tcp.get())
        , m_core(core)
        , m_socket(socket)
        , m_parser(HttpParserLimits {core->limits.maxHeaderBytes, core->limits.maxBodyBytes,
              core->limits.oversizedBodyToHandler})
    {
        ++m_core->connections;
        m_core->open.push_back(this);
        m_headSince.start();
        m_socket->setParent(this);
        m_socket->setReadBufferSize(kReadChunk);
        m_timer.setSingleShot(true);
        m_writeTimer.setSingleShot(true);
        connect(m_socket, &QTcpSocket::readyRead, this, &Connection::pump);
        connect(m_socket, &QTcpSocket::disconnected, this, &Connection::finish);
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
            if (m_socket->bytesToWrite() == 0)
                m_writeTimer.stop();
            else if (m_core->limits.writeTimeout.count() > 0)
                m_writeTimer.start(m_core->limits.writeTimeout); // progress restarts it
            if (m_phase == Phase::Reading && m_socket->bytesToWrite() <= kMaxUnsentBytes)
                pump();
        });
        connect(&m_timer, &QTimer::timeout, this, &Connection::timedOut);
        connect(&m_writeTimer, &QTimer::timeout, this, [this] {
            // The client does not read what we sent.
            m_socket->abort();
            finish();
        });
        pump();
    }

    ~Connection() override
    {
        if (m_phase != Phase::Finished)
            countOut();
    }

    // Since when the connection waits for a whole request head; invalid while it has one
    // (being read, handled or answered) or is closing.
    std::optional<qint64> waitingForHeadMs() const
    {
        if (m_phase != Phase::Reading || m_parser.readingBody())
            return std::nullopt;
        return m_headSince.elapsed();
    }

    // Made room for a newer connection.
    void evict()
    {
        m_socket->abort();
        finish();
    }

private:
    enum class Phase { Reading, Handling, Closing, Finished };
    enum class Wait { None, Idle, Head, Body, Linger, Flush };

    void pump()
    {
        if (m_pumping)
            return;
        m_pumping = true;
        while (m_phase == Phase::Reading) {
            // Answers the client does not take hold back its next requests.
            if (m_socket->bytesToWrite() > kMaxUnsentBytes)
                break;
            auto state = m_parser.feed({});
            if (state == HttpRequestParser::State::NeedMore) {
                const bool fresh = !m_parser.hasPartialRequest();
                const QByteArray bytes = m_socket->read(kReadChunk);
                if (bytes.isEmpty())
                    break;
                if (fresh) // the first bytes of a request
                    m_requestDeadline.setRemainingTime(m_core->limits.requestTimeout);
                state = m_parser.feed(bytes);
            }
            if (state == HttpRequestParser::State::Failed)
                respond(statusResponse(m_parser.errorStatus()), Close::Linger);
            else if (state == HttpRequestParser::State::Complete)
                handle(m_parser.takeRequest());
        }
        if (m_phase == Phase::Closing)
            m_socket->readAll(); // nobody reads it any more
        m_pumping = false;
        updateWait();
    }

    void handle(HttpServerRequest request)
    {
        m_phase = Phase::Handling;
        ++m_served;
        // Which of two values a check would see is not for the client to choose.
        for (const QByteArray &name : m_core->checkedHeaders) {
            if (request.headerCount(name) > 1)
                return respond(statusResponse(400), Close::Now);
        }
        if (m_core->gate) {
            if (auto refusal = m_core->gate(request))
                return respond(*refusal, request.bodyTooLarge ? Close::Linger : Close::Now);
        }
        const QByteArray host = request.header("host");
        if (host.isEmpty() || !m_core->hostAllowed(host)) {
            if (m_core->hostRefusalHandler)
                return respond(m_core->hostRefusalHandler(request), Close::Now);
            if (m_core->hostRefusal)
                return respond(*m_core->hostRefusal, Close::Now);
            return respond(statusResponse(host.isEmpty() ? 400 : 421), Close::Now);
        }
        if (request.isWebSocketUpgrade() && m_core->webSocketHandler)
            return upgrade(request);

        const bool head = request.method == "HEAD";
        // Behind a request whose body was left unread nothing more can be parsed.
        const Close close = request.bodyTooLarge ? Close::Linger
            : request.keepAlive()                ? Close::No
                                                 : Close::Now;
        if (!m_core->handler)
            return respond(statusResponse(404), close, head);
        QCoro::connect(runHandler(m_core->handler, std::move(request)), this,
            [this, head, close](HttpServerResponse response) {
                if (m_phase == Phase::Handling) {
                    respond(response,
                        response.closeConnection && close == Close::No ? Close::Now : close, head);
                }
            });
    }

    void upgrade(const HttpServerRequest &request)
    {
        // QWebSocketServer would drop a bad handshake without a word; answer it instead.
        if (request.header("sec-websocket-version") != "13") {
            HttpServerResponse response = statusResponse(426);
            response.setHeader("Sec-WebSocket-Version", "13");
            return respond(response, Close::Now);
        }
        if (request.header("sec-websocket-key").isEmpty() || !request.body.isEmpty()
            || request.bodyTooLarge)
            return respond(statusResponse(400), Close::Now);
        if (m_core->webSocketCheck) {
            if (auto refusal = m_core->webSocketCheck(request))
                return respond(*refusal, Close::Now);
        }

        // QWebSocketServer reads the handshake from the socket itself, so the bytes we took
        // go back in front of whatever the socket still holds.
        const QByteArray taken = m_parser.takeBuffered();
        for (auto it = taken.rbegin(); it != taken.rend(); ++it)
            m_socket->ungetChar(*it);
        m_socket->disconnect(this);
        m_socket->setParent(nullptr);
        // Room for a whole message and more, but bounded, so that a socket whose reading is
        // stopped holds its peer back.
        m_socket->setReadBufferSize(m_core->limits.maxWebSocketMessageBytes + kReadChunk);
        QTcpSocket *socket = std::exchange(m_socket, nullptr);
        finish();
        std::erase_if(m_core->upgrading, [](const QPointer<QTcpSocket> &s) { return !s; });
        m_core->upgrading.emplace_back(socket);
        m_core->webSockets->handleConnection(socket);
    }

    enum class Close { No, Now, Linger };

    void respond(const HttpServerResponse &response, Close close, bool head = false)
    {
        HttpHeaders headers;
        for (const auto &common : m_core->responseHeaders) {
            const bool own = std::any_of(response.headers.begin(), response.headers.end(),
                [&](const auto &h) { return equalsIgnoreCase(h.first, common.first); });
            if (!own)
                headers.append(common);
        }
        headers += response.headers;
        const bool valid = response.status >= 200 && response.status <= 599
            && std::all_of(headers.begin(), headers.end(),
                [](const auto &h) { return isToken(h.first) && isHeaderValue(h.second); });
        if (!valid)
            return respond(statusResponse(500), close == Close::No ? Close::Now : close, head);

        const int status = response.status;
        QByteArray out
            = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        for (const auto &[name, value] : headers) {
            if (equalsIgnoreCase(name, "content-length") || equalsIgnoreCase(name, "connection")
                || equalsIgnoreCase(name, "transfer-encoding"))
                continue;
            out += name + ": " + value + "\r\n";
        }
        const bool bodyless = status == 204 || status == 304;
        if (!bodyless)
            out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        if (close != Close::No)
            out += "Connection: close\r\n";
        out += "\r\n";
        if (!head && !bodyless)
            out += response.body;
        m_socket->write(out);
        const auto writeTimeout = m_core->limits.writeTimeout;
        if (writeTimeout.count() > 0 && m_socket->bytesToWrite() > 0 && !m_writeTimer.isActive())
            m_writeTimer.start(writeTimeout);

        if (close == Close::No) {
            m_phase = Phase::Reading;
            m_headSince.start();
            if (!m_pumping)
                pump();
            return;
        }
        m_phase = Phase::Closing;
        m_socket->readAll();
        if (close == Close::Linger) {
            setWait(Wait::Linger);
        } else {
            setWait(Wait::Flush);
            m_socket->disconnectFromHost();
        }
    }

    void updateWait()
    {
        switch (m_phase) {
        case Phase::Reading:
            if (m_socket->bytesToWrite() > kMaxUnsentBytes)
                setWait(Wait::None); // the write time-out runs
            else if (m_parser.readingBody())
                setWait(Wait::Body);
            else if (m_parser.hasPartialRequest() || m_served == 0)
                setWait(Wait::Head);
            else
                setWait(Wait::Idle);
            break;
        case Phase::Handling:
            setWait(Wait::None);
            break;
        case Phase::Closing:
        case Phase::Finished:
            break;
        }
    }

    // Each wait runs from the moment it begins: more bytes do not extend it.
    void setWait(Wait wait)
    {
        if (wait == m_wait)
            return;
        m_wait = wait;
        const LoopbackServerLimits &limits = m_core->limits;
        switch (wait) {
        case Wait::None:
            m_timer.stop();
            return;
        case Wait::Idle:
            m_timer.start(limits.idleTimeout);
            return;
        case Wait::Head:
            m_timer.start(limits.requestTimeout.count() > 0
                    ? std::min(limits.headerTimeout, limits.requestTimeout)
                    : limits.headerTimeout);
            return;
        case Wait::Body:
            if (limits.requestTimeout.count() > 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    m_requestDeadline.remainingTimeAsDuration());
                m_timer.start(std::min(limits.bodyTimeout, left));
            } else {
                m_timer.start(limits.bodyTimeout);
            }
            return;
        case Wait::Linger:
            m_timer.start(std::min(kMaxLinger, limits.headerTimeout));
            return;
        case Wait::Flush:
            m_timer.start(limits.headerTimeout);
            return;
        }
    }

    void timedOut()
    {
        switch (m_wait) {
        case Wait::Head:
        case Wait::Body:
            if (m_parser.hasPartialRequest())
                return respond(statusResponse(408), Close::Now);
            [[fallthrough]];
        case Wait::Idle:
            m_phase = Phase::Closing;
            setWait(Wait::Flush);
            m_socket->disconnectFromHost();
            return;
        case Wait::Linger:
            setWait(Wait::Flush);
            m_socket->disconnectFromHost();
            return;
        case Wait::Flush:
            m_socket->abort();
            finish();
            return;
        case Wait::None:
            return;
        }
    }

    // Counts the connection out; it is deleted from the event loop.
    void finish()
    {
        if (m_phase == Phase::Finished)
            return;
        m_phase = Phase::Finished;
        m_timer.stop();
        m_writeTimer.stop();
        countOut();
        deleteLater();
    }

    void countOut()
    {
        --m_core->connections;
        std::erase(m_core->open, this);
    }

    detail::ServerCore *m_core;
    QTcpSocket *m_socket;
    HttpRequestParser m_parser;
    QTimer m_timer;
    QTimer m_writeTimer; // runs while a response waits to be taken by the client
    QDeadlineTimer m_requestDeadline; // the end of the time for the request being read
    QElapsedTimer m_headSince; // the start of the wait for the next request head
    Phase m_phase = Phase::Reading;
    Wait m_wait = Wait::None;
    int m_served = 0;
    bool m_pumping = false;
};

Connection *ServerCore::longestWaiting() const
{
    Connection *longest = nullptr;
    qint64 longestMs = -1;
    for (Connection *c : open) {
        if (const auto ms = c->waitingForHeadMs(); ms && *ms > longestMs) {
            longest = c;
            longestMs = *ms;
        }
    }
    return longest;
}

} // namespace detail

HttpServerResponse HttpServerResponse::text(int status, QByteArray body, QByteArray contentType)
{
    HttpServerResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers.append({"Content-Type", std::move(contentType)});
    return response;
}

void HttpServerResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    headers.removeIf([&](const auto &h) { return equalsIgnoreCase(h.first, name); });
    headers.append({name, value});
}

LoopbackServer::LoopbackServer(LoopbackServerLimits limits)
    : m_core(std::make_unique<detail::ServerCore>())
{
    detail::ServerCore *core = m_core.get();
    core->limits = limits;
    core->tcp = std::make_unique<QTcpServer>();
    core->webSockets
        = std::make_unique<QWebSocketServer>(QString(), QWebSocketServer::NonSecureMode);

    QObject::connect(core->tcp.get(), &QTcpServer::newConnection, core->tcp.get(), [core] {
        while (QTcpSocket *socket = core->tcp->nextPendingConnection()) {
            if (core->connections >= core->limits.maxConnections) {
                // Connections held open without a request must not lock out those that send
                // one: the one that waited longest goes, or else the new one.
                if (detail::Connection *idle = core->longestWaiting()) {
                    idle->evict();
                } else {
                    socket->abort();
                    socket->deleteLater();
                    continue;
                }
            }
            new detail::Connection(socket, core);
        }
    });
    QObject::connect(core->tcp.get(), &QTcpServer::acceptError, core->tcp.get(), [core] {
        if (core->acceptErrorHandler)
            core->acceptErrorHandler(base::Error::wrap(
                "cannot accept", base::Error(core->tcp->errorString().toStdString())));
    });
    QObject::connect(
        core->webSockets.get(), &QWebSocketServer::newConnection, core->webSockets.get(), [core] {
            while (QWebSocket *socket = core->webSockets->nextPendingConnection()) {
                // Remember which connection carries it (the peer's port tells on loopback).
                auto carrier = std::find_if(core->upgrading.begin(), core->upgrading.end(),
                    [socket](const QPointer<QTcpSocket> &tcp) {
                        return tcp && tcp->peerPort() == socket->peerPort();
                    });
                if (carrier != core->upgrading.end()) {
                    socket->setProperty(kTransportProperty,
                        QVariant::fromValue(static_cast<QObject *>(carrier->data())));
                    // The connection goes with its WebSocket, also when its signals are held
                    // (reading stopped) as the WebSocket goes.
                    carrier->data()->setParent(socket);
                    core->upgrading.erase(carrier);
                }
                const auto max = quint64(core->limits.maxWebSocketMessageBytes);
                socket->setMaxAllowedIncomingMessageSize(max);
                socket->setMaxAllowedIncomingFrameSize(max);
                if (core->webSocketHandler)
                    core->webSocketHandler(socket);
                else
                    socket->deleteLater();
            }
        });
}

LoopbackServer::~LoopbackServer() = default;

base::Status LoopbackServer::listen(const QHostAddress &address, quint16 port)
{
    if (address != QHostAddress(QHostAddress::LocalHost))
        return base::fail("loopback address required");
    if (!m_core->tcp->listen(address, port)) {
        return base::fail(base::Error::wrap(
            "cannot listen", base::Error(m_core->tcp->errorString().toStdString())));
    }
    return {};
}

void LoopbackServer::close()
{
    m_core->tcp->close();
}

quint16 LoopbackServer::port() const
{
    return m_core->tcp->serverPort();
}

void LoopbackServer::setAllowedHosts(QList<QByteArray> hosts)
{
    m_core->allowedHosts = std::move(hosts);
}

void LoopbackServer::setHostRefusal(HttpServerResponse refusal)
{
    m_core->hostRefusal = std::move(refusal);
}

void LoopbackServer::setHostRefusalHandler(
    std::function<HttpServerResponse(const HttpServerRequest &)> handler)
{
    m_core->hostRefusalHandler = std::move(handler);
}

void LoopbackServer::setRequestGate(RequestGate gate)
{
    m_core->gate = std::move(gate);
}

void LoopbackServer::setCheckedHeaders(QList<QByteArray> names)
{
    m_core->checkedHeaders = std::move(names);
}

void LoopbackServer::setResponseHeaders(HttpHeaders headers)
{
    m_core->responseHeaders = std::move(headers);
}

void LoopbackServer::setAcceptErrorHandler(std::function<void(const base::Error &)> handler)
{
    m_core->acceptErrorHandler = std::move(handler);
}

void LoopbackServer::setHandler(HttpHandler handler)
{
    m_core->handler = std::move(handler);
}

void LoopbackServer::setWebSocketCheck(WebSocketCheck check)
{
    m_core->webSocketCheck = std::move(check);
}

void LoopbackServer::setWebSocketHandler(WebSocketHandler handler)
{
    m_core->webSocketHandler = std::move(handler);
}

int LoopbackServer::connectionCount() const
{
    return m_core->connections;
}

void SetWebSocketReading(QWebSocket *socket, bool reading)
{
    auto *tcp
        = qobject_cast<QAbstractSocket *>(socket->property(kTransportProperty).value<QObject *>());
    if (!tcp || tcp->signalsBlocked() == !reading)
        return;
    if (!reading) {
        // The WebSocket reads its connection on readyRead only; the connection itself stops
        // taking bytes from the system once its bounded buffer is full.
        tcp->blockSignals(true);
        return;
    }
    tcp->blockSignals(false);
    // What came while the signals were held is announced now.
    if (tcp->state() != QAbstractSocket::ConnectedState) {
        Q_EMIT tcp->disconnected();
        return;
    }
    if (tcp->bytesAvailable() > 0)
        Q_EMIT tcp->readyRead();
    // A connection whose buffer was found full stopped taking bytes from the system, and a
    // reader that takes only what is buffered does not start it again: once the WebSocket has
    // read (a queued reader too), setting the buffer's size looks at it afresh.
    QTimer::singleShot(0, tcp, [tcp = QPointer<QAbstractSocket>(tcp)] {
        if (!tcp || tcp->signalsBlocked())
            return;
        const qint64 size = tcp->readBufferSize();
        tcp->setReadBufferSize(0);
        tcp->setReadBufferSize(size);
    });
}

} // namespace net
