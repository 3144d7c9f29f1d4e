// Files between the clipboards of the two desktops, for the session window: local files staged
// on the host and put on its clipboard, and the host clipboard's files downloaded into a
// transfer cache folder and put on the local clipboard. The panes are pointed at the folders
// involved while an operation runs and show their previous folders again afterwards.

#include "desktop/files/files_window.h"

#include "desktop/files/file_clipboard.h"
#include "desktop/files/files_window_pane.h"
#include "desktop/files/guard_text.h"
#include "desktop/files/local_files.h"
#include "desktop/files/remote_paths.h"
#include "desktop/files/remote_session.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>

namespace desktop::files {

namespace {

// Most items one paste may stage; the refusal message in stageAndSet quotes the same number.
constexpr int kMaxStaged = 100;

// Returns the text after the last "/" of the cleaned path. For example, "/home/u/dir/" cleans to
// "/home/u/dir" and gives "dir". With no slash, lastIndexOf is -1 and the whole string is
// returned.
QString lastPart(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    return clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

// Runs one clipboard operation. It waits for the host's hello, then refuses when another transfer
// is busy or holds the lock. It then disables both lists, both path boxes and the location box,
// shows the progress bar, runs work and undoes all of it. When the window is gone after work, the
// result is returned without touching any member.
QCoro::Task<Outcome<bool>> FilesWindow::clipboardTransfer(
    std::function<QCoro::Task<Outcome<bool>>()> work)
{
    // The host's file session must be ready before anything is staged or asked for.
    QPointer<FilesWindow> self(this);
    // Held as a shared pointer so tasks->overwrite stays alive across the suspensions below.
    std::shared_ptr<Tasks> tasks = m_tasks;
    auto hello = co_await EnsureReadyAsync();
    if (!self)
        co_return Fail(CanceledFailure());
    if (!hello)
        co_return Fail(hello.error());
    // Checked before Lock, so a second request fails at once instead of waiting behind the first.
    if (m_busy || m_transferLock.IsHeld())
        co_return Fail(TextFailure("Poczekaj na zakończenie bieżącego transferu."));
    AsyncLock::Guard lock = co_await m_transferLock.Lock();
    m_busy = true;
    const QList<QWidget *> controls {
        m_local->list, m_remotePane->list, m_locations, m_remotePane->path, m_local->path};
    for (QWidget *control : controls)
        control->setEnabled(false);
    m_progress->show();
    UpdateActions();
    Outcome<bool> result;
    {
        // The block ends the Operation object's lifetime as soon as work finishes, before the
        // controls are enabled again.
        OverwritePolicy::Operation operation(tasks->overwrite);
        result = co_await work();
    }
    if (!self)
        co_return result;
    // The lock is released before m_busy is cleared and the controls come back.
    lock.release();
    m_busy = false;
    for (QWidget *control : controls)
        control->setEnabled(true);
    m_progress->hide();
    UpdateActions();
    co_return result;
}

QCoro::Task<Outcome<bool>> FilesWindow::PasteIntoTovrin(QStringList paths)
{
    // The lambda copies paths, so the list lives as long as the function object that
    // clipboardTransfer holds.
    std::function<QCoro::Task<Outcome<bool>>()> work
        = [this, paths] { return pasteIntoTovrinCore(paths); };
    co_return co_await clipboardTransfer(std::move(work));
}

QCoro::Task<Outcome<bool>> FilesWindow::CopyFromTovrin(
    std::int64_t offset, std::uint32_t localRevision)
{
    std::function<QCoro::Task<Outcome<bool>>()> work
        = [this, offset, localRevision] { return copyFromTovrinCore(offset, localRevision); };
    co_return co_await clipboardTransfer(std::move(work));
}

// Returns -1 when the host lacks clipboard-files-v1, 0 when the reply has no "next", else that
// value.
QCoro::Task<Outcome<std::int64_t>> FilesWindow::ClipboardVersionAsync()
{
    QPointer<FilesWindow> self(this);
    auto ready = co_await EnsureReadyAsync();
    if (!self)
        co_return Fail(CanceledFailure());
    if (!ready)
        co_return Fail(ready.error());
    if (!m_hello.Has("clipboard-files-v1"))
        co_return std::int64_t(-1);
    auto version = co_await Rpc("clipboard-version");
    if (!version)
        co_return Fail(version.error());
    co_return IntegerOf(*version, "next").value_or(0);
}

// Selects the saved location again (when there was one) and lists the saved remote folder.
QCoro::Task<Outcome<void>> FilesWindow::restoreLocation(std::optional<QString> id, QString path)
{
    // A failed switch is kept as the result, but the folder is still set and listed. A listing
    // error only replaces a success, so the first error is the one reported.
    QPointer<FilesWindow> self(this);
    Outcome<void> result;
    if (id) {
        auto moved = co_await SwitchLocationAsync(*id);
        if (!self)
            co_return Fail(CanceledFailure());
        if (!moved)
            result = Fail(moved.error());
    }
    SetRemoteFolder(path);
    auto listed = co_await RefreshRemote();
    if (result && !listed)
        result = listed;
    co_return result;
}

QCoro::Task<Outcome<bool>> FilesWindow::pasteIntoTovrinCore(QStringList paths)
{
    QPointer<FilesWindow> self(this);
    if (!m_hello.Has("clipboard-files-v1"))
        co_return Fail(TextFailure(
            "Zaktualizuj aplikację na zdalnym komputerze, aby wklejać pliki do Eksploratora."));
    // Saved before staging, because stageAndSet moves the remote pane to the stage folder. The
    // restore runs even when staging failed, and its error is reported only when staging
    // succeeded.
    const QString savedRemote = RemoteDirectory();
    const std::optional<QString> savedLocation = selectedLocationId();
    Outcome<bool> result = co_await stageAndSet(paths);
    if (!self)
        co_return Fail(CanceledFailure());
    auto restored = co_await restoreLocation(savedLocation, savedRemote);
    if (!self)
        co_return Fail(CanceledFailure());
    if (result && !restored)
        co_return Fail(restored.error());
    co_return result;
}

QCoro::Task<Outcome<bool>> FilesWindow::stageAndSet(QStringList paths)
{
    QPointer<FilesWindow> self(this);
    QSet<QString> names;
    // Names are compared case-folded, so "A.txt" and "a.txt" count as the same and the paste is
    // refused.
    for (const QString &path : paths)
        names.insert(lastPart(path).toCaseFolded());
    // For example, 101 paths, or "/x/a" with "/y/a", fail here before anything is sent to the
    // host.
    if (paths.isEmpty() || paths.size() > kMaxStaged || names.size() != paths.size())
        co_return Fail(TextFailure("Wybierz do 100 plików lub folderów o różnych nazwach."));
    for (const QString &path : paths) {
        const auto st = LocalStat(path);
        if (!st)
            co_return Fail(IoFailure(path.toStdString() + ": No such file or directory"));
        // One link among the chosen items refuses the whole paste before the host is asked to
        // stage.
        if (S_ISLNK(st->st_mode))
            co_return Fail(TextFailure("Dowiązania nie są kopiowane."));
    }
    auto stage = co_await Rpc("clipboard-stage");
    if (!self)
        co_return Fail(CanceledFailure());
    if (!stage)
        co_return Fail(stage.error());
    // The host's reply may move the location root. Its path is the stage folder, "." when missing,
    // and it is listed before any upload starts.
    if (auto root = StringOf(*stage, "root"))
        m_locationRoot = *root;
    SetRemoteFolder(StringOf(*stage, "path").value_or(QStringLiteral(".")));
    if (auto listed = co_await RefreshRemote(); !listed)
        co_return Fail(listed.error());
    if (!self)
        co_return Fail(CanceledFailure());

    // uploadGroups walks the local pane through each parent folder. The pane is therefore set back
    // and relisted even when the upload failed, and an upload error outranks a relist error.
    const QString savedLocal = LocalDirectory();
    Outcome<void> uploaded = co_await uploadGroups(paths);
    if (!self)
        co_return Fail(CanceledFailure());
    SetLocalFolder(savedLocal);
    auto relisted = RefreshLocal();
    if (!uploaded)
        co_return Fail(uploaded.error());
    if (!relisted)
        co_return Fail(relisted.error());

    // clipboard-set receives one path per pasted item, each built by RemotePathOf from the item's
    // last name only.
    Value staged = Value::array();
    for (const QString &path : paths)
        staged.push_back(RemotePathOf(lastPart(path)).toStdString());
    PeerFrame frame;
    frame.emplace_back("paths", std::move(staged));
    auto set = co_await Rpc("clipboard-set", std::move(frame));
    if (!set)
        co_return Fail(set.error());
    co_return true;
}

// Uploads local items group by group of their parent folder, each group from its own folder.
QCoro::Task<Outcome<void>> FilesWindow::uploadGroups(QStringList paths)
{
    // Groups keep the order in which parents were first seen. For example, /a/x, /b/y, /a/z give
    // /a with x and z, then /b with y. A bare "/" or a path with an empty parent is skipped.
    QPointer<FilesWindow> self(this);
    std::vector<std::pair<QString, QStringList>> groups;
    for (const QString &path : paths) {
        // absoluteFilePath resolves a relative path against the working directory, and cleanPath
        // removes trailing slashes and ".." parts.
        const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        const QString parent = QFileInfo(clean).path();
        if (clean == QStringLiteral("/") || parent.isEmpty())
            continue;
        auto it = std::find_if(
            groups.begin(), groups.end(), [&](const auto &g) { return g.first == parent; });
        if (it == groups.end())
            groups.emplace_back(parent, QStringList {clean});
        else
            it->second << clean;
    }
    for (const auto &[folder, members] : groups) {
        SetLocalFolder(folder);
        if (auto listed = RefreshLocal(); !listed)
            co_return listed;
        std::vector<Entry> entries;
        for (const QString &path : members) {
            const auto st = LocalStat(path);
            if (!st)
                co_return Fail(IoFailure(path.toStdString() + ": No such file or directory"));
            const bool directory = S_ISDIR(st->st_mode);
            // Folders are listed with size 0; a file takes its size from the fresh stat.
            entries.push_back(Entry {lastPart(path), directory,
                directory ? 0 : std::int64_t(st->st_size), false, 0, false});
        }
        // The first group that fails stops the remaining groups.
        auto copied = co_await copyEntries(false, std::move(entries));
        if (!self)
            co_return Fail(CanceledFailure());
        if (!copied)
            co_return copied;
    }
    co_return Outcome<void> {};
}

QCoro::Task<Outcome<bool>> FilesWindow::copyFromTovrinCore(
    std::int64_t offset, std::uint32_t revision)
{
    QPointer<FilesWindow> self(this);
    // A set ClipboardWriter is enough; otherwise a remote host widget and the application
    // clipboard must both exist.
    const bool clipboard
        = ClipboardWriter || (m_remote && m_remote->HostWidget() && QGuiApplication::clipboard());
    // A missing feature, no clipboard or an empty host list returns false rather than a failure,
    // so nothing is shown to the user.
    if (!m_hello.Has("clipboard-files-v1") || !clipboard)
        co_return false;
    PeerFrame frame;
    frame.emplace_back("offset", offset);
    auto listed = co_await Rpc("clipboard-list", std::move(frame));
    if (!self)
        co_return Fail(CanceledFailure());
    if (!listed)
        co_return Fail(listed.error());
    const auto items = listed->find("clipboard");
    if (items == listed->end() || !items->is_array() || items->empty())
        co_return false;

    const QString savedRemote = RemoteDirectory();
    const std::optional<QString> savedLocation = selectedLocationId();
    // A cache failure stops before either pane has been moved.
    auto cache = TransferCache();
    if (!cache)
        co_return Fail(cache.error());
    const QString savedLocal = LocalDirectory();
    // The local pane points at the cache so downloads land there. It is set back, and the remote
    // location restored, whatever the download's outcome.
    SetLocalFolder(*cache);
    Outcome<bool> result = co_await downloadClipboard(*items, *cache, revision);
    if (!self)
        co_return Fail(CanceledFailure());
    SetLocalFolder(savedLocal);
    auto restored = co_await restoreLocation(savedLocation, savedRemote);
    if (!self)
        co_return Fail(CanceledFailure());
    auto relisted = RefreshLocal();
    // A restore or relist error replaces only a successful result; a download failure is returned
    // as it is.
    if (result && !restored)
        co_return Fail(restored.error());
    if (result && !relisted)
        co_return Fail(relisted.error());
    co_return result;
}

// Downloads each listed item into the cache from its own location and parent folder, then puts the
// collected local paths on the clipboard. Non-object items are skipped, and the first failure
// stops the rest.
QCoro::Task<Outcome<bool>> FilesWindow::downloadClipboard(
    Value items, QString cache, std::uint32_t revision)
{
    QPointer<FilesWindow> self(this);
    std::shared_ptr<Tasks> tasks = m_tasks;
    QStringList copies;
    QSet<QString> names;
    for (const Value &item : items) {
        if (!item.is_object())
            continue;
        const QString location = StringOf(item, "location").value_or(QString());
        auto moved = co_await SwitchLocationAsync(location);
        if (!self)
            co_return Fail(CanceledFailure());
        if (!moved)
            co_return Fail(moved.error());
        const QString path = StringOf(item, "path").value_or(QString());
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        // For example, "docs/a.txt" lists "docs", and "a.txt" with no slash lists ".".
        SetRemoteFolder(slash < 0 ? QStringLiteral(".") : path.left(slash));
        const QString name = StringOf(item, "name").value_or(QString());
        // Checked before downloading. The name joins the set only after its copy succeeds, so a
        // case-folded repeat is refused ahead of its download.
        if (!ValidName(name) || names.contains(name.toCaseFolded()))
            co_return Fail(TextFailure("Pliki mają takie same nazwy. Skopiuj je osobno."));
        const bool directory = BoolOf(item, "directory").value_or(false);
        const Entry entry {name, directory, IntegerOf(item, "size").value_or(0), false, 0, false};
        Outcome<void> copied = co_await CopyEntryAsync(*tasks, entry, true);
        if (!self)
            co_return Fail(CanceledFailure());
        if (!copied)
            co_return Fail(copied.error());
        names.insert(name.toCaseFolded());
        copies << LocalJoin(cache, name);
    }
    // The user copied something else meanwhile: that stays on the clipboard.
    if (revision != 0 && ClipboardRevision::Process().Current() != revision)
        co_return false;
    // A revision of 0 skips the check above. A null result from LocalFileData also leaves the
    // clipboard untouched and returns false.
    QMimeData *data = LocalFileData(copies);
    if (!data)
        co_return false;
    putOnClipboard(data);
    co_return true;
}

} // namespace desktop::files
