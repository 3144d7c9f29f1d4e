// The session window's side of its file window and of the file clipboard between the two
// desktops: the file window made (hidden) on first use, the messages of the file protocol
// handed to it, local files pasted or dropped onto the view put on the host's clipboard, and
// the host clipboard's files fetched after a copy. Only one paste or copy runs per session;
// its outcome shows in ConnectionStatus for 3.5 s.

#include "desktop/session/remote_window.h"

#include "desktop/files/file_clipboard.h"
#include "desktop/files/files_window.h"
#include "desktop/files/guard_text.h"
#include "desktop/look/event_hook.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/clock.h"

#include <QApplication>
#include <QClipboard>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QStyle>

#include <algorithm>

namespace desktop {

namespace {

constexpr std::chrono::milliseconds kCopySettle {250};
constexpr std::chrono::milliseconds kStatusShown {3500};
constexpr std::chrono::seconds kHostTextQuiet {2};
// Ctrl+V on the host, which pastes its clipboard where its focus is.
constexpr std::pair<bool, Key> kPasteKeys[]
    = {{true, Key::LeftCtrl}, {true, Key::V}, {false, Key::V}, {false, Key::LeftCtrl}};

void setSelected(QWidget *widget, bool on)
{
    QStringList classes
        = widget->property("class").toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (classes.contains(QStringLiteral("selected")) == on)
        return;
    classes.removeAll(QStringLiteral("selected"));
    if (on)
        classes.push_back(QStringLiteral("selected"));
    widget->setProperty("class", classes.join(QLatin1Char(' ')));
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// The failures a paste or copy shows as its status; other kinds are faults for the caller.
bool shownFailure(const Failure &failure)
{
    switch (failure.Kind()) {
    case FailureKind::InputOutput:
    case FailureKind::Timeout:
    case FailureKind::Canceled:
    case FailureKind::AccessDenied:
        return true;
    default:
        return false;
    }
}

// A web link or a file manager's virtual item is no file: a drag of only those is not taken.
bool holdsFileItems(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return false;
    const QList<QUrl> urls = data->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); });
}

} // namespace

void RemoteWindow::ReceiveFiles(const Value &message)
{
    if (auto *files = dynamic_cast<files::FilesWindow *>(FileWindow.data()))
        files->Receive(message);
}

std::uint32_t RemoteWindow::ClipboardRevision()
{
    return files::ClipboardRevision::Process().Current();
}

files::FilesWindow *RemoteWindow::CreateFilePanel()
{
    if (auto *existing = dynamic_cast<files::FilesWindow *>(FileWindow.data()))
        return existing;
    auto *window = new files::FilesWindow(
        this, files::FilesWindow::Services {m_services.clock, m_services.diagnostics, nullptr});
    window->setAttribute(Qt::WA_DeleteOnClose);
    FileWindow = window;
    setSelected(m_filesButton, true);
    // The window may outlive the view (a test deletes the view); then it closes on its own.
    QPointer<RemoteWindow> self(this);
    window->installEventFilter(new EventHook(window, [self, window](QObject *, QEvent *event) {
        if (event->type() != QEvent::Close || !self || self->FileWindow.data() != window)
            return false;
        self->FileWindow = nullptr;
        setSelected(self->m_filesButton, false);
        if (!self->m_closed)
            self->CloseIfUnused();
        return false;
    }));
    return window;
}

QCoro::Task<Outcome<files::FilesWindow *>> RemoteWindow::GetFilePanelAsync()
{
    QPointer<RemoteWindow> self(this);
    QPointer<files::FilesWindow> window(CreateFilePanel());
    auto ready = co_await window->EnsureReadyAsync();
    if (!self || !window)
        co_return Fail(files::CanceledFailure());
    if (!ready)
        co_return Fail(ready.error());
    co_return window.data();
}

QCoro::Task<std::optional<std::int64_t>> RemoteWindow::ClipboardVersionAsync()
{
    QPointer<RemoteWindow> self(this);
    auto panel = co_await GetFilePanelAsync();
    if (!self || !panel)
        co_return std::nullopt;
    auto version = co_await (*panel)->ClipboardVersionAsync();
    // A host without the file clipboard answers -1: there is nothing to copy afterwards.
    if (!self || !version || *version < 0)
        co_return std::nullopt;
    co_return *version;
}

void RemoteWindow::InitializeFileDrop()
{
    m_viewport->setAcceptDrops(true);
    m_viewport->installEventFilter(new EventHook(m_viewport, [this](QObject *, QEvent *event) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto *drag = static_cast<QDragMoveEvent *>(event);
            if (!m_connected || m_ended || !holdsFileItems(drag->mimeData()))
                return false;
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
            return true;
        }
        case QEvent::Drop: {
            auto *drop = static_cast<QDropEvent *>(event);
            // Items without a local path (virtual items of a file manager) cannot be sent.
            QStringList paths = files::LocalPaths(drop->mimeData());
            if (paths.isEmpty() || !m_connected)
                return false;
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            m_viewport->setFocus(Qt::OtherFocusReason);
            auto pasted = PasteRemoteFilesAsync(std::move(paths), true);
            static_cast<void>(pasted);
            return true;
        }
        default:
            return false;
        }
    }));
}

QCoro::Task<Outcome<void>> RemoteWindow::PasteRemoteFilesAsync(QStringList paths, bool sendPaste)
{
    // Taken without waiting: a paste or copy already running wins, silently.
    if (ClipboardLock.IsHeld())
        co_return Outcome<void> {};
    QPointer<RemoteWindow> self(this);
    AsyncLock::Guard lock = co_await ClipboardLock.Lock();
    setStatus(t("Przesyłanie plików…"));
    Outcome<void> result;
    auto panel = co_await GetFilePanelAsync();
    if (!self)
        co_return Fail(files::CanceledFailure());
    if (panel) {
        QPointer<files::FilesWindow> window(*panel);
        auto pasted = co_await window->PasteIntoTovrin(std::move(paths));
        if (!self)
            co_return Fail(files::CanceledFailure());
        if (!pasted)
            result = Fail(pasted.error());
    } else {
        result = Fail(panel.error());
    }
    if (result && sendPaste && m_connected && IsActive() && m_viewport->hasFocus()) {
        for (const auto &[press, key] : kPasteKeys) {
            co_await sendKey(press, KeyboardCodes::ScanCode(key));
            if (!self)
                co_return Fail(files::CanceledFailure());
        }
    }
    if (result) {
        setStatus(t("Pliki gotowe w schowku zdalnego komputera."));
    } else if (shownFailure(result.error())) {
        if (m_services.diagnostics)
            m_services.diagnostics->Failure("clipboard", "upload-failed", result.error());
        setStatus(QString::fromStdString(result.error().Message()));
        result = Outcome<void> {};
    }
    lock.release();
    auto hide = HideFileClipboardStatus();
    static_cast<void>(hide);
    co_return result;
}

QCoro::Task<Outcome<void>> RemoteWindow::CopyRemoteFilesAsync(std::int64_t revision)
{
    if (ClipboardLock.IsHeld())
        co_return Outcome<void> {};
    QPointer<RemoteWindow> self(this);
    AsyncLock::Guard lock = co_await ClipboardLock.Lock();
    HeldHostClipboardText.reset();
    const std::uint32_t localRevision = ClipboardRevision();
    bool copied = false;
    Outcome<void> result;
    // The host's clipboard takes a moment to change after the copy keys.
    const bool waited = co_await clock().sleep(kCopySettle, m_session);
    if (!self)
        co_return Fail(files::CanceledFailure());
    if (!waited) {
        result = Fail(files::CanceledFailure());
    } else if (m_connected) {
        auto panel = co_await GetFilePanelAsync();
        if (!self)
            co_return Fail(files::CanceledFailure());
        if (panel) {
            QPointer<files::FilesWindow> window(*panel);
            auto fetched = co_await window->CopyFromTovrin(revision, localRevision);
            if (!self)
                co_return Fail(files::CanceledFailure());
            if (fetched)
                copied = *fetched;
            else
                result = Fail(fetched.error());
        } else {
            result = Fail(panel.error());
        }
    }
    if (copied) {
        // The host's text that follows the copy would replace the files just put there.
        HostClipboardQuietUntil = clock().now() + kHostTextQuiet;
        setStatus(t("Pliki skopiowane. Wklej je u siebie przez Ctrl+V."));
    } else if (!result && shownFailure(result.error())) {
        if (m_services.diagnostics)
            m_services.diagnostics->Failure("clipboard", "download-failed", result.error());
        setStatus(QString::fromStdString(result.error().Message()));
        result = Outcome<void> {};
    }
    std::optional<std::string> held = std::exchange(HeldHostClipboardText, std::nullopt);
    lock.release();
    // A host text held back during the copy goes on the clipboard after all, unless the user
    // copied something here meanwhile.
    if (!copied && held && IsActive() && ClipboardRevision() == localRevision
        && QApplication::clipboard())
        QApplication::clipboard()->setText(QString::fromStdString(*held), QClipboard::Clipboard);
    auto hide = HideFileClipboardStatus();
    static_cast<void>(hide);
    co_return result;
}

QCoro::Task<void> RemoteWindow::HideFileClipboardStatus()
{
    QPointer<RemoteWindow> self(this);
    const bool waited = co_await clock().sleep(kStatusShown, m_session);
    // While not connected the status tells the connection's state instead.
    if (waited && self && m_connected)
        m_status->hide();
}

} // namespace desktop
