#include "internal/desktopcore/client.h"

#include "internal/base/crypto.h"
#include "internal/base/device_id.h"
#include "internal/base/io.h"
#include "internal/base/native_frame.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/wait.h"
#include "internal/desktopcore/account.h"
#include "internal/desktopcore/client_bundle.h"
#include "internal/desktopcore/client_signal.h"
#include "internal/desktopcore/engine_input.h"
#include "internal/desktopcore/engine_sections.h"
#include "internal/desktopcore/errors.h"
#include "internal/desktopcore/native_admission.h"
#include "internal/desktopcore/session_context.h"
#include "internal/desktopcore/signal_connection.h"
#include "internal/identity/passwords.h"
#include "internal/platform/blocked_files.h"
#include "internal/platform/spawned_process.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QNetworkRequest>
#include <QThread>
#include <QWebSocket>

#include <array>
#include <cmath>
#include <thread>

namespace desktopcore {

using base::OneShot;
using base::json::Value;

namespace {

base::Error code(const char *text, std::string cause = {})
{
    return publicFailure(text, base::Error(cause.empty() ? std::string(text) : std::move(cause)));
}

// A number below 10^12, uniformly, written as 12 digits.
base::Result<std::string> randomDigits12()
{
    constexpr std::uint64_t kLimit = 1000000000000ULL;
    // The largest multiple of the limit that fits, so that the remainder is uniform.
    constexpr std::uint64_t kCeiling = (UINT64_MAX / kLimit) * kLimit;
    for (;;) {
        std::uint64_t n = 0;
        if (auto s = base::RandomBytes(reinterpret_cast<unsigned char *>(&n), sizeof n); !s)
            return base::fail(s.error());
        if (n >= kCeiling)
            continue;
        std::string digits = std::to_string(n % kLimit);
        return std::string(12 - digits.size(), '0') + digits;
    }
}

// Keys of the engine's events and the server's answers ignore letter case.
std::string textOf(const Value &object, const char *key)
{
    const Value *found = base::json::FindKey(object, key);
    return found && found->is_string() ? found->get<std::string>() : std::string();
}

// Opens the signalling WebSocket; the socket is the caller's on success.
QCoro::Task<base::Result<QWebSocket *>> openSocket(
    base::Clock &clock, QNetworkRequest request, std::chrono::milliseconds limit)
{
    auto *socket = new QWebSocket();
    const QUrl url = request.url();
    QUrl proxyUrl = url;
    proxyUrl.setScheme(url.scheme() == "wss" ? "https" : "http");
    const QList<QNetworkProxy> proxies
        = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(proxyUrl));
    socket->setProxy(proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.front());
    socket->setMaxAllowedIncomingMessageSize(kMaxServerMessage);
    socket->setMaxAllowedIncomingFrameSize(kMaxServerMessage);

    OneShot settled;
    QObject::connect(socket, &QWebSocket::connected, socket, [settled] { settled.fire(); });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [settled] { settled.fire(); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
        [settled](QAbstractSocket::SocketError) { settled.fire(); });
    socket->open(request);
    base::CancellationToken never;
    co_await base::waitAny(clock, limit, settled.token(), never);
    QObject::disconnect(socket, nullptr, socket, nullptr);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        const std::string why = socket->errorString().toStdString();
        socket->abort();
        socket->deleteLater();
        co_return base::fail(code("SIGNALING_UNAVAILABLE", "signalling: " + why));
    }
    co_return socket;
}

std::string helloFrame(const std::string &id)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.field("type", "hello");
    w.field("protocol_version", std::int64_t(3));
    w.field("deviceId", std::string_view(id).substr(std::string_view("client_").size()));
    w.field("preferredVideoCodec", "vp9");
    w.endObject();
    return out;
}

std::string connectFrame(const std::string &localID, const std::string &device,
    std::string_view password, std::string_view token, const std::string &serverUrl,
    const Value &iceServers)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    w.field("type", "connectToHost");
    w.field("connectionId", localID);
    w.field("deviceId", device);
    w.field("accessCode", password);
    w.field("signalToken", token);
    w.field("serverUrl", serverUrl);
    w.key("iceConfig");
    w.beginObject();
    w.key("iceServers");
    w.value(iceServers);
    w.field("lifetimeDuration", "600s");
    w.endObject();
    w.endObject();
    return out;
}

} // namespace

// ---- traffic and event routing -------------------------------------------------------------

bool nativeTrafficTracker::accept(const Value &event)
{
    if (textOf(event, "type") != "transportStatsUpdate")
        return false;
    auto count = [&](const char *key) -> std::optional<std::int64_t> {
        const Value *found = base::json::FindKey(event, key);
        if (!found || !found->is_number())
            return std::nullopt;
        const double value = found->get<double>();
        if (!std::isfinite(value) || value < 0 || value >= 1125899906842624.0
            || std::floor(value) != value)
            return std::nullopt;
        return std::int64_t(value);
    };
    const auto received = count("receivedBytes");
    const auto sent = count("sentBytes");
    const std::string route = textOf(event, "route");
    if (!received || !sent || (route != "direct" && route != "relay" && route != "unknown"))
        return false;
    if (*received < m_received || *sent < m_sent)
        return false;
    m_received = *received;
    m_sent = *sent;
    m_route = route;
    return true;
}

NativeEventRoute routeNativeEvent(std::string_view type, bool connected)
{
    if (type == "error" || type == "helloResponse" || type == "connectionFailed"
        || type == "connectToHostResponse" || type == "signalingStateChanged")
        return NativeEventRoute::Stage;
    if (type == "transportStatsUpdate")
        return connected ? NativeEventRoute::Traffic : NativeEventRoute::Drop;
    static constexpr std::string_view kAlways[]
        = {"onHostConnected", "onHostDisconnected", "onHostConnectionFailed", "actionResult",
            "routeChanged", "hostCapabilities", "cursorShapeChanged", "displayListChanged",
            "setBitrateResponse", "setFramerateResponse", "setFramerateBoostResponse",
            "selectDisplayResponse", "connectionStateChanged", "performanceStatsUpdate"};
    for (std::string_view always : kAlways) {
        if (type == always)
            return NativeEventRoute::Forward;
    }
    if (type == "videoFrameReady" || type == "clipboardReceived" || type == "skillBridgeResponse")
        return connected ? NativeEventRoute::Forward : NativeEventRoute::Drop;
    return NativeEventRoute::Drop;
}

// ---- the session ---------------------------------------------------------------------------

struct Client::Impl
{
    std::shared_ptr<SessionContext> session;
    Emit emit;
    std::function<void(const std::string &operation, const base::Error &error)> recordFailure;
    // Made and destroyed on the core's Qt thread.
    std::shared_ptr<ServerConnection> server;
    std::shared_ptr<LocalSignalEndpoint> endpoint;
    std::string folder;
    std::unique_ptr<platform::BlockedFiles> guard;
    std::unique_ptr<platform::SpawnedProcess> process;
    base::CancellationToken::CallbackId killId = 0;
    base::CancellationToken::CallbackId closeId = 0;
    std::unique_ptr<EngineInput> input; // goes before the process, whose descriptor it uses
    OneShot hello;
    nativeTrafficTracker traffic;
    // Guards server, endpoint and folder, which the event reader's thread also reads.
    mutable std::mutex mutex;
};

Client::~Client()
{
    if (m_reader.joinable()) {
        // Ending the session stops the engine, whose output then ends.
        if (m_impl && m_impl->session)
            m_impl->session->end();
        m_reader.join();
    }
    if (!m_impl)
        return;
    if (m_impl->session) {
        m_impl->session->token().removeCallback(m_impl->killId);
        m_impl->session->token().removeCallback(m_impl->closeId);
    }
    // The connection and the endpoint belong to the Qt thread: they go there to end.
    if (m_impl->server || m_impl->endpoint) {
        auto server = std::move(m_impl->server);
        auto endpoint = std::move(m_impl->endpoint);
        if (QCoreApplication *app = QCoreApplication::instance();
            app && QThread::currentThread() != app->thread()) {
            QMetaObject::invokeMethod(
                app,
                [server, endpoint]() mutable {
                    endpoint.reset();
                    server.reset();
                },
                Qt::QueuedConnection);
        }
    }
}

std::string Client::privateFolder() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->folder;
}

base::Status Client::write(std::string_view body)
{
    std::lock_guard lock(m_lock);
    if (!m_impl->input)
        return base::fail("engine input closed");
    return m_impl->input->write(body); // never waits for the engine
}

base::Status Client::Command(const Value &message)
{
    if (!m_connected)
        return base::fail("SESSION_NOT_AUTHENTICATED");
    auto admitted = admitNative(message, m_localID);
    if (!admitted)
        return base::fail(admitted.error());
    return write(*admitted);
}

void Client::Close()
{
    m_connected = false;
    if (m_impl && m_impl->session)
        m_impl->session->end();
}

void Client::readNativeEvents()
{
    base::FdReader reader(m_impl->process->stdoutFd());
    for (;;) {
        auto read = base::ReadNative(reader);
        if (!read || !read->is_object())
            break;
        Value event = std::move(*read);
        const std::string type = textOf(event, "type");
        if (type == "helloResponse")
            m_impl->hello.fire();
        const bool wasConnected = m_connected;
        const NativeEventRoute route = routeNativeEvent(type, wasConnected);
        if ((type == "error" || type == "connectionFailed" || type == "onHostConnectionFailed")
            && m_impl->recordFailure)
            m_impl->recordFailure("native-connect", base::Error("NATIVE_ERROR"));
        if (type == "onHostConnected")
            m_connected = true;
        else if (type == "onHostDisconnected" || type == "onHostConnectionFailed")
            m_connected = false;
        if (route == NativeEventRoute::Stage) {
            m_impl->emit(
                Value {{"type", "session-stage"}, {"connectionId", m_id}, {"phase", type}});
            continue;
        }
        if (route == NativeEventRoute::Drop)
            continue;
        if (route == NativeEventRoute::Traffic) {
            if (!m_impl->traffic.accept(event))
                continue;
            std::string stats;
            base::json::Writer w(stats);
            w.beginObject();
            w.field("type", "session_stats");
            w.field("client_id", m_id);
            w.key("stats");
            w.beginObject();
            w.field("received_bytes", m_impl->traffic.received());
            w.field("sent_bytes", m_impl->traffic.sent());
            w.field("route", m_impl->traffic.route());
            w.endObject();
            w.endObject();
            std::shared_ptr<ServerConnection> server;
            {
                std::lock_guard lock(m_impl->mutex);
                server = m_impl->server;
            }
            if (!server || !server->writeText(stats))
                break;
        }
        event["connectionId"] = m_id;
        m_impl->emit(Value {{"type", "native"}, {"message", std::move(event)}});
    }

    // Clean-up, in order: the session ends, the input closes, the engine has exited, its
    // picture sections go, the log guard goes, the folder goes, and the session is done.
    m_connected = false;
    m_impl->session->end();
    {
        std::lock_guard lock(m_lock);
        m_impl->input.reset();
        m_impl->process->closeStdin();
    }
    m_impl->process->killGroup();
    // Killed, the engine could not remove its picture sections.
    RemoveEngineSections(m_impl->process->pid());
    m_impl->guard.reset();
    RemovePrivateFolder(privateFolder());
    m_done.cancel();
}

namespace {

// Waits for the end of the session: marks it not connected, tells the application, and lets
// the connection and the endpoint go on this thread.
QCoro::Task<> watchEnd(std::shared_ptr<Client> client, std::shared_ptr<SessionContext> session,
    base::Clock *clock, Emit emit, std::shared_ptr<ServerConnection> *server,
    std::shared_ptr<LocalSignalEndpoint> *endpoint, std::mutex *mutex)
{
    base::CancellationToken never;
    co_await base::waitAny(*clock, std::nullopt, session->token(), never);
    client->Close();
    emit(Value {{"type", "session-ended"}, {"connectionId", client->ID()}});
    std::shared_ptr<ServerConnection> s;
    std::shared_ptr<LocalSignalEndpoint> e;
    {
        std::lock_guard lock(*mutex);
        s = std::move(*server);
        e = std::move(*endpoint);
    }
    e.reset();
    s.reset();
}

} // namespace

QCoro::Task<base::Result<std::shared_ptr<Client>>> StartClient(base::CancellationToken context,
    Account &account, std::string clientPath, std::string device, std::string password, Emit emit,
    std::int64_t fps, ClientOptions options)
{
    base::SecureBytes access(password);
    base::wipe(password);
    base::Clock &clock = options.clock ? *options.clock : base::SystemClock();

    // The request and the bundle.
    if (fps != 0)
        co_return base::fail(code("INVALID_COMMAND"));
    if (!base::IsDeviceId(device) || !identity::ValidateAccessPassword(access.view()))
        co_return base::fail(code("INVALID_DEVICE_OR_PASSWORD"));
    if (auto s = VerifyClient(clientPath); !s)
        co_return base::fail(s.error());

    // The signal token and the ids.
    auto path = co_await account.sessionPath(context, "sessions");
    if (!path)
        co_return base::fail(path.error());
    std::string body;
    {
        base::json::Writer w(body);
        w.beginObject();
        w.field("device_id", device);
        w.endObject();
    }
    base::SecureBytes signalToken;
    auto answered = co_await account.request(context, "POST", *path, body,
        [&signalToken](simdjson::dom::element element) -> base::Status {
            std::string token;
            base::json::RecordReader reader;
            reader.field("signal_token", token);
            auto s = reader.read(element);
            signalToken = base::SecureBytes(token);
            base::wipe(token);
            return s;
        });
    if (!answered)
        co_return base::fail(answered.error());
    auto digits = randomDigits12();
    if (!digits)
        co_return base::fail(digits.error());
    auto localHex = base::RandomHex(4);
    if (!localHex)
        co_return base::fail(localHex.error());

    // The session. From here every failure ends it before returning, which closes whatever
    // was started.
    std::shared_ptr<Client> client(new Client());
    client->m_id = "client_" + *digits;
    client->m_device = device;
    client->m_localID = "tn_" + *localHex;
    client->m_impl = std::make_unique<Client::Impl>();
    Client::Impl &impl = *client->m_impl;
    impl.session = std::make_shared<SessionContext>(context);
    impl.emit = emit;
    impl.recordFailure = options.recordFailure;
    struct Failed
    {
        std::shared_ptr<Client> &client;
        bool armed = true;
        ~Failed()
        {
            if (armed)
                client->Close();
        }
    } failed {client};

    // The server's signalling.
    const QUrl origin(QString::fromStdString(account.origin()));
    QUrl url;
    url.setScheme(origin.scheme() == "https" ? "wss" : "ws");
    url.setHost(origin.host());
    url.setPort(origin.port());
    url.setPath("/v1/realtime/signal");
    QNetworkRequest request(url);
    request.setRawHeader("Origin", QByteArray::fromStdString(account.origin()));
    if (QNetworkCookieJar *jar = account.cookieJar()) {
        QByteArray cookies;
        for (const QNetworkCookie &cookie : jar->cookiesForUrl(origin)) {
            if (!cookies.isEmpty())
                cookies += "; ";
            cookies += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        }
        if (!cookies.isEmpty())
            request.setRawHeader("Cookie", cookies);
    }
    auto socket = co_await openSocket(clock, request, options.handshakeTimeout);
    if (!socket)
        co_return base::fail(socket.error());
    std::shared_ptr<ServerConnection> server = ServerConnection::create(*socket, clock);
    {
        std::lock_guard lock(impl.mutex);
        impl.server = server;
    }
    // The connection closes with the session; the approval wait and the keep-alive.
    impl.closeId = impl.session->token().onCancel([weak = std::weak_ptr<ServerConnection>(server)] {
        if (auto s = weak.lock())
            s->close();
    });
    const auto approvalEnd = clock.steadyNow() + options.approvalTimeout;
    server->setReadDeadline(approvalEnd);
    keepSignalingAlive(impl.session->token(), server, options.pingInterval, options.readTimeout);

    // Auth and the host's decision.
    {
        std::string auth;
        base::json::Writer w(auth);
        w.beginObject();
        w.field("type", "auth");
        w.field("role", "client");
        w.field("device_id", device);
        w.field("client_id", client->m_id);
        w.field("signal_token", signalToken.view());
        w.endObject();
        const base::Status sent = server->writeText(auth);
        base::wipe(auth);
        if (!sent)
            co_return base::fail(code("SIGNALING_UNAVAILABLE", sent.error().describe()));
    }
    auto answer = co_await server->read(impl.session->token(), approvalEnd);
    if (!answer)
        co_return base::fail(code("HOST_APPROVAL_TIMEOUT", answer.error().describe()));
    if (textOf(*answer, "type") != "auth_ok") {
        server->close();
        const std::string refusal = textOf(*answer, "code");
        for (std::string_view known : kSessionEndCodes) {
            if (refusal == known)
                co_return base::fail(code(known.data()));
        }
        co_return base::fail(code("CONNECTION_ENDED"));
    }
    Value iceServers = Value::array();
    if (auto it = answer->find("ice_servers"); it != answer->end() && it->is_array())
        iceServers = *it;

    // The engine's loopback signalling.
    auto localToken = base::RandomHex(32);
    if (!localToken)
        co_return base::fail(localToken.error());
    LocalSignalConfig config;
    config.clientId = client->m_id;
    config.device = device;
    config.localToken = base::SecureBytes(*localToken);
    config.iceServers = iceServers;
    config.serverReadTimeout = options.readTimeout;
    config.recordFailure = options.recordFailure;
    auto endpoint
        = std::make_shared<LocalSignalEndpoint>(std::move(config), emit, impl.session, server);
    if (auto s = endpoint->listen(); !s)
        co_return base::fail(s.error());
    {
        std::lock_guard lock(impl.mutex);
        impl.endpoint = endpoint;
    }

    // The private copy, guarded, and checked where it will run.
    auto folder = MakePrivateFolder();
    if (!folder)
        co_return base::fail(folder.error());
    {
        std::lock_guard lock(impl.mutex);
        impl.folder = *folder;
    }
    auto copy = CopyClientBundle(clientPath, *folder);
    if (!copy)
        co_return base::fail(copy.error());
    auto guard = guardClientLogs(*folder);
    if (!guard) {
        RemovePrivateFolder(*folder);
        co_return base::fail(guard.error());
    }
    impl.guard = std::move(*guard);
    if (auto s = VerifyClient(*copy); !s) {
        impl.guard.reset();
        RemovePrivateFolder(*folder);
        co_return base::fail(s.error());
    }

    // The engine and its event reader.
    platform::SpawnOptions spawn;
    spawn.program = *copy;
    spawn.args = {"--disable-logging", "--log-file=/dev/null"};
    spawn.workingDir = *folder;
    auto process = platform::SpawnedProcess::Spawn(spawn);
    if (!process) {
        impl.guard.reset();
        RemovePrivateFolder(*folder);
        co_return base::fail(process.error());
    }
    impl.process = std::move(*process);
    impl.input = std::make_unique<EngineInput>(impl.process->stdinFd());
    platform::SpawnedProcess *raw = impl.process.get();
    impl.killId = impl.session->token().onCancel([raw] { raw->killGroup(); });
    client->m_reader = std::thread([raw = client.get()] { raw->readNativeEvents(); });

    // Hello, its answer, connectToHost.
    if (auto s = client->write(helloFrame(client->m_id)); !s)
        co_return base::fail(s.error());
    const bool helloLate = co_await base::waitAny(
        clock, options.helloTimeout, impl.hello.token(), impl.session->token());
    if (!impl.hello.fired()) {
        if (!helloLate && impl.session->ended())
            co_return base::fail(base::Error::canceled());
        co_return base::fail(code("NATIVE_START_FAILED"));
    }
    {
        std::string connect = connectFrame(client->m_localID, device, access.view(), *localToken,
            endpoint->serverUrl(), iceServers);
        const base::Status written = client->write(connect);
        base::wipe(connect);
        base::wipe(*localToken);
        if (!written)
            co_return base::fail(written.error());
    }

    // The end watcher; the session is the caller's now.
    watchEnd(client, impl.session, &clock, emit, &impl.server, &impl.endpoint, &impl.mutex);
    failed.armed = false;
    co_return client;
}

} // namespace desktopcore
