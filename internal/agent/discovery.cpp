/*
 * Runs a loopback HTTP endpoint that tells a page from the host's own web origin which device this
 * is. StartDiscovery validates the origin, sets up a LoopbackServer with limits, fixed response
 * headers and a handler, listens, and then registers a cancel callback. The handler holds only a
 * weak pointer to the shared Endpoint, whose answer runs the origin check, then the path check,
 * then the method check. Both the cancel callback and the LocalDiscovery destructor stop the
 * server on the Endpoint's own thread, queuing the call when they run elsewhere.
 */
#include "internal/agent/discovery.h"

#include "internal/base/build_info.h"
#include "internal/base/json.h"
#include "internal/base/origin.h"
#include "internal/net/loopback_server.h"

#include <QObject>
#include <QThread>

#include <cstdlib>
#include <optional>

namespace agent {
namespace {

using net::HttpServerRequest;
using net::HttpServerResponse;

// Only this exact path with an empty query string is served; anything else that passes the origin
// check gets 404.
constexpr QByteArrayView kPath = "/v1/device";

HttpServerResponse denied()
{
    return HttpServerResponse::text(403, "denied");
}

// A status and nothing else, used once the endpoint is gone.
HttpServerResponse bare(int status)
{
    HttpServerResponse response;
    response.status = status;
    return response;
}

// The checks a request must pass before anything about the device is said: the page must come
// from the server's own web origin, given exactly once. The loopback server has already made
// sure the request names 127.0.0.1:<port> as its Host and came in on the loopback address it
// alone listens on.
std::optional<HttpServerResponse> originRefusal(
    const HttpServerRequest &request, const QByteArray &origin)
{
    // seen counts every Origin header, matched without regard to case; value keeps the last one,
    // which only matters when seen is 1.
    int seen = 0;
    QByteArray value;
    for (const auto &[name, text] : request.headers) {
        if (net::equalsIgnoreCase(name, "origin")) {
            ++seen;
            value = text;
        }
    }
    // Two Origin headers could smuggle a foreign page past a check of the first one.
    if (seen > 1)
        return HttpServerResponse::text(400, "bad request");
    // Byte-for-byte comparison: a trailing slash, another scheme or another host is denied.
    if (seen == 0 || value != origin)
        return denied();
    return std::nullopt;
}

} // namespace

quint16 DiscoveryPort()
{
#ifdef HALCYRA_TESTING
    // A value that is not an unsigned number or is above 65535 falls back to kDiscoveryPort, while
    // 0 passes through to ask for a free port.
    if (const char *text = std::getenv("HALCYRA_TEST_DISCOVERY_PORT"); text && *text) {
        bool ok = false;
        const uint port = QByteArray(text).toUInt(&ok);
        if (ok && port <= 65535)
            return quint16(port);
    }
#endif
    return kDiscoveryPort;
}

// The server and the fixed values; lives on the thread that started it.
struct LocalDiscovery::Endpoint : QObject
{
    QByteArray origin;
    std::string deviceId;
    // Atomic because setOnline may run on any thread while answer reads it on the server's thread.
    std::atomic<bool> online = false;
    std::unique_ptr<net::LoopbackServer> server;
    base::CancellationToken context;
    // Identifies the cancel callback so the destructor can remove it.
    base::CancellationToken::CallbackId stopId = 0;

    // Destroying the server ends listening, after which port() reports 0.
    void stop() { server.reset(); }

    HttpServerResponse answer(const HttpServerRequest &request) const
    {
        // The origin check comes first, so a wrong origin gets 403 even on a bad path, and without
        // CORS headers.
        if (auto refusal = originRefusal(request, origin))
            return *refusal;
        if (request.path() != kPath || !request.query().isEmpty())
            return HttpServerResponse::text(404, "404 page not found");
        HttpServerResponse response;
        // Every response past the origin and path checks carries these two headers, the 405s
        // included.
        response.setHeader("Access-Control-Allow-Origin", origin);
        response.setHeader("Vary", "Origin");
        if (request.method == "OPTIONS") {
            // A preflight is granted only for GET; a missing request-method header compares
            // unequal and also gets 405.
            if (request.header("access-control-request-method") != "GET") {
                response.status = 405;
                return response;
            }
            response.status = 204;
            response.setHeader("Access-Control-Allow-Methods", "GET");
            response.setHeader("Access-Control-Allow-Private-Network", "true");
            return response;
        }
        if (request.method != "GET") {
            response.status = 405;
            return response;
        }
        // online is read afresh for each request, so a change shows in the next answer.
        const base::json::Value device = {
            {"build", std::to_string(base::BuildNumber())},
            {"id", deviceId},
            {"online", online.load()},
            {"server", origin.toStdString()},
            {"version", std::string(base::VersionText())},
        };
        response.setHeader("Content-Type", "application/json");
        response.body = QByteArray::fromStdString(base::json::Encode(device) + "\n");
        return response;
    }
};

LocalDiscovery::LocalDiscovery(std::shared_ptr<Endpoint> endpoint)
    : m_endpoint(std::move(endpoint))
{ }

LocalDiscovery::~LocalDiscovery()
{
    // With the callback removed first, cancelling the context later no longer reaches this
    // endpoint.
    m_endpoint->context.removeCallback(m_endpoint->stopId);
    if (QThread::currentThread() == m_endpoint->thread()) {
        m_endpoint->stop();
    } else {
        Endpoint *endpoint = m_endpoint.get();
        // The lambda holds a copy of the shared_ptr, so the Endpoint outlives this handle until
        // the queued stop has run on its thread.
        QMetaObject::invokeMethod(
            endpoint, [keep = m_endpoint] { keep->stop(); }, Qt::QueuedConnection);
    }
}

void LocalDiscovery::setOnline(bool online)
{
    m_endpoint->online = online;
}

bool LocalDiscovery::online() const
{
    return m_endpoint->online;
}

quint16 LocalDiscovery::port() const
{
    return m_endpoint->server ? m_endpoint->server->port() : 0;
}

base::Result<std::shared_ptr<LocalDiscovery>> StartDiscovery(
    base::CancellationToken context, std::string origin, std::string deviceId, quint16 port)
{
    // The origin is checked before anything listens, so an invalid origin never takes the port.
    if (auto valid = base::ValidateServer(origin); !valid)
        return base::fail(valid.error());

    net::LoopbackServerLimits limits;
    limits.maxHeaderBytes = kDiscoveryHeaderBytes;
    limits.headerTimeout = kDiscoveryHeadTimeout;
    limits.bodyTimeout = kDiscoveryRequestTimeout;
    limits.requestTimeout = kDiscoveryRequestTimeout;
    limits.writeTimeout = kDiscoveryWriteTimeout;
    limits.idleTimeout = kDiscoveryIdleTimeout;

    auto endpoint = std::make_shared<LocalDiscovery::Endpoint>();
    endpoint->origin = QByteArray::fromStdString(origin);
    endpoint->deviceId = std::move(deviceId);
    endpoint->context = context;
    endpoint->server = std::make_unique<net::LoopbackServer>(limits);
    net::LoopbackServer &server = *endpoint->server;
    server.setResponseHeaders(
        {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    // A request naming the endpoint under another host name (DNS rebinding) or none at all.
    server.setHostRefusal(denied());
    // A weak pointer keeps the handler from holding the Endpoint alive; once the Endpoint is gone,
    // requests get a bare 503.
    std::weak_ptr<LocalDiscovery::Endpoint> weak = endpoint;
    server.setHandler([weak](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
        auto self = weak.lock();
        co_return self ? self->answer(request) : bare(503);
    });
    // Listens on the IPv4 loopback only; on failure the error is returned and the Endpoint is
    // dropped before any cancel callback exists.
    if (auto listening = server.listen(QHostAddress(QHostAddress::LocalHost), port); !listening)
        return base::fail(listening.error());

    LocalDiscovery::Endpoint *raw = endpoint.get();
    // Registered only once listening has succeeded; on cancel it stops the server at once on the
    // endpoint's thread and queues the stop from any other thread.
    endpoint->stopId = context.onCancel([raw] {
        if (QThread::currentThread() == raw->thread())
            raw->stop();
        else
            QMetaObject::invokeMethod(
                raw, [raw] { raw->stop(); }, Qt::QueuedConnection);
    });
    return std::make_shared<LocalDiscovery>(std::move(endpoint));
}

} // namespace agent
