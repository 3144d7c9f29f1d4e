/*
 * Plays the client side of a remote session for tests: handle takes JSON control messages, and
 * answers and events go out through EngineIo. After hello and connectToHost it opens a
 * SignalClient and sends a Jingle session-initiate; on the matching session-accept it opens a TCP
 * PeerLink to the loopback port and sends a hello carrying an access proof. The first peer frame
 * must be a welcome that arrives within ten seconds. After that, input, clipboard and text go to
 * the link, while video frames are published to shared memory and announced, with stats on a
 * timer. Flags in the settings' faults turn on deliberate misbehaviour at set points.
 */
#include "testbed/engine/client_engine.h"

#include "testbed/engine/jingle.h"

#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/device_id.h"
#include "internal/base/native_frame.h"

#include <QTcpSocket>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <unistd.h>

namespace testbed {

using base::json::Value;
using namespace std::chrono_literals;

// Both timer connections use m_stats as their context object, so they are dropped when m_stats is
// destroyed.
ClientEngine::ClientEngine(
    ClientSettings settings, EngineIo io, std::chrono::milliseconds statsInterval)
    : m_settings(std::move(settings))
    , m_io(std::move(io))
{
    m_welcomeTimer.setSingleShot(true);
    QObject::connect(&m_welcomeTimer, &QTimer::timeout, &m_stats, [this] {
        // A missing welcome is reported as TIMEOUT; the close that follows cannot report again,
        // because connectionFailed reports only once per channel.
        connectionFailed("TIMEOUT");
        if (m_link)
            m_link->close();
    });
    m_stats.setInterval(statsInterval);
    QObject::connect(&m_stats, &QTimer::timeout, &m_stats, [this] { sendStats(); });
}

ClientEngine::~ClientEngine()
{
    // Deletes the link at once instead of later; m_link may already be null, and deleting null
    // does nothing.
    delete m_link.data();
    // The write end of the pipe that closeInput put on standard input.
    if (m_idleInput >= 0)
        ::close(m_idleInput);
}

void ClientEngine::handle(const Value &message)
{
    // Bitrate, framerate and display requests are answered even before a link exists; only display
    // "0" succeeds, the single display announced at welcome.
    const std::string type = StringField(message, "type").value_or("");
    if (type == "hello")
        return onHello(message);
    if (type == "connectToHost")
        return onConnectToHost(message);

    if (type == "setBitrate" || type == "setFramerate") {
        return emitEvent(Value {{"type", type + "Response"}, {"success", true}});
    }
    if (type == "selectDisplay") {
        const auto display = StringField(message, "displayId").value_or("");
        return emitEvent(Value {{"type", "selectDisplayResponse"}, {"displayId", display},
            {"success", display == "0"}});
    }
    if (!m_welcomed || !m_link)
        return; // nothing to carry it to yet
    if (type == "mouseEvent" || type == "keyboardEvent" || type == "sendAction") {
        // The copy sent to the peer leaves out connectionId.
        Value event = message;
        event.erase("connectionId");
        (void)m_link->send(Value {{"type", "input"}, {"event", std::move(event)}});
        if (type == "sendAction") {
            emitEvent(Value {{"type", "actionResult"},
                {"action", StringField(message, "action").value_or("")}, {"success", true}});
        }
    } else if (type == "clipboardSync") {
        if (const auto text = StringField(message, "text"))
            (void)m_link->send(Value {{"type", "clipboard"}, {"text", *text}});
    } else if (type == "skillBridgeSend") {
        if (const auto data = StringField(message, "data"))
            (void)m_link->send(Value {{"type", "text"}, {"data", *data}});
    }
}

void ClientEngine::onHello(const Value &message)
{
    // Faults are checked in this order, so exitEarly wins over every other fault.
    if (m_settings.faults.exitEarly)
        return m_io.exit(kExitEarlyCode);
    if (m_settings.faults.silentHello)
        return;
    if (m_settings.faults.closedInput)
        closeInput();
    if (m_settings.faults.lingeringOutput)
        leaveOutputHolder();
    const auto version = message.find("protocol_version");
    // protocol_version must be the number 3; a missing field, a string "3" or any other number
    // gets UNSUPPORTED_PROTOCOL.
    if (version == message.end() || !version->is_number() || version->get<double>() != 3)
        return emitEvent(Value {{"type", "error"}, {"errorCode", "UNSUPPORTED_PROTOCOL"}});
    const auto device = StringField(message, "deviceId").value_or("");
    if (!base::IsDeviceId(device))
        return emitEvent(Value {{"type", "error"}, {"errorCode", "INVALID_HELLO"}});
    m_hello = true;
    // For device "123456789012" the client id is "client_123456789012"; it is sent in auth and as
    // the Jingle initiator.
    m_clientId = "client_" + device;
    emitEvent(Value {{"type", "helloResponse"}, {"protocolVersion", 3}, {"success", true},
        {"codecs", Value::array({"i420"})}});
}

void ClientEngine::closeInput()
{
    // A pipe that nobody writes takes the place of standard input: the core's end of the real
    // one has no reader any more, while this engine's input sees nothing and it runs on.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return m_io.log("closed-input: no pipe");
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    // Keeps the write end open so that reads from standard input wait instead of seeing end of
    // file.
    m_idleInput = fds[1];
}

void ClientEngine::leaveOutputHolder()
{
    // The event is encoded before the fork, so the child only has to write bytes.
    base::StringWriter lastEvent;
    if (!base::WriteNative(lastEvent, Value {{"type", "error"}, {"errorCode", "LINGERING"}})
        || m_io.outputFd < 0)
        return m_io.log("lingering-output: no event");
    const int output = m_io.outputFd;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Blocked across the fork, so that the holder takes SIGTERM only through its wait.
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &term, &before);
    // The child keeps the output as descriptor 3, waits up to 60 seconds for SIGTERM, writes the
    // last event and exits; the parent records its pid in lingering-output.pid in the working
    // directory.
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Only what a forked child of a threaded program may call from here on.
        ::setpgid(0, 0);
        ::dup2(output, 3);
        ::close_range(4, ~0U, 0);
        // Not the engine's input, nor the standard error that its starter may read to the end.
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        // The limit ends the holder even when no SIGTERM ever comes.
        const timespec limit {60, 0};
        (void)::sigtimedwait(&term, nullptr, &limit);
        (void)!::write(3, lastEvent.data.data(), lastEvent.data.size());
        ::_exit(0);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // The signal mask is restored above even when the fork failed.
    if (holder < 0)
        return m_io.log("lingering-output: no fork");
    // Its own group from here on, whether or not it has run yet: the kill of the engine's group
    // must miss it.
    ::setpgid(holder, holder);
    std::ofstream("lingering-output.pid") << holder;
}

void ClientEngine::onConnectToHost(const Value &message)
{
    // connectToHost before a successful hello is refused.
    if (!m_hello)
        return emitEvent(Value {{"type", "error"}, {"errorCode", "HELLO_REQUIRED"}});
    // A second connect is ignored once a signalling client exists.
    if (m_signal)
        return; // one host per engine
    const auto url = LoopbackSignalUrl(StringField(message, "serverUrl").value_or(""));
    const auto token = StringField(message, "signalToken").value_or("");
    m_hostDevice = StringField(message, "deviceId").value_or("");
    m_accessCode = StringField(message, "accessCode").value_or("");
    // Stored before the checks, so even the INVALID_CONFIG reply carries this connectionId through
    // emitEvent.
    m_connectionId = StringField(message, "connectionId").value_or("");
    if (!url || token.empty() || m_hostDevice.empty() || m_accessCode.empty()) {
        return emitEvent(Value {{"type", "connectToHostResponse"}, {"success", false},
            {"errorCode", "INVALID_CONFIG"}});
    }
    if (m_settings.faults.errorEvent)
        return emitEvent(Value {{"type", "error"}, {"errorCode", "TEST_FAULT"}});
    emitEvent(Value {{"type", "connectToHostResponse"}, {"success", true}});

    std::optional<Value> auth;
    // With the noAuth fault, no auth message is given to the SignalClient.
    if (!m_settings.faults.noAuth) {
        auth = Value {{"type", "auth"}, {"role", "client"}, {"device_id", m_hostDevice},
            {"client_id", m_clientId}, {"signal_token", token}};
    }
    m_signal = std::make_unique<SignalClient>(
        SignalClient::Handlers {[this](const Value &) { onSignalReady(); },
            [this](const std::string &, const std::string &payload) { onPayload(payload); },
            [this](bool wasAuthenticated) {
                emitEvent(Value {{"type", "signalingStateChanged"}, {"state", "closed"}});
                // A close before authentication fails the engine; a close after it ends the engine
                // with code 0.
                if (!wasAuthenticated)
                    return fail("SIGNALING_REJECTED", "signalling closed before auth_ok");
                m_io.log("signalling closed");
                m_io.exit(0);
            }});
    emitEvent(Value {{"type", "signalingStateChanged"}, {"state", "connecting"}});
    m_signal->open(*url, std::move(auth));
}

void ClientEngine::onSignalReady()
{
    emitEvent(Value {{"type", "signalingStateChanged"}, {"state", "connected"}});
    // The session id ties later payloads to this offer: onPayload drops any payload with another
    // sid.
    auto sid = base::RandomHex(8);
    if (!sid)
        return fail("RANDOM_FAILED", sid.error().text());
    m_sid = *sid;
    JingleMessage offer;
    offer.action = std::string(jingle::kSessionInitiate);
    offer.sid = m_sid;
    offer.initiator = m_clientId;
    (void)m_signal->sendPayload(EncodeJingle(offer));
    // The flood fault sends kFloodPayloads transport-info payloads numbered from 0, stopping at
    // the first send that fails.
    if (m_settings.faults.flood) {
        for (int i = 0; i < kFloodPayloads; ++i) {
            JingleMessage noise;
            noise.action = std::string(jingle::kTransportInfo);
            noise.sid = m_sid;
            noise.sequence = i;
            if (!m_signal->sendPayload(EncodeJingle(noise)))
                break;
        }
    }
}

void ClientEngine::onPayload(const std::string &payload)
{
    auto message = ParseJingle(payload);
    if (!message) {
        m_io.log("ignored payload: " + message.error().text());
        return;
    }
    if (message->sid != m_sid)
        return;
    // Only the first accept opens a channel; a terminate closes the current link if there is one.
    if (message->action == jingle::kSessionAccept && !m_link)
        connectChannel(message->candidatePort, message->candidateToken);
    else if (message->action == jingle::kSessionTerminate && m_link)
        m_link->close();
}

void ClientEngine::connectChannel(int port, const std::string &token)
{
    auto *socket = new QTcpSocket();
    // Lets a failure on this new channel be reported even after an earlier channel reported one.
    m_failed = false;
    m_link = new PeerLink(socket,
        PeerLink::Handlers {[this](PeerLink &, Value frame) { onPeerFrame(frame); },
            [this](PeerLink &link, base::Status) { onPeerClosed(link); }});
    const std::string code
        = m_settings.faults.wrongAccessCode ? m_accessCode + "-wrong" : m_accessCode;
    Value hello {{"type", "hello"}, {"sid", m_sid}, {"token", token},
        {"proof", AccessProof(code, token, m_sid)}};
    // The hello goes out once TCP is connected; with m_link as context, the connection is dropped
    // if the link is deleted first.
    QObject::connect(socket, &QTcpSocket::connected, m_link.data(), [this, hello] {
        if (m_link)
            (void)m_link->send(hello);
    });
    socket->connectToHost(QHostAddress::LocalHost, quint16(port));
    // The welcome has to arrive within ten seconds of the connect attempt.
    m_welcomeTimer.start(10s);
}

void ClientEngine::onPeerFrame(const Value &frame)
{
    const std::string type = StringField(frame, "type").value_or("");
    if (!m_welcomed) {
        // Any first frame stops the timer; only a welcome opens the session.
        m_welcomeTimer.stop();
        if (type == "welcome") {
            m_welcomed = true;
            // The size is read as a double, truncated to int, and becomes the single display's
            // size.
            const int width = frame.value("width", 0.0);
            const int height = frame.value("height", 0.0);
            emitEvent(Value {{"type", "onHostConnected"}});
            emitEvent(Value {{"type", "routeChanged"}, {"route", "direct"}});
            emitEvent(Value {{"type", "hostCapabilities"}, {"supportsSendAttentionSequence", false},
                {"supportsLockWorkstation", false}});
            emitEvent(Value {{"type", "displayListChanged"},
                {"displays",
                    Value::array({Value {
                        {"id", "0"}, {"width", width}, {"height", height}, {"primary", true}}})}});
            m_stats.start();
        } else {
            // A denied frame passes on its own errorCode, or "4" when it has none; any other first
            // frame is PROTOCOL_ERROR.
            connectionFailed(type == "denied" ? StringField(frame, "errorCode").value_or("4")
                                              : "PROTOCOL_ERROR");
            if (m_link)
                m_link->close();
        }
        return;
    }
    if (type == "text") {
        if (const auto data = StringField(frame, "data"))
            emitEvent(Value {{"type", "skillBridgeResponse"}, {"data", *data}});
    } else if (type == "clipboard") {
        if (const auto text = StringField(frame, "text"))
            emitEvent(Value {{"type", "clipboardReceived"}, {"text", *text}});
    } else if (type == "video") {
        onVideo(frame);
    }
}

void ClientEngine::onVideo(const Value &frame)
{
    const auto index = frame.find("index");
    // Frames without a numeric index, with a plane that is not valid base64, or that ValidPicture
    // rejects are dropped without an event.
    if (index == frame.end() || !index->is_number())
        return;
    Picture picture;
    picture.width = frame.value("width", 0.0);
    picture.height = frame.value("height", 0.0);
    auto y = base::Base64Decode(StringField(frame, "y").value_or(""));
    auto u = base::Base64Decode(StringField(frame, "u").value_or(""));
    auto v = base::Base64Decode(StringField(frame, "v").value_or(""));
    if (!y || !u || !v)
        return;
    picture.y = std::move(*y);
    picture.u = std::move(*u);
    picture.v = std::move(*v);
    if (!ValidPicture(picture))
        return;

    // A new writer is made for the first frame and on any size change; after one failed creation,
    // frames that need a writer are dropped without another attempt.
    if (!m_frames || m_frames->width() != picture.width || m_frames->height() != picture.height) {
        if (m_framesFailed)
            return;
        m_frames.reset();
        auto writer = SharedFrameWriter::Create(picture.width, picture.height);
        if (!writer) {
            m_framesFailed = true;
            m_io.log("cannot create the frame section: " + writer.error().describe());
            return emitEvent(Value {{"type", "error"}, {"errorCode", "VIDEO_OUTPUT_FAILED"}});
        }
        m_frames = std::move(*writer);
    }
    // The index is converted from the JSON double to 32 bits.
    const auto frameIndex = static_cast<std::uint32_t>(index->get<double>());
    if (!m_frames->publish(picture, frameIndex))
        return;
    // Only published frames count toward the frame rate.
    ++m_framesSinceStats;
    emitEvent(Value {{"type", "videoFrameReady"}, {"sharedMemoryName", m_frames->name()},
        {"width", picture.width}, {"height", picture.height}, {"frameIndex", frameIndex}});
}

void ClientEngine::onPeerClosed(PeerLink &link)
{
    m_welcomeTimer.stop();
    m_stats.stop();
    // Before a welcome the close is reported as CONNECT_FAILED, unless this channel already
    // reported a failure such as TIMEOUT.
    if (m_welcomed)
        emitEvent(Value {{"type", "onHostDisconnected"}});
    else
        connectionFailed("CONNECT_FAILED");
    m_welcomed = false;
    // Only the closing link's own pointer is cleared; a different current link stays in place.
    if (&link == m_link)
        m_link = nullptr;
    // deleteLater because this runs inside the link's own handler.
    link.deleteLater();
}

void ClientEngine::connectionFailed(const std::string &code)
{
    // std::exchange sets the flag and returns its old value, so only the first failure per channel
    // gets an event.
    if (std::exchange(m_failed, true))
        return;
    emitEvent(Value {{"type", "onHostConnectionFailed"}, {"errorCode", code}});
}

void ClientEngine::sendStats()
{
    if (!m_link || !m_welcomed)
        return;
    // frameRate is frames over the interval in seconds: 30 frames in a 1000 ms interval give 30.0,
    // after which the count starts again.
    const double seconds
        = std::chrono::duration<double>(std::chrono::milliseconds(m_stats.interval())).count();
    emitEvent(Value {{"type", "transportStatsUpdate"}, {"receivedBytes", m_link->bytesReceived()},
        {"sentBytes", m_link->bytesSent()}, {"route", "direct"}});
    emitEvent(Value {{"type", "performanceStatsUpdate"}, {"codec", "i420"},
        {"frameRate", m_framesSinceStats / seconds}});
    m_framesSinceStats = 0;
}

void ClientEngine::emitEvent(Value event)
{
    // An event that already names a connection keeps that name.
    if (!m_connectionId.empty() && !event.contains("connectionId"))
        event["connectionId"] = m_connectionId;
    if (!m_io.send(event))
        m_io.exit(1); // nobody reads us any more
}

// Logs the reason, reports the code as an error event and exits with 1.
void ClientEngine::fail(const std::string &code, const std::string &why)
{
    m_io.log("client engine failed: " + why);
    emitEvent(Value {{"type", "error"}, {"errorCode", code}});
    m_io.exit(1);
}

} // namespace testbed
