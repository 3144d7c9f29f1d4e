// Files between the file window and the desktop: Ctrl+C and Ctrl+V of files, drags out of a
// pane and drops onto one. Remote items are staged in a transfer cache folder first, since the
// desktop only takes local files.

#include "desktop/files/files_window.h"

#include "desktop/files/file_clipboard.h"
#include "desktop/files/files_window_pane.h"
#include "desktop/files/guard_text.h"
#include "desktop/files/local_files.h"
#include "desktop/files/remote_paths.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/clock.h"
#include "internal/base/unique_fd.h"

#include <QClipboard>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QProgressBar>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace desktop::files {

namespace {

// How long staged remote entries stay reusable: a new drag of the same entries from the same
// remote folder within this time takes the staged local paths instead of downloading again
// (dragPaths).
constexpr auto kDragReuse = std::chrono::seconds(30);
// Manhattan distance the pointer must travel with the left button held before a press turns into a
// drag; shorter moves stay clicks.
constexpr int kDragDistance = 7;
// Upper bound on the paths one upload takes; more fail before the transfer lock is even looked at.
constexpr int kMaxUploadPaths = 100;

// Must be called while errno still holds the failed call's code; EACCES and EPERM become access
// denied, every other code an input/output failure whose text is the path and the system message.
Failure systemFailure(const QString &path)
{
    const int code = errno;
    return Failure(
        code == EACCES || code == EPERM ? FailureKind::AccessDenied : FailureKind::InputOutput,
        path.toStdString() + ": " + std::strerror(code), code);
}

// The item at a path without following a link: a link fails as links are never copied.
Outcome<struct stat> sourceItem(const QString &path)
{
    // LocalStat gives no error code, so a missing result is reported as ENOENT.
    const auto st = LocalStat(path);
    if (!st) {
        errno = ENOENT;
        return Fail(systemFailure(path));
    }
    if (S_ISLNK(st->st_mode))
        return Fail(TextFailure("Dowiązania nie są kopiowane."));
    return *st;
}

// Copies one regular file through a temporary file beside the target; replaces an existing
// target only when asked.
Outcome<void> copyFile(const QString &source, const QString &target, bool replace)
{
    // O_NOFOLLOW makes a link at the source fail to open instead of reading its target; UniqueFd
    // closes the descriptor on every return.
    base::UniqueFd in(
        ::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid())
        return Fail(systemFailure(source));
    struct stat st
    {
    };
    // The opened file itself is checked, not the path again; folders, devices and pipes are
    // refused.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(IoFailure(source.toStdString() + ": not a regular file"));
    // Only when replacing is the existing target's stat passed to FinalMode; a new target gives it
    // nullopt.
    return CopyIntoPlace(
        in.get(), target, FinalMode(replace ? LocalStat(target) : std::nullopt), replace);
}

// cleanPath first drops a trailing slash, so "/a/b/" gives "b"; a path with no slash gives itself,
// as lastIndexOf returns -1 and mid(0) is the whole string.
QString lastComponent(const QString &path)
{
    QString clean = QDir::cleanPath(path);
    return clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
}

// True when no two paths end in the same name ignoring case: "/x/Report.txt" and "/y/report.TXT"
// both fold to "report.txt", so the answer is false and UploadLocalPathsAsync refuses the list.
bool namesDiffer(const QStringList &paths)
{
    QSet<QString> seen;
    for (const QString &path : paths) {
        const QString key = lastComponent(path).toCaseFolded();
        if (seen.contains(key))
            return false;
        seen.insert(key);
    }
    return true;
}

} // namespace

// QClipboard takes ownership of data; with the hook set, the hook receives it instead.
void FilesWindow::putOnClipboard(QMimeData *data)
{
    if (ClipboardWriter) {
        ClipboardWriter(data);
        return;
    }
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

// The data belongs to the clipboard or the hook; null when there is no application clipboard.
const QMimeData *FilesWindow::clipboardData() const
{
    if (ClipboardReader)
        return ClipboardReader();
    QClipboard *clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
}

QCoro::Task<Outcome<QStringList>> FilesWindow::StageRemoteEntries(std::vector<Entry> entries)
{
    QPointer<FilesWindow> self(this);
    std::shared_ptr<Tasks> tasks = m_tasks;
    // Scoped to this coroutine, so all entries count as one overwrite operation.
    OverwritePolicy::Operation operation(tasks->overwrite);
    const QString saved = LocalDirectory();
    auto cache = TransferCache();
    if (!cache)
        co_return Fail(cache.error());
    // Downloads land in the local folder, so it points at the cache during the loop and is set
    // back to saved afterwards, also after a failed copy.
    SetLocalFolder(*cache);
    Outcome<void> copied;
    QStringList paths;
    for (const Entry &entry : entries) {
        copied = co_await CopyEntryAsync(*tasks, entry, true);
        // The window is gone: the saved folder is not restored, there is nothing to restore it on.
        if (!self)
            co_return Fail(CanceledFailure());
        if (!copied)
            break;
        paths << LocalJoin(*cache, entry.Name);
    }
    SetLocalFolder(saved);
    // The local pane is listed before the outcome is judged, so it shows the restored folder even
    // when a copy failed; a copy failure is reported before a listing failure.
    auto listed = RefreshLocal();
    if (!copied)
        co_return Fail(copied.error());
    if (!listed)
        co_return Fail(listed.error());
    co_return paths;
}

QCoro::Task<Outcome<void>> FilesWindow::CopyFilesToClipboardAsync()
{
    // No hook and no application clipboard: nothing to do, and no failure.
    if (!ClipboardWriter && !QGuiApplication::clipboard())
        co_return Outcome<void> {};
    QPointer<FilesWindow> self(this);
    const bool remote = m_remoteActive;
    const std::vector<Entry> entries = Chosen(remote);
    // Nothing selected, or only the parent row: the clipboard stays as it was.
    if (entries.empty())
        co_return Outcome<void> {};
    QStringList paths;
    if (remote) {
        auto staged = co_await StageRemoteEntries(entries);
        if (!self)
            co_return Fail(CanceledFailure());
        if (!staged)
            co_return Fail(staged.error());
        paths = *staged;
    } else {
        for (const Entry &entry : entries)
            paths << LocalJoin(LocalDirectory(), entry.Name);
    }
    QMimeData *data = LocalFileData(paths);
    // The items went away since they were listed: nothing goes on the clipboard.
    if (!data) {
        errno = ENOENT;
        // paths is not empty here, since entries was not and staging gives one path per entry.
        co_return Fail(systemFailure(paths.front()));
    }
    putOnClipboard(data);
    setStatus(
        QStringLiteral("Pliki skopiowane do schowka. Możesz wkleić je także w Eksploratorze."));
    co_return Outcome<void> {};
}

QCoro::Task<Outcome<void>> FilesWindow::PasteFilesAsync()
{
    if (!ClipboardReader && !QGuiApplication::clipboard())
        co_return Outcome<void> {};
    // Only local file paths count; text or other content gives an empty list and the paste does
    // nothing.
    const QStringList paths = LocalPaths(clipboardData());
    if (paths.isEmpty())
        co_return Outcome<void> {};
    // Goes to the remote folder when the remote pane is active, else the local one; both panes are
    // then refreshed, remote last, and the first failure ends the chain.
    Outcome<void> pasted = co_await copyLocalPaths(m_remoteActive, paths);
    if (!pasted)
        co_return pasted;
    if (auto listed = RefreshLocal(); !listed)
        co_return listed;
    co_return co_await RefreshRemote();
}

QCoro::Task<Outcome<void>> FilesWindow::PasteLocalPathsAsync(QStringList paths)
{
    QPointer<FilesWindow> self(this);
    for (const QString &path : paths) {
        // Links and missing items fail the whole paste; items already copied stay.
        auto item = sourceItem(path);
        if (!item)
            co_return Fail(item.error());
        const QString name = lastComponent(path);
        const QString target = LocalJoin(LocalDirectory(), name);
        // A file pasted back into its own folder is skipped rather than copied onto itself.
        if (QFileInfo(path).absoluteFilePath() == QFileInfo(target).absoluteFilePath())
            continue; // already in this folder
        // Folders are not asked about: CopyLocalTree fails with "EXISTS" when the target exists.
        if (S_ISDIR(item->st_mode)) {
            // A fresh counter per top-level folder, so the item limit holds for each pasted tree
            // on its own.
            int counter = 0;
            if (auto copied = CopyLocalTree(path, target, 0, counter); !copied)
                co_return copied;
            continue;
        }
        const bool exists = LocalStat(target).has_value();
        if (exists) {
            // A false answer skips only this item; the paste goes on with the next.
            auto replace = co_await OverwriteAsync(name);
            if (!self)
                co_return Fail(CanceledFailure());
            if (!replace)
                co_return Fail(replace.error());
            if (!*replace)
                continue;
        }
        // exists doubles as the replace flag, so a new target is created without replacing.
        if (auto copied = copyFile(path, target, exists); !copied)
            co_return copied;
    }
    // Reached only after every item; an early return leaves the pane unrefreshed.
    co_return RefreshLocal();
}

Outcome<void> FilesWindow::CopyLocalTree(
    const QString &source, const QString &target, int depth, int &counter)
{
    // depth is 0 at the first call and grows by one per folder level; counter counts this folder
    // and then every child, across all recursive calls.
    if (depth > kMaxTreeDepth || ++counter > int(kMaxTreeItems))
        return Fail(TextFailure("Zbyt wiele elementów."));
    auto item = sourceItem(source);
    if (!item)
        return Fail(item.error());
    // Both paths are absolute and end in "/", so "/a/b" does not match "/a/bc"; copying "/a/b"
    // into "/a/b/c" would copy into itself and is refused, with case ignored.
    const QString from = QDir::cleanPath(QFileInfo(source).absoluteFilePath()) + QLatin1Char('/');
    const QString to = QDir::cleanPath(QFileInfo(target).absoluteFilePath()) + QLatin1Char('/');
    if (to.startsWith(from, Qt::CaseInsensitive))
        return Fail(TextFailure("Wybierz inny folder docelowy."));
    // An existing target folder fails; folders are never merged.
    if (LocalStat(target))
        return Fail(IoFailure("EXISTS"));
    if (::mkdir(QFile::encodeName(target).constData(), 0777) != 0)
        return Fail(systemFailure(target));
    // A source replaced by a link or a file since sourceItem fails here; fdopendir takes over the
    // descriptor, hence release, and closedir closes it.
    base::UniqueFd folder(::open(
        QFile::encodeName(source).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR *dir = folder.valid() ? ::fdopendir(folder.release()) : nullptr;
    if (!dir)
        return Fail(systemFailure(source));
    // All names are read and the stream closed before recursing, so only one directory stream is
    // open at any depth.
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string &name : names) {
        if (++counter > int(kMaxTreeItems))
            return Fail(TextFailure("Zbyt wiele elementów."));
        const QString child = LocalJoin(source, QFile::decodeName(name.c_str()));
        const QString dest = LocalJoin(target, QFile::decodeName(name.c_str()));
        auto childItem = sourceItem(child);
        if (!childItem)
            return Fail(childItem.error());
        Outcome<void> copied = S_ISDIR(childItem->st_mode)
            ? CopyLocalTree(child, dest, depth + 1, counter)
            : copyFile(child, dest, false);
        if (!copied)
            return copied;
    }
    return {};
}

// Checks run in order: duplicate names, count, then a running transfer, which ends the call with
// success rather than waiting.
QCoro::Task<Outcome<void>> FilesWindow::UploadLocalPathsAsync(QStringList paths)
{
    if (!namesDiffer(paths))
        co_return Fail(TextFailure("Pliki mają takie same nazwy. Skopiuj je osobno."));
    if (paths.size() > kMaxUploadPaths)
        co_return Fail(TextFailure("Zbyt wiele elementów."));
    if (m_transferLock.IsHeld())
        co_return Outcome<void> {};
    QPointer<FilesWindow> self(this);
    // Held until the coroutine ends, so an upload started meanwhile finds IsHeld and returns.
    AsyncLock::Guard lock = co_await m_transferLock.Lock();
    const QString saved = LocalDirectory();
    m_progress->setValue(0);
    m_progress->show();
    // Every pasted item goes, also the ones the pane does not show (hidden, filtered out or
    // beyond its first 10000 entries): each is taken from its folder itself.
    Outcome<void> result = co_await uploadGroups(paths);
    // With the window gone, the progress bar and the local folder are left as they are.
    if (!self)
        co_return Fail(CanceledFailure());
    m_progress->hide();
    SetLocalFolder(saved);
    auto listed = RefreshLocal();
    if (!result)
        co_return result;
    if (!listed)
        co_return listed;
    co_return co_await RefreshRemote();
}

QCoro::Task<void> FilesWindow::DropPathsAsync(bool remote, QStringList paths)
{
    // Under Guard, a drop while another action runs is ignored and a failure becomes the status
    // line.
    Action action = [this, remote, paths] { return copyLocalPaths(remote, paths); };
    co_await Guard(std::move(action));
}

QCoro::Task<Outcome<void>> FilesWindow::copyLocalPaths(bool remote, QStringList paths)
{
    QPointer<FilesWindow> self(this);
    std::shared_ptr<Tasks> tasks = m_tasks;
    // One overwrite operation spans the whole drop, to either side.
    OverwritePolicy::Operation operation(tasks->overwrite);
    Outcome<void> dropped;
    if (remote)
        dropped = co_await UploadLocalPathsAsync(paths);
    else
        dropped = co_await PasteLocalPathsAsync(paths);
    if (!self)
        co_return Fail(CanceledFailure());
    co_return dropped;
}

// Same entries in the same remote folder give the same key; e.g. root "~", folder "docs", an entry
// "a.txt" of size 12 modified m gives "~/docs/a.txt:12:m". A changed size or time, another order
// or another selection gives a new key.
QString FilesWindow::dragKey(const std::vector<Entry> &entries) const
{
    QStringList parts;
    for (const Entry &entry : entries)
        parts << QStringLiteral("%1:%2:%3").arg(entry.Name).arg(entry.Size).arg(entry.Modified);
    return m_locationRoot + QLatin1Char('/') + RemoteDirectory() + QLatin1Char('/')
        + parts.join(QLatin1Char('|'));
}

// Local entries need no staging: their paths are the pane's folder joined with each name.
QCoro::Task<Outcome<QStringList>> FilesWindow::dragPaths(bool remote, std::vector<Entry> entries)
{
    QStringList paths;
    if (!remote) {
        for (const Entry &entry : entries)
            paths << LocalJoin(LocalDirectory(), entry.Name);
        co_return paths;
    }
    QPointer<FilesWindow> self(this);
    const QString key = dragKey(entries);
    const auto now = Clock().now();
    // Reuse needs the same key and an unexpired stage; otherwise the entries are downloaded again.
    if (m_dragStage && m_dragStage->Key == key && m_dragStage->Expiry > now) {
        paths = m_dragStage->Paths;
    } else {
        auto staged = co_await StageRemoteEntries(entries);
        if (!self)
            co_return Fail(CanceledFailure());
        if (!staged)
            co_return Fail(staged.error());
        paths = *staged;
    }
    // Reused or fresh, the stage gets a new expiry, so repeated drags of the same entries keep it
    // alive.
    m_dragStage = DragStage {key, paths, Clock().now() + kDragReuse};
    co_return paths;
}

// Guard returns no outcome, so paths is how the prepared list reaches dragFlow; it stays empty on
// failure.
QCoro::Task<Outcome<void>> FilesWindow::prepareDrag(
    bool remote, std::vector<Entry> entries, std::optional<QStringList> *paths)
{
    auto prepared = co_await dragPaths(remote, std::move(entries));
    if (!prepared)
        co_return Fail(prepared.error());
    *paths = std::move(*prepared);
    co_return Outcome<void> {};
}

// Prepares the paths under Guard (a download for remote entries), then drags only while the left
// button is still held; when the download outlasted the press, the status line says to drag again.
QCoro::Task<void> FilesWindow::dragFlow(bool remote)
{
    QPointer<FilesWindow> self(this);
    const std::vector<Entry> entries = Chosen(remote);
    if (entries.empty())
        co_return;
    std::optional<QStringList> paths;
    Action action
        = [this, remote, entries, out = &paths] { return prepareDrag(remote, entries, out); };
    co_await Guard(std::move(action));
    // No paths: Guard ignored the action, the preparation failed, or the window went.
    if (!self || !paths)
        co_return;
    if (!pane(remote).pressed) {
        setStatus(QStringLiteral(
            "Pliki pobrane. Przeciągnij zaznaczenie ponownie albo użyj Ctrl+C i Ctrl+V."));
        co_return;
    }
    QMimeData *data = LocalFileData(*paths);
    // No data: nothing to drag and no message.
    if (!data)
        co_return;
    bool ran = false;
    if (DragStarter) {
        // A copy: the window, and its hook with it, may go while the drag runs.
        const std::function<bool(QMimeData *)> starter = DragStarter;
        ran = starter(data);
        // The hook does not keep data, so it is deleted once the hook returns.
        delete data;
    } else {
        // The list is the drag's source and parent; Qt deletes the drag once it has ended. While
        // it runs it is held here, so that the window's end cancels it (cancelRunning): its loop
        // would otherwise run on with no window left, and this call would never return.
        auto *drag = new QDrag(pane(remote).list);
        drag->setMimeData(data);
        m_drag = drag;
        // exec runs a nested event loop until the drop ends; any result but IgnoreAction counts as
        // run.
        ran = drag->exec(Qt::CopyAction) != Qt::IgnoreAction;
        // The window may be gone: its deletion can run inside the drag's loop.
        if (!self)
            co_return;
        m_drag = nullptr;
    }
    if (self && !ran)
        setStatus(QStringLiteral("Przeciąganie przerwane. Możesz użyć Ctrl+C i Ctrl+V."));
}

// Event filter of a pane's list; true means consumed: a drag start and every drag and drop event,
// while presses, releases and short moves go on to the list.
bool FilesWindow::gesture(bool remote, QEvent *event)
{
    Pane &p = pane(remote);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        QListWidgetItem *item = p.list->itemAt(mouse->position().toPoint());
        // A right click on an unselected row makes it the only selection, so the menu acts on it;
        // on empty space the selection is cleared; on a selected row it stays.
        if (mouse->button() == Qt::RightButton) {
            if (item && !item->isSelected()) {
                p.list->clearSelection();
                p.list->setCurrentItem(item);
                item->setSelected(true);
            } else if (!item) {
                p.list->clearSelection();
            }
        } else if (mouse->button() == Qt::LeftButton) {
            p.pressed = true;
            p.pressPosition = mouse->position().toPoint();
        }
        return false;
    }
    case QEvent::MouseButtonRelease:
        p.pressed = false;
        p.pressPosition.reset();
        return false;
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // pressed follows the buttons held now, so it turns false once the left button is up even
        // without a release event here.
        p.pressed = mouse->buttons() & Qt::LeftButton;
        // No drag while an action runs or without a press recorded inside the list.
        if (!p.pressPosition || m_busy || !p.pressed)
            return false;
        const QPoint delta = mouse->position().toPoint() - *p.pressPosition;
        if (delta.manhattanLength() < kDragDistance)
            return false;
        // Reset so one press starts at most one drag.
        p.pressPosition.reset();
        // The drag runs on its own; the filter returns without waiting for it.
        auto task = dragFlow(remote);
        Q_UNUSED(task);
        return true;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto *drag = static_cast<QDragMoveEvent *>(event);
        // Accepts local files from anywhere or rows of this window's other pane, and nothing while
        // busy.
        const bool copy = !m_busy
            && (!LocalPaths(drag->mimeData()).isEmpty() || paneCopyText(remote, drag->mimeData()));
        if (copy) {
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            drag->setDropAction(Qt::IgnoreAction);
            drag->ignore();
        }
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        // Accepted even when nothing follows, as while busy.
        drop->acceptProposedAction();
        if (m_busy)
            return true;
        if (paneCopyText(remote, drop->mimeData())) {
            // Makes the source pane active, so CopyAsync copies from it as if copy had been
            // pressed there.
            setActive(!remote);
            runGuarded([this] { return CopyAsync(); });
            return true;
        }
        const QStringList paths = LocalPaths(drop->mimeData());
        if (!paths.isEmpty()) {
            // DropPathsAsync guards itself, so the task needs no waiting here.
            auto task = DropPathsAsync(remote, paths);
            Q_UNUSED(task);
        }
        return true;
    }
    default:
        return false;
    }
}

// A drag of the other pane of this window, as "halcyra-files:<window id>:<pane>" text.
bool FilesWindow::paneCopyText(bool remote, const QMimeData *data) const
{
    if (!data || !data->hasText())
        return false;
    // Only text naming this window's other pane matches: for window id "w1" the remote pane takes
    // "halcyra-files:w1:local", not its own rows or another window's.
    const QString other = remote ? QStringLiteral("local") : QStringLiteral("remote");
    return data->text() == QStringLiteral("halcyra-files:") + m_windowId + QLatin1Char(':') + other;
}

} // namespace desktop::files
