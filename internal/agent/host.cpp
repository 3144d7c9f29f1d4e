/*
 * Runs one signalling connection for the host. run calls serve, which validates the options, opens
 * the WebSocket, signs in with the device identity, goes online and then reads and dispatches
 * server messages until a read, parse or handler fails. shutdown then closes the engines and waits
 * for the relay and side tasks, in that order. m_conn is the connection's cancellation context:
 * every side task, session and the queued close hang from it. Two WaitGroups count the side tasks
 * and relays, and the Trigger wakes the metrics reporter.
 */
#include "internal/agent/host.h"

#include "internal/agent/host_connection.h"
#include "internal/base/origin.h"
#include "internal/base/secure_bytes.h"
#include "internal/identity/passwords.h"

#include <QMetaObject>
#include <QNetworkRequest>

#include <filesystem>

namespace fs = std::filesystem;

namespace agent {

std::string signalUrl(std::string_view origin)
{
    std::string url = "ws";
    if (origin.substr(0, 4) == "http")
        origin.remove_prefix(4);
    url += origin;
    url += "/v1/realtime/signal";
    return url;
}

namespace {

// Parses into the shared document, so views into it last only until the next parse. Fields are
// read by name into the one ServerMessage record.
base::Status readServerMessage(
    base::json::Document &doc, std::string_view text, ServerMessage &message)
{
    if (auto s = doc.parse(text); !s)
        return s;
    base::json::RecordReader reader;
    reader.field("type", message.type)
        .field("client_id", message.clientId)
        .field("payload", message.payload)
        .field("controller_name", message.controllerName)
        .field("controller_id", message.controllerId);
    return reader.read(doc.root());
}

struct AuthReply
{
    std::string type;
    base::json::Value iceServers = base::json::Value::array();
    std::vector<std::string> features;
};

// The array is minified to text and parsed again into an owned Value, because the DOM element
// belongs to m_doc, which the next parse reuses.
base::Status readIceServers(simdjson::dom::element element, base::json::Value &out)
{
    if (!element.is_array())
        return base::fail("json: field ice_servers: wrong type");
    auto value = base::json::Parse(simdjson::minify(element));
    if (!value)
        return base::fail(value.error());
    out = std::move(*value);
    return {};
}

// Null entries are skipped and any other non-string entry fails the whole reply. An absent field
// leaves out as it was, an empty vector.
base::Status readFeatures(simdjson::dom::element element, std::vector<std::string> &out)
{
    simdjson::dom::array list;
    if (element.get_array().get(list))
        return base::fail("json: field features: wrong type");
    out.clear();
    for (simdjson::dom::element item : list) {
        std::string_view feature;
        if (item.is_null())
            continue;
        if (item.get_string().get(feature))
            return base::fail("json: field features: wrong type");
        out.emplace_back(feature);
    }
    return {};
}

base::Status readAuthReply(base::json::Document &doc, std::string_view text, AuthReply &reply)
{
    if (auto s = doc.parse(text); !s)
        return s;
    base::json::RecordReader reader;
    reader.field("type", reply.type)
        .field("ice_servers",
            [&](simdjson::dom::element element) {
                return readIceServers(element, reply.iceServers);
            })
        .field("features",
            [&](simdjson::dom::element element) { return readFeatures(element, reply.features); });
    return reader.read(doc.root());
}

std::string authMessage(const identity::Identity &identity)
{
    // Room for the worst escaping first: a text that grows would leave a copy of the secret
    // behind in the buffer it outgrew.
    std::string auth;
    auth.reserve(96 + 6 * (identity.deviceId.size() + identity.secret.size()));
    base::json::Writer w(auth);
    w.beginObject();
    w.field("type", "auth");
    w.field("role", "host");
    w.field("device_id", identity.deviceId);
    w.field("device_secret", identity.secret);
    w.field("multi_session", "multi-control-v1");
    w.endObject();
    return auth;
}

// The signalling's TLS: the configured one, else the system's at TLS 1.2 or later; the
// WebSocket upgrade needs HTTP/1.1.
QSslConfiguration signalTls(const std::optional<QSslConfiguration> &configured)
{
    QSslConfiguration tls;
    if (configured) {
        tls = *configured;
    } else {
        tls = QSslConfiguration::defaultConfiguration();
        tls.setProtocol(QSsl::TlsV1_2OrLater);
    }
    tls.setAllowedNextProtocols({QByteArray("http/1.1")});
    return tls;
}

} // namespace

// When no clock hook is given, the system clock is used, and the engine hooks fall back to this
// same clock.
hostConnection::hostConnection(base::CancellationToken ctx, Options options)
    : m_options(std::move(options))
    , m_ctx(std::move(ctx))
    , m_clock(m_options.hooks.clock ? *m_options.hooks.clock : base::SystemClock())
    , m_diagnostics((fs::path(m_options.StateDir) / "diagnostics-auto").string(), m_clock)
{
    if (!m_options.hooks.engine.clock)
        m_options.hooks.engine.clock = &m_clock;
}

QCoro::Task<base::Status> hostConnection::run()
{
    // shutdown runs whatever serve returned, so every side task and engine is stopped even after a
    // failure.
    base::Status result = co_await serve();
    co_await shutdown();
    // A disconnect is recorded only when the caller did not cancel and there is a state folder to
    // hold the diagnostics queue.
    if (!result && !m_ctx.isCanceled() && !m_options.StateDir.empty())
        record("signal", "SIGNAL_DISCONNECTED", result.error());
    co_return result;
}

base::Status hostConnection::checkStart() const
{
    if (auto s = base::ValidateServer(m_options.Server); !s)
        return s;
    if (m_options.Identity.server != m_options.Server)
        return base::fail("identity belongs to a different server");
    // An empty unattended password passes here. sessionRequest then denies every request.
    if (!m_options.Identity.unattendedPassword.empty())
        return identity::ValidateAccessPassword(m_options.Identity.unattendedPassword);
    return {};
}

QCoro::Task<base::Status> hostConnection::serve()
{
    if (auto s = checkStart(); !s)
        co_return s;
    // The flusher gets its own child context, so shutdown can stop it after the connection's tasks
    // and not with them.
    m_flusherStop = m_ctx.child();
    startTask(flushHostDiagnostics());
    m_conn = m_ctx.child();
    if (auto s = co_await connect(); !s)
        co_return s;
    auto features = co_await signIn();
    if (!features)
        co_return base::fail(features.error());
    if (auto s = goOnline(*features); !s)
        co_return s;
    // The loop ends only by returning: any read, parse or dispatch failure ends the connection.
    for (;;) {
        auto text = co_await read();
        if (!text)
            co_return base::fail(text.error());
        ServerMessage message;
        if (auto s = readServerMessage(m_doc, *text, message); !s)
            co_return s;
        if (auto s = co_await dispatch(message); !s)
            co_return s;
    }
}

QCoro::Task<base::Status> hostConnection::connect()
{
    net::SignalOpenOptions open;
    open.maxMessageBytes = qint64(kMaxSignalMessageBytes);
    open.handshakeTimeout = kHandshakeTimeout;
    open.tls = signalTls(m_options.TLSConfig);
    open.clock = &m_clock;
    const QNetworkRequest request(QUrl(QString::fromStdString(signalUrl(m_options.Server))));
    auto opened = co_await net::SignalConnection::open(request, open, m_conn);
    if (!opened)
        co_return base::fail(opened.error());
    m_server = std::move(*opened);
    // The end of the connection's context closes it a turn later, from the event loop, so the
    // tasks that end with it go first.
    m_closeId = m_conn.onCancel([this, weak = std::weak_ptr(m_server)] {
        QMetaObject::invokeMethod(
            &m_anchor,
            [weak] {
                if (auto server = weak.lock())
                    server->close();
            },
            Qt::QueuedConnection);
    });
    co_return base::Status {};
}

// Authenticates with the device identity; returns the features the server offers.
QCoro::Task<base::Result<std::vector<std::string>>> hostConnection::signIn()
{
    // The sign-in reply must come within kAuthReadTimeout. goOnline later moves the deadline to
    // kPongWait.
    m_server->setReadDeadline(m_clock.steadyNow() + kAuthReadTimeout);
    std::string auth = authMessage(m_options.Identity);
    const base::Status written = write(auth);
    // The buffer is wiped whether or not the write succeeded, before anything is awaited.
    base::wipe(auth);
    if (!written)
        co_return base::fail(written.error());
    auto first = co_await read();
    AuthReply reply;
    // A failed read and a malformed reply both become the same wrapped "signaling authentication"
    // error.
    base::Status decoded = first ? readAuthReply(m_doc, *first, reply) : base::fail(first.error());
    if (!decoded)
        co_return base::fail(base::Error::wrap("signaling authentication", decoded.error()));
    if (reply.type != "auth_ok")
        co_return base::fail("host authentication rejected");
    m_iceServers = std::move(reply.iceServers);
    co_return std::move(reply.features);
}

// Reports the status, keeps the connection alive and starts the metrics when offered.
base::Status hostConnection::goOnline(const std::vector<std::string> &features)
{
    m_server->setReadDeadline(m_clock.steadyNow() + kPongWait);
    // The paused state that was sent is handed to watchAvailability, so it can report only later
    // changes.
    const bool paused = !available();
    if (auto s = sendStatus(paused); !s)
        return s;
    net::KeepSignalAlive(m_conn, m_server, kPingPeriod, kPongWait);
    startTask(watchAvailability(paused));
    for (const std::string &feature : features) {
        if (feature == "host-metrics-v1")
            m_metricsOn = true;
    }
    if (m_metricsOn) {
        // Firing before the reporter starts leaves the trigger pending, so the first report goes
        // out at once.
        m_metricsTrigger.fire();
        startTask(reportMetrics());
    }
    m_group = sessionGroup::make(m_conn, m_options.hooks.pointers);
    status(kStatusOnline);
    return {};
}

QCoro::Task<base::Status> hostConnection::dispatch(const ServerMessage &message)
{
    if (message.type == "session_request")
        co_return co_await sessionRequest(message);
    if (message.type == "session_closed") {
        sessionClosed(message.clientId);
    } else if (message.type == "metrics_request") {
        // The application list is marked for refresh even while metrics are off. The reporter is
        // woken only when they are on.
        m_refreshApplications = true;
        if (m_metricsOn)
            m_metricsTrigger.fire();
    } else if (message.payload.empty()) {
        co_return base::fail("unsolicited signaling");
    } else {
        relayToEngine(message.clientId, message.payload);
    }
    co_return base::Status {};
}

// The next message; the first failed read ends the connection.
QCoro::Task<base::Result<std::string>> hostConnection::read()
{
    auto text = co_await m_server->read(m_conn);
    // The connection is closed on the first failure, so later reads and writes fail as well.
    if (!text)
        m_server->close();
    co_return text;
}

base::Status hostConnection::write(std::string_view json)
{
    if (!m_server)
        return base::fail(base::Error::network("signalling connection closed", false));
    return m_server->writeText(json);
}

void hostConnection::startTask(QCoro::Task<> task)
{
    // Each task counts itself in (add) before its first wait and out (done) at its end;
    // dropping the handle leaves the coroutine running on its own.
    (void)task;
}

QCoro::Task<> hostConnection::shutdown()
{
    // Engines are closed first so that their relay tasks can finish. The map is cleared only after
    // the relays have ended, because they may still use it.
    for (auto &[clientId, engine] : m_engines)
        engine->Close();
    co_await m_relays.wait(m_clock);
    m_engines.clear();
    if (m_archive)
        m_archive->Close();
    // The connection context is cancelled only after the relays are done. Removing the close
    // callback afterwards means the queued close holds just a weak pointer.
    m_conn.cancel();
    m_conn.removeCallback(m_closeId);
    m_flusherStop.cancel();
    co_await m_tasks.wait(m_clock);
    m_group.reset();
    // The connection's own waits (reads, the keep-alive) end with it; nothing of it may outlive
    // Run.
    if (auto server = std::exchange(m_server, nullptr)) {
        server->close();
        const base::CancellationToken ended = server->ended();
        server.reset();
        // Waits with no timeout until the connection reports that it has ended, after our own
        // reference is released.
        co_await base::waitAny(m_clock, std::nullopt, ended);
    }
}

void hostConnection::WaitGroup::done()
{
    // Replacing m_idle before firing wakes the current waiters and arms a fresh signal for the
    // next time the group goes idle.
    if (--m_count == 0)
        std::exchange(m_idle, base::OneShot()).fire();
}

QCoro::Task<> hostConnection::WaitGroup::wait(base::Clock &clock)
{
    while (m_count > 0) {
        // The copy is taken before waiting because done swaps m_idle out. The loop checks the
        // count again, since tasks added meanwhile keep the group busy.
        const base::OneShot idle = m_idle;
        co_await base::waitAny(clock, std::nullopt, idle.token());
    }
}

void hostConnection::Trigger::fire()
{
    m_pending = true;
    // Only the pending flag and the current wake are touched. Three fires before one take still
    // give a single true from take.
    std::exchange(m_wake, base::OneShot()).fire();
}

QCoro::Task<base::Status> Run(base::CancellationToken ctx, Options options)
{
    // The heap object keeps a stable address for the lambdas that capture this, for as long as the
    // coroutine runs.
    auto connection = std::make_unique<hostConnection>(std::move(ctx), std::move(options));
    co_return co_await connection->run();
}

} // namespace agent
