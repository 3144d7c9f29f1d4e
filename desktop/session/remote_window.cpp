/*
 * Runs the window of one remote session. It sends engine messages through the core's "native"
 * call, and Receive hands each engine event to the handler for its type: connection, video,
 * cursor, displays, clipboard, statistics or peer frames. It speaks the peer protocols by wrapping
 * each frame in a "skillBridgeSend" message. Peer questions get ids from PeerQueries and end when
 * a frame with the same id arrives; video frames are read by the FrameWorker that videoFrameReady
 * wakes. m_connected and m_closed gate sending, m_ended drops every event except session-ended,
 * and cancelling m_session ends any query still waiting.
 */
#include "desktop/session/remote_window.h"

#include "desktop/session/session_chat_panel.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/core_bridge.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/clock.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSysInfo>

namespace desktop {

namespace {

using Value = base::json::Value;
using base::json::FlagOf;
using base::json::TextOf;

// True only when the key is present and holds a string; used before each TextOf whose absence must
// be told apart from an empty value.
bool hasText(const Value &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// Writes the pairs in the order the PeerFrame holds them, so each protocol's frames keep a fixed
// key order.
std::string encodeFrame(const RemoteWindow::PeerFrame &payload)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    for (const auto &[key, value] : payload)
        w.field(key, value);
    w.endObject();
    return out;
}

} // namespace

// The core is captured by reference, so it must outlive the window. Leaving the clock null selects
// the system clock, and leaving the reader empty selects NativeFrames::Read.
RemoteWindow::RemoteWindow(CoreBridge &core, std::string connectionId, std::string device,
    QString name, DiagnosticTrace *diagnostics)
    : RemoteWindow(Services {[&core](std::string command, Value arguments) {
                                 return core.CallAsync(std::move(command), std::move(arguments));
                             },
                       nullptr, {}, diagnostics},
        std::move(connectionId), std::move(device), std::move(name))
{ }

RemoteWindow::RemoteWindow(
    Services services, std::string connectionId, std::string device, QString name)
    : RemoteSession(nullptr)
    , LocalName(QSysInfo::machineHostName())
    , m_services(std::move(services))
    , m_connectionId(std::move(connectionId))
    , m_device(std::move(device))
    , m_name(std::move(name))
{
    // Built first: it takes clock(), which reads m_services, already set by the initializer list.
    m_queries = std::make_unique<PeerQueries>(clock());
    buildLayout();
    SetTitle(m_name + QStringLiteral(" — Halcyra Remote"));
    initializeSessionControls();
    initializeAndroidControls();
    InitializeFileDrop();
    installHandlers();
    FrameReader reader = m_services.read;
    if (!reader) {
        reader = [](const std::string &section, std::vector<std::uint8_t> &buffer) {
            return NativeFrames::Read(section, &buffer);
        };
    }
    // Made last, because it takes the whole window once the layout and handlers exist.
    m_frames = std::make_unique<FrameWorker>(*this, std::move(reader));
}

RemoteWindow::~RemoteWindow()
{
    // Cancelling the session token first ends any query still waiting, and the worker is destroyed
    // before its latest section is forgotten.
    m_session.cancel();
    m_frames.reset();
    if (m_latestSection)
        NativeFrames::Forget(*m_latestSection);
    if (!m_closed) {
        m_closed = true;
        if (m_reconnectSource)
            m_reconnectSource->cancel();
        if (Closed) {
            // Closed is moved out before the call, so it runs at most once even if the callback
            // touches the window.
            auto closed = std::move(Closed);
            closed();
        }
    }
    // The host is deleted only while it still shows this window.
    if (m_host && m_host->Content() == this)
        m_host->deleteLater();
}

base::Clock &RemoteWindow::clock() const
{
    return m_services.clock ? *m_services.clock : base::SystemClock();
}

QCoro::Task<bool> RemoteWindow::SendAsync(Value message)
{
    if (!m_connected || m_closed)
        co_return false;
    QPointer<RemoteWindow> self(this);
    // A mouse event may also send an activity frame. The activity frame is itself a
    // "skillBridgeSend" message, so sending it never recurses into this branch.
    const bool mouse = TextOf(message, "type") == "mouseEvent";
    CoreCall call = m_services.call;
    // The view may be gone when the reply comes (closed while the core went away): nothing of
    // it is read after the wait unless it still exists.
    DiagnosticTrace *diagnostics = m_services.diagnostics;
    // call and diagnostics are copied before the wait, because the window may be destroyed while
    // the reply is outstanding.
    auto replyTask
        = call("native", Value {{"connection", m_connectionId}, {"message", std::move(message)}});
    auto reply = co_await std::move(replyTask);
    if (!reply) {
        if (diagnostics)
            diagnostics->Failure("session", "send-failed", reply.error());
        co_return false;
    }
    if (!self || !mouse)
        co_return true;
    const auto now = clock().now();
    // Sends at most one activity frame per 200 ms of mouse traffic. Example: after one at 0 ms, a
    // mouse event at 150 ms sends none and one at 250 ms sends the next.
    if (now - m_lastActivity >= std::chrono::milliseconds(200)) {
        m_lastActivity = now;
        auto activity = ExtensionAsync({{"protocol", "tn-controller-v1"}, {"type", "activity"}});
        co_await std::move(activity);
    }
    co_return true;
}

QCoro::Task<bool> RemoteWindow::ExtensionAsync(PeerFrame payload)
{
    // The message's keys are written in the order the engine's documentation lists them.
    Value message = Value::object();
    message["type"] = "skillBridgeSend";
    message["data"] = encodeFrame(payload);
    co_return co_await SendAsync(std::move(message));
}

std::shared_ptr<desktop::files::FileSession> RemoteWindow::FileRequests()
{
    // Created on first use and shared, so every caller gets the same file session.
    if (!m_fileRequests)
        m_fileRequests = std::make_shared<desktop::files::FileSession>(clock());
    return m_fileRequests;
}

QCoro::Task<void> RemoteWindow::DisconnectAsync()
{
    CoreCall call = m_services.call;
    auto replyTask = call("disconnect", Value {{"connection", m_connectionId}});
    auto reply = co_await std::move(replyTask);
    // The reply is awaited but ignored; a failed disconnect is not reported.
    static_cast<void>(reply);
}

QCoro::Task<std::optional<Value>> RemoteWindow::QueryAsync(std::string protocol, std::string type,
    std::optional<std::string> digest, std::chrono::milliseconds timeout)
{
    QPointer<RemoteWindow> self(this);
    // The lambda holds only a QPointer, so once the window is gone nothing is sent and the query
    // ends by its time-out or its token.
    auto send = [self, protocol, type, digest](const std::string &id) -> QCoro::Task<void> {
        if (!self)
            co_return;
        PeerFrame frame {{"protocol", protocol}, {"type", type}, {"id", id}};
        if (digest)
            frame.emplace_back("digest", *digest);
        auto sent = self->ExtensionAsync(std::move(frame));
        co_await std::move(sent);
    };
    // m_session is the token, so the destructor's cancel ends this query with none.
    co_return co_await m_queries->QueryAsync(std::move(send), timeout, m_session);
}

void RemoteWindow::Receive(const Value &event)
{
    if (m_closed || !event.is_object())
        return;
    // Session-ended is handled even after m_ended: a terminal one ends the window for good, any
    // other goes to ConnectionLost for a retry.
    if (TextOf(event, "type") == "session-ended") {
        if (FlagOf(event, "terminal")) {
            CancelReconnect();
            // The engine may report the drop just before the core's final word: the session
            // was ended on purpose, so it must not read as an interruption to retry.
            if (m_ended) {
                m_reconnecting = false;
                setStatus(t("Sesja zakończona"));
            }
            End(t("Sesja zakończona"));
            m_reconnectButton->hide();
        } else {
            ConnectionLost();
        }
        return;
    }
    // After the session has ended, every other event is dropped, and an event counts only when its
    // message is an object with a text type.
    if (m_ended)
        return;
    auto message = event.find("message");
    if (message == event.end() || !message->is_object() || !hasText(*message, "type"))
        return;
    receiveEngine(TextOf(*message, "type"), *message);
}

void RemoteWindow::receiveEngine(const std::string &type, const Value &message)
{
    if (type == "onHostConnected") {
        onHostConnected();
    } else if (type == "onHostConnectionFailed") {
        // errorCode "4" ends the session with the password message and no retry; any other failure
        // is treated as a lost connection.
        if (TextOf(message, "errorCode") == "4") {
            CancelReconnect();
            End(t("Nie udało się połączyć. Sprawdź hasło komputera."));
            m_reconnectButton->hide();
        } else {
            ConnectionLost();
        }
    } else if (type == "onHostDisconnected") {
        ConnectionLost();
    } else if (type == "videoFrameReady") {
        // The section name is kept for the destructor's Forget, and a frame without one clears it.
        m_latestSection = hasText(message, "sharedMemoryName")
            ? std::optional(TextOf(message, "sharedMemoryName"))
            : std::nullopt;
        m_frames->Wake();
    } else if (type == "cursorShapeChanged") {
        SetRemoteCursor(message);
    } else if (type == "displayListChanged") {
        UpdateDisplays(message);
    } else if (type == "clipboardReceived") {
        clipboardReceived(message);
    } else if (type == "hostCapabilities") {
        m_supportsSecureAttention = FlagOf(message, "supportsSendAttentionSequence");
        m_supportsLock = FlagOf(message, "supportsLockWorkstation");
    } else if (type == "performanceStatsUpdate") {
        m_performance = message;
        RefreshPerformance();
    } else if (type == "transportStatsUpdate") {
        // A statistics update without a route keeps the last one, whereas routeChanged without a
        // route sets "unknown".
        if (hasText(message, "route"))
            m_route = TextOf(message, "route");
        UpdateTransferRates(message);
    } else if (type == "routeChanged") {
        m_route = hasText(message, "route") ? TextOf(message, "route") : "unknown";
    } else if (type == "skillBridgeResponse") {
        // Missing data parses as an empty object, whose empty protocol matches no branch of
        // receiveExtension.
        const std::string data = hasText(message, "data") ? TextOf(message, "data") : "{}";
        auto frame = base::json::Parse(data);
        if (frame && frame->is_object())
            receiveExtension(*frame);
    }
}

void RemoteWindow::onHostConnected()
{
    // Authenticated fires only on the change from not connected to connected, while
    // m_connectedSince keeps the time of the first connection across reconnects.
    if (!m_connected && Authenticated)
        Authenticated();
    m_connected = true;
    if (!m_connectedSince)
        m_connectedSince = clock().now();
    m_wasConnected = true;
    CancelReconnect();
    // Clearing the deadline lets the next outage start a fresh reconnect budget.
    m_reconnectDeadline.reset();
    m_reconnectButton->hide();
    showToolbarCard(true);
    // The reconnecting text has no English entry in the table.
    setStatus(m_reconnecting ? QStringLiteral("Ponowne łączenie… Czekam na obraz.")
                             : t("Oczekiwanie na obraz…"));
    m_viewport->setFocus(Qt::OtherFocusReason);
    ApplyQualityAsync();
    if (m_chatPanel)
        m_chatPanel->SetConnected(true);
    // The greetings go out on every connect, so a reconnected host hears them again.
    sendGreetings();
    if (m_mode != QLatin1String("desktop"))
        OpenMode(m_mode);
}

void RemoteWindow::sendGreetings()
{
    const PeerFrame greetings[] = {
        {{"protocol", "tn-chat-v1"}, {"type", "hello"}},
        {{"protocol", "tn-chat-v1"}, {"type", "identity"}, {"name", LocalName.toStdString()}},
        {{"protocol", "zr-files-v1"}, {"id", 1}, {"op", "hello"}},
        {{"protocol", "tn-copy-context-v1"}, {"type", "hello"}},
        {{"protocol", "tn-clipboard-ready-v1"}, {"type", "hello"}},
        {{"protocol", "tn-pointer-v1"}, {"type", "hello"}},
        {{"protocol", "tn-android-v1"}, {"type", "hello"}},
    };
    // Each call hands its frame to the core before it first waits, so they leave in order.
    for (const PeerFrame &frame : greetings) {
        auto sent = ExtensionAsync(frame);
        static_cast<void>(sent);
    }
}

void RemoteWindow::clipboardReceived(const Value &message)
{
    // Host text is taken only when clipboard sync is on, the window is active and the message has
    // text.
    if (!ClipboardSync || !IsActive() || !QApplication::clipboard() || !hasText(message, "text"))
        return;
    const std::string text = TextOf(message, "text");
    if (ClipboardLock.IsHeld()) {
        // While the lock is held, the latest host text waits in HeldHostClipboardText instead of
        // reaching the local clipboard.
        HeldHostClipboardText = text;
        return;
    }
    // During the quiet period after a local change, host text is dropped rather than held.
    if (clock().now() < HostClipboardQuietUntil)
        return;
    QApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

void RemoteWindow::receiveExtension(const Value &frame)
{
    const std::string protocol = TextOf(frame, "protocol");
    const std::string type = TextOf(frame, "type");
    if (protocol == "tn-android-v1") {
        // An android ready frame counts only on a live, unended connection, and only then shows
        // the navigation controls.
        if (m_connected && !m_ended && type == "ready" && TextOf(frame, "platform") == "android") {
            m_hostPlatform = m_reportedPlatform = "android";
            m_androidNavigation->show();
        }
    } else if (protocol == "tn-pointer-v1") {
        receivePointer(frame);
    } else if (protocol == "tn-chat-v1") {
        ReceiveChat(frame);
    } else if (protocol == "zr-files-v1") {
        const std::string platform = TextOf(frame, "platform");
        // Only the four known platform names are taken; any other value leaves the platform as it
        // was.
        if (platform == "darwin" || platform == "windows" || platform == "linux"
            || platform == "android")
            m_hostPlatform = m_reportedPlatform = platform;
        ReceiveFiles(frame);
    } else if (protocol == "tn-copy-context-v1" || protocol == "tn-clipboard-ready-v1") {
        if (type == "ready")
            (protocol == "tn-copy-context-v1" ? m_copyContextReady : m_clipboardReady) = true;
        // A frame with a text id completes the query waiting for it; Complete returns false and
        // nothing happens when no query waits for that id.
        if (hasText(frame, "id"))
            m_queries->Complete(TextOf(frame, "id"), frame);
    }
}

void RemoteWindow::receivePointer(const Value &frame)
{
    const std::string type = TextOf(frame, "type");
    if (type == "ready" || type == "state") {
        // The supported flag changes only when the frame carries a boolean for it; otherwise the
        // last value stays.
        if (auto it = frame.find("supported"); it != frame.end() && it->is_boolean())
            m_pointerSupported = it->get<bool>();
        m_localPointerBlocked = FlagOf(frame, "local_blocked");
        m_remoteInputBlocked = FlagOf(frame, "remote_blocked");
        // Set while the box is updated, so its toggled signal reaches SetPointerLock and returns
        // at once instead of echoing the host's state back.
        m_updatingPointerSettings = true;
        if (m_pointerLockBox) {
            m_pointerLockBox->setEnabled(m_pointerSupported);
            m_pointerLockBox->setChecked(m_localPointerBlocked);
        }
        m_updatingPointerSettings = false;
    } else if (type == "position") {
        // Positions are ignored with more than one display, and must fall inside the frame: with a
        // 1920 by 1080 frame, x 1920 is rejected and x 1919.5 is taken as 1919.
        if (m_displayCount > 1)
            return;
        auto x = frame.find("x");
        auto y = frame.find("y");
        if (x == frame.end() || y == frame.end() || !x->is_number() || !y->is_number())
            return;
        const double px = x->get<double>();
        const double py = y->get<double>();
        if (px >= 0 && px < m_frameSize.width() && py >= 0 && py < m_frameSize.height()) {
            m_ownerPointer = QPoint(int(px), int(py));
            updateOwnerPointer();
        }
    }
}

void RemoteWindow::SetPointerLock(bool blocked)
{
    if (m_updatingPointerSettings)
        return;
    QPointer<RemoteWindow> self(this);
    auto run = [](QPointer<RemoteWindow> self, bool blocked) -> QCoro::Task<void> {
        co_await self->ReleaseInput();
        if (!self)
            co_return;
        // The local flag is stored even when the host does not support the lock, but a "set" frame
        // goes out only when it does.
        self->m_localPointerBlocked = blocked;
        if (!self->m_pointerSupported)
            co_return;
        // The core and the host take the "set" frame only with both flags; the remote one is
        // the host's last word, which this side cannot change.
        auto sent = self->ExtensionAsync({{"protocol", "tn-pointer-v1"}, {"type", "set"},
            {"local_blocked", blocked}, {"remote_blocked", self->m_remoteInputBlocked}});
        co_await std::move(sent);
    };
    auto started = run(self, blocked);
    static_cast<void>(started);
}

QCheckBox *RemoteWindow::AddPointerSettings(QWidget *panel)
{
    auto *box = new QCheckBox(t("Zablokuj mysz przy zdalnym komputerze"), panel);
    box->setObjectName(QStringLiteral("PointerLockBox"));
    box->setChecked(m_localPointerBlocked);
    box->setEnabled(m_pointerSupported);
    box->setCursor(Qt::PointingHandCursor);
    box->setToolTip(t("Dla hosta Windows. Fizyczny Esc odblokowuje obie myszy."));
    connect(box, &QCheckBox::toggled, this, [this](bool checked) { SetPointerLock(checked); });
    // The box is added to the panel's layout only when the panel has one; it is kept so that
    // receivePointer can update it.
    if (panel->layout())
        panel->layout()->addWidget(box);
    m_pointerLockBox = box;
    return box;
}

void RemoteWindow::updateOwnerPointer()
{
    if (!m_ownerPointer || m_cursorImage.isNull() || m_frameSize.width() <= 0)
        return;
    const QPoint origin = m_screen->mapTo(m_viewport, QPoint(0, 0));
    // Scales the frame to fit the screen and centres it. Example: a 1000 by 800 screen showing
    // 1920 by 1080 gives s of about 0.5208 and a vertical margin of (800 - 562.5) / 2 = 118.75, so
    // a pointer at (960, 540) with hotspot (0, 0) lands at 500 and 400 from the origin.
    const double s = std::min(double(m_screen->width()) / m_frameSize.width(),
        double(m_screen->height()) / m_frameSize.height());
    if (s <= 0)
        return;
    // The screen draws the frame centred; the owner's pointer follows it.
    const double ox = origin.x() + (m_screen->width() - m_frameSize.width() * s) * 0.5;
    const double oy = origin.y() + (m_screen->height() - m_frameSize.height() * s) * 0.5;
    const int left = int(ox + (m_ownerPointer->x() - m_cursorHotspot.x()) * s);
    const int top = int(oy + (m_ownerPointer->y() - m_cursorHotspot.y()) * s);
    m_ownerImage->setGeometry(
        left, top, int(m_cursorImage.width() * s), int(m_cursorImage.height() * s));
    // The image is placed even while hidden and is shown only while the screen is presented.
    m_ownerImage->setVisible(m_presented);
}

void RemoteWindow::hideOwnerPointer()
{
    // Clearing the point keeps updateOwnerPointer idle until the next position frame.
    m_ownerPointer.reset();
    m_ownerImage->hide();
}

void RemoteWindow::setStatus(const QString &text, bool visible)
{
    m_status->setText(text);
    m_status->setVisible(visible);
}

void RemoteWindow::SetTitle(const QString &title)
{
    // The title is stored even without a host, and it reaches the host only while the host shows
    // this window.
    m_title = title;
    if (m_host && m_host->Content() == this)
        m_host->setWindowTitle(title);
}

} // namespace desktop
