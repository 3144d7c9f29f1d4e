// Keyboard and pointer of the session view: keys as the remote computer's scan codes, editing
// shortcuts in the host's form with the clipboard text handed over before a paste, pointer
// events in remote pixels, and the full-screen keys.

#include "desktop/session/remote_window.h"

#include "desktop/files/file_clipboard.h"
#include "desktop/session/session_geometry.h"
#include "desktop/session/session_widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollArea>
#include <QWheelEvent>

namespace desktop {

namespace {

using Value = base::json::Value;

// Translates the session view's keyboard and pointer events into JSON messages sent to the host
// through SendAsync. Key presses and releases run as coroutines serialized by m_keyLock. A key
// without a shortcut mapping is sent as its scan code, while a mapped shortcut is replayed as a
// modifier, shift and key sequence after a release-all message, with clipboard steps first for
// copy and paste. ReleaseInput bumps m_inputGeneration and empties the pressed-shortcut set, so a
// shortcut whose awaits were overtaken by a focus loss, ungrab or full-screen toggle sends no
// keys. Pointer positions from the viewport, the screen widget and the scroll viewport are mapped
// to remote frame pixels first.
Value keyMessage(const char *eventType, int code)
{
    return Value {{"type", "keyboardEvent"}, {"eventType", eventType}, {"nativeScanCode", code},
        {"lockStates", 0}};
}

// Asks the host to let go of every key and button it holds.
Value releaseAll()
{
    return Value {{"type", "sendAction"}, {"action", "releaseAllInputAction"}};
}

// The keypad flag is deliberately left out of the modifiers.
Modifiers modifiersOf(Qt::KeyboardModifiers m)
{
    return Modifiers {m.testFlag(Qt::ControlModifier), m.testFlag(Qt::ShiftModifier),
        m.testFlag(Qt::AltModifier), m.testFlag(Qt::MetaModifier)};
}

std::optional<Key> keyOf(const QKeyEvent *event)
{
    // A nullopt result makes the callers drop the event after accepting it.
    return KeyboardCodes::FromEvent(
        event->nativeScanCode(), event->key(), event->modifiers().testFlag(Qt::KeypadModifier));
}

// The text limit of one clipboard message to the host.
constexpr std::size_t kClipboardTextLimit = 61440;

} // namespace

QCoro::Task<bool> RemoteWindow::sendKey(bool press, int code)
{
    // The result is SendAsync's own success flag.
    auto sent = SendAsync(keyMessage(press ? "press" : "release", code));
    co_return co_await std::move(sent);
}

QCoro::Task<void> RemoteWindow::ReleaseInput()
{
    // keyDownCore compares this generation after its awaits; once the set is cleared, a later
    // release of a shortcut key goes out as an ordinary release.
    ++m_inputGeneration;
    m_pressedShortcutKeys.clear();
    co_await SendAsync(releaseAll());
}

void RemoteWindow::KeyDownRemote(QKeyEvent *event)
{
    // Ignored events travel on to the parent widgets while there is no presented connection.
    if (!m_connected || !m_presented) {
        event->ignore();
        return;
    }
    // Accepted before mapping, so an unmappable key still does not reach other widgets.
    event->accept();
    const auto key = keyOf(event);
    if (!key)
        return;
    auto run = KeyDownAsync(*key, modifiersOf(event->modifiers()));
    static_cast<void>(run);
}

void RemoteWindow::KeyUpRemote(QKeyEvent *event)
{
    event->accept();
    // Frees the key for sessionKeyDown's next full-screen toggle.
    m_toggleKeys.erase(event->key());
    // X repeats a held key as release and press pairs; only the presses reach the host.
    if (event->isAutoRepeat())
        return;
    const auto key = keyOf(event);
    if (!key)
        return;
    auto run = KeyUpAsync(*key);
    static_cast<void>(run);
}

QCoro::Task<void> RemoteWindow::KeyUpAsync(Key key)
{
    QPointer<RemoteWindow> self(this);
    // The shared lock keeps a release from overtaking the press sequence still running for the
    // same key; the window may be gone once the lock is granted.
    AsyncLock::Guard guard = co_await m_keyLock.Lock();
    if (!self)
        co_return;
    // A shortcut key's own release is swallowed because its replayed sequence already released
    // everything.
    if (m_pressedShortcutKeys.erase(key))
        co_return;
    co_await sendKey(false, KeyboardCodes::ScanCode(key));
}

QCoro::Task<void> RemoteWindow::KeyDownAsync(Key key, Modifiers modifiers)
{
    QPointer<RemoteWindow> self(this);
    AsyncLock::Guard guard = co_await m_keyLock.Lock();
    if (!self)
        co_return;
    co_await keyDownCore(key, modifiers);
}

// Runs with m_keyLock held by KeyDownAsync.
QCoro::Task<void> RemoteWindow::keyDownCore(Key key, Modifiers modifiers)
{
    QPointer<RemoteWindow> self(this);
    const std::uint64_t generation = m_inputGeneration;
    // Maps a shortcut from its "windows" form to the host's form; nullopt means an ordinary key.
    const auto shortcut
        = KeyboardShortcuts::Map(key, modifiers, "windows", m_hostPlatform, LiteralShortcuts);
    if (!shortcut) {
        co_await sendKey(true, KeyboardCodes::ScanCode(key));
        co_return;
    }
    // Repeated presses of a held shortcut are ignored until its release removes it from the set.
    if (!m_pressedShortcutKeys.insert(key).second)
        co_return;
    // Releasing all first keeps keys already sent as held, such as the user's modifier, from
    // mixing with the replayed sequence.
    co_await SendAsync(releaseAll());
    if (!self)
        co_return;
    Key modifier = shortcut->modifier;
    std::optional<std::int64_t> revision;
    // For copy, the file-clipboard revision is read before the keys and handed to
    // CopyRemoteFilesAsync after them.
    if (key == Key::C) {
        HostClipboardQuietUntil = {};
        // Our hosts say "linux" where Windows hosts say "windows"; both keep a file clipboard.
        if (ClipboardSync && (m_hostPlatform == "windows" || m_hostPlatform == "linux"))
            revision = co_await ClipboardVersionAsync();
        if (!self)
            co_return;
        // On a darwin host, Ctrl+C with no Meta or Shift asks the host with a 600 ms timeout; only
        // an "interrupt" answer swaps the mapped modifier for LeftCtrl, and no answer keeps the
        // mapping.
        if (m_hostPlatform == "darwin" && modifiers.control && !modifiers.meta && !modifiers.shift
            && m_copyContextReady) {
            std::string protocol = "tn-copy-context-v1", type = "query";
            auto answer = co_await QueryAsync(
                std::move(protocol), std::move(type), std::nullopt, std::chrono::milliseconds(600));
            if (!self)
                co_return;
            if (answer && answer->is_object() && answer->value("action", Value()) == "interrupt")
                modifier = Key::LeftCtrl;
        }
    } else if (key == Key::V && ClipboardSync && QApplication::clipboard()) {
        // For paste, the clipboard is handed over first and a false result stops the keys.
        if (!co_await pasteStep() || !self)
            co_return;
    }
    // A ReleaseInput during the awaits, or lost viewport focus, cancels the replay.
    if (m_inputGeneration != generation || !m_viewport->hasFocus())
        co_return;
    const int keyCode = KeyboardCodes::ScanCode(shortcut->key);
    const int shiftCode = KeyboardCodes::ScanCode(Key::LeftShift);
    // The order is modifier, optional shift, key down, key up, shift up, modifier up; each step
    // after the first checks the window, since every send suspends.
    co_await sendKey(true, KeyboardCodes::ScanCode(modifier));
    if (shortcut->shift && self)
        co_await sendKey(true, shiftCode);
    if (self)
        co_await sendKey(true, keyCode);
    if (self)
        co_await sendKey(false, keyCode);
    if (shortcut->shift && self)
        co_await sendKey(false, shiftCode);
    if (self)
        co_await sendKey(false, KeyboardCodes::ScanCode(modifier));
    // The remote file copy starts only when a revision was read, once the keys have gone out.
    if (revision && self) {
        auto copy = CopyRemoteFilesAsync(*revision);
        static_cast<void>(copy);
    }
}

// The clipboard part of a paste; false when the keys must not follow.
QCoro::Task<bool> RemoteWindow::pasteStep()
{
    QPointer<RemoteWindow> self(this);
    const QMimeData *mime = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
    QStringList paths = files::LocalPaths(mime);
    // Local files on the clipboard take the file route instead of text.
    if (!paths.isEmpty()) {
        // The file paste presses the keys itself.
        auto pasted = co_await PasteRemoteFilesAsync(std::move(paths), true);
        static_cast<void>(pasted);
        // False so keyDownCore sends nothing more.
        co_return false;
    }
    const QString text = mime && mime->hasText() ? mime->text() : QString();
    // Without text the keys still go, and the host pastes whatever its clipboard holds.
    if (text.isEmpty())
        co_return true;
    std::string utf8 = text.toStdString();
    // Text over the limit in UTF-8 bytes, such as 61441 bytes, or a clipboard channel not yet
    // ready, drops the paste completely.
    if (utf8.size() > kClipboardTextLimit || !m_clipboardReady)
        co_return false;
    // The digest is taken before the text is moved into the message, and the wait query sends it
    // along.
    const std::string digest = SessionGeometry::ClipboardDigest(utf8);
    auto sync = SendAsync(Value {{"type", "clipboardSync"}, {"text", std::move(utf8)}});
    co_await std::move(sync);
    if (!self)
        co_return false;
    std::string protocol = "tn-clipboard-ready-v1", type = "wait";
    // Waits at most 2400 ms for the host's readiness answer.
    auto answer = co_await QueryAsync(
        std::move(protocol), std::move(type), digest, std::chrono::milliseconds(2400));
    if (!self || !answer || !answer->is_object())
        co_return false;
    auto ok = answer->find("ok");
    // Keys follow only on an explicit boolean ok of true while the window is still active.
    co_return ok != answer->end() && ok->is_boolean() && ok->get<bool>() && IsActive();
}

bool RemoteWindow::sessionKeyDown(QKeyEvent *event)
{
    // Any modifier other than keypad sends the key on to the remote computer, so Ctrl+F11 is not a
    // toggle.
    const Qt::KeyboardModifiers held = event->modifiers() & ~Qt::KeypadModifier;
    if (held != Qt::NoModifier)
        return false;
    // F11 toggles only in a live presented session; Esc acts only while already in full screen.
    const bool f11 = event->key() == Qt::Key_F11 && m_presented && !m_ended;
    const bool escape = event->key() == Qt::Key_Escape && m_host && m_host->FullScreen();
    if (!f11 && !escape)
        return false;
    event->accept();
    // A press of a key still in the set is accepted without toggling again.
    if (!m_toggleKeys.insert(event->key()).second)
        return true;
    ToggleFullScreenByKey();
    return true;
}

void RemoteWindow::ToggleFullScreenByKey()
{
    // Held keys are released first so none stays pressed on the host across the switch.
    auto release = ReleaseInput();
    static_cast<void>(release);
    HostWindow()->ToggleFullscreen();
    // The state is read back from the host window rather than flipped locally.
    m_fullScreen = m_host->FullScreen();
    UpdateRail();
    m_viewport->setFocus(Qt::OtherFocusReason);
}

std::optional<QPoint> RemoteWindow::Map(QPointF viewportPoint, bool clamp) const
{
    // Without a frame size there is no mapping, and MouseAsync drops the event.
    if (m_frameSize.width() <= 0 || m_frameSize.height() <= 0)
        return std::nullopt;
    // The point moves from viewport to screen-widget coordinates before scaling to frame pixels;
    // the "actual" scale mode is passed as a flag.
    const QPointF point = m_screen->mapFrom(m_viewport, viewportPoint);
    return SessionGeometry::Map(
        point, QSizeF(m_screen->size()), m_frameSize, ScaleMode == QLatin1String("actual"), clamp);
}

QCoro::Task<void> RemoteWindow::MouseAsync(
    QString eventType, QPointF point, int button, int wheelDeltaX, int wheelDeltaY)
{
    if (!m_presented || m_remoteInputBlocked)
        co_return;
    if (eventType == QLatin1String("press"))
        hideOwnerPointer();
    // Only releases ask for clamping to the frame.
    const auto mapped = Map(point, eventType == QLatin1String("release"));
    if (!mapped)
        co_return;
    auto sent = SendAsync(Value {{"type", "mouseEvent"}, {"eventType", eventType.toStdString()},
        {"x", mapped->x()}, {"y", mapped->y()}, {"button", button}, {"wheelDeltaX", wheelDeltaX},
        {"wheelDeltaY", wheelDeltaY}});
    co_await std::move(sent);
}

bool RemoteWindow::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    // Events of any other watched object go to the base filter.
    if (!widget || (widget != m_viewport && widget != m_screen && widget != m_scroll->viewport()))
        return QWidget::eventFilter(watched, event);
    // Every position is converted to viewport coordinates, which Map expects.
    const auto at = [&](QPointF p) { return widget->mapTo(m_viewport, p); };
    switch (event->type()) {
    case QEvent::MouseMove: {
        const QPointF p = at(static_cast<QMouseEvent *>(event)->position());
        // The motion gate may drop moves, but each move is consumed either way.
        if (m_motionGate.Accept(p)) {
            hideOwnerPointer();
            auto sent = MouseAsync(QStringLiteral("move"), p, 0, 0, 0);
            static_cast<void>(sent);
        }
        return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        m_viewport->setFocus(Qt::MouseFocusReason);
        const Qt::MouseButtons b = mouse->buttons();
        // buttons() also holds buttons already down, so right wins over middle, then left; a
        // double click is sent as another press.
        const int button = b.testFlag(Qt::RightButton) ? 3 : b.testFlag(Qt::MiddleButton) ? 2 : 1;
        auto sent = MouseAsync(QStringLiteral("press"), at(mouse->position()), button, 0, 0);
        static_cast<void>(sent);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // button() is the one just released, mapped as right 3, middle 2, else 1.
        const int button = mouse->button() == Qt::RightButton ? 3
            : mouse->button() == Qt::MiddleButton             ? 2
                                                              : 1;
        auto sent = MouseAsync(QStringLiteral("release"), at(mouse->position()), button, 0, 0);
        static_cast<void>(sent);
        return true;
    }
    case QEvent::Wheel: {
        auto *wheel = static_cast<QWheelEvent *>(event);
        // 120 a notch in both: Qt already counts eighths of a degree, 120 to a notch.
        const QPoint delta = wheel->angleDelta();
        // One notch up gives a y delta of 120, so WheelUnits receives 1.0.
        auto sent = MouseAsync(QStringLiteral("wheel"), at(wheel->position()), 0,
            SessionGeometry::WheelUnits(delta.x() / 120.0),
            SessionGeometry::WheelUnits(delta.y() / 120.0));
        static_cast<void>(sent);
        return true;
    }
    case QEvent::Resize:
        // The session column changed its width (the window, the rail or the splitter): the
        // toolbar follows once the layout has settled.
        if (widget == m_viewport) {
            // Queued so the overflow refresh runs after the layout has settled.
            QMetaObject::invokeMethod(
                this, [this] { RefreshSessionOverflow(); }, Qt::QueuedConnection);
        }
        return QWidget::eventFilter(watched, event);
    case QEvent::UngrabMouse: {
        // The pointer capture (held by whichever of these took the press) went elsewhere while
        // a button may still be down: the host must not keep it pressed. Focus and activation
        // losses release through their own handlers.
        auto release = ReleaseInput();
        static_cast<void>(release);
        return QWidget::eventFilter(watched, event);
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void RemoteWindow::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    // Losing focus releases whatever the host still holds as pressed.
    auto release = ReleaseInput();
    static_cast<void>(release);
}

} // namespace desktop
