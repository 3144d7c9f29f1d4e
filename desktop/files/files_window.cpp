/*
 * A frameless two-pane file manager for one remote session: local and remote panes side by side, a
 * row of action buttons, and a thin progress bar over a status line. Buttons, keys and
 * context-menu items all run their action through runGuarded and Guard, which let one action run
 * at a time, disable the controls meanwhile and turn a failure into the status line. The request
 * channel is made once, at construction, from the session's FileRequests and ExtensionAsync, and
 * lives in m_tasks; closing or destroying the window closes it, cancels a running drag and rejects
 * open questions so waiting coroutines end. An event filter on the focusable children routes keys
 * and mouse gestures and keeps m_remoteActive on the pane they act on.
 */
#include "desktop/files/files_window.h"

#include "desktop/files/file_clipboard.h"
#include "desktop/files/files_window_pane.h"
#include "desktop/files/guard_text.h"
#include "desktop/files/remote_paths.h"
#include "desktop/files/remote_session.h"
#include "desktop/look/appearance.h"
#include "desktop/look/copy_feedback.h"
#include "desktop/look/floating_window_chrome.h"
#include "desktop/look/icons.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/format_bytes.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDrag>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QWindow>

namespace desktop::files {

namespace {

// The title bar: moves the window on a press outside its buttons, toggles maximised on a
// double click.
class TitleBar : public QWidget
{
public:
    explicit TitleBar(QWidget *window)
        : m_window(window)
    {
        setCursor(Qt::SizeAllCursor);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // startSystemMove needs the native window; before there is one the press does nothing.
        if (event->button() == Qt::LeftButton && m_window->windowHandle())
            m_window->windowHandle()->startSystemMove();
    }
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_window->setWindowState(m_window->windowState() ^ Qt::WindowMaximized);
    }

private:
    QWidget *m_window;
};

} // namespace

FilesWindow::FilesWindow(RemoteSession *remote)
    : FilesWindow(remote, Services {})
{ }

FilesWindow::FilesWindow(RemoteSession *remote, Services services)
    : m_remote(remote)
    , m_services(services)
    , m_windowId(QUuid::createUuid().toString(QUuid::Id128))
    , m_deviceName(remote ? remote->Name() : QString())
{
    setObjectName(QStringLiteral("FilesWindow"));
    std::unique_ptr<FileChannel> channel;
    // Without a session there is no channel; m_tasks then holds null and cancelRunning skips
    // closing it.
    if (remote) {
        channel = std::make_unique<FileChannel>(
            remote->FileRequests(), [remote = QPointer<RemoteSession>(remote)](PeerFrame frame) {
                return remote ? remote->ExtensionAsync(std::move(frame)) : notSent();
            });
    }
    m_tasks = std::make_shared<Tasks>(*this, std::move(channel));
    // The desktop clipboard's revision counts from the first window on.
    (void)ClipboardRevision::Process().Current();
    setWindowTitle(QStringLiteral("Pliki — ") + m_deviceName);
    setWindowFlag(Qt::FramelessWindowHint);
    resize(1180, 800);
    setMinimumSize(760, 500);
    // Order matters: installHandlers filters only the widgets buildLayout has made, and the local
    // path field below exists only after it.
    buildLayout();
    installHandlers();
    const QString saved = QString::fromStdString(
        DesktopPreferences::Current().LocalDirectory.value_or(std::string()));
    // The saved folder is used only while it still names an existing folder; otherwise, and when
    // none was saved, the home folder.
    local().path->setText(!saved.isEmpty() && QFileInfo(saved).isDir() ? saved : QDir::homePath());
    // Cleans the transfer cache against the local paths of the clipboard's data, at the time of
    // the window's clock.
    CleanTransferCache(LocalPaths(clipboardData()), Clock().now());
    UpdateActions();
}

FilesWindow::~FilesWindow()
{
    // Nothing here waits for the cancelled coroutines: one of them may be below this call on the
    // stack (a drag the window started, whose loop cancelRunning ends), and it could not end
    // before this returned. They resume later and end on m_tasks. An open question is rejected,
    // so its action takes the negative answer; the answer reaches the waiting coroutine through
    // the wait's own queued call, not through the dialog. Every question, open or just closed,
    // still outlives the window until that answer is out, so the coroutine can read it then.
    for (QDialog *dialog : findChildren<QDialog *>()) {
        const bool open = dialog->isVisible();
        // Turning off delete-on-close leaves the deleteLater below as the question's only
        // deletion, after its queued answer.
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        if (open)
            dialog->reject();
        // Without a parent the question is not deleted along with the window's children; passing
        // the flags keeps its window type.
        dialog->setParent(nullptr, dialog->windowFlags());
        dialog->deleteLater(); // after the answer already queued
    }
    // Runs after the questions were detached, so its own dialog loop no longer finds them.
    cancelRunning();
}

void FilesWindow::cancelRunning()
{
    // Closing the channel ends each pending request as cancelled, which ends the action awaiting
    // it.
    if (m_tasks->channel)
        m_tasks->channel->Close();
    // A drag's loop ends only on input or when cancelled; deleting the drag does not end it.
    if (m_drag)
        QDrag::cancel();
    // A question still open ends as cancelled; its action then ends.
    for (QDialog *dialog : findChildren<QDialog *>()) {
        if (dialog->isVisible())
            dialog->reject();
    }
}

QCoro::Task<bool> FilesWindow::notSent()
{
    // The sender's answer once the session is gone: a frame that was never sent.
    co_return false;
}

QCoro::Task<void> FilesWindow::Done()
{
    // An already finished task for the icon buttons, whose callbacks must return one.
    co_return;
}

QString FilesWindow::FormatBytes(std::int64_t bytes)
{
    return desktop::FormatBytes(bytes);
}

base::Clock &FilesWindow::Clock() const
{
    // The injected clock when the services carry one, else the system clock.
    return m_services.clock ? *m_services.clock : base::SystemClock();
}

FilesWindow::Pane &FilesWindow::pane(bool remote)
{
    return remote ? *m_remotePane : *m_local;
}

const FilesWindow::Pane &FilesWindow::pane(bool remote) const
{
    return remote ? *m_remotePane : *m_local;
}

void FilesWindow::buildLayout()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_border = new QFrame(this);
    m_border->setObjectName(QStringLiteral("FilesBorder"));
    // Filled with the palette's window colour, the theme's "#F3F6FA" (AppStyles::Palette): a
    // copy in a palette of its own would keep the theme it was made in.
    m_border->setAutoFillBackground(true);
    outer->addWidget(m_border);

    auto *grid = new QVBoxLayout(m_border);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setSpacing(14);
    grid->addWidget(buildTitle());

    auto *panes = new QHBoxLayout;
    panes->setSpacing(16);
    // Both panes must exist before Panel builds them into the row; stretch 1 each splits the width
    // evenly.
    m_local = std::make_unique<Pane>();
    m_remotePane = std::make_unique<Pane>();
    panes->addWidget(Panel(false), 1);
    panes->addWidget(Panel(true), 1);
    // Stretch 1 gives the panes all spare height; title, action row and bottom keep their own
    // size.
    grid->addLayout(panes, 1);
    grid->addWidget(buildActions());

    auto *bottom = new QVBoxLayout;
    bottom->setSpacing(6);
    m_progress = new QProgressBar(m_border);
    m_progress->setObjectName(QStringLiteral("FilesProgress"));
    m_progress->setRange(0, 100);
    // A 4-pixel bar without text over 0 to 100, hidden at first.
    m_progress->setFixedHeight(4);
    m_progress->setTextVisible(false);
    m_progress->hide();
    m_status = new QLabel(m_border);
    m_status->setObjectName(QStringLiteral("FilesStatus"));
    m_status->setWordWrap(true);
    // Plain text: a failure message that holds a file name is shown as written, never read as
    // markup.
    m_status->setTextFormat(Qt::PlainText);
    bottom->addWidget(m_progress);
    bottom->addWidget(m_status);
    grid->addLayout(bottom);
    FloatingWindowChrome::Attach(this, m_border);
    // Applies each pane's filter once at the start; toggling the hidden-files box runs the same
    // two calls.
    Filter(false);
    Filter(true);
}

QWidget *FilesWindow::buildTitle()
{
    auto *bar = new TitleBar(this);
    bar->setObjectName(QStringLiteral("FilesTitleBar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(t("Pliki"), bar);
    QFont font = title->font();
    font.setPixelSize(24);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    row->addWidget(title, 1);
    // The callbacks check self, so a click after the window is gone does nothing.
    QPointer<FilesWindow> self(this);
    auto *maximize = Icons::Button(
        QStringLiteral("fullscreen"), t("Powiększ / przywróć"),
        [self] {
            if (self)
                self->setWindowState(self->windowState() ^ Qt::WindowMaximized);
            return Done();
        },
        false, bar);
    maximize->setObjectName(QStringLiteral("FilesMaximize"));
    auto *close = Icons::Button(
        QStringLiteral("close"), t("Zamknij"),
        [self] {
            if (self)
                self->close();
            return Done();
        },
        false, bar);
    close->setObjectName(QStringLiteral("FilesClose"));
    row->addWidget(maximize);
    row->addWidget(close);
    return bar;
}

QWidget *FilesWindow::buildActions()
{
    auto *row = new QWidget(m_border);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    struct Button
    {
        const char *name;
        const char *icon;
        const char *text;
        std::function<QCoro::Task<Outcome<void>>(FilesWindow *)> run;
    };
    // The table's order is m_actions' order: UpdateActions treats the first entry, Edit, as the
    // one needing the host's text-edit-v1, so it must stay first.
    const Button table[] = {
        {"FilesEdit", "edit", "F4 Edytuj", [](FilesWindow *w) { return w->EditAsync(); }},
        {"FilesCopy", "copy", "F5 Kopiuj", [](FilesWindow *w) { return w->CopyAsync(); }},
        {"FilesMove", "edit", "F6 Przenieś", [](FilesWindow *w) { return w->MoveAsync(false); }},
        {"FilesNewFolder", "folder", "F7 Nowy folder",
            [](FilesWindow *w) { return w->MkdirAsync(); }},
        {"FilesDelete", "trash", "F8 Usuń", [](FilesWindow *w) { return w->RemoveAsync(); }},
    };
    for (const Button &b : table) {
        auto *button = new QPushButton(row);
        button->setObjectName(QString::fromLatin1(b.name));
        auto *inner = new QHBoxLayout(button);
        inner->setContentsMargins(12, 8, 12, 8);
        inner->addWidget(Icons::Label(QString::fromLatin1(b.icon), t(b.text), false, button));
        // The inner layout's size hint sets the minimum, so icon and text are not clipped.
        button->setMinimumSize(inner->sizeHint());
        button->setAccessibleName(t(b.text));
        connect(button, &QPushButton::clicked, this,
            [this, run = b.run] { runGuarded([this, run] { return run(this); }); });
        buttons->addWidget(button);
        m_actions.push_back(button);
    }
    layout->addLayout(buttons, 1);
    m_hiddenFiles = new QCheckBox(t("Ukryte pliki"), row);
    m_hiddenFiles->setObjectName(QStringLiteral("FilesHidden"));
    m_hiddenFiles->setCursor(Qt::PointingHandCursor);
    layout->addWidget(m_hiddenFiles);
    return row;
}

void FilesWindow::installHandlers()
{
    connect(m_hiddenFiles, &QCheckBox::toggled, this, [this] {
        Filter(false);
        Filter(true);
    });
    // Keys reach the window before the focused control sees them.
    for (QWidget *child : findChildren<QWidget *>()) {
        // Only controls that take focus are filtered, and only those existing now; a widget added
        // later sees its keys without the window.
        if (child->focusPolicy() != Qt::NoFocus)
            child->installEventFilter(this);
    }
}

void FilesWindow::runGuarded(Action action)
{
    // Guard is started and not awaited; the action goes on in its own coroutine after this
    // returns.
    auto task = Guard(std::move(action));
    Q_UNUSED(task);
}

QCoro::Task<void> FilesWindow::Guard(Action action)
{
    // A second action while one runs is dropped, not queued.
    if (m_busy)
        co_return;
    QPointer<FilesWindow> self(this);
    m_busy = true;
    setControlsEnabled(false);
    m_status->clear();
    UpdateActions();
    // While the action waits the window may be destroyed; self tells whether anything may be
    // touched after.
    Outcome<void> result = co_await action();
    if (!self)
        co_return;
    if (!result)
        showFailure(result.error());
    // On failure the status keeps the failure's text; on success it holds what the action left
    // after the clear above.
    m_busy = false;
    UpdateActions();
    setControlsEnabled(true);
}

void FilesWindow::showFailure(const Failure &failure)
{
    // Diagnostics are reported only when the services carry them; GuardStatus gives the status
    // text for failures it knows, others get the generic line with their message.
    if (m_services.diagnostics)
        m_services.diagnostics->Failure("files", "operation-failed", failure);
    // Failures of other kinds than an action may end with mean a fault; they still end as
    // one status line, so the window stays usable.
    if (auto text = GuardStatus(failure))
        m_status->setText(*text);
    else
        m_status->setText(QStringLiteral("Nie udało się wykonać operacji. ")
            + QString::fromStdString(failure.Message()));
}

void FilesWindow::setControlsEnabled(bool enabled)
{
    // The action buttons are left to UpdateActions; here only the location choice and both path
    // fields.
    m_locations->setEnabled(enabled);
    local().path->setEnabled(enabled);
    remotePane().path->setEnabled(enabled);
}

void FilesWindow::UpdateActions()
{
    for (std::size_t i = 0; i < m_actions.size(); ++i) {
        // Every button follows the busy flag; Edit, index 0, is also off while the remote pane is
        // active and the host's hello lacks text-edit-v1.
        bool enabled = !m_busy;
        if (i == 0 && m_remoteActive && !m_hello.Has("text-edit-v1"))
            enabled = false;
        m_actions[i]->setEnabled(enabled);
    }
}

QString FilesWindow::Status() const
{
    return m_status->text();
}

void FilesWindow::setStatus(const QString &text)
{
    m_status->setText(text);
}

void FilesWindow::setActive(bool remote)
{
    m_remoteActive = remote;
}

QString FilesWindow::LocalDirectory() const
{
    return m_local->path->text();
}

QString FilesWindow::RemoteDirectory() const
{
    return m_remotePane->path->text();
}

void FilesWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show prepares the session; a later show after a hide runs nothing.
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    // Through the guard, so preparing blocks other actions and a failure lands in the status line.
    runGuarded([this] { return EnsureReadyAsync(); });
}

void FilesWindow::closeEvent(QCloseEvent *event)
{
    // Requests, a drag and open questions end before the window closes.
    cancelRunning();
    QWidget::closeEvent(event);
}

bool FilesWindow::eventFilter(QObject *watched, QEvent *event)
{
    for (bool remote : {false, true}) {
        // Every event on a list's viewport goes to gesture, and its result is returned.
        if (watched == pane(remote).list->viewport())
            return gesture(remote, event);
        // A key on a list acts on that list's pane even where no focus change was seen (a
        // window not yet active gets no FocusIn), so an action never lands on the other side.
        if (watched == pane(remote).list
            && (event->type() == QEvent::FocusIn || event->type() == QEvent::KeyPress)
            && (m_remoteActive != remote || event->type() == QEvent::FocusIn)) {
            // FocusIn always marks the pane active; a key press does only when it comes from the
            // other pane, so a key on the passive list first switches sides and then acts there.
            setActive(remote);
            UpdateActions();
        }
    }
    // Events other than key presses pass on unchanged.
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    return handleKey(watched, static_cast<QKeyEvent *>(event));
}

bool FilesWindow::handleKey(QObject *watched, QKeyEvent *key)
{
    // The side is read at the key press; UpAsync and OpenDirectoryAsync receive it by value, so a
    // later switch does not redirect them.
    const bool remote = m_remoteActive;
    // Tab and Backtab always switch panes, even from a filter or path field, and are never passed
    // on.
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
        setActive(!remote);
        pane(!remote).list->setFocus(Qt::TabFocusReason);
        UpdateActions();
        return true;
    }
    // Escape empties the active pane's filter and returns focus to its list.
    if (key->key() == Qt::Key_Escape) {
        pane(remote).filter->clear();
        pane(remote).list->setFocus();
        return true;
    }
    // All other keys in a text field belong to the field.
    if (qobject_cast<QLineEdit *>(watched) || qobject_cast<QPlainTextEdit *>(watched))
        return false;
    // The keypad flag is dropped so keypad keys compare like their main-keyboard ones.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    Action action;
    if (mods == Qt::ControlModifier && key->key() == Qt::Key_C)
        action = [this] { return CopyFilesToClipboardAsync(); };
    else if (mods == Qt::ControlModifier && key->key() == Qt::Key_V)
        action = [this] { return PasteFilesAsync(); };
    else if ((key->key() == Qt::Key_Up && (mods & Qt::AltModifier))
        || key->key() == Qt::Key_Backspace)
        action = [this, remote] { return UpAsync(remote); };
    else if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
        action = [this, remote] { return OpenDirectoryAsync(remote); };
    else if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_F8)
        action = [this] { return RemoveAsync(); };
    else if (key->key() == Qt::Key_F4)
        action = [this] { return EditAsync(); };
    else if (key->key() == Qt::Key_F5)
        action = [this] { return CopyAsync(); };
    else if (key->key() == Qt::Key_F6) {
        // Shift+F6 renames the chosen entry; F6 alone moves.
        const bool rename = mods & Qt::ShiftModifier;
        action = [this, rename] { return MoveAsync(rename); };
    } else if (key->key() == Qt::Key_F7)
        action = [this] { return MkdirAsync(); };
    if (action) {
        runGuarded(std::move(action));
        return true;
    }
    // Typing in either list filters that pane.
    const QString text = key->text();
    // Printable text typed with no modifier beyond Shift goes to the active pane's filter; while
    // an action runs it is passed on.
    if (m_busy || text.isEmpty() || !text.at(0).isPrint() || (mods & ~Qt::ShiftModifier))
        return false;
    QLineEdit *filter = pane(remote).filter;
    // Appended at the end with the cursor after it, so further typing continues the filter.
    filter->setText(filter->text() + text);
    filter->setCursorPosition(filter->text().size());
    filter->setFocus();
    return true;
}

void FilesWindow::contextMenu(bool remote, const QPoint &position)
{
    // The clicked pane becomes active first, so the menu's actions work on it.
    setActive(remote);
    UpdateActions();
    const std::vector<Entry> chosen = Chosen(remote);
    // On the heap and guarded: the session may end while the menu is open, and the window's
    // deletion, run inside the menu's own event loop, takes its child menu along.
    QPointer<QMenu> menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("FilesContextMenu"));
    // Each item runs its action through the guard; the connection has this as context, so it goes
    // with the window.
    auto add = [&](const char *icon, const char *text, Action action) {
        QAction *item = menu->addAction(Icons::Icon(QString::fromLatin1(icon), false), t(text));
        connect(item, &QAction::triggered, this,
            [this, action = std::move(action)] { runGuarded(action); });
    };
    // With nothing chosen the menu offers only a new folder.
    if (chosen.empty()) {
        add("folder", "Nowy folder (F7)", [this] { return MkdirAsync(); });
    } else {
        add("copy", "Kopiuj (F5)", [this] { return CopyAsync(); });
        add("edit", "Przenieś (F6)", [this] { return MoveAsync(false); });
        if (chosen.size() == 1)
            add("edit", "Zmień nazwę (Shift+F6)", [this] { return RenameAsync(); });
        menu->addSeparator();
        // Edit: one plain file of at most kChunkBytes, and on the remote side only when the host
        // has text-edit-v1.
        if ((!remote || m_hello.Has("text-edit-v1")) && chosen.size() == 1 && !chosen[0].Directory
            && chosen[0].Size <= kChunkBytes)
            add("edit", "Edytuj (F4)", [this] { return EditAsync(); });
        // Packing locally or with the host's zip-v1; unpacking only for one file ending .zip in
        // any letter case.
        if (!remote || m_hello.Has("zip-v1")) {
            add("archive", "Spakuj do ZIP", [this] { return ArchiveAsync(false); });
            if (chosen.size() == 1 && !chosen[0].Directory
                && chosen[0].Name.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive))
                add("archive", "Rozpakuj ZIP", [this] { return ArchiveAsync(true); });
        }
        menu->addSeparator();
        add("trash", "Usuń (F8)", [this] { return RemoveAsync(); });
    }
    // With the hook set the menu goes to it instead of exec.
    if (ContextMenuShown) {
        // A copy: the window, and its hook with it, may go while the hook runs.
        const std::function<void(QMenu *)> shown = ContextMenuShown;
        shown(menu);
    } else {
        menu->exec(pane(remote).list->viewport()->mapToGlobal(position));
    }
    // The guard is null when the window's deletion inside exec already took the menu, and deleting
    // null does nothing.
    delete menu.data();
}

QCoro::Task<void> FilesWindow::CopyPathAsync(bool remote)
{
    // Without a clipboard nothing is copied.
    if (!QGuiApplication::clipboard())
        co_return;
    QString base;
    if (remote) {
        base = m_locationRoot;
        // Trailing slashes and backslashes are stripped so the joins do not double them: root
        // /media/x/ with folder docs and chosen a.txt gives /media/x/docs/a.txt.
        while (base.endsWith(QLatin1Char('/')) || base.endsWith(QLatin1Char('\\')))
            base.chop(1);
        const QString box = RemoteDirectory();
        // The remote root itself, empty or ., adds nothing to the base.
        if (!box.isEmpty() && box != QStringLiteral("."))
            base += QLatin1Char('/') + box;
    } else {
        base = LocalDirectory();
    }
    QStringList lines;
    for (const Entry &entry : Chosen(remote))
        lines << (remote ? base + QLatin1Char('/') + entry.Name : LocalJoin(base, entry.Name));
    // Several names give one path per line, joined by CRLF; with none chosen the folder itself is
    // copied.
    const QString text = lines.isEmpty() ? base : lines.join(QStringLiteral("\r\n"));
    co_await CopyFeedback::CopyAsync(this, text, pane(remote).copyPath);
}

} // namespace desktop::files
