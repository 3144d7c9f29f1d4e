#pragma once

// The testbed server's HTTP/1.1 front end on 127.0.0.1: plain or TLS, keep-alive, responses
// with a body, open chunked streams (server-sent events) and the WebSocket hand-off.
//
// It reuses the request parser of internal/net but keeps its own connections: the loopback
// server there has no TLS and no streamed responses, and fault injection needs to drop a
// connection at will. The Host header must name 127.0.0.1 or localhost with our port.
//
// Thread affinity: the creating thread. Destroying the front end closes every connection;
// open streams then report themselves closed.

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/net/http_request_parser.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace testbed {

class EventStream;

struct HttpReply
{
    int status = 200;
    net::HttpHeaders headers;
    QByteArray body;
    bool closeConnection = false;
    // Fault injection: abort the connection instead of answering.
    bool drop = false;
    // When set, the head goes out with a chunked body that stays open, and the callback gets
    // the stream to write to.
    std::function<void(std::shared_ptr<EventStream>)> onStream;

    static HttpReply json(int status, const base::json::Value &value);
    // {"error": code}, plus a "detail" that only people read when a test fails.
    static HttpReply error(int status, std::string_view code, std::string_view detail = {});
    static HttpReply text(int status, QByteArray body);
    // Replaces every earlier value of the header.
    void setHeader(const QByteArray &name, const QByteArray &value);
};

// One open chunked response.
class EventStream
{
public:
    explicit EventStream(QObject *connection);
    ~EventStream();

    bool isOpen() const;
    // Writes one chunk (nothing for empty bytes).
    void send(QByteArrayView bytes);
    // Ends the body properly, then closes the connection.
    void close();
    // Drops the connection in the middle of the body.
    void abort();
    // Called once when the stream ends, for whatever reason.
    void setOnClosed(std::function<void()> callback);

    // Used by the front end.
    void markClosed();

private:
    QPointer<QObject> m_connection;
    std::function<void()> m_onClosed;
    bool m_closed = false;
};

struct FrontendOptions
{
    // TLS when both are set.
    QString certificateFile;
    QString keyFile;
    net::HttpParserLimits limits {16 * 1024, 8 * 1024 * 1024};
    std::chrono::milliseconds headerTimeout {10000};
    std::chrono::milliseconds idleTimeout {60000};
    qint64 maxWebSocketMessageBytes = 1024 * 1024;
};

namespace detail {
struct FrontendCore;
}

class HttpFrontend
{
public:
    using Handler = std::function<HttpReply(const net::HttpServerRequest &)>;
    // Nothing lets the upgrade go on; a reply refuses it.
    using WebSocketCheck = std::function<std::optional<HttpReply>(const net::HttpServerRequest &)>;
    // The socket is a child of the front end until the owner reparents it; the upgrade
    // request comes with it.
    using WebSocketHandler = std::function<void(QWebSocket *, const net::HttpServerRequest &)>;

    explicit HttpFrontend(FrontendOptions options = {});
    ~HttpFrontend();
    HttpFrontend(const HttpFrontend &) = delete;
    HttpFrontend &operator=(const HttpFrontend &) = delete;

    // 127.0.0.1 only; port 0 picks a free port.
    base::Status listen(quint16 port = 0);
    quint16 port() const;
    bool tls() const;
    // "http://127.0.0.1:<port>" or "https://...".
    std::string origin() const;

    void setHandler(Handler handler);
    void setWebSocketCheck(WebSocketCheck check);
    void setWebSocketHandler(WebSocketHandler handler);

    // Open HTTP connections (WebSockets handed off are not counted).
    int connectionCount() const;

private:
    std::unique_ptr<detail::FrontendCore> m_core;
};

} // namespace testbed
