#pragma once

// HTTP client over one QNetworkAccessManager.
//
// Redirects are never followed (a 3xx is an ordinary response), each request has a total
// time-out and a cap on the response body, and a status other than 2xx is not an error at
// this layer: callers decide what a status means. Failures are classified for the error
// chain: Dns, TlsTrust, Network (knowing whether it timed out) and Canceled.
//
// Thread affinity: the thread that created the client. Destroying the client with requests
// in flight ends them with Canceled. Results of send() and the end of a stream are delivered
// from the event loop, never from inside a Qt signal, so a caller may destroy the client as
// soon as its request ended; stream data and the response head are delivered directly, so
// stream callbacks must not destroy the client (closing the stream is fine).

#include "internal/base/result.h"
#include "internal/net/http_headers.h"

#include <QCoroTask>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkCookieJar;

namespace net {

struct HttpRequest
{
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // For a stream: the wait for the response head only.
    std::chrono::milliseconds timeout {30000};
    // Ignored by streams, whose readers cap what they buffer.
    qint64 maxResponseBytes = 2 * 1024 * 1024;
    // When set, decides from the status, before any of the body is read, whether the body is
    // read at all: an unwanted one is neither read nor held to the cap, and the response comes
    // back without it. Ignored by streams.
    std::function<bool(int status)> bodyWanted;
};

struct HttpResponse
{
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    QByteArray header(QByteArrayView name) const { return findHeader(headers, name); }
};

struct HttpStreamHandlers
{
    std::function<void(const HttpResponse &head)> onResponse; // status and headers, no body
    std::function<void(QByteArrayView chunk)> onData;
    // Once, when the stream ends by itself: success when the body ended cleanly. Never called
    // after close().
    std::function<void(base::Status end)> onEnd;
};

// An open response stream; closing it (or destroying the handle) aborts the request.
class HttpStream
{
public:
    struct State;
    explicit HttpStream(std::shared_ptr<State> state);
    ~HttpStream();
    HttpStream(const HttpStream &) = delete;
    HttpStream &operator=(const HttpStream &) = delete;

    void close();
    bool isOpen() const;

private:
    std::shared_ptr<State> m_state;
};

class HttpClient
{
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    QCoro::Task<base::Result<HttpResponse>> send(HttpRequest request);
    std::unique_ptr<HttpStream> openStream(HttpRequest request, HttpStreamHandlers handlers);

    // Trusts exactly the certificates of a PEM file from now on, instead of the system roots.
    base::Status setRootCertificatesFile(const QString &path);
    // Sends every later request through this proxy (QNetworkProxy::NoProxy: always direct).
    void setProxy(const QNetworkProxy &proxy);
    // Uses these TLS settings for every later request.
    void setTlsConfiguration(const QSslConfiguration &tls) { m_tls = tls; }
    // Connects directly from now on, whatever proxy the system or the environment names.
    void setDirectConnection();

    QNetworkCookieJar *cookieJar() const;
    // Shares a jar with other clients. The caller keeps ownership and keeps the jar alive
    // for as long as the client.
    void setCookieJar(QNetworkCookieJar *jar);

private:
    QNetworkReply *start(const HttpRequest &request);

    std::unique_ptr<QNetworkAccessManager> m_manager;
    QSslConfiguration m_tls;
};

// From now on, TLS connections the process opens (HTTP clients made later, WebSockets) trust
// exactly the certificates of a PEM file instead of the system roots. Call it at start-up,
// before any client exists.
base::Status TrustOnlyRootsFile(const QString &path);

// How a failed reply is classified; the detail text becomes the cause for the logs.
base::Error classifyNetworkError(
    QNetworkReply::NetworkError code, const QString &detail, const QList<QSslError> &sslErrors);

} // namespace net
