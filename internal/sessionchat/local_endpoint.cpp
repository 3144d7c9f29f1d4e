#include "internal/sessionchat/local_endpoint.h"

#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/secure_bytes.h"
#include "internal/net/loopback_server.h"

#include "internal/sessionchat/owner_page.h" // generated from owner.html

#include <QObject>
#include <QThread>

#include <optional>

namespace sessionchat {
namespace {

using net::HttpServerRequest;
using net::HttpServerResponse;

constexpr std::string_view kScriptOpen = "<script>";
constexpr std::string_view kScriptClose = "</script>";

HttpServerResponse refuse(int status, const QByteArray &word)
{
    return HttpServerResponse::text(status, word + '\n');
}

HttpServerResponse wrongMethod(const QByteArray &allowed)
{
    HttpServerResponse response = refuse(405, "method");
    response.setHeader("Allow", allowed);
    return response;
}

HttpServerResponse noContent()
{
    HttpServerResponse response;
    response.status = 204;
    return response;
}

QCoro::Task<HttpServerResponse> answerNow(HttpServerResponse response)
{
    co_return response;
}

std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), std::size_t(bytes.size())};
}

// The text of a send: one JSON object with "text" and no other key. Only the body's first JSON
// value is read; whatever follows it is ignored.
std::optional<std::string> messageText(const QByteArray &body)
{
    base::json::Document doc;
    if (!base::json::ParseLeadingObject(doc, view(body)))
        return std::nullopt;
    std::string text;
    base::json::RecordReader reader;
    reader.strict().field("text", text);
    if (!reader.read(doc.root()) || !reader.seen("text"))
        return std::nullopt;
    return text;
}

// One endpoint. It deletes itself once stopped; until then it lives on the thread that made it.
class LocalEndpoint : public QObject
{
public:
    LocalEndpoint(std::shared_ptr<Session> session, LocalEndpointLimits limits)
        : m_session(std::move(session))
    {
        net::LoopbackServerLimits server;
        server.maxHeaderBytes = qsizetype(kMaxOwnerHeadBytes);
        server.maxBodyBytes = qsizetype(kMaxOwnerMessageBody);
        server.oversizedBodyToHandler = true; // a send too large is answered like a bad one
        server.headerTimeout = limits.headerTimeout;
        server.bodyTimeout = limits.requestTimeout;
        server.requestTimeout = limits.requestTimeout;
        server.writeTimeout = limits.writeTimeout;
        server.idleTimeout = limits.idleTimeout;
        m_server = std::make_unique<net::LoopbackServer>(server);
    }

    ~LocalEndpoint() override
    {
        // Closes every open connection before the handlers' target goes.
        m_server.reset();
    }

    base::Result<std::string> start()
    {
        if (auto listening = m_server->listen(); !listening)
            return base::fail(listening.error());
        auto key = base::RandomToken(kKeyBytes); // wipes the raw bytes itself
        if (!key) {
            m_server->close();
            return base::fail(key.error());
        }
        m_key = base::SecureBytes(*key);
        base::wipe(*key);

        m_origin = "http://127.0.0.1:" + QByteArray::number(m_server->port());
        m_page = QByteArray::fromRawData(OwnerPage().data(), qsizetype(OwnerPage().size()));
        const std::string policy = PagePolicy(OwnerPage());

        // The server itself keeps to 127.0.0.1:<port> as the only Host.
        m_server->setHostRefusal(refuse(403, "host"));
        m_server->setCheckedHeaders({"Origin", "X-Session-Key"});
        m_server->setResponseHeaders({
            {"Cache-Control", "no-store"},
            {"Referrer-Policy", "no-referrer"},
            {"X-Content-Type-Options", "nosniff"},
            {"Content-Security-Policy", QByteArray::fromStdString(policy)},
        });
        m_server->setHandler(
            [this](HttpServerRequest request) { return answerNow(serve(request)); });
        m_server->setAcceptErrorHandler([this](const base::Error &) { servingFailed(); });
        std::string address = m_origin.toStdString() + "/#";
        address.append(m_key.view());
        return address;
    }

    // Ends the endpoint and its chat; the rest goes with the endpoint from the event loop.
    void stop()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        m_server->close();
        m_session->Close();
        deleteLater();
    }

private:
    // The listener stopped accepting: nobody can reach the chat any more.
    void servingFailed()
    {
        m_server->close();
        m_session->Close();
    }

    HttpServerResponse serve(const HttpServerRequest &request)
    {
        const QByteArray path = request.path();
        if (path == "/") {
            if (request.method != "GET")
                return wrongMethod("GET");
            HttpServerResponse response;
            response.setHeader("Content-Type", "text/html; charset=utf-8");
            response.body = m_page;
            return response;
        }
        if (path != "/messages")
            return refuse(404, "not found");

        const QByteArray origin = request.header("origin");
        if (!keyMatches(request.header("x-session-key"))
            || (!origin.isEmpty() && origin != m_origin))
            return refuse(403, "denied");
        if (request.method == "GET") {
            HttpServerResponse response;
            response.setHeader("Content-Type", "application/json");
            response.body = QByteArray::fromStdString(EncodeState(m_session->Snapshot())) + '\n';
            return response;
        }
        if (request.method == "POST") {
            if (origin.isEmpty())
                return refuse(403, "origin");
            const auto text = request.bodyTooLarge ? std::nullopt : messageText(request.body);
            if (!text || !m_session->Send(*text))
                return refuse(409, "message unavailable");
            return noContent();
        }
        if (request.method == "DELETE") {
            if (origin.isEmpty())
                return refuse(403, "origin");
            // A failed notice to the controller is reported too, though the clear stands.
            if (!m_session->Clear(true))
                return refuse(409, "history unavailable");
            return noContent();
        }
        return wrongMethod("GET, POST, DELETE");
    }

    bool keyMatches(const QByteArray &given) const
    {
        return std::size_t(given.size()) == m_key.size()
            && base::ConstantTimeEqual(view(given), m_key.view());
    }

    std::shared_ptr<Session> m_session;
    std::unique_ptr<net::LoopbackServer> m_server;
    base::SecureBytes m_key;
    QByteArray m_origin;
    QByteArray m_page;
    bool m_stopped = false;
};

} // namespace

std::string_view OwnerPage()
{
    return detail::kOwnerPage;
}

std::string PagePolicy(std::string_view page)
{
    std::string_view script;
    if (const auto open = page.find(kScriptOpen); open != std::string_view::npos) {
        script = page.substr(open + kScriptOpen.size());
        script = script.substr(0, script.find(kScriptClose));
    }
    // A browser reads CR LF and a lone CR as LF before it hashes the script.
    std::string text;
    text.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (script[i] != '\r') {
            text += script[i];
            continue;
        }
        text += '\n';
        if (i + 1 < script.size() && script[i + 1] == '\n')
            ++i;
    }
    const auto digest = base::Sha256(text);
    const std::string hash
        = base::Base64Encode({reinterpret_cast<const char *>(digest.data()), digest.size()});
    return "default-src 'none'; script-src 'sha256-" + hash
        + "'; style-src 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; "
          "base-uri 'none'; form-action 'none'";
}

base::Result<std::string> ServeLocal(
    base::CancellationToken ctx, std::shared_ptr<Session> session, LocalEndpointLimits limits)
{
    if (!session)
        return base::fail("no chat session");
    auto *endpoint = new LocalEndpoint(std::move(session), limits);
    auto address = endpoint->start();
    if (!address) {
        delete endpoint;
        return address;
    }
    // The endpoint is alive until this has run: only stop() lets it go.
    ctx.onCancel([endpoint] {
        if (QThread::currentThread() == endpoint->thread())
            endpoint->stop();
        else
            QMetaObject::invokeMethod(
                endpoint, [endpoint] { endpoint->stop(); }, Qt::QueuedConnection);
    });
    return address;
}

} // namespace sessionchat
