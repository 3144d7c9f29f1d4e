#pragma once

// Our small HTTP/1.1 server for endpoints on 127.0.0.1, with WebSocket hand-off.
//
// Everything a local web page or program can send is bounded: head and body bytes (431 and
// 413), the time to send a complete head, a body, the whole request and the next request on a
// kept-alive connection (a connection that sent part of a request gets 408; an idle one is
// just closed), the time a client may take to read a response (then the connection is
// dropped), the answers waiting for the client to take them (beyond a small amount, its further
// requests are not read), and the number of open connections (at the limit, the connection that
// has waited longest for a whole request head is closed to make room, or else the new one).
// Bytes that cannot be an HTTP request (bare line feeds, another protocol) get 400 at once.
//
// The Host header must name one of the allowed hosts exactly, port included and case aside
// (by default "127.0.0.1:<port>"), which defeats DNS rebinding: a request without Host gets
// 400, one naming another host gets 421 Misdirected Request, unless the owner gives its own
// refusal. A request repeating Host, or a header the owner declares it checks, gets 400.
// The owner's request gate sees every request (upgrades included) before those checks.
//
// Headers set with setResponseHeaders() go on every response, the server's own refusals
// included.
//
// A WebSocket upgrade goes through the same checks, then through the owner's check (which can
// refuse it with any response, e.g. 401 or 403), and only then is the socket handed to an
// internal QWebSocketServer; the accepted QWebSocket goes to the owner's handler, with the
// server's message size limit applied. Without a WebSocket handler, upgrade requests are
// served as plain requests.
//
// Thread affinity: the creating thread. Destroying the server closes every connection; the
// results of handlers still running are dropped.

#include "internal/base/result.h"
#include "internal/net/http_request_parser.h"

#include <QCoroTask>
#include <QHostAddress>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace net {

struct HttpServerResponse
{
    int status = 200;
    HttpHeaders headers; // Content-Length and Connection are the server's own
    QByteArray body;
    bool closeConnection = false;

    static HttpServerResponse text(
        int status, QByteArray body, QByteArray contentType = "text/plain; charset=utf-8");
    // Replaces every earlier value of the header.
    void setHeader(const QByteArray &name, const QByteArray &value);
};

// Requests are passed by value so that a handler may suspend without dangling references. A
// handler that throws answers 500.
using HttpHandler = std::function<QCoro::Task<HttpServerResponse>(HttpServerRequest)>;
// Nothing to let the upgrade proceed, or the response that refuses it.
using WebSocketCheck
    = std::function<std::optional<HttpServerResponse>(const HttpServerRequest &upgrade)>;
// Nothing to let the request through to the server's own checks, or the response that answers it
// (the connection is then closed).
using RequestGate
    = std::function<std::optional<HttpServerResponse>(const HttpServerRequest &request)>;
// The owner takes the socket: it has no parent, and outlives the server unless deleted.
using WebSocketHandler = std::function<void(QWebSocket *socket)>;

struct LoopbackServerLimits
{
    qsizetype maxHeaderBytes = 16 * 1024;
    qsizetype maxBodyBytes = 1024 * 1024;
    std::chrono::milliseconds headerTimeout {5000}; // from the first byte of a request
    std::chrono::milliseconds bodyTimeout {10000}; // from the end of its head
    std::chrono::milliseconds idleTimeout {30000}; // between requests
    // From the start of a request's head to the end of its body; 0: head and body apart only.
    std::chrono::milliseconds requestTimeout {0};
    // A response the client takes nothing of within this time drops the connection; 0: no
    // limit.
    std::chrono::milliseconds writeTimeout {5000};
    int maxConnections = 32;
    qint64 maxWebSocketMessageBytes = 1024 * 1024;
    // The handler gets requests whose declared body is over maxBodyBytes, with bodyTooLarge set
    // and no body, and answers them itself (the connection is closed after the answer).
    bool oversizedBodyToHandler = false;
};

namespace detail {
struct ServerCore;
}

class LoopbackServer
{
public:
    explicit LoopbackServer(LoopbackServerLimits limits = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    // Only 127.0.0.1 is accepted; port 0 picks a free port.
    base::Status listen(
        const QHostAddress &address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0);
    // Stops accepting; open connections carry on.
    void close();
    quint16 port() const;

    // Exact "host:port" values; empty means "127.0.0.1:<port>".
    void setAllowedHosts(QList<QByteArray> hosts);
    // The answer to a request without an allowed Host, in place of 400 and 421.
    void setHostRefusal(HttpServerResponse refusal);
    // The same, made per request by the owner (which may take note of the refusal); it takes
    // precedence over a fixed refusal. It must not throw.
    void setHostRefusalHandler(
        std::function<HttpServerResponse(const HttpServerRequest &request)> handler);
    // Sees every whole request head first, before the Host check; it must not throw.
    void setRequestGate(RequestGate gate);
    // Header names (any case) the owner's checks read: a request that repeats one gets 400.
    void setCheckedHeaders(QList<QByteArray> names);
    // Headers for every response; a response that sets one itself keeps its own value.
    void setResponseHeaders(HttpHeaders headers);
    // Told when the listener stops accepting because of an error (such as running out of file
    // descriptors); open connections carry on.
    void setAcceptErrorHandler(std::function<void(const base::Error &error)> handler);
    // Without a handler every request gets 404.
    void setHandler(HttpHandler handler);
    void setWebSocketCheck(WebSocketCheck check);
    void setWebSocketHandler(WebSocketHandler handler);

    int connectionCount() const;

private:
    std::unique_ptr<detail::ServerCore> m_core;
};

// Stops (false) or resumes (true) reading a WebSocket that came from a LoopbackServer: while
// stopped, no further message is read from its connection, whose peer is held back by TCP
// (messages already read may still come out). Any other socket is left as it is. While stopped,
// the socket does not learn of its connection's end or of bytes written; the end is announced
// on resuming.
void SetWebSocketReading(QWebSocket *socket, bool reading);

} // namespace net
