/*
 * Implements the server's lifecycle and the request pipeline that the area handlers share. start
 * loads the seed state and the catalog key, builds the HTTP front end with three callbacks into
 * Impl, listens, and only then starts the keep-alive timer for event streams. handle tries routes
 * in a fixed order: /testbed/ control calls, then injected faults, then the update, download,
 * enrolment and host-diagnostics routes that skip the API checks, and finally the Origin, query,
 * Content-Type, JSON body and X-Workspace-ID checks before the guest or account router. Every
 * handled request and every WebSocket upgrade check is appended to a bounded request log.
 */
#include "testbed/server/server_impl.h"

#include "internal/base/crypto.h"
#include "internal/base/device_id.h"

#include <QDebug>

#include <algorithm>
#include <cstdio>
#include <regex>

namespace testbed {

namespace {

// Once the log holds more than this many entries, the oldest one is erased, so its size stays at
// this limit.
constexpr std::size_t kMaxLoggedRequests = 5000;

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

// Paths where the core sends X-Workspace-ID while a workspace is selected; anywhere else the
// header is a mistake of the caller.
bool workspaceHeaderAllowed(const std::string &path)
{
    // Built once, on the first call. It matches exactly one segment, so
    // "/api/workspaces/abc/events" passes and "/api/workspaces/a/b/events" does not.
    static const std::regex events("^/api/workspaces/[^/]+/events$");
    // The singular prefix "/api/workspace/" does not cover "/api/workspaces/...", because the
    // character after "workspace" differs; the regex covers those paths.
    return startsWith(path, "/api/contacts") || startsWith(path, "/api/team")
        || startsWith(path, "/api/workspace/") || path == "/api/sessions"
        || path == "/api/devices/usage" || std::regex_match(path, events);
}

} // namespace

std::string textOf(const Value &object, const char *key)
{
    // A non-object value, a missing key and a non-string field all give an empty string, so
    // callers cannot tell an absent field from an empty one.
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isDeviceId(std::string_view id)
{
    return base::IsDeviceId(id);
}

bool isWorkspaceId(std::string_view id)
{
    // Only exactly 43 characters, each a letter, digit, '_' or '-'. Any other length or character
    // fails.
    return id.size() == 43 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '_' || c == '-';
    });
}

bool isClientId(std::string_view id)
{
    // "client_" takes 7 of the 19 characters, so the remaining 12 must pass isDeviceId.
    return id.size() == 19 && startsWith(id, "client_") && isDeviceId(id.substr(7));
}

bool validAccountPassword(std::string_view password)
{
    // 8 to 128 code points of valid UTF-8 without control characters.
    const QString text = QString::fromUtf8(password.data(), qsizetype(password.size()));
    // fromUtf8 substitutes invalid sequences, so re-encoding differs from the input bytes whenever
    // they were not valid UTF-8. Such input is rejected here.
    if (text.toUtf8() != QByteArrayView(password.data(), qsizetype(password.size())))
        return false;
    // Counting UCS-4 code points rather than UTF-16 units means a character outside the BMP counts
    // once toward the 8 to 128 range.
    const auto ucs4 = text.toUcs4();
    if (ucs4.size() < 8 || ucs4.size() > 128)
        return false;
    // Rejects C0 controls, DEL, C1 controls and U+FFFD. A genuine replacement character in the
    // input is refused too.
    return std::none_of(ucs4.begin(), ucs4.end(),
        [](char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0xfffd; });
}

base::Result<std::string> newToken()
{
    // A failure of the random source comes back through the Result rather than as an empty token.
    return base::RandomToken(32);
}

// A null clock falls back to base::SystemClock(). reportLimit is copied out of options into its
// own member.
Server::Impl::Impl(ServerOptions o)
    : options(std::move(o))
    , clock(options.clock ? options.clock : &base::SystemClock())
    , reportLimit(options.reportLimit)
{ }

Server::Server(ServerOptions options)
    : m_impl(std::make_unique<Impl>(std::move(options)))
{ }

Server::~Server()
{
    // Streams and sockets call back into the state while they close.
    m_impl->subscribers.clear();
    // The sockets belong to us, not to the WebSocket server, and a pending deleteLater never
    // runs once the event loop is gone: free them here.
    for (auto &[id, peer] : m_impl->peers) {
        if (peer->socket) {
            // Dropping every signal connection first keeps the socket's close from calling back
            // into an Impl that is being destroyed.
            peer->socket->disconnect();
            // The null check above skips sockets that were already destroyed, which QPointer
            // reports as null.
            delete peer->socket.data();
        }
    }
    // The front end goes last, after every socket it handed over has been freed.
    m_impl->frontend.reset();
}

base::Status Server::start()
{
    Impl &d = *m_impl;
    // Any load or key failure returns before the front end exists, so nothing is listening after a
    // failed start.
    if (d.options.seedFile.isEmpty()) {
        d.state = DefaultState();
    } else {
        auto loaded = LoadState(d.options.seedFile.toStdString());
        if (!loaded)
            return base::fail(loaded.error());
        d.state = std::move(*loaded);
    }
    if (d.options.catalogKeyFile.isEmpty()) {
        // Without a key file, a fresh key is generated, so catalogPublicKeyHex differs on every
        // run.
        auto signer = CatalogSigner::Generate();
        if (!signer)
            return base::fail(signer.error());
        d.signer = std::move(*signer);
    } else {
        auto signer = CatalogSigner::FromPemFile(d.options.catalogKeyFile.toStdString());
        if (!signer)
            return base::fail(signer.error());
        d.signer = std::move(*signer);
    }

    FrontendOptions frontendOptions;
    frontendOptions.certificateFile = d.options.certificateFile;
    frontendOptions.keyFile = d.options.keyFile;
    d.frontend = std::make_unique<HttpFrontend>(frontendOptions);
    // The lambdas capture Impl by reference. Impl owns the front end and resets it in ~Server, so
    // the callbacks cannot outlive it.
    d.frontend->setHandler([&d](const net::HttpServerRequest &r) { return d.handle(r); });
    d.frontend->setWebSocketCheck(
        [&d](const net::HttpServerRequest &r) { return d.checkWebSocket(r); });
    d.frontend->setWebSocketHandler(
        [&d](QWebSocket *socket, const net::HttpServerRequest &r) { d.acceptSignal(socket, r); });
    // A failed listen is returned as is, and the keep-alive timer is then never started.
    if (auto listening = d.frontend->listen(d.options.port); !listening)
        return listening;

    d.keepAliveTimer.setInterval(d.options.streamKeepAlive);
    // Lines that start with ':' are comments in the event-stream format, so clients ignore them
    // while the connection stays active.
    QObject::connect(&d.keepAliveTimer, &QTimer::timeout, [&d] {
        for (const auto &s : d.subscribers)
            s->stream->send(": keep-alive\n\n");
    });
    d.keepAliveTimer.start();
    return {};
}

quint16 Server::port() const
{
    // Before start() has built the front end, this gives 0, and origin() gives an empty string.
    return m_impl->frontend ? m_impl->frontend->port() : 0;
}

std::string Server::origin() const
{
    return m_impl->frontend ? m_impl->frontend->origin() : std::string();
}

std::string Server::catalogPublicKeyHex() const
{
    return m_impl->signer ? m_impl->signer->publicKeyHex() : std::string();
}

std::int64_t Server::Impl::now() const
{
    // Whole seconds since the clock's epoch, truncated. It is compared with session expiresAt in
    // principalOf.
    return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch())
        .count();
}

std::int64_t Server::Impl::nowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch())
        .count();
}

void Server::Impl::changed()
{
    // Without a save file, changes stay in memory only. A save failure is logged, and the request
    // that caused it still completes.
    if (options.saveFile.isEmpty())
        return;
    if (auto saved = SaveState(state, options.saveFile.toStdString()); !saved)
        std::fprintf(stderr, "testbed: cannot save state: %s\n", saved.error().describe().c_str());
}

std::string Server::Impl::requestOrigin(const net::HttpServerRequest &request) const
{
    // Built from the request's Host header, not the listening address. This is the exact value
    // that the REST Origin check demands.
    return (frontend->tls() ? "https://" : "http://") + request.header("host").toStdString();
}

std::string Server::Impl::cookieName(bool guest) const
{
    // The __Host- prefix binds the cookie to this exact origin, which browsers allow on https
    // only.
    const char *base = guest ? "tn_guest" : "tn_session";
    // Gives "tn_session" or "tn_guest" over plain HTTP, and "__Host-tn_session" or
    // "__Host-tn_guest" over TLS.
    return frontend->tls() ? std::string("__Host-") + base : std::string(base);
}

QByteArray Server::Impl::setCookie(bool guest, const std::string &value, std::int64_t maxAge) const
{
    // For example "tn_session=abc; Path=/; HttpOnly; SameSite=Lax; Max-Age=3600". Path=/ with no
    // Domain, plus Secure under TLS, meets what the __Host- prefix requires.
    QByteArray out = QByteArray::fromStdString(cookieName(guest)) + '='
        + QByteArray::fromStdString(value)
        + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + QByteArray::number(maxAge);
    if (frontend->tls())
        out += "; Secure";
    return out;
}

std::optional<std::string> Server::Impl::cookie(
    const net::HttpServerRequest &request, bool guest) const
{
    const QByteArray wanted = QByteArray::fromStdString(cookieName(guest));
    // Scans every Cookie header, matching its name case-insensitively. The first pair with the
    // wanted name wins, eq > 0 skips parts without a name, and the value keeps everything after
    // the first '=', so "a=b=c" yields "b=c".
    for (const auto &[name, value] : request.headers) {
        if (!net::equalsIgnoreCase(name, "cookie"))
            continue;
        for (const QByteArray &part : value.split(';')) {
            const QByteArray pair = part.trimmed();
            const qsizetype eq = pair.indexOf('=');
            if (eq > 0 && pair.left(eq) == wanted)
                return pair.mid(eq + 1).toStdString();
        }
    }
    return std::nullopt;
}

std::optional<Principal> Server::Impl::principalOf(const net::HttpServerRequest &request)
{
    // The account cookie is tried first. An expired session (expiresAt <= now) or one whose user
    // is gone falls through to the guest cookie.
    if (auto token = cookie(request, false)) {
        AccountSession *s = state.findSession(*token);
        if (s && s->expiresAt > now()) {
            if (User *u = state.findUser(s->userId))
                return Principal {false, u->id, u->username, *token};
        }
    }
    if (auto token = cookie(request, true)) {
        // Guest sessions have no expiry check here. Any guest token the state still finds is
        // accepted.
        if (GuestSession *g = state.findGuest(*token))
            return Principal {true, g->guestId, "Guest", *token};
    }
    return std::nullopt;
}

std::optional<HttpReply> Server::Impl::matchFault(
    const std::string &method, const std::string &path)
{
    // The first match in list order wins. An empty method matches any method, and faults with a
    // stream mode are left for takeStreamFault.
    for (auto it = httpFaults.begin(); it != httpFaults.end(); ++it) {
        const bool pathMatches = it->prefix ? startsWith(path, it->path) : path == it->path;
        if (!pathMatches || (!it->method.empty() && it->method != method) || !it->stream.empty())
            continue;
        HttpReply reply;
        // drop takes precedence over a body. A body is sent raw with the fault's content type;
        // otherwise the reply is plain text or a JSON error.
        if (it->drop) {
            reply.drop = true;
        } else if (it->body) {
            reply.status = it->status;
            reply.body = *it->body;
            reply.setHeader("Content-Type", it->contentType);
        } else {
            reply = it->error.empty() ? HttpReply::text(it->status, "injected\n")
                                      : HttpReply::error(it->status, it->error, "injected");
        }
        // With remaining 1, the fault is erased after this use, and the early return keeps the
        // invalidated iterator unused. Zero or negative values keep the fault until cleared.
        if (it->remaining > 0 && --it->remaining == 0)
            httpFaults.erase(it);
        return reply;
    }
    return std::nullopt;
}

std::optional<HttpFault> Server::Impl::takeStreamFault(const std::string &path)
{
    for (auto it = httpFaults.begin(); it != httpFaults.end(); ++it) {
        const bool pathMatches = it->prefix ? startsWith(path, it->path) : path == it->path;
        if (!pathMatches || it->stream.empty())
            continue;
        // Copied before the erase, which would invalidate the element.
        HttpFault fault = *it;
        if (it->remaining > 0 && --it->remaining == 0)
            httpFaults.erase(it);
        return fault;
    }
    return std::nullopt;
}

void Server::Impl::logRequest(const net::HttpServerRequest &request, int status)
{
    // The pre-increment makes the first entry's seq 1.
    Value entry = {{"seq", ++requestSeq}, {"method", request.method.toStdString()},
        {"path", request.path().toStdString()}, {"status", status}};
    if (!request.query().isEmpty())
        entry["query"] = request.query().toStdString();
    for (const char *name : {"origin", "x-csrf-token", "x-workspace-id", "content-type"}) {
        const QByteArray value = request.header(name);
        if (!value.isEmpty())
            entry[name] = value.toStdString();
    }
    Value cookies = Value::array();
    for (const auto &[name, value] : request.headers) {
        if (!net::equalsIgnoreCase(name, "cookie"))
            continue;
        for (const QByteArray &part : value.split(';')) {
            const QByteArray pair = part.trimmed();
            // Only cookie names are logged, never their values.
            cookies.push_back(pair.left(pair.indexOf('=')).toStdString());
        }
    }
    entry["cookies"] = cookies;
    requestLog.push_back(entry);
    if (requestLog.size() > kMaxLoggedRequests)
        requestLog.erase(requestLog.begin());
}

std::optional<HttpReply> Server::Impl::checkWebSocket(const net::HttpServerRequest &request)
{
    std::optional<HttpReply> refusal;
    const std::string path = request.path().toStdString();
    // Any other path, or any query string, is refused with 404 before faults are consulted.
    if (path != "/v1/realtime/signal" || !request.query().isEmpty()) {
        refusal = HttpReply::error(404, "NOT_FOUND");
    } else if (auto fault = matchFault("GET", path)) {
        refusal = *fault;
    } else {
        // Programs send our own origin or none; a browser page of another site is refused.
        const QByteArray origin = request.header("origin");
        // An absent Origin is allowed here, unlike the REST routes in handle, which require it to
        // match exactly.
        if (!origin.isEmpty() && origin.toStdString() != requestOrigin(request))
            refusal = HttpReply::error(403, "CSRF_DENIED", "origin");
    }
    // An accepted upgrade is logged with status 101.
    logRequest(request, refusal ? refusal->status : 101);
    return refusal;
}

HttpReply Server::Impl::handle(const net::HttpServerRequest &request)
{
    const std::string path = request.path().toStdString();
    const std::string method = request.method.toStdString();
    // An immediately invoked lambda, so every early return still passes through the logging below.
    HttpReply reply = [&]() -> HttpReply {
        if (startsWith(path, "/testbed/")) {
            if (!options.control)
                return HttpReply::error(404, "NOT_FOUND");
            return control(request, path);
        }
        if (auto fault = matchFault(method, path))
            return *fault;
        // HEAD is routed to the catalog and downloads too; download gets a flag so it can omit the
        // body.
        const bool read = method == "GET" || method == "HEAD";
        if (path == "/api/updates" && read)
            return catalog(request);
        if (startsWith(path, "/downloads/") && read)
            return download(path, method == "HEAD");
        // Enrolment and host diagnostics are matched before the Origin, query and Content-Type
        // checks below, so none of those apply to them.
        if (path == "/api/devices" && method == "POST")
            return enrol(request);
        if (path == "/api/host/client-errors" && method == "POST")
            return hostDiagnostics(request);
        if (!startsWith(path, "/api/"))
            return HttpReply::error(404, "NOT_FOUND");

        ApiContext ctx;
        ctx.request = &request;
        ctx.origin = requestOrigin(request);
        ctx.path = path;
        ctx.method = method;
        // A missing Origin gives an empty string, which never equals ctx.origin, so every /api/
        // request needs an exact Origin.
        if (request.header("origin").toStdString() != ctx.origin)
            return HttpReply::error(403, "CSRF_DENIED", "Origin must be " + ctx.origin);
        if (!request.query().isEmpty())
            return HttpReply::error(400, "INVALID_REQUEST", "no query expected");
        if (method == "POST" || method == "PUT" || method == "PATCH") {
            // A prefix test, so "application/json; charset=utf-8" passes.
            if (!request.header("content-type").startsWith("application/json"))
                return HttpReply::error(415, "INVALID_REQUEST", "Content-Type application/json");
        }
        // An empty body leaves ctx.body null, even on POST.
        if (!request.body.isEmpty()) {
            auto body = base::json::Parse(request.body.toStdString());
            if (!body)
                return HttpReply::error(400, "INVALID_REQUEST", "body is not JSON");
            ctx.body = std::move(*body);
        }
        // Only the header's presence is checked here; its value is left to the routes that allow
        // it.
        if (!request.header("x-workspace-id").isEmpty() && !workspaceHeaderAllowed(path))
            return HttpReply::error(400, "WORKSPACE_DENIED", "X-Workspace-ID not expected here");
        if (startsWith(path, "/api/guest/"))
            return routeGuest(ctx);
        return routeAccount(ctx);
    }();
    // Dropped replies are logged with status 0.
    logRequest(request, reply.drop ? 0 : reply.status);
    return reply;
}

} // namespace testbed
