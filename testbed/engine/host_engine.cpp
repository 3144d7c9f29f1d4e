/*
 * Runs the host side of a session, driven by messages and callbacks on the event loop. handle()
 * takes hello and then connect from standard input. registerAndSignal() then walks the device
 * interface (provision, heartbeat, signal token, access code, ICE config) and opens signalling.
 * onPayload() answers a session-initiate with a one-time token and the loopback listener's port,
 * and onHello() admits the TCP controller that proves the access code. From then on onPeerFrame()
 * records input and clipboard text while a timer streams synthetic pictures, and fatal steps end
 * the process through fail().
 */
#include "testbed/engine/host_engine.h"

#include "testbed/engine/jingle.h"
#include "testbed/engine/video_frames.h"

#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/platform/sas_injector.h"

#include <QTcpSocket>

namespace testbed {

using base::json::Value;
using namespace std::chrono_literals;

namespace {
// Frames are skipped while this much is still unsent, so a slow controller gets fresh pictures
// instead of a growing queue.
constexpr qint64 kMaxVideoBacklog = 512 * 1024;
} // namespace

HostEngine::HostEngine(HostSettings settings, EngineIo io)
    : m_settings(std::move(settings))
    , m_io(std::move(io))
{
    m_helloTimer.setSingleShot(true);
    // Closes a pending controller link that has not sent its hello before the timer ran out.
    QObject::connect(&m_helloTimer, &QTimer::timeout, &m_listener, [this] {
        if (m_pending)
            m_pending->close();
    });
    QObject::connect(
        &m_listener, &QTcpServer::newConnection, &m_listener, [this] { onNewConnection(); });
    QObject::connect(&m_video, &QTimer::timeout, &m_listener, [this] { sendVideoFrame(); });
    // The interval is integer milliseconds per frame: at 25 fps it is 40 ms, at 30 fps it is 33
    // ms.
    m_video.setInterval(std::chrono::milliseconds(1000 / m_settings.video.fps));
    if (!m_settings.inputLog.empty())
        m_inputLog.setFileName(QString::fromStdString(m_settings.inputLog));
}

// Resetting m_life first expires the weak copies held by suspended coroutines, so they return
// without touching members. Deleting through QPointer::data() is a no-op for links that are
// already gone.
HostEngine::~HostEngine()
{
    m_life.reset();
    delete m_pending.data();
    delete m_peer.data();
}

// Unknown types are ignored. skillBridgeSend and clipboardSync are dropped without a word when the
// field is missing or no controller has been admitted.
void HostEngine::handle(const Value &message)
{
    const std::string type = StringField(message, "type").value_or("");
    if (type == "hello") {
        // The exitEarly fault ends the process before hello is marked, so a later connect would be
        // refused.
        if (m_settings.faults.exitEarly)
            return m_io.exit(kExitEarlyCode);
        m_hello = true;
    } else if (type == "connect") {
        onConnect(message);
    } else if (type == "skillBridgeSend") {
        const auto data = StringField(message, "data");
        if (data && m_peer)
            (void)m_peer->send(Value {{"type", "text"}, {"data", *data}});
    } else if (type == "clipboardSync") {
        // Stands in for the host's own clipboard changing.
        const auto text = StringField(message, "text");
        if (text && m_peer)
            (void)m_peer->send(Value {{"type", "clipboard"}, {"text", *text}});
    }
}

void HostEngine::onConnect(const Value &message)
{
    // A connect before hello only reports an error and the process keeps running; a second connect
    // after a successful one is ignored.
    if (!m_hello)
        return emitEvent(Value {{"type", "error"}, {"errorCode", "HELLO_REQUIRED"}});
    if (m_config)
        return; // configured once for the engine's life

    Config config;
    const auto url = LoopbackSignalUrl(StringField(message, "signalingServerUrl").value_or(""));
    config.apiKey = StringField(message, "apiKey").value_or("");
    config.deviceId = StringField(message, "deviceId").value_or("");
    config.accessCode = StringField(message, "accessCode").value_or("");
    // Any empty field, or a URL that LoopbackSignalUrl rejects, emits INVALID_CONFIG and exits
    // with code 2.
    if (!url || config.apiKey.empty() || config.deviceId.empty() || config.accessCode.empty()) {
        emitEvent(Value {{"type", "error"}, {"errorCode", "INVALID_CONFIG"}});
        return m_io.exit(2);
    }
    config.signalUrl = *url;
    m_config = std::move(config);

    // With the errorEvent fault the config is kept but registration never starts.
    if (m_settings.faults.errorEvent)
        return emitEvent(Value {{"type", "error"}, {"errorCode", "TEST_FAULT"}});
    emitEvent(Value {{"type", "hostStateChanged"}, {"state", "STARTING"}});
    registerAndSignal();
}

QCoro::Task<base::Result<Value>> HostEngine::callDevice(
    QByteArray method, QString path, QByteArray authorization, QByteArray body)
{
    // The request reuses the signalling URL's host and port with an http scheme. The api key is
    // always sent, a bearer only when one is given, and a JSON content type only with a body.
    net::HttpRequest request;
    request.method = method;
    request.url = m_config->signalUrl;
    request.url.setScheme("http");
    request.url.setPath(path);
    request.timeout = 10s;
    using Header = QPair<QByteArray, QByteArray>;
    request.headers.append(Header("X-API-Key", QByteArray::fromStdString(m_config->apiKey)));
    if (!authorization.isEmpty())
        request.headers.append(Header("Authorization", "Bearer " + authorization));
    if (!body.isEmpty()) {
        request.headers.append(Header("Content-Type", "application/json"));
        request.body = body;
    }
    auto response = co_await m_http.send(std::move(request));
    if (!response)
        co_return base::fail(response.error());
    // Any status but 200 becomes an error carrying the status and the trimmed body;
    // registerAndSignal() tells 403 apart through it.
    if (response->status != 200) {
        co_return base::fail(
            base::Error::httpStatus(response->status, response->body.trimmed().toStdString()));
    }
    co_return base::json::ParseObject(response->body.toStdString());
}

QCoro::Task<> HostEngine::registerAndSignal()
{
    // Checked after every co_await: the engine may have been destroyed while the request was in
    // flight, and touching members then would reach freed memory.
    std::weak_ptr<int> life = m_life;
    const QString device = "/v1/devices/" + QString::fromStdString(m_config->deviceId);

    auto provision = co_await callDevice("POST", "/v1/devices:provision", {});
    if (life.expired())
        co_return;
    // The provision answer must carry a non-empty device_secret, which is the bearer for every
    // later call.
    const auto secret = provision ? StringField(*provision, "device_secret") : std::nullopt;
    if (!secret || secret->empty())
        co_return fail("DEVICE_API_FAILED", "provision");
    const QByteArray bearer = QByteArray::fromStdString(*secret);

    auto heartbeat = co_await callDevice("POST", device + "/heartbeat", bearer);
    if (life.expired())
        co_return;
    if (!heartbeat)
        co_return fail("DEVICE_API_FAILED", "heartbeat");

    auto token = co_await callDevice("POST", device + "/signal-tokens", bearer);
    if (life.expired())
        co_return;
    const auto signalToken = token ? StringField(*token, "signal_token") : std::nullopt;
    if (!signalToken || signalToken->empty())
        co_return fail("DEVICE_API_FAILED", "signal token");

    std::string code = m_config->accessCode;
    // The wrongAccessCode fault alters the code so the endpoint refuses it. A 403 maps to
    // ACCESS_CODE_REJECTED, any other failure to DEVICE_API_FAILED.
    if (m_settings.faults.wrongAccessCode)
        code += "-wrong";
    const QByteArray body
        = QByteArray::fromStdString(base::json::Encode(Value {{"access_code", code}}));
    auto confirmed = co_await callDevice("PUT", device + "/access-code", bearer, body);
    if (life.expired())
        co_return;
    if (!confirmed) {
        if (confirmed.error().httpStatusCode() == 403)
            co_return fail("ACCESS_CODE_REJECTED", confirmed.error().describe());
        co_return fail("DEVICE_API_FAILED", "access code");
    }

    auto ice = co_await callDevice("GET", "/v1/ice-config", bearer);
    if (life.expired())
        co_return;
    // Only the success of the ICE call is checked; its contents are not used here.
    if (!ice)
        co_return fail("DEVICE_API_FAILED", "ice config");

    std::optional<Value> auth;
    // The noAuth fault opens signalling without an auth message, so the close handler below
    // reports SIGNALING_REJECTED.
    if (!m_settings.faults.noAuth) {
        auth = Value {{"type", "auth"}, {"signal_token", *signalToken}, {"role", "host"},
            {"device_id", m_config->deviceId}};
    }
    m_signal = std::make_unique<SignalClient>(
        SignalClient::Handlers {[this](const Value &) { onSignalReady(); },
            [this](const std::string &clientId, const std::string &payload) {
                onPayload(clientId, payload);
            },
            [this](bool wasAuthenticated) {
                // A close before auth_ok is a failure with exit code 1; a close after it ends the
                // engine normally with code 0.
                if (!wasAuthenticated)
                    return fail("SIGNALING_REJECTED", "signalling closed before auth_ok");
                m_io.log("signalling closed");
                m_io.exit(0);
            }});
    m_signal->open(m_config->signalUrl, std::move(auth));
}

void HostEngine::onSignalReady()
{
    // Port 0 lets the system choose; onPayload() reads the chosen port back into each
    // session-accept.
    if (!m_listener.listen(QHostAddress::LocalHost, 0))
        return fail("LISTEN_FAILED", m_listener.errorString().toStdString());
    emitEvent(Value {{"type", "hostStateChanged"}, {"state", "READY"}});
    // The flood fault sends kFloodPayloads transport-info messages numbered from 0 and stops at
    // the first send that is refused.
    if (m_settings.faults.flood) {
        for (int i = 0; i < kFloodPayloads; ++i) {
            JingleMessage noise;
            noise.action = std::string(jingle::kTransportInfo);
            noise.sid = "flood";
            noise.sequence = i;
            if (!m_signal->sendPayload(EncodeJingle(noise)))
                break;
        }
    }
}

void HostEngine::onPayload(const std::string &clientId, const std::string &payload)
{
    auto message = ParseJingle(payload);
    if (!message) {
        m_io.log("ignored payload: " + message.error().text());
        return;
    }
    // Each session-initiate replaces the sid, client id and channel token, so only the latest
    // offer's token can admit a controller.
    if (message->action == jingle::kSessionInitiate) {
        auto token = base::RandomHex(32);
        if (!token)
            return fail("RANDOM_FAILED", token.error().text());
        m_sid = message->sid;
        m_clientId = clientId;
        m_channelToken = *token;
        JingleMessage accept;
        accept.action = std::string(jingle::kSessionAccept);
        accept.sid = m_sid;
        accept.initiator = message->initiator;
        accept.candidateHost = "127.0.0.1";
        accept.candidatePort = m_listener.serverPort();
        accept.candidateToken = m_channelToken;
        (void)m_signal->sendPayload(EncodeJingle(accept));
    } else if (message->action == jingle::kSessionTerminate && message->sid == m_sid) {
        if (m_peer)
            m_peer->close();
    }
}

void HostEngine::onNewConnection()
{
    while (QTcpSocket *socket = m_listener.nextPendingConnection()) {
        // One controller at a time, and only while a session offer is open.
        if (m_peer || m_pending || m_channelToken.empty()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_pending = new PeerLink(socket,
            PeerLink::Handlers {[this](PeerLink &link, Value frame) {
                                    // Frames go to onPeerFrame() once the link is admitted and to
                                    // onHello() while it is pending; frames from any other link
                                    // are dropped.
                                    if (&link == m_peer)
                                        onPeerFrame(frame);
                                    else if (&link == m_pending)
                                        onHello(&link, frame);
                                },
                [this](PeerLink &link, base::Status) { onPeerClosed(&link); }});
        m_helloTimer.start(5s);
    }
}

void HostEngine::onHello(PeerLink *link, const Value &frame)
{
    m_helloTimer.stop();
    const auto sid = StringField(frame, "sid").value_or("");
    const auto token = StringField(frame, "token").value_or("");
    const auto proof = StringField(frame, "proof").value_or("");
    // The proof binds the access code to this offer's token and sid, so neither a replayed proof
    // nor the token alone is accepted. The comparisons take constant time.
    const bool valid = StringField(frame, "type") == "hello" && !m_channelToken.empty()
        && sid == m_sid && base::ConstantTimeEqual(token, m_channelToken)
        && base::ConstantTimeEqual(proof, AccessProof(m_config->accessCode, m_channelToken, m_sid));
    if (!valid) {
        (void)link->send(Value {{"type", "denied"}, {"errorCode", "4"}});
        link->close();
        return;
    }
    // Clearing the token makes it good for one use: onNewConnection() refuses every later
    // connection until a new session-initiate arrives.
    m_channelToken.clear();
    m_pending = nullptr;
    m_peer = link;
    (void)link->send(Value {{"type", "welcome"}, {"width", m_settings.video.width},
        {"height", m_settings.video.height}});
    emitEvent(Value {{"type", "clientConnected"}, {"clientId", m_clientId}});
    emitEvent(Value {{"type", "hostStateChanged"}, {"state", "CONNECTED"}});
    if (!m_settings.clipboard.empty())
        (void)link->send(Value {{"type", "clipboard"}, {"text", m_settings.clipboard}});
    // The first picture is sent at once instead of one full interval later.
    m_video.start();
    sendVideoFrame();
}

void HostEngine::onPeerFrame(const Value &frame)
{
    const std::string type = StringField(frame, "type").value_or("");
    if (type == "text") {
        if (const auto data = StringField(frame, "data"))
            emitEvent(Value {{"type", "skillMessage"}, {"data", *data}});
    } else if (type == "input") {
        const auto it = frame.find("event");
        // Only object-valued events are recorded.
        if (it != frame.end() && it->is_object()) {
            record(*it);
            // The sequence is the service's to send: one request to its socket. A host without
            // the service (the portable one) has nobody to ask, and the request goes nowhere.
            if (StringField(*it, "type") == "sendAction"
                && StringField(*it, "action") == "sendCtrlAltDel")
                (void)platform::requestSecureAttention();
        }
    } else if (type == "clipboard") {
        // Clipboard text is recorded in the input log as a clipboardSync event.
        if (const auto text = StringField(frame, "text"))
            record(Value {{"type", "clipboardSync"}, {"text", *text}});
    }
}

void HostEngine::onPeerClosed(PeerLink *link)
{
    // A closing link may be the admitted peer or the pending one, and each gets its own cleanup.
    if (link == m_peer) {
        m_peer = nullptr;
        m_video.stop();
        emitEvent(Value {{"type", "hostStateChanged"}, {"state", "DISCONNECTED"}});
    }
    if (link == m_pending) {
        m_pending = nullptr;
        m_helloTimer.stop();
    }
    // deleteLater is used because this runs from the link's own close handler, and deleting it at
    // once would destroy it mid-call.
    link->deleteLater();
}

void HostEngine::sendVideoFrame()
{
    // With 600 KiB still unsent (more than 512 KiB), this tick is skipped and the index does not
    // advance.
    if (!m_peer || m_peer->pendingBytes() > kMaxVideoBacklog)
        return;
    const Picture picture
        = RenderSyntheticPicture(m_settings.video.width, m_settings.video.height, m_videoIndex);
    (void)m_peer->send(Value {{"type", "video"}, {"index", m_videoIndex}, {"width", picture.width},
        {"height", picture.height}, {"y", base::Base64Encode(picture.y)},
        {"u", base::Base64Encode(picture.u)}, {"v", base::Base64Encode(picture.v)}});
    ++m_videoIndex;
}

void HostEngine::record(const Value &event)
{
    if (m_settings.inputLog.empty())
        return;
    // The log is opened on first use in append mode. If opening fails the event is lost and the
    // next record() tries again.
    if (!m_inputLog.isOpen() && !m_inputLog.open(QIODevice::Append | QIODevice::WriteOnly)) {
        m_io.log("cannot open the input log");
        return;
    }
    m_inputLog.write(QByteArray::fromStdString(base::json::Encode(event) + "\n"));
    // Flushed after each line so that a reader sees every event as soon as it is recorded.
    m_inputLog.flush();
}

void HostEngine::emitEvent(const Value &event)
{
    // A send fails once standard output is no longer read, and the engine then exits with code 1.
    if (!m_io.send(event))
        m_io.exit(1); // nobody reads us any more
}

// The reason goes only to the log; the event carries just the code, and the process then exits
// with code 1.
void HostEngine::fail(const std::string &code, const std::string &why)
{
    m_io.log("host engine failed: " + why);
    emitEvent(Value {{"type", "error"}, {"errorCode", code}});
    m_io.exit(1);
}

} // namespace testbed
