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
#include "internal/identity/passwords.h"
#include "internal/net/signal_connection.h"
#include "internal/platform/blocked_files.h"
#include "internal/platform/spawned_process.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkRequest>
#include <QThread>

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

// Keys of the engine's events ignore letter case.
std::string textOf(const Value &object, const char *key)
{
    const Value *found = base::json::FindKey(object, key);
    return found && found->is_string() ? found->get<std::string>() : std::string();
}

// Keys of the server's messages are matched exactly: {"TYPE":"auth_ok"} approves nothing.
std::string serverText(const Value &message, const char *key)
{
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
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
    // Room for the worst escaping first: the secrets go in before the ICE list, which can be
    // long, and a text that grows would leave copies of them in the buffers it outgrew.
    std::string out;
    out.reserve(192
        + 6 * (localID.size() + device.size() + password.size() + token.size() + serverUrl.size())
        + base::json::EncodedSizeBound(iceServers));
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

EventPassThrough::EventPassThrough(std::string_view connectionId)
{
    base::json::AppendString(m_connectionId, connectionId);
}

bool EventPassThrough::take(std::string_view eventText)
{
    m_type.clear();
    if (eventText.empty() || eventText.front() != '{'
        || !base::json::IsCanonical(eventText, &m_members))
        return false;
    // As the tree's look-up finds it: the key as written, else the first (in byte order) equal
    // without regard to case.
    const base::json::RawMember *found = nullptr;
    for (const auto &member : m_members) {
        if (member.key == "type") {
            found = &member;
            break;
        }
        if (!found && base::json::KeyEquals(member.key, "type"))
            found = &member;
    }
    if (!found || found->value.front() != '"')
        return true;
    const std::string_view text = found->value.substr(1, found->value.size() - 2);
    if (text.find('\\') != std::string_view::npos)
        return false;
    m_type = text;
    return true;
}

std::string_view EventPassThrough::frame()
{
    m_frame.clear();
    m_frame += "{\"message\":";
    base::json::AppendWithMember(m_frame, m_members, "connectionId", m_connectionId);
    m_frame += ",\"type\":\"native\"}";
    return m_frame;
}

// ---- the session ---------------------------------------------------------------------------

namespace {

constexpr qint64 kMaxServerMessage = 1048576;

// The engine's private copy: a private folder holding the bundle, and the guard of its logs.
// The one owner of both: letting it go removes the guard and then the folder, so it goes only
// once no engine runs from the folder any more.
class PrivateCopy
{
public:
    // Makes the folder, copies the bundle into it, guards the logs and checks the copy where it
    // will run.
    static base::Result<std::unique_ptr<PrivateCopy>> make(const std::string &clientPath)
    {
        auto folder = MakePrivateFolder();
        if (!folder)
            return base::fail(folder.error());
        std::unique_ptr<PrivateCopy> copy(new PrivateCopy(std::move(*folder)));
        auto program = CopyClientBundle(clientPath, copy->m_folder);
        if (!program)
            return base::fail(program.error());
        copy->m_program = std::move(*program);
        auto guard = guardClientLogs(copy->m_folder);
        if (!guard)
            return base::fail(guard.error());
        copy->m_guard = std::move(*guard);
        if (auto s = VerifyClient(copy->m_program); !s)
            return base::fail(s.error());
        return copy;
    }

    ~PrivateCopy()
    {
        m_guard.reset();
        RemovePrivateFolder(m_folder);
    }
    PrivateCopy(const PrivateCopy &) = delete;
    PrivateCopy &operator=(const PrivateCopy &) = delete;

    const std::string &folder() const { return m_folder; }
    const std::string &program() const { return m_program; }

private:
    explicit PrivateCopy(std::string folder)
        : m_folder(std::move(folder))
    { }

    std::string m_folder;
    std::string m_program;
    std::unique_ptr<platform::BlockedFiles> m_guard;
};

// The request as the application made it, checked before the server is asked anything.
base::Status checkRequest(const std::string &clientPath, const std::string &device,
    const base::SecureBytes &access, std::int64_t fps)
{
    if (fps != 0)
        return base::fail(code("INVALID_COMMAND"));
    if (!base::IsDeviceId(device) || !identity::ValidateAccessPassword(access.view()))
        return base::fail(code("INVALID_DEVICE_OR_PASSWORD"));
    return VerifyClient(clientPath);
}

// The server's signal token for a session with the device.
QCoro::Task<base::Result<base::SecureBytes>> requestSignalToken(
    base::CancellationToken context, Account &account, const std::string &device)
{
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
    co_return std::move(signalToken);
}

// The opening request of the server's signalling: the account's origin and its cookies.
QNetworkRequest signalRequest(Account &account)
{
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
    return request;
}

std::string authMessage(
    const std::string &device, const std::string &clientId, std::string_view token)
{
    // Room for the worst escaping up front, so no outgrown buffer is freed with the token in it.
    std::string auth;
    auth.reserve(96 + 6 * (device.size() + clientId.size() + token.size()));
    base::json::Writer w(auth);
    w.beginObject();
    w.field("type", "auth");
    w.field("role", "client");
    w.field("device_id", device);
    w.field("client_id", clientId);
    w.field("signal_token", token);
    w.endObject();
    return auth;
}

// A first answer other than auth_ok: its known code, else "CONNECTION_ENDED".
base::Error refusal(const Value &answer)
{
    const std::string given = serverText(answer, "code");
    for (std::string_view known : kSessionEndCodes) {
        if (given == known)
            return code(known.data());
    }
    return code("CONNECTION_ENDED");
}

} // namespace

struct Client::Impl
{
    std::shared_ptr<SessionContext> session;
    Emit emit;
    std::function<bool(std::string_view body)> emitText;
    std::function<void(const std::string &operation, const base::Error &error)> recordFailure;
    base::Clock *clock = nullptr;
    // Made and destroyed on the core's Qt thread.
    std::shared_ptr<net::SignalConnection> server;
    std::shared_ptr<LocalSignalEndpoint> endpoint;
    std::string folder;
    // Set before the event reader starts; the reader lets it go once the engine has exited.
    std::unique_ptr<PrivateCopy> copy;
    std::unique_ptr<platform::SpawnedProcess> process;
    base::CancellationToken::CallbackId killId = 0;
    base::CancellationToken::CallbackId closeId = 0;
    std::unique_ptr<EngineInput> input; // goes before the process, whose descriptor it uses
    OneShot hello;
    OneShot cleanedUp; // the event reader has finished its clean-up
    nativeTrafficTracker traffic;
    // Guards server, endpoint and folder, which the event reader's thread also reads.
    mutable std::mutex mutex;

    static base::Result<std::shared_ptr<Client>> newClient(
        base::CancellationToken context, const std::string &device, Emit emit, base::Clock &clock);
    QCoro::Task<base::Result<Value>> openServerSignalling(Client &client, Account &account,
        const std::string &device, const base::SecureBytes &signalToken,
        const ClientOptions &options);
    base::Status openLoopbackEndpoint(Client &client, const std::string &device,
        const Value &iceServers, const base::SecureBytes &localToken, const ClientOptions &options);
    base::Status startEngine(Client &client, const std::string &clientPath);
    QCoro::Task<base::Status> introduceEngine(Client &client, const std::string &device,
        const base::SecureBytes &access, const base::SecureBytes &localToken,
        const Value &iceServers, const ClientOptions &options);
    static QCoro::Task<> superviseEnd(std::shared_ptr<Client> client);
};

// A session with its ids, not started yet.
base::Result<std::shared_ptr<Client>> Client::Impl::newClient(
    base::CancellationToken context, const std::string &device, Emit emit, base::Clock &clock)
{
    auto digits = randomDigits12();
    if (!digits)
        return base::fail(digits.error());
    auto localHex = base::RandomHex(4);
    if (!localHex)
        return base::fail(localHex.error());
    std::shared_ptr<Client> client(new Client());
    client->m_id = "client_" + *digits;
    client->m_device = device;
    client->m_localID = "tn_" + *localHex;
    client->m_impl = std::make_unique<Client::Impl>();
    client->m_impl->session = std::make_shared<SessionContext>(context);
    client->m_impl->emit = std::move(emit);
    client->m_impl->clock = &clock;
    return client;
}

// The server's signalling: the connection closes with the session and is kept alive while it
// lasts; it authenticates and waits for the host's decision. Returns the approval's ICE servers.
QCoro::Task<base::Result<Value>> Client::Impl::openServerSignalling(Client &client,
    Account &account, const std::string &device, const base::SecureBytes &signalToken,
    const ClientOptions &options)
{
    net::SignalOpenOptions open;
    open.maxMessageBytes = kMaxServerMessage;
    open.handshakeTimeout = options.handshakeTimeout;
    open.clock = clock;
    auto opened
        = co_await net::SignalConnection::open(signalRequest(account), open, session->token());
    if (!opened && opened.error().kind() == base::ErrorKind::Canceled)
        co_return base::fail(opened.error());
    if (!opened)
        co_return base::fail(code("SIGNALING_UNAVAILABLE", opened.error().describe()));
    std::shared_ptr<net::SignalConnection> connection = std::move(*opened);
    {
        std::lock_guard lock(mutex);
        server = connection;
    }
    closeId = session->token().onCancel([weak = std::weak_ptr(connection)] {
        if (auto s = weak.lock())
            s->close();
    });
    const auto approvalEnd = clock->steadyNow() + options.approvalTimeout;
    connection->setReadDeadline(approvalEnd);
    net::KeepSignalAlive(session->token(), connection, options.pingInterval, options.readTimeout);

    std::string auth = authMessage(device, client.m_id, signalToken.view());
    const base::Status sent = connection->writeText(auth);
    base::wipe(auth);
    if (!sent)
        co_return base::fail(code("SIGNALING_UNAVAILABLE", sent.error().describe()));
    auto answer = co_await connection->readObject(session->token(), approvalEnd);
    if (!answer)
        co_return base::fail(code("HOST_APPROVAL_TIMEOUT", answer.error().describe()));
    if (serverText(*answer, "type") != "auth_ok") {
        connection->close();
        co_return base::fail(refusal(*answer));
    }
    Value iceServers = Value::array();
    if (auto it = answer->find("ice_servers"); it != answer->end() && it->is_array())
        iceServers = *it;
    co_return iceServers;
}

// The engine's loopback signalling endpoint, which relays between the engine and the server.
base::Status Client::Impl::openLoopbackEndpoint(Client &client, const std::string &device,
    const Value &iceServers, const base::SecureBytes &localToken, const ClientOptions &options)
{
    LocalSignalConfig config;
    config.clientId = client.m_id;
    config.device = device;
    config.localToken = base::SecureBytes(localToken.view());
    config.iceServers = iceServers;
    config.serverReadTimeout = options.readTimeout;
    config.recordFailure = options.recordFailure;
    auto made = std::make_shared<LocalSignalEndpoint>(std::move(config), emit, session, server);
    if (auto s = made->listen(); !s)
        return s;
    std::lock_guard lock(mutex);
    endpoint = std::move(made);
    return {};
}

// The engine, started from its private copy, and the reader of its events. The session's end
// stops the engine.
base::Status Client::Impl::startEngine(Client &client, const std::string &clientPath)
{
    auto made = PrivateCopy::make(clientPath);
    if (!made)
        return base::fail(made.error());
    platform::SpawnOptions spawn;
    spawn.program = (*made)->program();
    spawn.args = {"--disable-logging", "--log-file=/dev/null"};
    spawn.workingDir = (*made)->folder();
    auto spawned = platform::SpawnedProcess::Spawn(spawn);
    if (!spawned)
        return base::fail(spawned.error());
    {
        std::lock_guard lock(mutex);
        folder = (*made)->folder();
    }
    copy = std::move(*made);
    process = std::move(*spawned);
    input = std::make_unique<EngineInput>(process->stdinFd());
    platform::SpawnedProcess *raw = process.get();
    killId = session->token().onCancel([raw] { raw->killGroup(); });
    client.m_reader = std::thread([raw = &client] { raw->readNativeEvents(); });
    return {};
}

// Hello and its answer, then connectToHost with the loopback endpoint as the engine's server.
QCoro::Task<base::Status> Client::Impl::introduceEngine(Client &client, const std::string &device,
    const base::SecureBytes &access, const base::SecureBytes &localToken, const Value &iceServers,
    const ClientOptions &options)
{
    if (auto s = client.write(helloFrame(client.m_id)); !s)
        co_return s;
    const bool helloLate
        = co_await base::waitAny(*clock, options.helloTimeout, hello.token(), session->token());
    if (!hello.fired()) {
        if (!helloLate && session->ended())
            co_return base::fail(base::Error::canceled());
        co_return base::fail(code("NATIVE_START_FAILED"));
    }
    std::string connect = connectFrame(client.m_localID, device, access.view(), localToken.view(),
        endpoint->serverUrl(), iceServers);
    const base::Status written = client.write(connect);
    base::wipe(connect);
    co_return written;
}

// The end of the session on the Qt thread: marks it not connected, tells the application, lets
// the connection and the endpoint go and waits until nothing of them runs any more. The session
// is done once the event reader has cleaned up too.
QCoro::Task<> Client::Impl::superviseEnd(std::shared_ptr<Client> client)
{
    Impl &impl = *client->m_impl;
    base::CancellationToken never;
    co_await base::waitAny(*impl.clock, std::nullopt, impl.session->token(), never);
    client->Close();
    impl.emit(Value {{"type", "session-ended"}, {"connectionId", client->ID()}});
    std::shared_ptr<net::SignalConnection> server;
    std::shared_ptr<LocalSignalEndpoint> endpoint;
    {
        std::lock_guard lock(impl.mutex);
        server = std::move(impl.server);
        endpoint = std::move(impl.endpoint);
    }
    const base::CancellationToken serverEnded = server->ended();
    endpoint.reset();
    server.reset();
    co_await base::waitAny(*impl.clock, std::nullopt, serverEnded, never);
    co_await base::waitAny(*impl.clock, std::nullopt, impl.cleanedUp.token(), never);
    client->m_done.cancel();
}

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

// The engine's traffic counters as session_stats for the server; false once the server
// connection is gone.
bool Client::reportTraffic()
{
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
    std::shared_ptr<net::SignalConnection> server;
    {
        std::lock_guard lock(m_impl->mutex);
        server = m_impl->server;
    }
    return server && server->writeText(stats);
}

void Client::readNativeEvents()
{
    base::FdReader reader(m_impl->process->stdoutFd());
    base::json::Document doc;
    EventPassThrough passThrough(m_id);
    for (;;) {
        auto body = base::ReadNativeBody(reader);
        if (!body || !doc.parsePadded(body->buffer))
            break;
        const simdjson::dom::element root = doc.root();
        if (!root.is_object() && !root.is_null())
            break;
        // Events in the writer's form (our engines write nothing else) go on as they stand;
        // the tree is built only for the others and for the traffic counters.
        const bool plain = m_impl->emitText && passThrough.take(body->text());
        Value event;
        if (!plain) {
            auto tree = base::json::ToValue(root);
            if (!tree)
                break;
            event = root.is_null() ? Value::object() : std::move(*tree);
        }
        const std::string type = plain ? passThrough.type() : textOf(event, "type");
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
            // The hello signal releases connect's answer, so it fires only once the emitter has
            // written the stage event (emit returns after the write): the application always
            // sees "helloResponse" first.
            if (type == "helloResponse")
                m_impl->hello.fire();
            continue;
        }
        if (route == NativeEventRoute::Drop)
            continue;
        if (route == NativeEventRoute::Traffic) {
            if (plain) {
                auto tree = base::json::ToValue(root);
                if (!tree)
                    break;
                event = std::move(*tree);
            }
            if (!m_impl->traffic.accept(event))
                continue;
            if (!reportTraffic())
                break;
        }
        if (plain && route == NativeEventRoute::Forward) {
            m_impl->emitText(passThrough.frame());
            continue;
        }
        event["connectionId"] = m_id;
        m_impl->emit(Value {{"type", "native"}, {"message", std::move(event)}});
    }

    // Clean-up, in order: the session ends, the input closes, the engine has exited, its
    // picture sections go, the private copy goes (its log guard, then its folder).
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
    m_impl->copy.reset();
    m_impl->cleanedUp.fire();
}

QCoro::Task<base::Result<std::shared_ptr<Client>>> StartClient(base::CancellationToken context,
    Account &account, std::string clientPath, std::string device, std::string password, Emit emit,
    std::int64_t fps, ClientOptions options)
{
    base::SecureBytes access(password);
    base::wipe(password);
    if (auto s = checkRequest(clientPath, device, access, fps); !s)
        co_return base::fail(s.error());
    auto signalToken = co_await requestSignalToken(context, account, device);
    if (!signalToken)
        co_return base::fail(signalToken.error());
    base::Clock &clock = options.clock ? *options.clock : base::SystemClock();
    auto made = Client::Impl::newClient(context, device, std::move(emit), clock);
    if (!made)
        co_return base::fail(made.error());
    std::shared_ptr<Client> client = std::move(*made);
    Client::Impl &impl = *client->m_impl;
    impl.recordFailure = options.recordFailure;
    impl.emitText = options.emitText;

    // From here every failure ends the session before returning, which closes whatever was
    // started.
    struct EndOnFailure
    {
        std::shared_ptr<Client> &client;
        bool armed = true;
        ~EndOnFailure()
        {
            if (armed)
                client->Close();
        }
    } failed {client};

    auto iceServers
        = co_await impl.openServerSignalling(*client, account, device, *signalToken, options);
    if (!iceServers)
        co_return base::fail(iceServers.error());
    auto localHex = base::RandomHex(32);
    if (!localHex)
        co_return base::fail(localHex.error());
    const base::SecureBytes localToken(*localHex);
    base::wipe(*localHex);
    if (auto s = impl.openLoopbackEndpoint(*client, device, *iceServers, localToken, options); !s)
        co_return base::fail(s.error());
    if (auto s = impl.startEngine(*client, clientPath); !s)
        co_return base::fail(s.error());
    if (auto s
        = co_await impl.introduceEngine(*client, device, access, localToken, *iceServers, options);
        !s)
        co_return base::fail(s.error());

    // The session is the caller's now; its end is watched on this thread.
    Client::Impl::superviseEnd(client);
    failed.armed = false;
    co_return client;
}

} // namespace desktopcore
