/*
 * Test helpers that run engine programs as child processes and stand in for the servers those
 * engines talk to. EngineProcess starts a program with extra environment variables, writes
 * length-prefixed JSON frames to its standard input and decodes the events it prints; waitFor
 * hands out the events of one type one at a time, in order. HostEndpoint and ClientEndpoint are
 * loopback HTTP and WebSocket servers that each admit one authenticated signalling connection, and
 * SignalBridge joins the two so Jingle payloads pass between two engines. ReadSection and
 * SectionExists inspect POSIX shared memory objects. All the Qt parts run on the event loop, which
 * callers spin with SpinUntil or SpinFor while they wait.
 */
#include "testbed/engine/engine_test_support.h"

#include "testbed/engine/engine_io.h"

#include "internal/base/crypto.h"
#include "internal/base/native_frame.h"
#include "internal/net/test_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testbed::testing {

using base::json::Value;

bool SpinUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    return net::testing::spinUntil(done, limit);
}

void SpinFor(std::chrono::milliseconds span)
{
    net::testing::spinFor(span);
}

std::string EnginePath(const std::string &program)
{
    // The program name is appended to the build-time HALCYRA_ENGINE_DIR path with a single slash.
    return std::string(HALCYRA_ENGINE_DIR) + "/" + program;
}

// --- EngineProcess ---------------------------------------------------------------------------

EngineProcess::EngineProcess(
    const std::string &program, const std::map<std::string, std::string> &env)
{
    // The engine inherits the test's whole environment, and each entry in env overrides a variable
    // of the same name.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : env)
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    m_process.setProcessEnvironment(environment);
    // ForwardedErrorChannel passes the engine's standard error straight through to the test's, so
    // only standard output is read as events.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
        const QByteArray bytes = m_process.readAllStandardOutput();
        // Remembering the old size means only the events decoded from this chunk reach onEvent.
        const std::size_t before = m_events.size();
        (void)m_decoder.feed(std::string_view(bytes.data(), std::size_t(bytes.size())), m_events);
        // The loop checks onEvent and m_events.size() again at each step. A handler that clears
        // onEvent stops delivery, and events a handler appends are delivered too.
        for (std::size_t i = before; onEvent && i < m_events.size(); ++i)
            onEvent(Value(m_events[i])); // a copy: the handler may add to m_events meanwhile
    });
    QObject::connect(&m_process, &QProcess::finished, &m_process, [this] {
        if (onFinished)
            onFinished();
    });
    // The program starts with no arguments. m_started records whether it came up within 5 s, and
    // the constructor does not throw if it did not.
    m_process.start(QString::fromStdString(EnginePath(program)), {});
    m_started = m_process.waitForStarted(5000);
}

EngineProcess::~EngineProcess()
{
    // The handlers are cleared first, so that killing the process, which can emit finished, does
    // not call back into an object that is being destroyed.
    onEvent = nullptr;
    onFinished = nullptr;
    kill();
}

void EngineProcess::kill()
{
    if (m_process.state() != QProcess::NotRunning) {
        // On Unix, kill sends SIGKILL, and waitForFinished blocks for up to 5 s so the child has
        // ended before this returns.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void EngineProcess::send(const Value &message)
{
    const std::string body = base::json::Encode(message);
    // A frame is the body length as 4 little-endian bytes, followed by the JSON text. For example,
    // a 17-byte body gets the prefix 11 00 00 00.
    const auto n = static_cast<std::uint32_t>(body.size());
    QByteArray frame;
    for (int shift = 0; shift < 32; shift += 8)
        frame.append(static_cast<char>((n >> shift) & 0xff));
    frame.append(body.data(), qsizetype(body.size()));
    sendRaw(frame);
}

void EngineProcess::sendRaw(const QByteArray &bytes)
{
    m_process.write(bytes);
}

void EngineProcess::closeInput()
{
    // Closing the write channel gives the engine end-of-file on its standard input once the
    // buffered bytes are written.
    m_process.closeWriteChannel();
}

std::optional<Value> EngineProcess::waitFor(
    const std::string &type, std::chrono::milliseconds limit)
{
    std::optional<Value> found;
    SpinUntil(
        [&] {
            // Each pass counts matching events from the start. m_taken[type] is how many events of
            // that type were already handed out, so the next unseen one is returned and counted.
            // Example: with two "status" events and m_taken["status"] at 1, the second event is
            // returned and the count becomes 2.
            std::size_t seen = 0;
            for (const Value &event : m_events) {
                if (event.value("type", "") != type)
                    continue;
                // The first use of m_taken[type] creates an entry of zero for that type.
                if (seen++ == m_taken[type]) {
                    ++m_taken[type];
                    found = event;
                    return true;
                }
            }
            return false;
        },
        limit);
    // This is nullopt when no new event of the type arrived within limit, and the counter is then
    // left unchanged.
    return found;
}

std::vector<Value> EngineProcess::eventsOf(const std::string &type) const
{
    // Unlike waitFor, this returns every event of the type, including ones already taken, and
    // changes no counter.
    std::vector<Value> out;
    for (const Value &event : m_events) {
        if (event.value("type", "") == type)
            out.push_back(event);
    }
    return out;
}

std::optional<int> EngineProcess::waitExit(std::chrono::milliseconds limit)
{
    // nullopt covers both a timeout and a crash or kill; only a normal exit gives its exit code.
    if (!SpinUntil([this] { return m_process.state() == QProcess::NotRunning; }, limit))
        return std::nullopt;
    if (m_process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return m_process.exitCode();
}

// --- frames ----------------------------------------------------------------------------------

Value HostHello()
{
    return Value {{"id", 1}, {"type", "hello"}};
}

Value ClientHello(const std::string &clientId)
{
    // deviceId is clientId with its first seven characters dropped, so "client_42" gives "42".
    return Value {{"type", "hello"}, {"protocol_version", 3},
        {"deviceId", clientId.substr(std::string("client_").size())},
        {"preferredVideoCodec", "vp9"}};
}

namespace {

net::HttpServerResponse jsonAnswer(const Value &body)
{
    net::HttpServerResponse response;
    // The body is the encoded JSON plus a trailing newline, and no-store keeps clients from
    // caching the response.
    response.body = QByteArray::fromStdString(base::json::Encode(body) + "\n");
    response.setHeader("Content-Type", "application/json");
    response.setHeader("Cache-Control", "no-store");
    return response;
}

std::string utcNow(int plusSeconds = 0)
{
    // Returns the current UTC time as an ISO 8601 string; plusSeconds shifts it forward, as for a
    // token that expires 60 s from now.
    return QDateTime::currentDateTimeUtc().addSecs(plusSeconds).toString(Qt::ISODate).toStdString();
}

bool isJingle(const std::string &payload)
{
    // A payload counts as Jingle when its first non-whitespace character is '<'; empty or
    // all-whitespace text does not count.
    const auto first = payload.find_first_not_of(" \t\r\n");
    return first != std::string::npos && payload[first] == '<';
}

void sendJson(QWebSocket *socket, const Value &message)
{
    socket->sendTextMessage(QString::fromStdString(base::json::Encode(message)));
}

// The string under key; empty when missing or not a string.
std::string text(const Value &object, const char *key)
{
    return StringField(object, key).value_or("");
}

constexpr auto kSignalPath = "/v1/realtime/signal";
constexpr auto kAuthTime = 5s;

} // namespace

// --- HostEndpoint ----------------------------------------------------------------------------

HostEndpoint::HostEndpoint(std::string deviceId, std::string accessCode)
    : m_deviceId(std::move(deviceId))
    , m_accessCode(std::move(accessCode))
    , m_server(net::LoopbackServerLimits {.maxWebSocketMessageBytes = 131072})
{
    // route runs synchronously, so the coroutine returns as soon as it is called.
    m_server.setHandler(
        [this](net::HttpServerRequest request) -> QCoro::Task<net::HttpServerResponse> {
            co_return route(request);
        });
    // This check runs before a WebSocket is accepted. A request with no Origin header passes, a
    // foreign Origin gets 403 and any path other than the signalling path gets 404.
    m_server.setWebSocketCheck(
        [this](const net::HttpServerRequest &request) -> std::optional<net::HttpServerResponse> {
            const QByteArray origin = request.header("origin");
            const QByteArray address = "127.0.0.1:" + QByteArray::number(m_server.port());
            if (!origin.isEmpty() && origin != "ws://" + address && origin != "http://" + address)
                return net::HttpServerResponse::text(403, "invalid origin\n");
            if (request.path() != kSignalPath)
                return net::HttpServerResponse::text(404, "not found\n");
            return std::nullopt;
        });
    m_server.setWebSocketHandler([this](QWebSocket *socket) { onSocket(socket); });
    (void)m_server.listen();
}

HostEndpoint::~HostEndpoint()
{
    // The handlers are emptied first. socket->disconnect() then drops every connection from each
    // socket, so deleting it cannot run the lambdas that capture this.
    handlers = {};
    // A QPointer becomes null once its socket is deleted, for example through deleteLater, so only
    // live sockets are deleted here.
    for (const QPointer<QWebSocket> &socket : m_sockets) {
        if (socket) {
            socket->disconnect();
            delete socket.data();
        }
    }
}

std::string HostEndpoint::url() const
{
    return "ws://127.0.0.1:" + std::to_string(m_server.port());
}

Value HostEndpoint::connectFrame(const Value &iceServers) const
{
    // accessCode and accessCodeValue carry the same code. The ICE servers are passed through as
    // given, with a fixed 600 s lifetime.
    return Value {{"id", 2}, {"type", "connect"}, {"signalingServerUrl", url()}, {"apiKey", apiKey},
        {"accessCode", m_accessCode}, {"deviceId", m_deviceId}, {"accessCodeValue", m_accessCode},
        {"userName", "owner"}, {"useElevatedHost", false},
        {"iceConfig", Value {{"iceServers", iceServers}, {"lifetimeDuration", "600s"}}}};
}

base::Status HostEndpoint::send(const std::string &clientId, const std::string &payload)
{
    // The payload is checked before the connection state, so a non-Jingle payload fails even when
    // no engine is connected.
    if (!isJingle(payload))
        return base::fail("invalid Jingle");
    // Nothing is queued: a send before the engine authenticates simply fails.
    if (!m_conn || !authenticated)
        return base::fail("engine unavailable");
    sendJson(m_conn, Value {{"client_id", clientId}, {"payload", payload}});
    return {};
}

void HostEndpoint::close()
{
    // Stops accepting new connections and then closes the admitted socket, whose disconnected
    // signal leads to end().
    m_server.close();
    if (m_conn)
        m_conn->close();
}

void HostEndpoint::end()
{
    // std::exchange makes end idempotent, so handlers.ended runs at most once, whether end is
    // reached through a disconnect or a rejected access code.
    if (std::exchange(m_ended, true))
        return;
    if (handlers.ended)
        handlers.ended();
}

net::HttpServerResponse HostEndpoint::route(const net::HttpServerRequest &request)
{
    const std::string method = request.method.toStdString();
    const std::string path = request.path().toStdString();
    // Every request off the signalling path is logged as "METHOD /path" before any check, so
    // refused requests also appear in requests.
    if (path != kSignalPath)
        requests.push_back(method + " " + path);

    const QByteArray origin = request.header("origin");
    const QByteArray address = "127.0.0.1:" + QByteArray::number(m_server.port());
    if (!origin.isEmpty() && origin != "ws://" + address && origin != "http://" + address)
        return net::HttpServerResponse::text(403, "invalid origin\n");
    // A request on the signalling path that reaches route is a plain request, not an upgrade.
    if (path == kSignalPath)
        return net::HttpServerResponse::text(400, "WebSocket upgrade expected\n");
    // A request is admitted when either x-api-key matches apiKey or the bearer token matches
    // deviceSecret. A header without the "Bearer " prefix is compared as a whole.
    QByteArray secret = request.header("authorization");
    if (secret.startsWith("Bearer "))
        secret = secret.mid(7);
    if (!base::ConstantTimeEqual(request.header("x-api-key").toStdString(), apiKey)
        && !base::ConstantTimeEqual(secret.toStdString(), deviceSecret)) {
        return net::HttpServerResponse::text(403, "denied\n");
    }

    const std::string device = "/v1/devices/" + m_deviceId;
    const bool read = method == "GET" || method == "HEAD";
    // A known path with the wrong method gets 405; unknown paths fall through to 404.
    auto known = [&](bool methodMatches, const std::function<net::HttpServerResponse()> &answer) {
        return methodMatches ? answer()
                             : net::HttpServerResponse::text(405, "method not allowed\n");
    };
    if (path == "/v1/devices:provision") {
        return known(method == "POST", [&] {
            return jsonAnswer(Value {
                {"device_id", m_deviceId}, {"device_secret", deviceSecret}, {"is_new", true}});
        });
    }
    if (path == device + "/heartbeat") {
        return known(method == "POST", [] {
            return jsonAnswer(Value {{"server_time", utcNow()}, {"turn_config_version", 1}});
        });
    }
    if (path == device + "/signal-tokens") {
        return known(method == "POST", [this] {
            return jsonAnswer(Value {{"signal_token", signalToken}, {"expires_at", utcNow(60)}});
        });
    }
    if (path == device + "/access-code") {
        return known(method == "PUT", [&] {
            // A body over 8192 bytes is not parsed and counts as a failure, so it takes the 403
            // path and an empty code is logged.
            base::Result<Value> body = base::fail("over 8192 bytes");
            if (request.body.size() <= 8192)
                body = base::json::ParseObject(request.body.toStdString());
            const std::string code = body ? text(*body, "access_code") : std::string();
            // The received code is logged even when it is wrong or cannot be parsed, so tests can
            // check what the engine confirmed.
            accessCodes.push_back(code);
            if (!body || !base::ConstantTimeEqual(code, m_accessCode)) {
                end(); // the agent closes an engine that was handed another password
                return net::HttpServerResponse::text(403, "unexpected engine password\n");
            }
            return jsonAnswer(Value {{"ok", true}});
        });
    }
    if (path == "/v1/ice-config") {
        // read allows GET or HEAD, and both ICE server keys are returned as empty arrays.
        return known(read, [] {
            return jsonAnswer(Value {{"ice_servers", Value::array()},
                {"iceServers", Value::array()}, {"lifetimeDuration", "600s"}, {"ttl", 600}});
        });
    }
    return net::HttpServerResponse::text(404, "not found\n");
}

void HostEndpoint::onSocket(QWebSocket *socket)
{
    // The count is taken before any check, so rejected and timed-out sockets are included.
    ++socketsOpened;
    m_sockets.emplace_back(socket);
    QObject::connect(
        socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString &message) {
            auto value = base::json::ParseObject(message.toStdString());
            if (!value) {
                socket->close();
                return;
            }
            onMessage(socket, *value);
        });
    // Every disconnect schedules the socket's deletion, but only the loss of the admitted socket
    // ends the session.
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
        if (socket == m_conn)
            end();
        socket->deleteLater();
    });
    // Only an authenticated connection outlives its first few seconds.
    QTimer::singleShot(kAuthTime, socket, [this, socket] {
        if (socket != m_conn)
            socket->abort();
    });
}

void HostEndpoint::onMessage(QWebSocket *socket, const Value &message)
{
    const std::string type = text(message, "type");
    if (socket != m_conn) {
        // Until a socket is admitted, its only valid message is a host auth frame that carries
        // this device id and the signal token.
        const bool valid = type == "auth" && text(message, "role") == "host"
            && text(message, "device_id") == m_deviceId
            && base::ConstantTimeEqual(text(message, "signal_token"), signalToken);
        // m_admitted stays true after the first admission. A second valid auth on another socket
        // is aborted, even after the first socket has disconnected.
        if (!valid || m_admitted) {
            socket->abort(); // dropped without an answer
            return;
        }
        m_admitted = true;
        m_conn = socket;
        authenticated = true;
        sendJson(socket, Value {{"type", "auth_ok"}});
        if (handlers.ready)
            handlers.ready();
        return;
    }
    // After admission, a ping gets a pong with the server time and a pong is ignored. Any other
    // message must carry a non-empty payload string, or the connection is closed.
    if (type == "ping") {
        sendJson(socket, Value {{"type", "pong"}, {"server_time", utcNow()}});
        return;
    }
    if (type == "pong")
        return;
    const std::string payload = text(message, "payload");
    if (payload.empty()) {
        socket->close();
        return;
    }
    ++payloadsReceived;
    if (handlers.payload)
        handlers.payload(payload);
}

// --- ClientEndpoint --------------------------------------------------------------------------

ClientEndpoint::ClientEndpoint(
    std::string deviceId, std::string clientId, std::string token, Value iceServers)
    : m_deviceId(std::move(deviceId))
    , m_clientId(std::move(clientId))
    , m_token(std::move(token))
    , m_iceServers(std::move(iceServers))
{
    // Only the signalling WebSocket is served here; a plain request for it is the upgrade's
    // failure, anything else a refusal.
    m_server.setHandler(
        [this](net::HttpServerRequest request) -> QCoro::Task<net::HttpServerResponse> {
            if (!admissible(request)) {
                // originRejected counts every refusal by admissible, whether it is for the path or
                // the origin, on plain requests and upgrades alike.
                ++originRejected;
                co_return net::HttpServerResponse::text(403, "denied\n");
            }
            co_return net::HttpServerResponse::text(400, "WebSocket upgrade expected\n");
        });
    m_server.setWebSocketCheck(
        [this](const net::HttpServerRequest &request) -> std::optional<net::HttpServerResponse> {
            if (!admissible(request)) {
                ++originRejected;
                return net::HttpServerResponse::text(403, "denied\n");
            }
            return std::nullopt;
        });
    m_server.setWebSocketHandler([this](QWebSocket *socket) { onSocket(socket); });
    (void)m_server.listen();
}

ClientEndpoint::~ClientEndpoint()
{
    handlers = {};
    for (const QPointer<QWebSocket> &socket : m_sockets) {
        if (socket) {
            socket->disconnect();
            delete socket.data();
        }
    }
}

bool ClientEndpoint::admissible(const net::HttpServerRequest &request) const
{
    const QByteArray origin = request.header("origin");
    const QByteArray local = "http://127.0.0.1:" + QByteArray::number(m_server.port());
    return request.target == kSignalPath && (origin.isEmpty() || origin == local);
}

std::string ClientEndpoint::url() const
{
    return "ws://127.0.0.1:" + std::to_string(m_server.port());
}

Value ClientEndpoint::connectFrame(
    const std::string &connectionId, const std::string &accessCode) const
{
    // The ICE servers given at construction go both into this frame and into the auth_ok reply.
    return Value {{"type", "connectToHost"}, {"connectionId", connectionId},
        {"deviceId", m_deviceId}, {"accessCode", accessCode}, {"signalToken", m_token},
        {"serverUrl", url()},
        {"iceConfig", Value {{"iceServers", m_iceServers}, {"lifetimeDuration", "600s"}}}};
}

base::Status ClientEndpoint::send(const std::string &payload)
{
    if (!m_conn || !authenticated)
        return base::fail("no engine admitted");
    sendJson(m_conn, Value {{"client_id", m_clientId}, {"payload", payload}});
    return {};
}

void ClientEndpoint::close()
{
    m_server.close();
    if (m_conn)
        m_conn->close();
}

void ClientEndpoint::end()
{
    if (std::exchange(m_ended, true))
        return;
    if (handlers.ended)
        handlers.ended();
}

void ClientEndpoint::onSocket(QWebSocket *socket)
{
    ++socketsOpened;
    m_sockets.emplace_back(socket);
    QObject::connect(
        socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString &message) {
            auto value = base::json::ParseObject(message.toStdString());
            if (!value) {
                socket->close();
                return;
            }
            onMessage(socket, *value);
        });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
        if (socket == m_conn)
            end();
        socket->deleteLater();
    });
    // Unlike on the host endpoint, a socket that times out before authenticating counts as an auth
    // rejection.
    QTimer::singleShot(kAuthTime, socket, [this, socket] {
        if (socket != m_conn) {
            ++authRejected;
            socket->abort();
        }
    });
}

void ClientEndpoint::onMessage(QWebSocket *socket, const Value &message)
{
    const std::string type = text(message, "type");
    if (socket != m_conn) {
        const std::string token = text(message, "signal_token");
        // Client auth also requires the client id, and the token length is compared separately
        // before the constant-time compare.
        const bool valid = type == "auth" && text(message, "role") == "client"
            && text(message, "device_id") == m_deviceId && text(message, "client_id") == m_clientId
            && token.size() == m_token.size() && base::ConstantTimeEqual(token, m_token);
        // std::exchange runs only for a valid frame and sets m_used on the first one, so the token
        // admits a single connection. Any later valid auth, like any invalid one, is aborted and
        // counted.
        if (!valid || std::exchange(m_used, true)) {
            ++authRejected;
            socket->abort();
            return;
        }
        m_conn = socket;
        authenticated = true;
        sendJson(socket, Value {{"type", "auth_ok"}, {"ice_servers", m_iceServers}});
        if (handlers.admitted)
            handlers.admitted();
        return;
    }
    if (type == "ping") {
        // This pong carries epoch milliseconds, not the ISO string the host endpoint sends.
        sendJson(
            socket, Value {{"type", "pong"}, {"server_time", QDateTime::currentMSecsSinceEpoch()}});
        return;
    }
    const std::string payload = text(message, "payload");
    // After admission, any non-Jingle message closes the connection, including a missing payload
    // or a pong.
    if (!isJingle(payload)) {
        socket->close(); // the session ends on anything but a Jingle payload
        return;
    }
    ++payloadsReceived;
    if (handlers.payload)
        handlers.payload(payload);
}

// --- SignalBridge ----------------------------------------------------------------------------

SignalBridge::SignalBridge(BridgeOptions options)
    : host(options.deviceId, options.accessCode)
    , client(options.deviceId, options.clientId, options.clientToken)
    , m_options(std::move(options))
{
    // Host payloads are forwarded to the client engine. If that engine is not yet admitted, send
    // fails and the payload is queued in arrival order.
    host.handlers.payload = [this](const std::string &payload) {
        if (!client.send(payload))
            m_waitingForClient.push_back(payload);
    };
    client.handlers.admitted = [this] {
        // On admission the queue is taken with std::exchange before sending, so it is left empty;
        // send failures here are ignored.
        for (const std::string &payload : std::exchange(m_waitingForClient, {}))
            (void)client.send(payload);
    };
    // Payloads from the client engine go to the host with the configured client id. A failed send,
    // because no host engine is admitted or the payload is not Jingle, drops the payload.
    client.handlers.payload
        = [this](const std::string &payload) { (void)host.send(m_options.clientId, payload); };
}

Value SignalBridge::clientConnect(const std::string &accessCode) const
{
    // Every call uses the same fixed connection id.
    return client.connectFrame("tn_0a1b2c3d", accessCode);
}

// --- sections --------------------------------------------------------------------------------

std::optional<SectionFrame> ReadSection(const std::string &name)
{
    // The section is opened read-only and never created, so a missing section gives nullopt.
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return std::nullopt;
    struct stat info = {};
    // The first 64 bytes are a header of sixteen 32-bit words, so any smaller object is refused.
    if (::fstat(fd, &info) != 0 || info.st_size < 64) {
        ::close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // The descriptor can be closed right after mmap, because the mapping stays valid until munmap.
    void *view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED)
        return std::nullopt;
    const auto *bytes = static_cast<const unsigned char *>(view);
    SectionFrame frame;
    frame.capacity = size;
    for (std::size_t i = 0; i < 16; ++i) {
        const unsigned char *w = bytes + i * 4;
        // Each word is read as little-endian whatever the host byte order, so bytes 01 02 00 00
        // give 0x0201.
        frame.words[i] = std::uint32_t(w[0]) | std::uint32_t(w[1]) << 8 | std::uint32_t(w[2]) << 16
            | std::uint32_t(w[3]) << 24;
    }
    // The rest of the object is copied, so the result stays valid after the mapping is removed.
    // capacity is the whole object size, header included.
    frame.data.assign(reinterpret_cast<const char *>(bytes) + 64, size - 64);
    ::munmap(view, size);
    return frame;
}

bool SectionExists(const std::string &name)
{
    // Checks only that the name can be opened for reading; nothing is mapped or read.
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace testbed::testing
