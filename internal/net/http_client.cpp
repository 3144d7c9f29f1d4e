#include "internal/net/http_client.h"
#include "internal/base/completion.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QPointer>
#include <QTimer>

#include <openssl/crypto.h>

#include <coroutine>
#include <optional>
#include <utility>

namespace net {
namespace detail {

enum class Abort { None, TimedOut, TooLarge, BodyUnwanted };

// What we learn about a reply besides the reply itself: why we aborted it, and the TLS errors
// that explain a failed handshake.
struct Watch
{
    Abort abort = Abort::None;
    QList<QSslError> sslErrors;
};

} // namespace detail

struct HttpStream::State : detail::Watch
{
    HttpStreamHandlers handlers;
    QPointer<QNetworkReply> reply;
    bool closed = false;
    bool headDelivered = false;
};

namespace {

// A network access manager runs its requests on a thread of its own, and QThread::wait() returns
// before that thread's thread-local destructors have run: the thread may still be ending while
// the process exits. Were OpenSSL to clean up at exit, a thread ending after that clean-up would
// leave its OpenSSL state (random generators, error queue) behind, so in a process that makes
// HTTP requests OpenSSL's state lives until the process is gone. This must be the process's
// first full OpenSSL initialisation, hence a static one.
[[maybe_unused]] const bool kOpenSslKeptToExit
    = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

using detail::Abort;

// Qt's HTTP layer buffers at most this much that we have not read yet, so the body cap is
// checked before more arrives.
constexpr qint64 kReadBufferBytes = 256 * 1024;

using base::Completion;

struct Exchange : detail::Watch
{
    qint64 maxBytes = 0;
    bool checkLength = true;
    HttpResponse response;
    std::optional<base::Error> error;
    Completion done;
};

// Qt reports most 4xx and 5xx answers as errors too; those still carry a real response.
bool answeredByServer(QNetworkReply::NetworkError code)
{
    return code == QNetworkReply::NoError
        || (code >= QNetworkReply::ContentAccessDenied
            && code <= QNetworkReply::UnknownContentError)
        || code == QNetworkReply::ProtocolInvalidOperationError
        || (code >= QNetworkReply::InternalServerError
            && code <= QNetworkReply::UnknownServerError);
}

std::optional<base::Error> failureOf(QNetworkReply *reply, const detail::Watch &watch)
{
    switch (watch.abort) {
    case Abort::TimedOut:
        return base::Error::network("request timed out", true);
    case Abort::TooLarge:
        return base::Error("response too large");
    case Abort::BodyUnwanted:
        return std::nullopt; // the head is the answer
    case Abort::None:
        break;
    }
    const QNetworkReply::NetworkError code = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (code == QNetworkReply::NoError || (status > 0 && answeredByServer(code)))
        return std::nullopt;
    return classifyNetworkError(code, reply->errorString(), watch.sslErrors);
}

HttpResponse headOf(QNetworkReply *reply)
{
    HttpResponse head;
    head.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    head.headers = reply->rawHeaderPairs();
    return head;
}

QTimer *watchReply(
    QNetworkReply *reply, std::shared_ptr<detail::Watch> watch, std::chrono::milliseconds timeout)
{
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
        [watch](const QList<QSslError> &errors) { watch->sslErrors += errors; });
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [watch, reply] {
        watch->abort = Abort::TimedOut;
        reply->abort();
    });
    timer->start(timeout);
    return timer;
}

bool isTrustError(const QSslError &error)
{
    switch (error.error()) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToDecryptCertificateSignature:
    case QSslError::UnableToDecodeIssuerPublicKey:
    case QSslError::CertificateSignatureFailed:
    case QSslError::CertificateNotYetValid:
    case QSslError::CertificateExpired:
    case QSslError::InvalidNotBeforeField:
    case QSslError::InvalidNotAfterField:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateRevoked:
    case QSslError::InvalidCaCertificate:
    case QSslError::PathLengthExceeded:
    case QSslError::InvalidPurpose:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
    case QSslError::SubjectIssuerMismatch:
    case QSslError::AuthorityIssuerSerialNumberMismatch:
    case QSslError::NoPeerCertificate:
    case QSslError::HostNameMismatch:
    case QSslError::CertificateBlacklisted:
        return true;
    default:
        return false;
    }
}

} // namespace

base::Error classifyNetworkError(
    QNetworkReply::NetworkError code, const QString &detail, const QList<QSslError> &sslErrors)
{
    const auto withDetail = [](const char *text, const QString &why, base::ErrorKind kind) {
        if (why.isEmpty())
            return base::Error(text, kind);
        return base::Error::wrap(text, base::Error(why.toStdString()), kind);
    };
    switch (code) {
    case QNetworkReply::HostNotFoundError:
        return withDetail("host not found", detail, base::ErrorKind::Dns);
    case QNetworkReply::TimeoutError:
        return base::Error::network("connection timed out", true);
    case QNetworkReply::OperationCanceledError:
        return base::Error::canceled();
    case QNetworkReply::SslHandshakeFailedError:
        for (const QSslError &error : sslErrors) {
            if (isTrustError(error))
                return withDetail(
                    "tls certificate not trusted", error.errorString(), base::ErrorKind::TlsTrust);
        }
        return withDetail("tls handshake failed", detail, base::ErrorKind::Network);
    case QNetworkReply::ConnectionRefusedError:
        return withDetail("connection refused", detail, base::ErrorKind::Network);
    case QNetworkReply::RemoteHostClosedError:
        return withDetail("connection closed", detail, base::ErrorKind::Network);
    default:
        return withDetail("network error", detail, base::ErrorKind::Network);
    }
}

HttpStream::HttpStream(std::shared_ptr<State> state)
    : m_state(std::move(state))
{ }

HttpStream::~HttpStream()
{
    close();
}

void HttpStream::close()
{
    if (std::exchange(m_state->closed, true))
        return;
    if (m_state->reply)
        m_state->reply->abort();
}

bool HttpStream::isOpen() const
{
    return !m_state->closed;
}

HttpClient::HttpClient()
    : m_manager(std::make_unique<QNetworkAccessManager>())
    , m_tls(QSslConfiguration::defaultConfiguration())
{
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

void HttpClient::setProxy(const QNetworkProxy &proxy)
{
    m_manager->setProxy(proxy);
}

HttpClient::~HttpClient()
{
    // Aborting finishes each reply now; its waiter learns of it from the event loop.
    for (QNetworkReply *reply : m_manager->findChildren<QNetworkReply *>())
        reply->abort();
}

void HttpClient::setDirectConnection()
{
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

QNetworkReply *HttpClient::start(const HttpRequest &request)
{
    QNetworkRequest req(request.url);
    for (const auto &[name, value] : request.headers)
        req.setRawHeader(name, value);
    req.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setSslConfiguration(m_tls);

    QNetworkReply *reply = nullptr;
    if (request.method == "GET" && request.body.isEmpty())
        reply = m_manager->get(req);
    else if (request.method == "HEAD")
        reply = m_manager->head(req);
    else
        reply = m_manager->sendCustomRequest(req, request.method, request.body);
    reply->setReadBufferSize(kReadBufferBytes);
    return reply;
}

QCoro::Task<base::Result<HttpResponse>> HttpClient::send(HttpRequest request)
{
    auto ex = std::make_shared<Exchange>();
    ex->maxBytes = request.maxResponseBytes;
    // A HEAD answer announces the length of a body it does not carry.
    ex->checkLength = request.method != "HEAD";

    QNetworkReply *reply = start(request);
    watchReply(reply, ex, request.timeout);
    const auto overCap = [ex, reply](qint64 more) {
        if (ex->response.body.size() + more <= ex->maxBytes)
            return false;
        ex->abort = Abort::TooLarge;
        reply->abort();
        return true;
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
        [ex, reply, overCap, bodyWanted = std::move(request.bodyWanted)] {
            if (ex->abort != Abort::None)
                return;
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (bodyWanted && status > 0 && !bodyWanted(status)) {
                ex->abort = Abort::BodyUnwanted;
                reply->abort();
                return;
            }
            bool known = false;
            const qint64 length
                = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
            if (known && ex->checkLength)
                overCap(length);
        });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [ex, reply, overCap] {
        if (ex->abort == Abort::None && !overCap(reply->bytesAvailable()))
            ex->response.body += reply->readAll();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [ex, reply, overCap] {
        if (ex->abort == Abort::None && !overCap(reply->bytesAvailable()))
            ex->response.body += reply->readAll();
        if (auto error = failureOf(reply, *ex)) {
            ex->error = std::move(error);
        } else {
            HttpResponse head = headOf(reply);
            ex->response.status = head.status;
            ex->response.headers = std::move(head.headers);
        }
        reply->deleteLater();
        QTimer::singleShot(0, [ex] { ex->done.finish(); });
    });

    co_await ex->done.wait();
    if (ex->error)
        co_return base::fail(std::move(*ex->error));
    co_return std::move(ex->response);
}

std::unique_ptr<HttpStream> HttpClient::openStream(HttpRequest request, HttpStreamHandlers handlers)
{
    auto state = std::make_shared<HttpStream::State>();
    state->handlers = std::move(handlers);
    QNetworkReply *reply = start(request);
    state->reply = reply;
    QTimer *headTimer = watchReply(reply, state, request.timeout);

    // Delivers the head once; false when the owner closed the stream meanwhile.
    const auto deliverHead = [state, reply, headTimer] {
        if (!std::exchange(state->headDelivered, true)) {
            headTimer->stop();
            if (state->handlers.onResponse)
                state->handlers.onResponse(headOf(reply));
        }
        return !state->closed;
    };
    const auto deliverData = [state, reply, deliverHead] {
        if (!deliverHead())
            return;
        const QByteArray chunk = reply->readAll();
        if (!chunk.isEmpty() && state->handlers.onData)
            state->handlers.onData(chunk);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, deliverHead);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, deliverData);
    QObject::connect(reply, &QNetworkReply::finished, reply, [state, reply, deliverData] {
        reply->deleteLater();
        if (state->closed)
            return;
        const auto error = failureOf(reply, *state);
        if (!error)
            deliverData();
        const base::Status end = error ? base::Status(base::fail(*error)) : base::Status();
        QTimer::singleShot(0, [state, end] {
            if (std::exchange(state->closed, true))
                return;
            if (state->handlers.onEnd)
                state->handlers.onEnd(end);
        });
    });
    return std::make_unique<HttpStream>(state);
}

namespace {

base::Result<QList<QSslCertificate>> readRoots(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return base::fail("cannot read root certificates file");
    const QList<QSslCertificate> roots = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (roots.isEmpty())
        return base::fail("no certificates in root certificates file");
    return roots;
}

} // namespace

base::Status TrustOnlyRootsFile(const QString &path)
{
    auto roots = readRoots(path);
    if (!roots)
        return base::fail(roots.error());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Setting the list also stops Qt from loading system roots on demand.
    tls.setCaCertificates(*roots);
    QSslConfiguration::setDefaultConfiguration(tls);
    return {};
}

base::Status HttpClient::setRootCertificatesFile(const QString &path)
{
    auto roots = readRoots(path);
    if (!roots)
        return base::fail(roots.error());
    // Setting the list also stops Qt from loading system roots on demand.
    m_tls.setCaCertificates(*roots);
    // Pooled connections were verified against the old roots.
    m_manager->clearConnectionCache();
    return {};
}

QNetworkCookieJar *HttpClient::cookieJar() const
{
    return m_manager->cookieJar();
}

void HttpClient::setCookieJar(QNetworkCookieJar *jar)
{
    // The manager adopts the jar it is given; give it back to its owner.
    QObject *owner = jar->parent();
    m_manager->setCookieJar(jar);
    jar->setParent(owner);
}

} // namespace net
