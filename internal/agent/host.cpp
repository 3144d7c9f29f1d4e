#include "internal/agent/host.h"

#include "internal/agent/chat_history.h"
#include "internal/base/atomic_file.h"
#include "internal/base/build_info.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/origin.h"
#include "internal/base/wait.h"
#include "internal/clientdiag/event.h"
#include "internal/clientdiag/queue.h"
#include "internal/clientdiag/upload.h"
#include "internal/identity/passwords.h"
#include "internal/net/http_client.h"

#include <QMetaObject>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QNetworkRequest>
#include <QObject>
#include <QWebSocket>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

using namespace std::chrono_literals;

constexpr std::string_view kOutsideSessionFolder
    = "refusing to remove a path outside agent session directory";

// The one record every server message is read into.
struct ServerMessage
{
    std::string type;
    std::string clientId;
    std::string payload;
    std::string controllerName;
    std::string controllerId;
};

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

base::Status readAuthReply(base::json::Document &doc, std::string_view text, AuthReply &reply)
{
    if (auto s = doc.parse(text); !s)
        return s;
    base::json::RecordReader reader;
    reader.field("type", reply.type)
        .field("ice_servers",
            [&](simdjson::dom::element element) -> base::Status {
                if (!element.is_array())
                    return base::fail("json: field ice_servers: wrong type");
                auto value = base::json::Parse(simdjson::minify(element));
                if (!value)
                    return base::fail(value.error());
                reply.iceServers = std::move(*value);
                return {};
            })
        .field("features", [&](simdjson::dom::element element) -> base::Status {
            simdjson::dom::array list;
            if (element.get_array().get(list))
                return base::fail("json: field features: wrong type");
            reply.features.clear();
            for (simdjson::dom::element item : list) {
                std::string_view feature;
                if (item.is_null())
                    continue;
                if (item.get_string().get(feature))
                    return base::fail("json: field features: wrong type");
                reply.features.emplace_back(feature);
            }
            return {};
        });
    return reader.read(doc.root());
}

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// Tasks that run beside the read loop; the shutdown waits until every one has ended, so none
// outlives the connection it uses.
class WaitGroup
{
public:
    void add() { ++m_count; }
    void done()
    {
        if (--m_count == 0)
            std::exchange(m_idle, base::OneShot()).fire();
    }
    QCoro::Task<> wait(base::Clock &clock)
    {
        while (m_count > 0) {
            const base::OneShot idle = m_idle;
            co_await base::waitAny(clock, std::nullopt, idle.token());
        }
    }

private:
    int m_count = 0;
    base::OneShot m_idle;
};

// Fired without waiting; several firings before one wait collapse into one.
class Trigger
{
public:
    void fire()
    {
        m_pending = true;
        std::exchange(m_wake, base::OneShot()).fire();
    }
    bool take() { return std::exchange(m_pending, false); }
    base::CancellationToken token() const { return m_wake.token(); }

private:
    bool m_pending = false;
    base::OneShot m_wake;
};

class Connection
{
public:
    Connection(base::CancellationToken ctx, Options options)
        : m_options(std::move(options))
        , m_ctx(std::move(ctx))
        , m_clock(m_options.hooks.clock ? *m_options.hooks.clock : base::SystemClock())
        , m_diagnostics((fs::path(m_options.StateDir) / "diagnostics-auto").string(), m_clock)
    {
        if (!m_options.hooks.engine.clock)
            m_options.hooks.engine.clock = &m_clock;
    }

    QCoro::Task<base::Status> run()
    {
        base::Status result = co_await serve();
        co_await shutdown();
        if (!result && !m_ctx.isCanceled() && !m_options.StateDir.empty())
            record("signal", "SIGNAL_DISCONNECTED", result.error());
        co_return result;
    }

private:
    // ---- the connection -------------------------------------------------------------------

    QCoro::Task<base::Status> serve()
    {
        if (auto s = base::ValidateServer(m_options.Server); !s)
            co_return s;
        if (m_options.Identity.server != m_options.Server)
            co_return base::fail("identity belongs to a different server");
        if (!m_options.Identity.unattendedPassword.empty()) {
            if (auto s = identity::ValidateAccessPassword(m_options.Identity.unattendedPassword);
                !s)
                co_return s;
        }

        m_flusherStop = m_ctx.child();
        startTask(flushHostDiagnostics());

        m_conn = m_ctx.child();
        m_closeId = m_conn.onCancel([this] {
            QMetaObject::invokeMethod(
                &m_anchor, [this] { m_socket.abort(); }, Qt::QueuedConnection);
        });
        wireSocket();

        if (auto s = co_await connect(); !s)
            co_return s;

        // Authenticate.
        m_deadline = m_clock.steadyNow() + kAuthReadTimeout;
        {
            std::string auth;
            base::json::Writer w(auth);
            w.beginObject();
            w.field("type", "auth");
            w.field("role", "host");
            w.field("device_id", m_options.Identity.deviceId);
            w.field("device_secret", m_options.Identity.secret);
            w.field("multi_session", "multi-control-v1");
            w.endObject();
            base::Status written = write(auth);
            base::wipe(auth);
            if (!written)
                co_return written;
        }
        auto first = co_await read();
        AuthReply reply;
        base::Status decoded
            = first ? readAuthReply(m_doc, *first, reply) : base::fail(first.error());
        if (!decoded)
            co_return base::fail(base::Error::wrap("signaling authentication", decoded.error()));
        if (reply.type != "auth_ok")
            co_return base::fail("host authentication rejected");
        m_iceServers = std::move(reply.iceServers);

        // Online.
        m_deadline = m_clock.steadyNow() + kPongWait;
        m_online = true;
        const bool paused = !available();
        if (auto s = sendStatus(paused); !s)
            co_return s;
        startTask(keepAlive(paused));
        for (const std::string &feature : reply.features) {
            if (feature == "host-metrics-v1")
                m_metricsOn = true;
        }
        if (m_metricsOn) {
            m_metricsTrigger.fire();
            startTask(reportMetrics());
        }
        m_group = sessionGroup::make(m_conn, m_options.hooks.pointers);
        status(kStatusOnline);

        for (;;) {
            auto text = co_await read();
            if (!text)
                co_return base::fail(text.error());
            ServerMessage message;
            if (auto s = readServerMessage(m_doc, *text, message); !s)
                co_return s;
            if (message.type == "session_request") {
                if (auto s = co_await sessionRequest(message); !s)
                    co_return s;
            } else if (message.type == "session_closed") {
                sessionClosed(message.clientId);
            } else if (message.type == "metrics_request") {
                m_refreshApplications = true;
                if (m_metricsOn)
                    m_metricsTrigger.fire();
            } else if (message.payload.empty()) {
                co_return base::fail("unsolicited signaling");
            } else {
                relayToEngine(message.clientId, message.payload);
            }
        }
    }

    void wireSocket()
    {
        m_socket.setMaxAllowedIncomingMessageSize(kMaxSignalMessageBytes);
        m_socket.setMaxAllowedIncomingFrameSize(kMaxSignalMessageBytes);
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_anchor,
            [this](const QString &text) { arrived(text.toStdString()); });
        QObject::connect(&m_socket, &QWebSocket::binaryMessageReceived, &m_anchor,
            [this](const QByteArray &data) { arrived(data.toStdString()); });
        QObject::connect(
            &m_socket, &QWebSocket::pong, &m_anchor, [this](quint64, const QByteArray &) {
                if (m_online)
                    m_deadline = m_clock.steadyNow() + kPongWait;
            });
        QObject::connect(&m_socket, &QWebSocket::connected, &m_anchor, [this] { wake(); });
        QObject::connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
            &m_anchor, [this](QAbstractSocket::SocketError) {
                if (!m_failure)
                    m_failure = base::Error::network(
                        "websocket: " + m_socket.errorString().toStdString(), false);
                wake();
            });
        QObject::connect(&m_socket, &QWebSocket::disconnected, &m_anchor, [this] {
            if (!m_failure) {
                std::string why = "websocket: connection closed";
                if (m_socket.closeCode() != QWebSocketProtocol::CloseCodeNormal
                    || !m_socket.closeReason().isEmpty())
                    why += " (" + std::to_string(int(m_socket.closeCode())) + " "
                        + m_socket.closeReason().toStdString() + ")";
                m_failure = base::Error::network(why, false);
            }
            wake();
        });
    }

    QCoro::Task<base::Status> connect()
    {
        const QUrl url(QString::fromStdString(signalUrl(m_options.Server)));
        QSslConfiguration tls;
        if (m_options.TLSConfig) {
            tls = *m_options.TLSConfig;
        } else {
            tls = QSslConfiguration::defaultConfiguration();
            tls.setProtocol(QSsl::TlsV1_2OrLater);
        }
        tls.setAllowedNextProtocols({QByteArray("http/1.1")});
        m_socket.setSslConfiguration(tls);
        QUrl proxyUrl(QString::fromStdString(m_options.Server));
        const QList<QNetworkProxy> proxies
            = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(proxyUrl));
        m_socket.setProxy(
            proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.front());

        QNetworkRequest request(url);
        m_socket.open(request);
        const auto limit = m_clock.steadyNow() + kHandshakeTimeout;
        while (m_socket.state() != QAbstractSocket::ConnectedState) {
            if (m_failure)
                co_return base::fail(*m_failure);
            if (m_conn.isCanceled())
                co_return base::fail(base::Error::canceled());
            const auto now = m_clock.steadyNow();
            if (now >= limit) {
                m_socket.abort();
                co_return base::fail(base::Error::network("websocket: handshake timeout", true));
            }
            const base::OneShot woken = m_wake;
            co_await base::waitAny(m_clock,
                std::chrono::ceil<std::chrono::milliseconds>(limit - now), woken.token(), m_conn);
        }
        co_return base::Status {};
    }

    void arrived(std::string text)
    {
        m_inbox.push_back(std::move(text));
        wake();
    }

    void wake() { std::exchange(m_wake, base::OneShot()).fire(); }

    // The next message, or the failure that ended the connection. The deadline may move while
    // this waits (a pong), so it is read afresh each time round.
    QCoro::Task<base::Result<std::string>> read()
    {
        for (;;) {
            if (!m_inbox.empty()) {
                std::string text = std::move(m_inbox.front());
                m_inbox.pop_front();
                co_return text;
            }
            if (m_failure)
                co_return base::fail(*m_failure);
            if (m_conn.isCanceled())
                co_return base::fail(base::Error::canceled());
            const auto now = m_clock.steadyNow();
            if (now >= m_deadline) {
                m_failure = base::Error::network("websocket: read deadline exceeded", true);
                m_socket.abort();
                co_return base::fail(*m_failure);
            }
            const base::OneShot woken = m_wake;
            co_await base::waitAny(m_clock,
                std::chrono::ceil<std::chrono::milliseconds>(m_deadline - now), woken.token(),
                m_conn);
        }
    }

    // Every message is written on the connection's thread, one at a time, so messages never
    // interleave; the socket queues what the network cannot take at once.
    base::Status write(std::string_view json)
    {
        if (m_failure)
            return base::fail(*m_failure);
        if (m_socket.state() != QAbstractSocket::ConnectedState)
            return base::fail(base::Error::network("websocket: connection closed", false));
        const QString text = QString::fromUtf8(json.data(), qsizetype(json.size()));
        if (m_socket.sendTextMessage(text) <= 0 && !json.empty())
            return base::fail(base::Error::network("websocket: write failed", false));
        return {};
    }

    base::Status sendStatus(bool paused)
    {
        std::string out;
        base::json::Writer w(out);
        w.beginObject();
        w.field("type", "host_status");
        w.field("paused", paused);
        w.endObject();
        return write(out);
    }

    bool available() const { return !m_options.Available || m_options.Available(); }

    void status(std::string_view word) const
    {
        if (m_options.Status)
            m_options.Status(word);
    }

    void record(std::string_view operation, std::string_view code, const base::Error &error)
    {
        if (m_ctx.isCanceled() || m_options.StateDir.empty())
            return;
        clientdiag::Event event = clientdiag::New(
            "agent", operation, code, base::VersionText(), base::BuildNumber(), m_clock);
        event.kind = clientdiag::Kind(error);
        event.deviceId = m_options.Identity.deviceId;
        m_diagnostics.Record(event);
    }

    void startTask(QCoro::Task<> task)
    {
        // Each task counts itself in (add) before its first wait and out (done) at its end;
        // dropping the handle leaves the coroutine running on its own.
        (void)task;
    }

    // ---- tasks beside the read loop --------------------------------------------------------

    QCoro::Task<> flushHostDiagnostics()
    {
        m_tasks.add();
        net::HttpClient client;
        client.setDirectConnection(); // unlike the signalling, never through a proxy
        if (m_options.TLSConfig)
            client.setTlsConfiguration(*m_options.TLSConfig);
        const base::CancellationToken stop = m_flusherStop;
        const std::string origin = m_options.Server;
        const std::string deviceId = m_options.Identity.deviceId;
        const std::string secret = m_options.Identity.secret;
        clientdiag::UploadFunction upload
            = [&client, origin, deviceId, secret](base::CancellationToken cancel,
                  std::vector<clientdiag::Event> events) -> QCoro::Task<base::Status> {
            return clientdiag::UploadHost(cancel,
                QDeadlineTimer(std::chrono::milliseconds(kDiagnosticsRequestTimeout)), client,
                origin, deviceId, secret, std::move(events));
        };
        while (!stop.isCanceled()) {
            (void)co_await m_diagnostics.Flush(stop, upload);
            co_await m_clock.sleep(kDiagnosticsFlushPeriod, stop);
        }
        m_tasks.done();
    }

    QCoro::Task<> keepAlive(bool lastSent)
    {
        m_tasks.add();
        const base::CancellationToken conn = m_conn;
        auto nextPing = m_clock.steadyNow() + kPingPeriod;
        for (;;) {
            co_await base::waitAny(m_clock, std::chrono::milliseconds(kAvailabilityPoll), conn);
            if (conn.isCanceled())
                break;
            if (m_clock.steadyNow() >= nextPing) {
                nextPing += kPingPeriod;
                if (m_failure || m_socket.state() != QAbstractSocket::ConnectedState) {
                    m_socket.abort();
                    break;
                }
                m_socket.ping();
            }
            const bool paused = !available();
            if (paused != lastSent) {
                if (!sendStatus(paused)) {
                    m_socket.abort();
                    break;
                }
                lastSent = paused;
            }
        }
        m_tasks.done();
    }

    QCoro::Task<> reportMetrics()
    {
        m_tasks.add();
        const base::CancellationToken conn = m_conn;
        auto nextTick = m_clock.steadyNow() + kMetricsPeriod;
        for (;;) {
            while (!m_metricsTrigger.take() && !conn.isCanceled()) {
                const auto now = m_clock.steadyNow();
                if (now >= nextTick) {
                    nextTick += kMetricsPeriod;
                    break;
                }
                co_await base::waitAny(m_clock,
                    std::chrono::ceil<std::chrono::milliseconds>(nextTick - now),
                    m_metricsTrigger.token(), conn);
            }
            if (conn.isCanceled())
                break;
            auto sample = co_await takeSample(conn);
            if (conn.isCanceled())
                break;
            if (!sample) {
                record("metrics", "OPERATION_FAILED", sample.error());
                continue;
            }
            const bool force = m_refreshApplications.exchange(false);
            devicestats::ApplicationList apps = co_await installedApplications(conn, force);
            if (conn.isCanceled())
                break;
            sample->applications = std::move(apps.applications);
            sample->applicationsAt = apps.at;
            sample->applicationsTruncated = apps.truncated;
            std::string out;
            base::json::Writer w(out);
            w.beginObject();
            w.field("type", "host_metrics");
            w.key("metrics");
            devicestats::WriteSnapshot(w, *sample);
            w.endObject();
            if (!write(out))
                break;
        }
        m_tasks.done();
    }

    QCoro::Task<base::Result<devicestats::Snapshot>> takeSample(base::CancellationToken conn)
    {
        if (m_options.hooks.sample)
            co_return co_await m_options.hooks.sample(conn);
        devicestats::SampleOptions options;
        options.clock = &m_clock;
        co_return co_await devicestats::Sample(conn, options);
    }

    // The package database is read on a thread of its own so that the connection's thread
    // never waits on the disk.
    QCoro::Task<devicestats::ApplicationList> installedApplications(
        base::CancellationToken conn, bool force)
    {
        if (m_options.hooks.applications)
            co_return m_options.hooks.applications(conn, force);
        struct Reading
        {
            devicestats::ApplicationList list;
            base::OneShot done;
        };
        auto reading = std::make_shared<Reading>();
        std::thread worker([reading, conn, force] {
            reading->list = devicestats::InstalledApplications(conn, force);
            reading->done.fire();
        });
        co_await base::waitAny(m_clock, std::nullopt, reading->done.token());
        worker.join();
        co_return std::move(reading->list);
    }

    // ---- sessions --------------------------------------------------------------------------

    base::Status sendDecision(
        std::string_view clientId, bool allow, std::string_view reason, bool withHostMode)
    {
        std::string out;
        base::json::Writer w(out);
        w.beginObject();
        w.field("type", "session_decision");
        w.field("client_id", clientId);
        w.field("allow", allow);
        if (withHostMode)
            w.field("host_mode", "");
        w.field("reason", reason);
        w.endObject();
        return write(out);
    }

    base::Status sendSessionMessage(
        std::string_view type, std::string_view clientId, std::string_view reason = {})
    {
        std::string out;
        base::json::Writer w(out);
        w.beginObject();
        w.field("type", type);
        w.field("client_id", clientId);
        if (!reason.empty())
            w.field("reason", reason);
        w.endObject();
        return write(out);
    }

    // A new "native-" folder in the state folder, its path absolute.
    base::Result<std::string> makeSessionFolder()
    {
        if (auto s = base::EnsurePrivateDir(m_options.StateDir); !s)
            return base::fail(s.error());
        std::error_code ec;
        fs::path state = fs::absolute(m_options.StateDir, ec);
        if (ec)
            return base::fail(base::Error::system(ec.value(), "state folder"));
        std::string pattern = (state / "native-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return base::fail(base::Error::fileOperation("mkdir", pattern, errno));
        return pattern;
    }

    QCoro::Task<base::Status> sessionRequest(const ServerMessage &request)
    {
        const std::uint64_t noted = m_group->ownerStops();
        const std::string clientId = request.clientId;
        if (m_engines.size() >= std::size_t(kMaxSessions) || m_engines.count(clientId)
            || !available()) {
            const bool paused = m_options.Available && !m_options.Available();
            co_return sendDecision(clientId, false, paused ? "HOST_PAUSED" : "DEVICE_BUSY", false);
        }
        const bool approved
            = !m_options.Identity.unattendedPassword.empty() && m_group->ownerStops() == noted;
        if (!approved) {
            if (auto s = sendDecision(clientId, false, "DENIED", true); !s)
                co_return s;
            status(kStatusDenied);
            co_return base::Status {};
        }

        auto folder = makeSessionFolder();
        if (!folder)
            co_return base::fail(folder.error());
        EngineStart start;
        start.enginePath = m_options.Engine;
        start.sessionFolder = *folder;
        start.deviceId = m_options.Identity.deviceId;
        start.accessPassword = base::SecureBytes(m_options.Identity.unattendedPassword);
        start.iceServers = m_iceServers;
        auto started = co_await StartEngine(m_conn, std::move(start), m_options.hooks.engine);
        if (!started) {
            record("engine-start", "ENGINE_FAILED", started.error());
            status(kStatusEngineFailed);
            (void)removeNativeDir(m_options.StateDir, *folder);
            if (auto s = sendDecision(clientId, false, "ENGINE_FAILED", true); !s)
                co_return s;
            status(kStatusDenied);
            co_return base::Status {};
        }
        std::shared_ptr<Engine> engine = std::move(*started);

        auto session = std::make_shared<hostSession>();
        session->engine = engine;
        session->controllerName = request.controllerName;
        session->controllerID = request.controllerId.empty() ? clientId : request.controllerId;
        if (!m_group->accept(session, noted)) {
            engine->Close();
            co_await base::waitAny(
                m_clock, std::chrono::milliseconds(kEngineCleanupTimeout), engine->Finished());
            (void)removeNativeDir(m_options.StateDir, *folder);
            co_return sendDecision(clientId, false, "DENIED", false);
        }
        m_engines[clientId] = engine;

        const std::shared_ptr<sessionchat::Session> &chat = engine->Chat();
        const std::string owner
            = m_options.Identity.displayName.empty() ? hostName() : m_options.Identity.displayName;
        chat->Participants(owner, request.controllerName);
        attachHistory(*chat, request.controllerId);

        base::CancellationToken sessionCtx = m_conn.child();
        if (m_options.Chat)
            m_options.Chat(sessionCtx, chat);
        startTask(relaySession(clientId, engine, session, sessionCtx, *folder));

        if (auto s = sendDecision(clientId, true, "DENIED", true); !s)
            co_return s;
        if (m_metricsOn)
            m_metricsTrigger.fire();
        status(kStatusApproved);
        co_return base::Status {};
    }

    void attachHistory(sessionchat::Session &chat, const std::string &controllerId)
    {
        if (controllerId.empty() || controllerId.size() > 128)
            return;
        auto owner = chatOwnerScope(m_options.hooks.consoleUsers);
        if (!owner)
            return;
        if (!m_archive) {
            accounts::ChatArchiveOptions options;
            options.protection = m_options.hooks.protection;
            options.clock = &m_clock;
            auto opened = accounts::OpenChatArchive(m_options.StateDir, options);
            if (!opened)
                return;
            m_archive = std::shared_ptr<accounts::ChatArchive>(std::move(*opened));
        }
        const std::string key = conversationKey(m_options.Server, controllerId, *owner);
        (void)chat.SetHistory(std::make_shared<chatHistory>(m_archive, key));
    }

    void sessionClosed(const std::string &clientId)
    {
        if (m_metricsOn)
            m_metricsTrigger.fire();
        auto it = m_engines.find(clientId);
        if (it == m_engines.end())
            return;
        std::shared_ptr<Engine> engine = std::move(it->second);
        m_engines.erase(it);
        engine->Close();
        if (m_engines.empty())
            status(kStatusEnded);
    }

    void relayToEngine(const std::string &clientId, const std::string &payload)
    {
        auto it = m_engines.find(clientId);
        if (it == m_engines.end())
            return;
        if (!it->second->Send(payload, clientId))
            it->second->Close();
    }

    QCoro::Task<> relaySession(std::string clientId, std::shared_ptr<Engine> engine,
        std::shared_ptr<hostSession> session, base::CancellationToken sessionCtx,
        std::string folder)
    {
        m_relays.add();
        const base::CancellationToken conn = m_conn;
        bool active = false;
        for (;;) {
            if (engine->Done().isCanceled())
                break;
            if (conn.isCanceled()) {
                engine->Close();
                break;
            }
            const base::CancellationToken changed = engine->Messages().changed();
            if (auto payload = engine->Messages().tryPop()) {
                std::string out;
                base::json::Writer w(out);
                w.beginObject();
                w.field("client_id", clientId);
                w.field("payload", *payload);
                w.endObject();
                if (!write(out)) {
                    engine->Close();
                    break;
                }
                continue;
            }
            if (!active && engine->Connected().isCanceled()) {
                active = true;
                (void)sendSessionMessage("session_active", clientId);
                if (auto s = m_group->connected(sessionCtx, session, m_options.SessionUI); !s) {
                    record("session-ui", "OPERATION_FAILED", s.error());
                    engine->Close();
                    break;
                }
                continue;
            }
            std::vector<base::CancellationToken> tokens {changed, engine->Done(), conn};
            if (!active)
                tokens.push_back(engine->Connected());
            co_await base::waitAny(m_clock, std::nullopt, std::move(tokens));
        }
        m_group->remove(session);
        (void)sendSessionMessage(
            "session_end", clientId, session->ownerEnded ? "OWNER_DISCONNECTED" : "TRANSPORT_LOST");
        co_await base::waitAny(
            m_clock, std::chrono::milliseconds(kEngineCleanupTimeout), engine->Finished());
        (void)removeNativeDir(m_options.StateDir, folder);
        m_relays.done();
        sessionCtx.cancel();
    }

    // ---- the end ---------------------------------------------------------------------------

    QCoro::Task<> shutdown()
    {
        for (auto &[clientId, engine] : m_engines)
            engine->Close();
        co_await m_relays.wait(m_clock);
        m_engines.clear();
        if (m_archive)
            m_archive->Close();
        m_conn.cancel();
        m_conn.removeCallback(m_closeId);
        m_socket.abort();
        m_flusherStop.cancel();
        co_await m_tasks.wait(m_clock);
        m_group.reset();
    }

    Options m_options;
    base::CancellationToken m_ctx;
    base::Clock &m_clock;
    clientdiag::Queue m_diagnostics;
    QObject m_anchor; // queued calls onto the connection's thread
    QWebSocket m_socket;
    base::json::Document m_doc;
    std::deque<std::string> m_inbox;
    std::optional<base::Error> m_failure;
    base::OneShot m_wake;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_online = false;

    base::CancellationToken m_conn;
    base::CancellationToken::CallbackId m_closeId = 0;
    base::CancellationToken m_flusherStop;
    base::json::Value m_iceServers = base::json::Value::array();
    bool m_metricsOn = false;
    Trigger m_metricsTrigger;
    std::atomic<bool> m_refreshApplications = false;
    std::map<std::string, std::shared_ptr<Engine>> m_engines;
    std::shared_ptr<sessionGroup> m_group;
    std::shared_ptr<accounts::ChatArchive> m_archive;
    WaitGroup m_relays;
    WaitGroup m_tasks;
};

} // namespace

QCoro::Task<base::Status> Run(base::CancellationToken ctx, Options options)
{
    auto connection = std::make_unique<Connection>(std::move(ctx), std::move(options));
    co_return co_await connection->run();
}

base::Status removeNativeDir(const std::string &stateDir, const std::string &dir)
{
    std::error_code ec;
    const fs::path state = fs::absolute(stateDir, ec).lexically_normal();
    if (ec)
        return base::fail(base::Error::system(ec.value(), "state folder"));
    const fs::path target = fs::absolute(dir, ec).lexically_normal();
    if (ec)
        return base::fail(base::Error::system(ec.value(), "session folder"));
    const fs::path relative = target.lexically_relative(state);
    const std::string text = relative.string();
    if (relative.empty() || text == "." || text == ".." || text.rfind("../", 0) == 0
        || target.filename().string().rfind("native-", 0) != 0)
        return base::fail(std::string(kOutsideSessionFolder));
    // Every step below the state folder must be a real folder: a symbolic link on the way could
    // lead the removal anywhere.
    fs::path step = state;
    for (const fs::path &part : relative) {
        step /= part;
        struct stat st
        {
        };
        if (::lstat(step.c_str(), &st) != 0)
            return base::fail(base::Error::fileOperation("lstat", step.string(), errno));
        if (!S_ISDIR(st.st_mode))
            return base::fail(std::string(kOutsideSessionFolder));
    }
    fs::remove_all(target, ec);
    if (ec)
        return base::fail(base::Error::system(ec.value(), "remove " + target.string()));
    return {};
}

} // namespace agent
