/*
 * Serves the host engine a loopback HTTP and WebSocket endpoint. Every HTTP request first passes
 * frontChecks, which records it and checks Host and Origin. serveEngineAPI then checks the api key
 * or device secret, and route writes fixed JSON answers. On the signalling path, serveEngineSignal
 * creates a Connection; authDeadline ends it if it has not signed in within authTimeout. After
 * sign-in, onMessage puts messages in the inbox and drain passes them one at a time to handle.
 * When the payload queue is full, handle stops reading from the socket and waitForRoom retries the
 * push. end and close tear connections down, and m_mutex guards m_conn and m_trace, which
 * sendPayload and trace read.
 */
#include "internal/agent/engine_endpoint.h"

#include "internal/base/crypto.h"
#include "internal/base/secret_json.h"
#include "internal/base/wait.h"

#include <QTimer>
#include <QWebSocket>

#include <ctime>

namespace agent {
namespace {

using net::HttpServerRequest;
using net::HttpServerResponse;

// A request line or path longer than this is cut in the trace.
constexpr std::size_t kMaxTraceEntry = 256;
// Matched exactly, including case and a single space: "bearer x" and "Bearer  x" keep a prefix or
// an extra space, so the secret comparison fails.
constexpr std::string_view kBearer = "Bearer ";

// Plain-text answer whose body ends with a line end, e.g. refuse(403, "denied") sends "denied\n".
HttpServerResponse refuse(int status, QByteArray text)
{
    return HttpServerResponse::text(status, text + "\n");
}

// A 200 answer with the JSON and a trailing newline; no-store keeps answers that carry secrets out
// of caches.
HttpServerResponse jsonAnswer(const std::string &json)
{
    HttpServerResponse response;
    response.status = 200;
    response.setHeader("Content-Type", "application/json");
    response.setHeader("Cache-Control", "no-store");
    // One allocation: growing the body for its line end would leave a copy of what it held
    // (the provision answer carries the device secret).
    response.body.reserve(static_cast<qsizetype>(json.size()) + 1);
    response.body.append(json.data(), static_cast<qsizetype>(json.size()));
    response.body += '\n';
    return response;
}

// Wraps an answer already made in the task type the server's handler returns; it completes without
// suspending.
QCoro::Task<HttpServerResponse> answerNow(HttpServerResponse response)
{
    co_return response;
}

// Sizes are compared first, so a 42-byte key against a 43-byte secret fails at once; only
// equal-length values reach the constant-time comparison.
bool secretEquals(std::string_view given, const base::SecureBytes &secret)
{
    return given.size() == secret.size() && base::ConstantTimeEqual(given, secret.view());
}

// A view into the array's bytes, valid only while that array lives and is unchanged.
std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), std::size_t(bytes.size())};
}

// The JSON list as given, or [] for anything else.
void writeList(base::json::Writer &w, const base::json::Value &list)
{
    if (list.is_array())
        w.value(list);
    else
        w.value(base::json::Value::array());
}

} // namespace

// Floors to whole seconds, so fractions are dropped, and formats in UTC; the 32-byte buffer holds
// the 20 characters and the terminator.
std::string Rfc3339Utc(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds
        = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc {};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Shared by m_connections and, after sign-in, m_conn; the signal handlers and coroutines hold only
// weak references, so ending it is what frees it.
struct EngineEndpoint::Connection
{
    QPointer<QWebSocket> socket; // ours; deleted when the connection ends
    // Set only after auth_ok has been written; end calls the close hook only for such a
    // connection.
    bool authenticated = false;
    bool ended = false;
    bool blocked = false; // a payload waits for room in the queue
    // The payload the full queue refused; waitForRoom pushes it before any later message is
    // handled.
    std::string pending;
    // Messages received after sign-in, handled in arrival order by drain.
    std::deque<QByteArray> inbox;
    base::CancellationToken stop; // ends every wait of the connection, at once
    // Cancelled by the first message, whatever it holds, so the sign-in deadline stops waiting.
    base::CancellationToken authDone;
    // Single-shot; it runs while written bytes wait for the engine to take them.
    QTimer writeTimer;
};

EngineEndpoint::EngineEndpoint(EngineEndpointConfig config, PayloadQueue &out,
    base::CancellationToken scope, base::Clock &clock, Hooks hooks)
    : m_config(std::move(config))
    , m_out(out)
    , m_scope(std::move(scope))
    , m_clock(clock)
    , m_hooks(std::move(hooks))
{
    // Limits for the HTTP side of the server; header and body timeouts bound how long a slow
    // request can hold it.
    net::LoopbackServerLimits limits;
    limits.headerTimeout = std::chrono::seconds(5);
    limits.bodyTimeout = std::chrono::seconds(10);
    // Larger than the access-code limit, so that the route itself refuses a long body; a body
    // beyond even this comes to the routes unread, so that it is refused the same way.
    limits.maxBodyBytes = 64 * 1024;
    limits.oversizedBodyToHandler = true;
    // A WebSocket message over this size is refused by the server before it reaches onMessage.
    limits.maxWebSocketMessageBytes = kMaxSignalMessage;
    m_server = std::make_unique<net::LoopbackServer>(limits);
    // Our own checks come first, so that a wrong Host is traced and answered as ours.
    m_server->setRequestGate(
        [this](const HttpServerRequest &request) { return frontChecks(request); });
    // A request that repeats one of these headers is answered 400, so no check depends on which of
    // two values it sees.
    m_server->setCheckedHeaders({"Origin", "X-API-Key", "Authorization"});
    m_server->setHandler(
        [this](HttpServerRequest request) { return answerNow(serveEngineAPI(request)); });
    m_server->setWebSocketCheck(
        [this](const HttpServerRequest &request) { return checkUpgrade(request); });
    m_server->setWebSocketHandler([this](QWebSocket *socket) { serveEngineSignal(socket); });
}

// The hooks are cleared first, so the close() below calls no hook into an owner that is being
// destroyed.
EngineEndpoint::~EngineEndpoint()
{
    m_hooks = {};
    close();
    // A handler of the server may be running further up the stack.
    std::shared_ptr<net::LoopbackServer> server(std::move(m_server));
    // The lambda's copy keeps the server alive until the next pass of the event loop, after any
    // running handler has returned.
    QTimer::singleShot(0, [server] {});
}

// The port is known only after listening succeeds; before that port() is 0 and address() ends in
// ":0".
base::Status EngineEndpoint::listen()
{
    if (auto s = m_server->listen(); !s)
        return s;
    m_port = m_server->port();
    return {};
}

quint16 EngineEndpoint::port() const
{
    return m_port;
}

std::string EngineEndpoint::address() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string EngineEndpoint::now() const
{
    return Rfc3339Utc(m_clock.now());
}

// Limited entries stop at kMaxTrace; unlimited ones are always added, so the trace can grow past
// 20.
void EngineEndpoint::addTrace(std::string entry, bool limited)
{
    std::lock_guard lock(m_mutex);
    if (limited && m_trace.size() >= kMaxTrace)
        return;
    m_trace.push_back(std::move(entry));
}

std::vector<std::string> EngineEndpoint::trace() const
{
    std::lock_guard lock(m_mutex);
    return m_trace;
}

// --- device interface ------------------------------------------------------------------------

std::optional<HttpServerResponse> EngineEndpoint::frontChecks(const HttpServerRequest &request)
{
    const QByteArray path = request.path();
    // The token must not reach the start errors, which end up in logs.
    if (view(path).find(m_config.signalToken.view()) == std::string_view::npos) {
        // Recorded before the Host check so that refused requests appear too; the entry is "METHOD
        // path", cut to 256 bytes.
        std::string entry = request.method.toStdString() + " " + path.toStdString();
        if (entry.size() > kMaxTraceEntry)
            entry.resize(kMaxTraceEntry);
        addTrace(std::move(entry), true);
    }
    const QByteArray own = QByteArray::fromStdString(address());
    if (request.header("host") != own)
        return refuse(403, "invalid host");
    const QByteArray origin = request.header("origin");
    if (!origin.isEmpty() && origin != "ws://" + own && origin != "http://" + own)
        return refuse(403, "invalid origin");
    // No answer here lets the server go on to the handler or the upgrade check.
    return std::nullopt;
}

HttpServerResponse EngineEndpoint::serveEngineAPI(const HttpServerRequest &request)
{
    // The request gate has run frontChecks.
    if (request.path() != kSignalPath) {
        // Either the Authorization value with "Bearer " taken off, or the value as sent, is
        // compared with the device secret, so a bare secret is also accepted.
        const QByteArray authorization = request.header("authorization");
        std::string_view bearer = view(authorization);
        if (bearer.starts_with(kBearer))
            bearer.remove_prefix(kBearer.size());
        const bool keyed = secretEquals(view(request.header("x-api-key")), m_config.apiKey);
        // Both comparisons run, so the time taken does not tell which key was close.
        const bool secret = secretEquals(bearer, m_config.deviceSecret);
        if (!keyed && !secret)
            return refuse(403, "denied");
    }
    return route(request);
}

HttpServerResponse EngineEndpoint::route(const HttpServerRequest &request)
{
    // Paths are compared as whole byte strings, so a device ID other than the configured one falls
    // through to 404.
    const QByteArray path = request.path();
    const QByteArray device = "/v1/devices/" + QByteArray::fromStdString(m_config.deviceId);
    const QByteArray &method = request.method;
    // HEAD is served like GET; the test shows only the head is sent back.
    const bool get = method == "GET" || method == "HEAD";

    // 405 with an Allow header that names the methods the route takes.
    auto wrongMethod = [](QByteArray allow) {
        HttpServerResponse response = refuse(405, "method not allowed");
        response.setHeader("Allow", allow);
        return response;
    };

    if (path == "/v1/devices:provision") {
        if (method != "POST")
            return wrongMethod("POST");
        // Room for the worst escaping first, so that no outgrown buffer keeps the secret.
        std::string out;
        // Each character may be escaped to six, e.g. a 12-character ID and a 43-byte secret
        // reserve 64 + 6 × 55 = 394 bytes.
        out.reserve(64 + 6 * (m_config.deviceId.size() + m_config.deviceSecret.view().size()));
        base::json::Writer w(out);
        w.beginObject();
        w.field("device_id", m_config.deviceId);
        w.field("device_secret", m_config.deviceSecret.view());
        w.field("is_new", true);
        w.endObject();
        HttpServerResponse response = jsonAnswer(out);
        // Once the answer holds its own copy, the secret is wiped from the local buffer.
        base::wipe(out);
        return response;
    }
    if (path == device + "/heartbeat") {
        if (method != "POST")
            return wrongMethod("POST");
        std::string out;
        base::json::Writer w(out);
        w.beginObject();
        w.field("server_time", now());
        w.field("turn_config_version", 1);
        w.endObject();
        return jsonAnswer(out);
    }
    if (path == device + "/signal-tokens") {
        if (method != "POST")
            return wrongMethod("POST");
        std::string out;
        base::json::Writer w(out);
        w.beginObject();
        w.field("signal_token", m_config.signalToken.view());
        // Each request gets a fresh expiry 60 s after the clock's current time; an earlier token
        // is not tracked.
        w.field("expires_at", Rfc3339Utc(m_clock.now() + std::chrono::seconds(60)));
        w.endObject();
        HttpServerResponse response = jsonAnswer(out);
        base::wipe(out);
        return response;
    }
    if (path == device + "/access-code") {
        if (method != "PUT")
            return wrongMethod("PUT");
        return accessCode(request);
    }
    if (path == "/v1/ice-config") {
        if (!get)
            return wrongMethod("GET, HEAD");
        return iceConfig();
    }
    if (path == kSignalPath) {
        if (!get)
            return wrongMethod("GET, HEAD");
        // A plain GET of the signalling path reaches here; WebSocket upgrades of it are taken by
        // checkUpgrade instead.
        return refuse(400, "websocket upgrade required");
    }
    return refuse(404, "not found");
}

HttpServerResponse EngineEndpoint::accessCode(const HttpServerRequest &request)
{
    std::string given;
    bool readable = false;
    // A body the server did not read (bodyTooLarge) or one over 8192 bytes is never parsed, so it
    // stays unreadable and is refused.
    if (!request.bodyTooLarge && request.body.size() <= qsizetype(kMaxAccessCodeBody)) {
        // access_code must be a JSON string; the test shows extra fields are ignored and a number
        // is refused.
        readable = bool(
            base::json::ReadSecretJson(view(request.body), [&given](simdjson::dom::element root) {
                base::json::RecordReader reader;
                reader.field("access_code", given);
                return reader.read(root);
            }));
    }
    const bool accepted = readable && secretEquals(given, m_config.accessPassword);
    // Wiped on every path, whether or not it matched.
    base::wipe(given);
    if (!accepted) {
        // Any refusal, including one for an unreadable body, asks the engine to end.
        if (m_hooks.close)
            m_hooks.close();
        return refuse(403, "unexpected engine password");
    }
    return jsonAnswer(R"({"ok":true})");
}

// Writes the same list under both key spellings, and a 600-second lifetime both as a duration
// string and as a number.
HttpServerResponse EngineEndpoint::iceConfig() const
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.key("ice_servers");
    writeList(w, m_config.iceServers);
    w.key("iceServers");
    writeList(w, m_config.iceServers);
    w.field("lifetimeDuration", "600s");
    w.field("ttl", 600);
    w.endObject();
    return jsonAnswer(out);
}

std::optional<HttpServerResponse> EngineEndpoint::checkUpgrade(const HttpServerRequest &request)
{
    // Upgrades anywhere else are answered as plain requests (and never upgraded); the request
    // gate has run frontChecks.
    if (request.path() != kSignalPath)
        return serveEngineAPI(request);
    // The signalling path has passed frontChecks and is upgraded without key checks; the signal
    // token then signs the connection in.
    return std::nullopt;
}

// --- signalling ------------------------------------------------------------------------------

void EngineEndpoint::serveEngineSignal(QWebSocket *socket)
{
    // Owned by m_connections; the handlers below hold weak references only, so they never keep a
    // connection alive after end.
    auto c = std::make_shared<Connection>();
    c->socket = socket;
    // Qt's socket closes a connection that sends a message over this size, which reaches end
    // through disconnected.
    socket->setMaxAllowedIncomingMessageSize(quint64(kMaxSignalMessage));
    socket->setMaxAllowedIncomingFrameSize(quint64(kMaxSignalMessage));
    c->writeTimer.setSingleShot(true);
    m_connections.push_back(c);

    std::weak_ptr<Connection> weak = c;
    // The socket is the context of each handler, so socket->disconnect() in end cuts them all off.
    QObject::connect(
        socket, &QWebSocket::textMessageReceived, socket, [this, weak](const QString &text) {
            if (auto c = weak.lock())
                onMessage(c, text.toUtf8());
        });
    QObject::connect(
        socket, &QWebSocket::binaryMessageReceived, socket, [this, weak](const QByteArray &bytes) {
            if (auto c = weak.lock())
                onMessage(c, bytes);
        });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, weak] {
        if (auto c = weak.lock())
            end(c);
    });
    QObject::connect(socket, &QWebSocket::bytesWritten, socket, [this, weak] {
        if (auto c = weak.lock()) {
            // Progress restarts the limit; nothing left to write ends it.
            if (c->socket && c->socket->bytesToWrite() > 0)
                c->writeTimer.start(m_config.writeTimeout);
            else
                c->writeTimer.stop();
        }
    });
    // The timer's handler is bound to the socket as context, so it also goes when the socket is
    // disconnected.
    QObject::connect(&c->writeTimer, &QTimer::timeout, socket, [this, weak] {
        // While reading is stopped, progress goes unannounced: only what is left counts.
        if (auto c = weak.lock(); c && c->socket && c->socket->bytesToWrite() > 0)
            end(c);
    });
    // A socket that was already gone would never emit disconnected, so the connection is ended
    // here.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        end(c);
        return;
    }
    // The returned task is not kept; the coroutine holds only a weak reference and ends along with
    // the connection's tokens.
    authDeadline(weak);
}

// The tokens are copied while the connection is locked, and the strong reference is dropped before
// the wait, so waiting does not keep the connection alive.
QCoro::Task<> EngineEndpoint::authDeadline(std::weak_ptr<Connection> weak)
{
    base::CancellationToken stop;
    std::vector<base::CancellationToken> tokens;
    if (auto c = weak.lock()) {
        stop = c->stop;
        tokens = {c->authDone};
    } else {
        co_return;
    }
    // true only when authTimeout passed; cancelling stop (by end) or authDone (by the first
    // message) ends the wait early.
    const bool late
        = co_await base::waitAnyOrEnd(m_clock, m_config.authTimeout, stop, std::move(tokens));
    if (!late)
        co_return;
    // The connection may have ended or signed in during the wait; only a live one that never
    // signed in is ended.
    if (auto c = weak.lock(); c && !c->authenticated)
        end(c);
}

void EngineEndpoint::onMessage(const std::shared_ptr<Connection> &c, const QByteArray &message)
{
    // Messages that arrive after end, e.g. already queued by Qt, are ignored.
    if (c->ended)
        return;
    // The first message is always treated as the sign-in; anything that fails it ends the
    // connection.
    if (!c->authenticated)
        return authenticate(c, message);
    // The inbox only fills while a payload waits for room; reading is stopped meanwhile, so
    // it holds at most what the connection had already buffered.
    c->inbox.push_back(message);
    drain(c);
}

void EngineEndpoint::authenticate(const std::shared_ptr<Connection> &c, const QByteArray &message)
{
    // Cancelled before any check, so the deadline stops even when this message is refused and ends
    // the connection.
    c->authDone.cancel();
    std::string type, token, role, device;
    const bool read
        = bool(base::json::ReadSecretJson(view(message), [&](simdjson::dom::element root) {
              base::json::RecordReader reader;
              reader.field("type", type)
                  .field("signal_token", token)
                  .field("role", role)
                  .field("device_id", device);
              return reader.read(root);
          }));
    // The test shows field names matched without regard to case; values are compared exactly.
    const bool valid = read && type == "auth" && role == "host" && device == m_config.deviceId
        && secretEquals(token, m_config.signalToken);
    base::wipe(token);
    if (!valid)
        return end(c);
    // One connection in the endpoint's life, even after it has ended.
    if (m_admitted)
        return end(c);
    {
        // Under the mutex because sendPayload reads m_conn.
        std::lock_guard lock(m_mutex);
        m_admitted = true;
        m_conn = c;
    }
    // If auth_ok cannot be written the connection ends without the close hook, since authenticated
    // is still false, and m_admitted stays set.
    if (!write(c, R"({"type":"auth_ok"})"))
        return end(c);
    c->authenticated = true;
    if (m_hooks.ready)
        m_hooks.ready();
}

// Stops at the first payload that blocks, so later messages stay in the inbox behind it and keep
// their order.
void EngineEndpoint::drain(const std::shared_ptr<Connection> &c)
{
    while (!c->ended && !c->blocked && !c->inbox.empty()) {
        // Moved out before popping, so that handle works on its own copy.
        const QByteArray message = std::move(c->inbox.front());
        c->inbox.pop_front();
        if (!handle(c, message))
            return end(c);
    }
}

// Returns false for a message the engine cannot mean, and drain then ends the connection.
bool EngineEndpoint::handle(const std::shared_ptr<Connection> &c, const QByteArray &message)
{
    std::string type, payload;
    base::json::Document doc;
    base::json::RecordReader reader;
    reader.field("type", type).field("payload", payload);
    // Unparsable JSON or a payload of the wrong JSON type fails here.
    if (!doc.parse(view(message)) || !reader.read(doc.root()))
        return false;
    if (type == "ping") {
        std::string pong;
        base::json::Writer w(pong);
        w.beginObject();
        w.field("type", "pong");
        w.field("server_time", now());
        w.endObject();
        return write(c, pong);
    }
    if (type == "pong")
        return true;
    // Any type other than ping or pong, e.g. "anything", is queued as long as it has a non-empty
    // payload.
    if (payload.empty())
        return false;
    if (m_out.tryPush(payload))
        return true;
    // Reading stops, so what Qt has already buffered is all that can still reach the inbox.
    c->blocked = true;
    c->pending = std::move(payload);
    if (c->socket)
        net::SetWebSocketReading(c->socket, false); // the engine waits, nothing is dropped
    waitForRoom(c);
    // true: the connection goes on and drain stops at blocked.
    return true;
}

QCoro::Task<> EngineEndpoint::waitForRoom(std::weak_ptr<Connection> weak)
{
    for (;;) {
        base::CancellationToken stop;
        std::vector<base::CancellationToken> tokens;
        {
            auto c = weak.lock();
            if (!c || c->ended)
                co_return;
            // Taken before the push attempt, so a queue change between the failed push and the
            // wait still cancels this token and is not missed.
            const base::CancellationToken changed = m_out.changed();
            if (m_out.tryPush(c->pending)) {
                c->blocked = false;
                c->pending.clear();
                // Messages held back in the inbox are handled first; reading resumes only if none
                // of them blocked again or ended the connection.
                drain(c);
                if (!c->blocked && !c->ended && c->socket)
                    net::SetWebSocketReading(c->socket, true);
                co_return;
            }
            // Once the scope is cancelled no more room is waited for, and the connection is ended.
            if (m_scope.isCanceled()) {
                end(c);
                co_return;
            }
            stop = c->stop;
            tokens = {changed, m_scope};
        }
        // No time limit: only a change of the queue, the scope or the connection's stop ends the
        // wait, and the loop then tries again.
        co_await base::waitAnyOrEnd(base::SystemClock(), std::nullopt, stop, std::move(tokens));
    }
}

// Fails for a missing or invalid socket; while bytes are left to write the timer runs, and after
// writeTimeout without progress the connection ends.
bool EngineEndpoint::write(const std::shared_ptr<Connection> &c, const std::string &text)
{
    QWebSocket *socket = c->socket;
    if (!socket || !socket->isValid())
        return false;
    socket->sendTextMessage(QString::fromUtf8(text.data(), qsizetype(text.size())));
    if (socket->bytesToWrite() > 0 && !c->writeTimer.isActive())
        c->writeTimer.start(m_config.writeTimeout);
    return true;
}

// m_conn is copied under the mutex; the lock is not held while writing.
base::Status EngineEndpoint::sendPayload(std::string_view clientId, std::string_view payload)
{
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(m_mutex);
        conn = m_conn;
    }
    if (!conn || conn->ended)
        return base::fail("engine unavailable");
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.field("client_id", clientId);
    w.field("payload", payload);
    w.endObject();
    if (!write(conn, out))
        return base::fail("signalling write failed");
    return {};
}

void EngineEndpoint::end(const std::shared_ptr<Connection> &connection)
{
    // The copy keeps the connection alive through the erase below, which may drop the last other
    // reference.
    const std::shared_ptr<Connection> c = connection; // the list may hold the only other copy
    // end is idempotent: ended is set once and later calls return.
    if (c->ended)
        return;
    c->ended = true;
    // The connection's waits end here and now, not on a later pass of the event loop, which
    // may never come once the endpoint is gone.
    c->stop.cancel();
    c->authDone.cancel();
    c->writeTimer.stop();
    {
        std::lock_guard lock(m_mutex);
        // Only the admitted connection is held in m_conn; once it is cleared, sendPayload reports
        // "engine unavailable".
        if (m_conn == c)
            m_conn.reset();
    }
    std::erase(m_connections, c);
    // The engine goes first, then its connection.
    if (c->authenticated && m_hooks.close)
        m_hooks.close();
    if (QWebSocket *socket = c->socket) {
        // Disconnected first, so abort emits nothing back into end; the socket is deleted on a
        // later pass.
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    }
}

void EngineEndpoint::close()
{
    if (m_server) {
        // Requests still on their way are answered 404 from now on; answers already made
        // still go out, and the server goes with the endpoint.
        m_server->close();
        // The request gate stays installed, so Host and Origin checks and tracing still apply to
        // late requests.
        m_server->setHandler(nullptr);
        m_server->setWebSocketCheck(nullptr);
        m_server->setWebSocketHandler(nullptr);
    }
    // A copy, since end erases from m_connections while the loop runs.
    for (const auto &c : std::vector(m_connections))
        end(c);
}

} // namespace agent
