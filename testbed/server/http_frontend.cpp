/*
 * Serves HTTP/1.1 on the loopback address by giving each accepted socket a Connection, which feeds
 * bytes to the request parser, checks the Host header, calls the handler and writes the reply head
 * and body itself. FrontendCore holds the state every connection shares: the options, the
 * callbacks, the listening server, the live connection count and the upgrade requests that wait
 * for the WebSocket server. A reply with onStream turns its connection into an open chunked body,
 * written through an EventStream that reaches its Connection by a guarded pointer and stops
 * working once markClosed runs. A WebSocket upgrade hands the socket to QWebSocketServer with its
 * unread bytes put back, and that server's newConnection handler finds the request again by peer
 * port.
 */
#include "testbed/server/http_frontend.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <map>

namespace testbed {
namespace detail {

// State shared by the front end and every Connection. Connections keep a raw pointer to it, which
// stays valid because they are children of tcp and tcp is destroyed first in the destructor.
struct FrontendCore
{
    FrontendOptions options;
    HttpFrontend::Handler handler;
    HttpFrontend::WebSocketCheck webSocketCheck;
    HttpFrontend::WebSocketHandler webSocketHandler;
    std::unique_ptr<QTcpServer> tcp;
    std::unique_ptr<QWebSocketServer> webSockets;
    // Upgrade requests by the client's port, until QWebSocketServer hands the socket back.
    std::map<quint16, net::HttpServerRequest> upgrades;
    // Counts a Connection from construction until finish or destruction, whichever comes first.
    // m_finished keeps it from being subtracted twice.
    int connections = 0;
    // Set once in the HttpFrontend constructor when both the certificate and key paths are given.
    // It chooses QSslServer over QTcpServer and https over http in origin.
    bool tls = false;

    ~FrontendCore()
    {
        // Destroying the server deletes its child Connections while the rest of the core still
        // exists, because their destructors update connections and end open streams.
        tcp.reset(); // connections are its children
        webSockets.reset();
    }

    bool hostAllowed(QByteArrayView host) const
    {
        const QByteArray port = QByteArray::number(tcp->serverPort());
        return net::equalsIgnoreCase(host, "127.0.0.1:" + port)
            || net::equalsIgnoreCase(host, "localhost:" + port);
    }
};

} // namespace detail

namespace {

// Upper bound on one read from the socket. It is also the socket's read buffer size, so Qt holds
// no more than this while the parser is behind.
constexpr qint64 kReadChunk = 64 * 1024;

// Plain-text reply whose body is the lowercased reason phrase and a newline. The front end uses it
// for the answers it makes itself.
HttpReply statusReply(int status)
{
    return HttpReply::text(status, net::reasonPhrase(status).toLower() + "\n");
}

// One accepted connection. It owns its socket, parses pipelined requests in a loop, and moves
// between idle keep-alive, a request in progress, closing, streaming and finished states, which
// the boolean members track.
class Connection : public QObject
{
public:
    // The connection is parented to the TCP server, so it is deleted when the front end is. The
    // header timeout starts at once, so a client that connects and sends nothing is dropped. pump
    // runs at once in case bytes have already arrived.
    Connection(QTcpSocket *socket, detail::FrontendCore *core)
        : QObject(core->tcp.get())
        , m_core(core)
        , m_socket(socket)
        , m_parser(core->options.limits)
    {
        ++m_core->connections;
        m_socket->setParent(this);
        m_socket->setReadBufferSize(kReadChunk);
        m_timer.setSingleShot(true);
        connect(m_socket, &QTcpSocket::readyRead, this, &Connection::pump);
        connect(m_socket, &QTcpSocket::disconnected, this, &Connection::finish);
        connect(&m_timer, &QTimer::timeout, this, &Connection::timedOut);
        m_timer.start(m_core->options.headerTimeout);
        pump();
    }

    // Covers deletion through the parent when finish never ran: the count stays right and any open
    // stream learns it is closed.
    ~Connection() override
    {
        if (!m_finished)
            --m_core->connections;
        endStream();
    }

    // Frames one chunk as the size in hex, CRLF, the data, then CRLF, so 300 bytes go out after
    // "12c". Empty input is skipped because a zero-size chunk would end the body.
    void writeChunk(QByteArrayView bytes)
    {
        if (!m_streaming || bytes.isEmpty())
            return;
        m_socket->write(QByteArray::number(bytes.size(), 16) + "\r\n");
        m_socket->write(bytes.data(), bytes.size());
        m_socket->write("\r\n");
    }

    void closeStream()
    {
        if (!m_streaming)
            return;
        // The zero-size chunk and the empty trailer end the chunked body before the connection
        // closes.
        m_socket->write("0\r\n\r\n");
        m_streaming = false;
        endStream();
        m_socket->disconnectFromHost();
    }

    // Drops the connection without a reply. finish then schedules deletion, so callers only return
    // after this.
    void abortNow()
    {
        m_streaming = false;
        endStream();
        m_socket->abort();
        finish();
    }

private:
    // Reads and handles requests until the connection is closing, streaming or finished, or has
    // handed its socket off. m_pumping keeps a nested call from starting a second loop over the
    // same parser.
    void pump()
    {
        if (m_pumping || m_finished)
            return;
        m_pumping = true;
        while (!m_closing && !m_streaming && !m_finished && m_socket) {
            // Feeding no bytes first lets the parser complete a request already buffered by an
            // earlier pipelined read, before anything more is taken from the socket.
            auto state = m_parser.feed({});
            if (state == net::HttpRequestParser::State::NeedMore) {
                const QByteArray bytes = m_socket->read(kReadChunk);
                // Nothing is left to read, so the loop waits for the next readyRead.
                if (bytes.isEmpty())
                    break;
                state = m_parser.feed(bytes);
            }
            if (state == net::HttpRequestParser::State::Failed) {
                respond(statusReply(m_parser.errorStatus()), true);
            } else if (state == net::HttpRequestParser::State::Complete) {
                handle(m_parser.takeRequest());
            } else if (m_parser.hasPartialRequest() && m_idle) {
                m_idle = false;
                m_timer.start(m_core->options.headerTimeout);
            }
        }
        m_pumping = false;
    }

    // Checks run in this order: a missing Host gets 400 and a foreign Host gets 421. An upgrade is
    // taken only when a WebSocket handler is set. Otherwise the handler's reply is sent, 500 if it
    // throws and 404 if there is no handler.
    void handle(net::HttpServerRequest request)
    {
        const QByteArray host = request.header("host");
        if (host.isEmpty())
            return respond(statusReply(400), true);
        if (!m_core->hostAllowed(host))
            return respond(statusReply(421), true);
        if (request.isWebSocketUpgrade() && m_core->webSocketHandler)
            return upgrade(std::move(request));

        HttpReply reply;
        if (m_core->handler) {
            try {
                reply = m_core->handler(request);
            } catch (...) {
                reply = statusReply(500);
            }
        } else {
            reply = statusReply(404);
        }
        if (reply.drop)
            return abortNow();
        // A HEAD reply keeps its Content-Length but sends no body. Keep-alive ends when the reply
        // asks for it or the request does not allow it.
        const bool head = request.method == "HEAD";
        respond(reply, reply.closeConnection || !request.keepAlive(), head);
    }

    // Refuses a version other than 13 with 426, which names 13. A missing key or a request body
    // gets 400, and a refusing check gets its own reply. Only after all of these does the socket
    // leave this Connection.
    void upgrade(net::HttpServerRequest request)
    {
        if (request.header("sec-websocket-version") != "13") {
            HttpReply reply = statusReply(426);
            reply.setHeader("Sec-WebSocket-Version", "13");
            return respond(reply, true);
        }
        if (request.header("sec-websocket-key").isEmpty() || !request.body.isEmpty())
            return respond(statusReply(400), true);
        if (m_core->webSocketCheck) {
            if (auto refusal = m_core->webSocketCheck(request)) {
                if (refusal->drop)
                    return abortNow();
                return respond(*refusal, true);
            }
        }
        // QWebSocketServer reads the handshake itself: the bytes we took go back in front.
        const QByteArray taken = m_parser.takeBuffered();
        // Pushed back in reverse, so that ungetChar leaves the bytes in their first order at the
        // front of the socket's buffer.
        for (auto it = taken.rbegin(); it != taken.rend(); ++it)
            m_socket->ungetChar(*it);
        // The request waits under the peer port until the WebSocket server's newConnection handler
        // claims it.
        m_core->upgrades[m_socket->peerPort()] = std::move(request);
        // Disconnecting and unparenting the socket ends this Connection's reading and ownership.
        // finish then deletes this object while the socket lives on.
        m_socket->disconnect(this);
        m_socket->setParent(nullptr);
        // Zero lifts the read buffer limit set for HTTP parsing before the WebSocket server reads.
        m_socket->setReadBufferSize(0);
        QTcpSocket *socket = std::exchange(m_socket, nullptr);
        finish();
        m_core->webSockets->handleConnection(socket);
    }

    // Writes the status line and headers itself. A header name or value the net checks reject
    // turns the whole reply into a 500 that closes. Content-Length, Connection and
    // Transfer-Encoding given in the reply are dropped and written here instead.
    void respond(const HttpReply &reply, bool close, bool head = false)
    {
        const bool valid = std::all_of(reply.headers.begin(), reply.headers.end(),
            [](const auto &h) { return net::isToken(h.first) && net::isHeaderValue(h.second); });
        if (!valid)
            return respond(statusReply(500), true, head);

        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
            + net::reasonPhrase(reply.status) + "\r\n";
        for (const auto &[name, value] : reply.headers) {
            if (net::equalsIgnoreCase(name, "content-length")
                || net::equalsIgnoreCase(name, "connection")
                || net::equalsIgnoreCase(name, "transfer-encoding"))
                continue;
            out += name + ": " + value + "\r\n";
        }
        if (reply.onStream) {
            // A streamed reply has no length and always closes, so only the zero-size chunk marks
            // the end of its body.
            out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            m_socket->write(out);
            m_streaming = true;
            // No further requests are read on a streaming connection, so the timer stops and
            // pending input is discarded.
            m_timer.stop();
            m_socket->readAll();
            // The Connection keeps one reference. endStream drops it and marks the stream closed
            // when the connection ends.
            m_stream = std::make_shared<EventStream>(this);
            reply.onStream(m_stream);
            return;
        }
        // 204 and 304 replies carry neither a body nor a Content-Length.
        const bool bodyless = reply.status == 204 || reply.status == 304;
        if (!bodyless)
            out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        if (close)
            out += "Connection: close\r\n";
        out += "\r\n";
        if (!head && !bodyless)
            out += reply.body;
        m_socket->write(out);
        // After a reply that closes, remaining input is discarded, and m_closing stops pump from
        // parsing more.
        if (close) {
            m_closing = true;
            m_socket->readAll();
            m_socket->disconnectFromHost();
            m_timer.start(m_core->options.headerTimeout); // for a peer that never closes
            return;
        }
        // Keep-alive waits up to the idle timeout for the next request. m_idle lets pump switch
        // back to the header timeout once one starts.
        m_idle = true;
        m_timer.start(m_core->options.idleTimeout);
    }

    // On expiry while closing or after hand-off, it aborts and finishes. With part of a request
    // read, it answers 408 and closes. When idle, it closes gracefully and gives the peer the
    // header timeout to go.
    void timedOut()
    {
        if (m_closing || !m_socket) {
            if (m_socket)
                m_socket->abort();
            return finish();
        }
        if (m_parser.hasPartialRequest())
            return respond(statusReply(408), true);
        m_closing = true;
        m_socket->disconnectFromHost();
        m_timer.start(m_core->options.headerTimeout);
    }

    void endStream()
    {
        // The pointer is taken out first, so a closed callback that ends up here again finds
        // nothing.
        if (auto stream = std::exchange(m_stream, nullptr))
            stream->markClosed();
    }

    // Runs once. deleteLater defers deletion so that callers still running on this object return
    // first.
    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_timer.stop();
        --m_core->connections;
        endStream();
        deleteLater();
    }

    detail::FrontendCore *m_core;
    QTcpSocket *m_socket;
    net::HttpRequestParser m_parser;
    QTimer m_timer;
    std::shared_ptr<EventStream> m_stream;
    bool m_pumping = false;
    bool m_closing = false;
    bool m_streaming = false;
    bool m_finished = false;
    bool m_idle = false;
};

// EventStream holds a plain QObject pointer, and the cast recovers the Connection, or gives null
// for any other object.
Connection *asConnection(QObject *object)
{
    return dynamic_cast<Connection *>(object);
}

} // namespace

// The value is encoded as the body, and no-store keeps clients from caching it.
HttpReply HttpReply::json(int status, const base::json::Value &value)
{
    HttpReply reply;
    reply.status = status;
    reply.body = QByteArray::fromStdString(base::json::Encode(value));
    reply.setHeader("Content-Type", "application/json");
    reply.setHeader("Cache-Control", "no-store");
    return reply;
}

// For code "busy" and no detail, the body is {"error":"busy"}. A detail adds a second member.
HttpReply HttpReply::error(int status, std::string_view code, std::string_view detail)
{
    base::json::Value body = {{"error", std::string(code)}};
    if (!detail.empty())
        body["detail"] = std::string(detail);
    return json(status, body);
}

HttpReply HttpReply::text(int status, QByteArray body)
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.setHeader("Content-Type", "text/plain; charset=utf-8");
    return reply;
}

// Every header of that name, in any letter case, is removed before the new one is appended, so
// exactly one remains.
void HttpReply::setHeader(const QByteArray &name, const QByteArray &value)
{
    headers.removeIf([&](const auto &h) { return net::equalsIgnoreCase(h.first, name); });
    headers.append({name, value});
}

EventStream::EventStream(QObject *connection)
    : m_connection(connection)
{ }

EventStream::~EventStream() = default;

// False after markClosed, or once the Connection object is gone, which the QPointer notices.
bool EventStream::isOpen() const
{
    return !m_closed && m_connection;
}

void EventStream::send(QByteArrayView bytes)
{
    if (!isOpen())
        return;
    if (Connection *c = asConnection(m_connection))
        c->writeChunk(bytes);
}

void EventStream::close()
{
    if (!isOpen())
        return;
    if (Connection *c = asConnection(m_connection))
        c->closeStream();
}

void EventStream::abort()
{
    if (!isOpen())
        return;
    if (Connection *c = asConnection(m_connection))
        c->abortNow();
}

// If the stream has already ended, the callback runs at once and is not kept. Either way it runs
// at most once.
void EventStream::setOnClosed(std::function<void()> callback)
{
    m_onClosed = std::move(callback);
    if (m_closed && m_onClosed)
        std::exchange(m_onClosed, nullptr)();
}

// Only the first call runs the callback. It is moved out before the call, so it cannot run again.
void EventStream::markClosed()
{
    if (m_closed)
        return;
    m_closed = true;
    if (auto callback = std::exchange(m_onClosed, nullptr))
        callback();
}

HttpFrontend::HttpFrontend(FrontendOptions options)
    : m_core(std::make_unique<detail::FrontendCore>())
{
    m_core->options = std::move(options);
    // TLS needs both paths. With only one of them set, the server is plain TCP.
    m_core->tls = !m_core->options.certificateFile.isEmpty() && !m_core->options.keyFile.isEmpty();
    if (m_core->tls)
        m_core->tcp = std::make_unique<QSslServer>();
    else
        m_core->tcp = std::make_unique<QTcpServer>();
    // Always non-secure: it only finishes handshakes on sockets a Connection hands over, and those
    // already carry TLS when the listener does.
    m_core->webSockets
        = std::make_unique<QWebSocketServer>(QString(), QWebSocketServer::NonSecureMode);

    detail::FrontendCore *core = m_core.get();
    QObject::connect(
        core->tcp.get(), &QTcpServer::pendingConnectionAvailable, core->tcp.get(), [core] {
            while (QTcpSocket *socket = core->tcp->nextPendingConnection())
                new Connection(socket, core);
        });
    QObject::connect(
        core->webSockets.get(), &QWebSocketServer::newConnection, core->webSockets.get(), [core] {
            while (QWebSocket *socket = core->webSockets->nextPendingConnection()) {
                // One limit covers both whole messages and single frames.
                const auto max = quint64(core->options.maxWebSocketMessageBytes);
                socket->setMaxAllowedIncomingMessageSize(max);
                socket->setMaxAllowedIncomingFrameSize(max);
                auto it = core->upgrades.find(socket->peerPort());
                // A socket with no stored upgrade request, or arriving when no handler is set, is
                // dropped.
                if (it == core->upgrades.end() || !core->webSocketHandler) {
                    socket->abort();
                    socket->deleteLater();
                    continue;
                }
                net::HttpServerRequest request = std::move(it->second);
                core->upgrades.erase(it);
                core->webSocketHandler(socket, request);
            }
        });
}

HttpFrontend::~HttpFrontend() = default;

base::Status HttpFrontend::listen(quint16 port)
{
    if (m_core->tls) {
        // The files are read at listen time, not at construction, so they must exist by then.
        QFile certFile(m_core->options.certificateFile);
        QFile keyFile(m_core->options.keyFile);
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return base::fail("cannot read the TLS certificate or key");
        const auto chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
        const QByteArray keyPem = keyFile.readAll();
        // The key is tried as EC first, then as RSA, both in PEM.
        QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
        if (chain.isEmpty() || key.isNull())
            return base::fail("invalid TLS certificate or key");
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificateChain(chain);
        config.setPrivateKey(key);
        // Clients are not asked for certificates.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        static_cast<QSslServer *>(m_core->tcp.get())->setSslConfiguration(config);
    }
    // Binds the loopback address only. Port 0 lets the system choose, and port() then reports the
    // result.
    if (!m_core->tcp->listen(QHostAddress(QHostAddress::LocalHost), port)) {
        return base::fail(base::Error::wrap(
            "cannot listen", base::Error(m_core->tcp->errorString().toStdString())));
    }
    return {};
}

quint16 HttpFrontend::port() const
{
    return m_core->tcp->serverPort();
}

bool HttpFrontend::tls() const
{
    return m_core->tls;
}

std::string HttpFrontend::origin() const
{
    // Uses the bound port, so it is only meaningful after listen.
    return (m_core->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void HttpFrontend::setHandler(Handler handler)
{
    m_core->handler = std::move(handler);
}

void HttpFrontend::setWebSocketCheck(WebSocketCheck check)
{
    m_core->webSocketCheck = std::move(check);
}

void HttpFrontend::setWebSocketHandler(WebSocketHandler handler)
{
    m_core->webSocketHandler = std::move(handler);
}

int HttpFrontend::connectionCount() const
{
    return m_core->connections;
}

} // namespace testbed
