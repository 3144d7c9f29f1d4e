#pragma once

// The session window of one connection to a remote computer: the only path between that
// session and the core. Engine messages leave through SendAsync as the core command "native",
// peer frames through ExtensionAsync inside "skillBridgeSend", and every core event of the
// connection enters through Receive. It shows the remote screen from the engine's shared
// memory, turns the user's keys and pointer into the remote computer's input, keeps text
// copy and paste in step, shows the remote cursor and the owner's pointer, reconnects after a
// drop, and lives inside a SessionShell window that several sessions may share.
//
// Threads: the user-interface thread only; frames are read on a pool thread and painted back
// on this one. Coroutines started here check that the view still exists after every wait.

#include "desktop/files/file_requests.h"
#include "desktop/files/remote_session.h"
#include "desktop/session/chat_history.h"
#include "desktop/session/keyboard_codes.h"
#include "desktop/session/keyboard_shortcuts.h"
#include "desktop/session/peer_queries.h"
#include "desktop/session/session_information.h"
#include "desktop/session/session_settings.h"
#include "desktop/shell/async_lock.h"
#include "desktop/shell/failure.h"
#include "desktop/shell/native_frames.h"
#include "internal/base/cancel.h"
#include "internal/base/json.h"

#include <QCursor>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QFrame;
class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QMouseEvent;
class QPushButton;
class QScrollArea;
class QSplitter;
class QWheelEvent;

namespace base {
class Clock;
}

namespace desktop::files {
class FileSession;
class FilesWindow;
} // namespace desktop::files

namespace desktop {

class ComputerInformationView;
class ConnectionTrafficChart;
class CoreBridge;
class DiagnosticTrace;
class FrameWorker;
class SessionChatPanel;
class SessionScreen;
class SessionShell;
class SessionViewport;

class RemoteWindow : public files::RemoteSession
{
public:
    using Value = base::json::Value;
    // A peer frame's members in the order they are written.
    using PeerFrame = std::vector<std::pair<std::string, Value>>;
    using CoreCall
        = std::function<QCoro::Task<Outcome<Value>>(std::string command, Value arguments)>;
    // Reads a section into the buffer as NativeFrames::Read does: a consistent frame takes the
    // buffer over, every other outcome leaves it in place.
    using FrameReader = std::function<Outcome<NativeFrames::Frame>(
        const std::string &section, std::vector<std::uint8_t> &buffer)>;

    // What the view talks to; tests replace each.
    struct Services
    {
        CoreCall call;
        base::Clock *clock = nullptr; // the system clock when null
        FrameReader read; // NativeFrames::Read when empty
        DiagnosticTrace *diagnostics = nullptr; // nothing is recorded when null
    };

    RemoteWindow(CoreBridge &core, std::string connectionId, std::string device, QString name,
        DiagnosticTrace *diagnostics = nullptr);
    RemoteWindow(Services services, std::string connectionId, std::string device, QString name);
    ~RemoteWindow() override;

    const std::string &ConnectionId() const { return m_connectionId; }
    const std::string &Device() const override { return m_device; }
    const QString &Name() const override { return m_name; }
    // Session state the main window and the later parts read.
    bool IsAuthenticated() const { return m_connected; }
    bool Connected() const { return m_connected; }
    bool Ended() const { return m_ended; }
    bool EndedByUser() const { return m_endedByUser; }
    bool IsClosed() const { return m_closed; }
    bool WasConnected() const { return m_wasConnected; }
    bool Reconnecting() const { return m_reconnecting; }
    bool Presented() const { return m_presented; }
    const QString &Mode() const { return m_mode; }
    const std::string &HostPlatform() const { return m_hostPlatform; }
    const std::string &ReportedPlatform() const { return m_reportedPlatform; }
    const std::string &Route() const { return m_route; }
    const Value &PerformanceStatistics() const { return m_performance; }
    bool SupportsSecureAttention() const { return m_supportsSecureAttention; }
    bool SupportsLock() const { return m_supportsLock; }
    bool CopyContextReady() const { return m_copyContextReady; }
    bool ClipboardReady() const { return m_clipboardReady; }
    bool PointerSupported() const { return m_pointerSupported; }
    bool LocalPointerBlocked() const { return m_localPointerBlocked; }
    bool RemoteInputBlocked() const { return m_remoteInputBlocked; }
    std::optional<QPoint> OwnerPointer() const { return m_ownerPointer; }
    std::optional<std::chrono::system_clock::time_point> ConnectedSince() const
    {
        return m_connectedSince;
    }
    QSize RemoteFrameSize() const { return m_frameSize; }
    const std::optional<std::string> &LatestFrameSection() const { return m_latestSection; }
    const std::string &FrameFailure() const { return m_frameFailure; }
    const std::optional<QCursor> &ViewportCursor() const { return m_viewportCursor; }
    QPoint CursorHotspot() const { return m_cursorHotspot; }
    // A copy of the frame on screen: its pixels are read into again two frames later.
    QImage FrameImage() const { return m_frame.copy(); }
    bool IsFullScreen() const { return m_fullScreen; }
    bool RailOpen() const { return m_railOpen; }
    bool RailChatTab() const { return m_railChatTab; }
    double RailWidth() const { return m_railWidth; }
    const QString &Title() const { return m_title; }
    void SetTitle(const QString &title);

    // Settings of the session (set by the settings dialog).
    QString LocalName;
    bool ClipboardSync = true;
    bool LiteralShortcuts = false;
    int ReconnectMinutes = 3;
    QString ScaleMode = QStringLiteral("fit");
    // Quality, displays and the settings dialog (remote_window_settings.cpp).
    int QualityIndex = SessionSettings::kInitialQuality;
    // Counts quality requests, so that one queued behind a newer one is dropped.
    std::uint64_t QualityGeneration = 0;
    // Keeps at most one setBitrate in flight.
    AsyncLock QualityLock;
    // The host's display list and the selected one's index as decimal text.
    SessionSettings::Displays Displays;
    // The settings dialog's performance text while the dialog is open.
    QPointer<QLabel> PerformanceLabel;
    QString QualityText() const;
    std::chrono::system_clock::time_point HostClipboardQuietUntil {};
    std::optional<std::string> HeldHostClipboardText;
    AsyncLock ClipboardLock;

    // --- Core channel.
    // Sends one engine message through the core; true when the core took it. Nothing is sent
    // while the view is not connected or closed.
    QCoro::Task<bool> SendAsync(Value message);
    // Sends one peer frame inside "skillBridgeSend".
    QCoro::Task<bool> ExtensionAsync(PeerFrame payload) override;
    // One core event of this connection.
    void Receive(const Value &event);
    // Asks the core to end the session.
    QCoro::Task<void> DisconnectAsync();
    // Sends a query to the host's peer service and waits for its answer (none on time-out).
    QCoro::Task<std::optional<Value>> QueryAsync(std::string protocol, std::string type,
        std::optional<std::string> digest, std::chrono::milliseconds timeout);

    // --- Input.
    QCoro::Task<void> ReleaseInput();
    // Key handlers of the Viewport; each is also how the Android edit buttons press keys.
    void KeyDownRemote(QKeyEvent *event);
    void KeyUpRemote(QKeyEvent *event);
    QCoro::Task<void> KeyDownAsync(Key key, Modifiers modifiers);
    QCoro::Task<void> KeyUpAsync(Key key);
    // A point of the Viewport onto the remote frame.
    std::optional<QPoint> Map(QPointF viewportPoint, bool clamp) const;
    QCoro::Task<void> MouseAsync(
        QString eventType, QPointF point, int button, int wheelDeltaX, int wheelDeltaY);
    void SetPointerLock(bool blocked);
    // The pointer lock check box of the session settings dialog, added to its panel.
    QCheckBox *AddPointerSettings(QWidget *panel);

    // --- Frames and cursor.
    void SetRemoteCursor(const Value &message);
    QImage SnapshotPreview() const;

    // --- Reconnect.
    void ConnectionLost();
    void StartReconnect(bool manual);
    void CancelReconnect();
    void ReconnectClick();

    // --- Hosting.
    SessionShell *HostWindow();
    QWidget *HostWidget() override;
    bool IsVisible() const;
    bool IsActive() const;
    void Show();
    void Hide();
    void Close();
    void RaiseClosed();
    void PresentInSameWindow(RemoteWindow *other);
    void OpenMode(const QString &mode);
    void PulsePreview();
    void End(const QString &status);
    void EndSession();
    void CloseIfUnused();
    void UpdateRail();
    void RefreshRailPreview(const QString &deviceId, const QImage &image);
    void RefreshSessionOverflow();
    void UpdateImageSize();
    void ToggleFullScreenByKey();
    // The shell's events, handed on.
    void HostDeactivated();
    // False when the close should not go ahead.
    bool HostClosing();
    // Buttons.
    void DisconnectClick();
    void ChatClick();
    void FilesClick();
    void ToggleRailClick();
    void CollapseToolbarClick();
    void FullWindowClick();
    void SessionOverflowClick();

    // Hooks the main window sets.
    std::function<void()> Authenticated;
    std::function<void()> Closed;
    std::function<void()> Deactivated;
    std::function<void()> FrameReady;
    // Opens a new connection to the same computer; its connection ID.
    std::function<QCoro::Task<Outcome<std::string>>()> ReconnectFunction;
    std::function<void(const std::string &connectionId)> ConnectionChanged;
    std::function<QWidget *()> RailContentFactory;
    // The computer's metrics from the main window's store: a copy of its entry, or none when
    // the store holds none or the account changed after the session started.
    std::function<std::optional<Value>()> MetricsProvider;
    // One more load of the main window's store; does nothing after an account change.
    std::function<QCoro::Task<Outcome<void>>()> MetricsRefresher;

    // The members the session's second half (settings, information, chat, files) fills.
    QCoro::Task<void> ApplyQualityAsync();
    void UpdateDisplays(const Value &message);
    // Connection information and traffic (remote_window_information.cpp).
    // Refreshes the open information dialog and the settings dialog's performance text.
    void RefreshPerformance();
    // Takes a "transportStatsUpdate".
    void UpdateTransferRates(const Value &message);
    // Before a reconnection attempt: no samples, counters, rates, route, statistics or
    // connected-since time.
    void ResetTransferRates();
    const TransferRates &Transfer() const { return m_transfer; }
    QString SessionInformationText() const;
    void RefreshInformation();
    // Runs the loader, then refreshes; core, I/O and cancellation failures are recorded and
    // end the load, any other failure is handed back.
    QCoro::Task<Outcome<void>> LoadInformationAsync(
        std::function<QCoro::Task<Outcome<void>>()> loader);
    // Shows the information dialog; ends when it closes.
    QCoro::Task<void> ShowInformationAsync();
    // A tn-chat-v1 frame of the host.
    void ReceiveChat(const Value &frame);
    // Makes the chat panel once; the rail's chat tab shows it.
    void CreateChatPanel();
    // Keeps a message the user sent in the history (and on the panel); sentAfter: the chat's
    // last history request when the message was handed over.
    void RememberLocalChat(const QString &text, ChatHistory::Ticket sentAfter);
    // The chat history, kept from the view's start and shared with the panel.
    const ChatHistory &Chat() const { return *m_chat; }
    SessionChatPanel *ChatPanel() const;
    QCoro::Task<void> SessionSettingsClick();
    void ActionsClick();
    void SessionInfoClick();
    // --- File clipboard and drop (remote_window_files.cpp).
    // The session's file window, made hidden when there is none; forgotten when it closes.
    desktop::files::FilesWindow *CreateFilePanel();
    // The file window once its file session on the host is ready.
    QCoro::Task<Outcome<desktop::files::FilesWindow *>> GetFilePanelAsync();
    // Drops of local files on the Viewport go to the host's clipboard.
    void InitializeFileDrop();
    // The file window slot: a window that keeps the session open while it is visible.
    QPointer<QWidget> FileWindow;
    // The host clipboard's revision before a copy; none when it is unknown or the host keeps no
    // file clipboard.
    QCoro::Task<std::optional<std::int64_t>> ClipboardVersionAsync();
    // The host clipboard's files onto the local clipboard, after the copy keys were sent.
    // Failures the status shows end here; other kinds reach the caller.
    QCoro::Task<Outcome<void>> CopyRemoteFilesAsync(std::int64_t revision);
    // Local files onto the host's clipboard, then (sendPaste) Ctrl+V on the host when the
    // view still has the user's keyboard. Nothing happens while another paste or copy runs.
    QCoro::Task<Outcome<void>> PasteRemoteFilesAsync(QStringList paths, bool sendPaste);
    // Hides the file clipboard's status 3.5 s later, unless the session ended meanwhile.
    QCoro::Task<void> HideFileClipboardStatus();
    // The local clipboard's revision (the file window's source).
    static std::uint32_t ClipboardRevision();
    // Hands a zr-files-v1 message of the session to the file window in the slot.
    void ReceiveFiles(const Value &message);
    // The session's file requests: their ids (first 101) and the pacer that keeps them below
    // the host's rate. Every file window of the session shares it, so a late answer to a closed
    // window's request never completes a new window's one.
    std::shared_ptr<desktop::files::FileSession> FileRequests() override;
    int DisplayCount() const { return m_displayCount; }

    // Tests: whether the view's window counts as the active one; by default it asks Qt.
    std::function<bool()> ActiveOverride;
    // The number of frames read so far.
    int FramesRead() const { return m_framesRead; }
    // The writer's number of the frame on screen.
    std::int32_t FrameIndex() const { return m_frameIndex; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class FrameWorker;
    friend class SessionViewport;
    base::Clock &clock() const;
    void buildLayout();
    void buildToolbar();
    void buildViewport();
    void buildRail();
    void initializeSessionControls();
    void initializeAndroidControls();
    QPushButton *androidButton(
        const QString &icon, const QString &label, std::function<void()> handler);
    void installHandlers();
    void receiveEngine(const std::string &type, const Value &message);
    void onHostConnected();
    void sendGreetings();
    void clipboardReceived(const Value &message);
    void receiveExtension(const Value &frame);
    void receivePointer(const Value &frame);
    void updateOwnerPointer();
    void hideOwnerPointer();
    QCoro::Task<bool> sendKey(bool press, int code);
    QCoro::Task<void> keyDownCore(Key key, Modifiers modifiers);
    QCoro::Task<bool> pasteStep();
    QCoro::Task<void> reconnectLoop(
        base::CancellationToken source, std::chrono::system_clock::time_point deadline);
    QCoro::Task<bool> reconnectAttempt(base::CancellationToken source);
    void setStatus(const QString &text, bool visible = true);
    void frameRead(const std::string &section, NativeFrames::Frame &frame);
    void frameFailed(const Failure &failure);
    bool wantsFrames() const;
    void releaseFrame();
    void clearCursor();
    void updateCollapseIcon();
    void showToolbarCard(bool shown);
    void placeRailToggle();
    void setCompactDisconnect(bool compact);
    QWidget *railBody();
    QWidget *chatRailBody();
    void detachChatPanel();
    void androidNavigate(const QString &action);
    void androidEdit(Key key);
    bool sessionKeyDown(QKeyEvent *event);

    Services m_services;
    std::string m_connectionId;
    std::string m_device;
    QString m_name;
    QString m_title = QStringLiteral("Halcyra Remote");
    QString m_mode = QStringLiteral("desktop");
    QPointer<SessionShell> m_host;

    // Session state.
    bool m_connected = false;
    bool m_closed = false;
    bool m_ended = false;
    bool m_endedByUser = false;
    bool m_wasConnected = false;
    bool m_reconnecting = false;
    bool m_presented = true;
    bool m_previewPulse = false;
    bool m_fullScreen = false;
    std::optional<std::chrono::system_clock::time_point> m_connectedSince;
    std::string m_hostPlatform = "windows";
    std::string m_reportedPlatform;
    std::string m_route = "unknown";
    Value m_performance = Value::object();
    bool m_supportsSecureAttention = false;
    bool m_supportsLock = false;
    bool m_copyContextReady = false;
    bool m_clipboardReady = false;
    std::chrono::system_clock::time_point m_lastActivity {};
    base::CancellationToken m_session;
    std::unique_ptr<PeerQueries> m_queries;
    int m_displayCount = 0;

    // Pointer service of the host.
    bool m_pointerSupported = false;
    bool m_localPointerBlocked = false;
    bool m_remoteInputBlocked = false;
    bool m_updatingPointerSettings = false;
    QPointer<QCheckBox> m_pointerLockBox;
    std::optional<QPoint> m_ownerPointer;

    // Files: made on first use.
    std::shared_ptr<desktop::files::FileSession> m_fileRequests;

    // Chat: the history from the start, the panel on first use.
    std::shared_ptr<ChatHistory> m_chat = std::make_shared<ChatHistory>();
    QPointer<SessionChatPanel> m_chatPanel;

    // Input.
    AsyncLock m_keyLock;
    std::set<Key> m_pressedShortcutKeys;
    std::set<int> m_toggleKeys;
    std::uint64_t m_inputGeneration = 0;
    PointerMotionGate<QPointF> m_motionGate;

    // Frames and cursor.
    std::optional<std::string> m_latestSection;
    std::unique_ptr<FrameWorker> m_frames;
    // The frame on screen wraps m_framePixels; m_spareFrame wraps the buffer the worker reads
    // into (drawn never).
    std::vector<std::uint8_t> m_framePixels;
    QImage m_frame;
    QImage m_spareFrame;
    QSize m_frameSize {0, 0};
    std::string m_frameFailure;
    int m_framesRead = 0;
    std::int32_t m_frameIndex = 0;
    QImage m_cursorImage;
    std::optional<QCursor> m_viewportCursor;
    QPoint m_cursorHotspot {0, 0};

    // Reconnect.
    std::optional<base::CancellationToken> m_reconnectSource;
    std::uint64_t m_reconnectSerial = 0;
    std::optional<std::chrono::system_clock::time_point> m_reconnectDeadline;

    // Hosting.
    bool m_railOpen = false;
    bool m_railChatTab = false;
    double m_railWidth = 270.0;
    std::optional<bool> m_compactDisconnect;

    // Controls.
    QSplitter *m_layout = nullptr;
    QWidget *m_column = nullptr;
    QHBoxLayout *m_toolbarRow = nullptr;
    QFrame *m_toolbarBorder = nullptr;
    QLabel *m_logo = nullptr;
    QPushButton *m_collapse = nullptr;
    QWidget *m_toolbar = nullptr;
    QWidget *m_nameBox = nullptr;
    QLabel *m_remoteName = nullptr;
    QPushButton *m_settingsButton = nullptr;
    QPushButton *m_actionsButton = nullptr;
    QPushButton *m_fullButton = nullptr;
    QPushButton *m_chatButton = nullptr;
    QPushButton *m_filesButton = nullptr;
    QPushButton *m_infoButton = nullptr;
    QPushButton *m_overflowButton = nullptr;
    QPushButton *m_disconnectButton = nullptr;
    SessionViewport *m_viewport = nullptr;
    QScrollArea *m_scroll = nullptr;
    SessionScreen *m_screen = nullptr;
    QWidget *m_ownerCanvas = nullptr;
    QLabel *m_ownerImage = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_reconnectButton = nullptr;
    QFrame *m_androidNavigation = nullptr;
    QWidget *m_androidButtons = nullptr;
    QFrame *m_rail = nullptr;
    QPushButton *m_railToggle = nullptr;
    QPointer<QWidget> m_railContent;

    // Connection information: the dialog's controls exist only while it is open.
    TransferRates m_transfer;
    QPointer<QWidget> m_informationDialog;
    QPointer<QLabel> m_informationText;
    QPointer<ComputerInformationView> m_informationView;
    QPointer<ConnectionTrafficChart> m_trafficChart;
};

} // namespace desktop
