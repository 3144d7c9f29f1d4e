#include "testbed/engine/engine_test_support.h"

#include "internal/agent/native_frame.h"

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
    QDeadlineTimer deadline(limit);
    QTimer tick; // wakes the loop so that the deadline is noticed
    tick.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void SpinFor(std::chrono::milliseconds span)
{
    SpinUntil([] { return false; }, span);
}

std::string EnginePath(const std::string &program)
{
    return std::string(HALCYRA_ENGINE_DIR) + "/" + program;
}

// --- EngineProcess ---------------------------------------------------------------------------

EngineProcess::EngineProcess(
    const std::string &program, const std::map<std::string, std::string> &env)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : env)
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
        const QByteArray bytes = m_process.readAllStandardOutput();
        (void)m_decoder.feed(std::string_view(bytes.data(), std::size_t(bytes.size())), m_events);
    });
    m_process.start(QString::fromStdString(EnginePath(program)), {});
    m_started = m_process.waitForStarted(5000);
}

EngineProcess::~EngineProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void EngineProcess::send(const Value &message)
{
    const std::string body = base::json::Encode(message);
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
    m_process.closeWriteChannel();
}

std::optional<Value> EngineProcess::waitFor(
    const std::string &type, std::chrono::milliseconds limit)
{
    std::optional<Value> found;
    SpinUntil(
        [&] {
            std::size_t seen = 0;
            for (const Value &event : m_events) {
                if (event.value("type", "") != type)
                    continue;
                if (seen++ == m_taken[type]) {
                    ++m_taken[type];
                    found = event;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

std::vector<Value> EngineProcess::eventsOf(const std::string &type) const
{
    std::vector<Value> out;
    for (const Value &event : m_events) {
        if (event.value("type", "") == type)
            out.push_back(event);
    }
    return out;
}

std::optional<int> EngineProcess::waitExit(std::chrono::milliseconds limit)
{
    if (!SpinUntil([this] { return m_process.state() == QProcess::NotRunning; }, limit))
        return std::nullopt;
    if (m_process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return m_process.exitCode();
}

// --- SignalBridge ----------------------------------------------------------------------------

namespace {

net::HttpServerResponse jsonAnswer(const Value &body)
{
    net::HttpServerResponse response;
    response.body = QByteArray::fromStdString(base::json::Encode(body) + "\n");
    response.setHeader("Content-Type", "application/json");
    response.setHeader("Cache-Control", "no-store");
    return response;
}

std::string utcNow(int plusSeconds = 0)
{
    return QDateTime::currentDateTimeUtc().addSecs(plusSeconds).toString(Qt::ISODate).toStdString();
}

} // namespace

SignalBridge::SignalBridge(BridgeOptions options)
    : m_options(std::move(options))
{
    m_server.setHandler(
        [this](net::HttpServerRequest request) -> QCoro::Task<net::HttpServerResponse> {
            co_return route(request);
        });
    m_server.setWebSocketCheck(
        [this](const net::HttpServerRequest &request) -> std::optional<net::HttpServerResponse> {
            const QByteArray origin = request.header("origin");
            const QByteArray address = "127.0.0.1:" + QByteArray::number(m_server.port());
            if (request.path() != "/v1/realtime/signal" || !request.query().isEmpty()
                || !request.target.startsWith("/v1/realtime/signal")
                || (!origin.isEmpty() && origin != "http://" + address
                    && origin != "ws://" + address)) {
                return net::HttpServerResponse::text(403, "denied\n");
            }
            return std::nullopt;
        });
    m_server.setWebSocketHandler([this](QWebSocket *socket) { onSocket(socket); });
    (void)m_server.listen();
}

SignalBridge::~SignalBridge() = default;

std::string SignalBridge::url() const
{
    return "ws://127.0.0.1:" + std::to_string(m_server.port());
}

Value SignalBridge::hostConnect() const
{
    return Value {{"id", 2}, {"type", "connect"}, {"signalingServerUrl", url()}, {"apiKey", apiKey},
        {"accessCode", m_options.accessCode}, {"deviceId", m_options.deviceId},
        {"accessCodeValue", m_options.accessCode}, {"userName", "owner"},
        {"useElevatedHost", false},
        {"iceConfig", Value {{"iceServers", Value::array()}, {"lifetimeDuration", "600s"}}}};
}

Value SignalBridge::clientHello() const
{
    return Value {{"type", "hello"}, {"protocol_version", 3},
        {"deviceId", m_options.clientId.substr(std::string("client_").size())},
        {"preferredVideoCodec", "vp9"}};
}

Value SignalBridge::clientConnect(const std::string &accessCode) const
{
    return Value {{"type", "connectToHost"}, {"connectionId", "tn_0a1b2c3d"},
        {"deviceId", m_options.deviceId}, {"accessCode", accessCode},
        {"signalToken", m_options.clientToken}, {"serverUrl", url()},
        {"iceConfig", Value {{"iceServers", Value::array()}, {"lifetimeDuration", "600s"}}}};
}

net::HttpServerResponse SignalBridge::route(const net::HttpServerRequest &request)
{
    const std::string method = request.method.toStdString();
    const std::string path = request.path().toStdString();
    requests.push_back(method + " " + path);

    QByteArray bearer = request.header("authorization");
    if (bearer.startsWith("Bearer "))
        bearer = bearer.mid(7);
    if (request.header("x-api-key").toStdString() != apiKey
        && bearer.toStdString() != deviceSecret) {
        return net::HttpServerResponse::text(403, "denied\n");
    }

    const std::string device = "/v1/devices/" + m_options.deviceId;
    if (method == "POST" && path == "/v1/devices:provision") {
        return jsonAnswer(Value {
            {"device_id", m_options.deviceId}, {"device_secret", deviceSecret}, {"is_new", true}});
    }
    if (method == "POST" && path == device + "/heartbeat")
        return jsonAnswer(Value {{"server_time", utcNow()}, {"turn_config_version", 1}});
    if (method == "POST" && path == device + "/signal-tokens")
        return jsonAnswer(Value {{"signal_token", signalToken}, {"expires_at", utcNow(60)}});
    if (method == "PUT" && path == device + "/access-code") {
        auto body = base::json::ParseObject(request.body.toStdString());
        const std::string code = body ? body->value("access_code", "") : "";
        accessCodes.push_back(code);
        if (code != m_options.accessCode)
            return net::HttpServerResponse::text(403, "unexpected engine password\n");
        return jsonAnswer(Value {{"ok", true}});
    }
    if ((method == "GET" || method == "HEAD") && path == "/v1/ice-config") {
        return jsonAnswer(Value {{"ice_servers", Value::array()}, {"iceServers", Value::array()},
            {"lifetimeDuration", "600s"}, {"ttl", 600}});
    }
    return net::HttpServerResponse::text(404, "not found\n");
}

void SignalBridge::onSocket(QWebSocket *socket)
{
    ++socketsOpened;
    auto authenticated = std::make_shared<bool>(false);
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
        [this, socket, authenticated](const QString &text) {
            auto message = base::json::ParseObject(text.toStdString());
            if (!message) {
                socket->close();
                return;
            }
            onMessage(socket, *message, *authenticated);
        });
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
}

void SignalBridge::onMessage(QWebSocket *socket, const Value &message, bool &authenticated)
{
    const std::string type = message.value("type", "");
    if (!authenticated) {
        const std::string role = message.value("role", "");
        const bool host = type == "auth" && role == "host" && !m_host
            && message.value("device_id", "") == m_options.deviceId
            && message.value("signal_token", "") == signalToken;
        const bool client = type == "auth" && role == "client" && !m_client
            && message.value("device_id", "") == m_options.deviceId
            && message.value("client_id", "") == m_options.clientId
            && message.value("signal_token", "") == m_options.clientToken;
        if (!host && !client) {
            socket->close();
            return;
        }
        authenticated = true;
        if (host) {
            m_host = socket;
            hostAuthenticated = true;
            sendTo(socket, Value {{"type", "auth_ok"}});
        } else {
            m_client = socket;
            clientAuthenticated = true;
            sendTo(socket, Value {{"type", "auth_ok"}, {"ice_servers", Value::array()}});
            for (const std::string &payload : std::exchange(m_waitingForClient, {}))
                sendTo(socket, Value {{"client_id", m_options.clientId}, {"payload", payload}});
        }
        return;
    }
    if (type == "ping") {
        sendTo(socket, Value {{"type", "pong"}, {"server_time", utcNow()}});
        return;
    }
    if (type == "pong")
        return;
    const std::string payload = message.value("payload", "");
    const auto first = payload.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || payload[first] != '<') {
        socket->close(); // both endpoints end the session on a payload that is not Jingle
        return;
    }
    const Value relayed {{"client_id", m_options.clientId}, {"payload", payload}};
    if (socket == m_host) {
        ++payloadsFromHost;
        if (m_client)
            sendTo(m_client, relayed);
        else
            m_waitingForClient.push_back(payload);
    } else {
        ++payloadsFromClient;
        if (m_host)
            sendTo(m_host, relayed);
    }
}

void SignalBridge::sendTo(QWebSocket *socket, const Value &message)
{
    socket->sendTextMessage(QString::fromStdString(base::json::Encode(message)));
}

// --- sections --------------------------------------------------------------------------------

std::optional<SectionFrame> ReadSection(const std::string &name)
{
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return std::nullopt;
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || info.st_size < 64) {
        ::close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void *view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED)
        return std::nullopt;
    const auto *bytes = static_cast<const unsigned char *>(view);
    SectionFrame frame;
    frame.capacity = size;
    for (std::size_t i = 0; i < 16; ++i) {
        const unsigned char *w = bytes + i * 4;
        frame.words[i] = std::uint32_t(w[0]) | std::uint32_t(w[1]) << 8 | std::uint32_t(w[2]) << 16
            | std::uint32_t(w[3]) << 24;
    }
    frame.data.assign(reinterpret_cast<const char *>(bytes) + 64, size - 64);
    ::munmap(view, size);
    return frame;
}

bool SectionExists(const std::string &name)
{
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace testbed::testing
