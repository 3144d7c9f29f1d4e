// The remote pane: the file session's start, remote listing, navigation between folders and
// locations, and the folder remembered for each computer.

#include "desktop/files/files_window.h"

#include "desktop/files/files_window_pane.h"
#include "desktop/files/guard_text.h"
#include "desktop/files/local_files.h"
#include "desktop/files/remote_paths.h"
#include "desktop/files/remote_session.h"
#include "desktop/shell/completion.h"
#include "desktop/shell/desktop_preferences.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>

namespace desktop::files {

// result stays empty while the start runs and then holds its outcome for good. Each waiter is a
// call that arrived meanwhile and is resumed once the result is set.
struct FilesWindow::ReadyState
{
    std::optional<Outcome<void>> result;
    std::vector<std::shared_ptr<Completion<bool>>> waiters;
};

void FilesWindow::Receive(const Value &message)
{
    // With no channel, incoming messages are dropped.
    if (m_tasks->channel)
        m_tasks->channel->Receive(message);
}

QCoro::Task<Outcome<Value>> FilesWindow::Rpc(std::string op, PeerFrame payload)
{
    // With no channel, the call fails as cancelled without sending anything.
    if (!m_tasks->channel)
        co_return Fail(CanceledFailure());
    co_return co_await m_tasks->channel->Rpc(std::move(op), std::move(payload));
}

// Joins an entry name to the folder in the remote path box.
QString FilesWindow::RemotePathOf(const QString &name) const
{
    return RemotePath(RemoteDirectory(), name);
}

QCoro::Task<Outcome<void>> FilesWindow::EnsureReadyAsync()
{
    // The first call runs the start; later ones wait for its result, which stays.
    std::shared_ptr<ReadyState> state = m_ready;
    // No state yet means no start has run, so this call runs it.
    if (!state)
        co_return co_await startReady();
    // Waits only while the start is still running. Once result is set, every later call returns it
    // at once, a failure included.
    if (!state->result) {
        auto turn = std::make_shared<Completion<bool>>();
        state->waiters.push_back(turn);
        co_await *turn;
    }
    co_return *state->result;
}

QCoro::Task<Outcome<void>> FilesWindow::startReady()
{
    // m_ready is set before the first wait, so a second EnsureReadyAsync arriving during
    // initialize queues as a waiter instead of starting again.
    std::shared_ptr<ReadyState> state = m_ready = std::make_shared<ReadyState>();
    Outcome<void> result = co_await initialize();
    state->result = result;
    // Every waiter is resumed after the result is stored, so each reads the same outcome.
    for (auto &waiter : state->waiters)
        waiter->Complete(true);
    state->waiters.clear();
    co_return result;
}

// Runs in a fixed order: local listing, the hello call, filling the locations with changes muted,
// selecting the reported location, setting the root and path, restoring the remembered folder,
// then the remote listing. Each wait is followed by a check that the window still exists.
QCoro::Task<Outcome<void>> FilesWindow::initialize()
{
    QPointer<FilesWindow> self(this);
    if (auto local = RefreshLocal(); !local)
        co_return local;
    auto hello = co_await Rpc("hello");
    if (!self)
        co_return Fail(CanceledFailure());
    if (!hello)
        co_return Fail(hello.error());
    m_hello = ParseHello(*hello);
    m_locationChanging = true;
    m_locations->clear();
    for (const auto &[name, id] : m_hello.Locations)
        m_locations->addItem(name);
    m_locationChanging = false;
    selectLocation(m_hello.Location);
    m_locationRoot = m_hello.Root;
    m_remotePane->path->setText(m_hello.Path);
    UpdateActions();
    auto restored = co_await restoreRemembered();
    if (!self)
        co_return Fail(CanceledFailure());
    // If restoring fails, the path falls back to "." and the failure itself is dropped.
    if (!restored)
        m_remotePane->path->setText(QStringLiteral("."));
    auto listed = co_await RefreshRemote();
    if (!self)
        co_return Fail(CanceledFailure());
    if (!listed)
        co_return listed;
    // After a successful start, focus goes to the local list.
    m_local->list->setFocus();
    co_return Outcome<void> {};
}

QCoro::Task<Outcome<void>> FilesWindow::SwitchLocationAsync(const QString &id)
{
    QPointer<FilesWindow> self(this);
    PeerFrame payload;
    payload.emplace_back("path", id.toStdString());
    auto moved = co_await Rpc("location", std::move(payload));
    if (!self)
        co_return Fail(CanceledFailure());
    if (!moved)
        co_return Fail(moved.error());
    // Only the root is updated, and only when the reply carries one. The path box and the selected
    // location are left to the caller.
    if (auto root = StringOf(*moved, "root"))
        m_locationRoot = *root;
    co_return Outcome<void> {};
}

// The folder this computer last showed of the remote one, when the host still offers its
// location; any failure only means it is not restored.
QCoro::Task<Outcome<void>> FilesWindow::restoreRemembered()
{
    // Without a remote device there is nothing to look up.
    if (!m_remote)
        co_return Outcome<void> {};
    const auto &remembered = DesktopPreferences::Current().RemoteDirectories;
    if (!remembered)
        co_return Outcome<void> {};
    const desktop::RemoteDirectory *entry = remembered->Find(m_remote->Device());
    if (!entry || !entry->Location)
        co_return Outcome<void> {};
    const QString id = QString::fromStdString(*entry->Location);
    const QString path = QString::fromStdString(entry->Path.value_or("."));
    // A remembered location that the host no longer offers is skipped, and a missing remembered
    // path becomes ".".
    if (!m_hello.NameOf(id))
        co_return Outcome<void> {};
    QPointer<FilesWindow> self(this);
    auto moved = co_await SwitchLocationAsync(id);
    if (!self)
        co_return Fail(CanceledFailure());
    if (!moved)
        co_return Fail(moved.error());
    m_remotePane->path->setText(path);
    selectLocation(id);
    co_return co_await RefreshRemote();
}

void FilesWindow::selectLocation(const std::optional<QString> &id)
{
    m_locationChanging = true;
    // An absent id, or one the hello reply does not name, leaves no location selected (index -1).
    // The flag keeps this change from starting locationSwitch.
    int index = -1;
    if (id) {
        if (auto name = m_hello.NameOf(*id))
            index = m_locations->findText(*name);
    }
    m_locations->setCurrentIndex(index);
    m_locationChanging = false;
}

std::optional<QString> FilesWindow::selectedLocationId() const
{
    // With no selection there is no id. Otherwise the shown name is mapped back to its id through
    // the hello reply.
    if (m_locations->currentIndex() < 0)
        return std::nullopt;
    return m_hello.IdOf(m_locations->currentText());
}

QCoro::Task<Outcome<void>> FilesWindow::RefreshRemote()
{
    QPointer<FilesWindow> self(this);
    // The old entries are dropped before the listing, so a failed listing leaves them empty,
    // though the rows are not rebuilt until Filter runs.
    m_remoteEntries.clear();
    // Holding the shared Tasks keeps the channel alive across the wait, even if the window is
    // deleted meanwhile.
    std::shared_ptr<Tasks> tasks = m_tasks;
    if (!tasks->channel)
        co_return Fail(CanceledFailure());
    // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
    std::function<QString()> folder = [self] {
        const QString box = self ? self->RemoteDirectory() : QString();
        return box.isEmpty() ? QStringLiteral(".") : box;
    };
    auto listed = co_await ListRemoteAsync(*tasks->channel, folder);
    if (!self)
        co_return Fail(CanceledFailure());
    if (!listed)
        co_return Fail(listed.error());
    m_remoteEntries = std::move(*listed);
    Filter(true);
    // Each successful remote listing is saved as this computer's remembered folder.
    rememberRemote();
    co_return Outcome<void> {};
}

void FilesWindow::rememberRemote()
{
    const auto id = selectedLocationId();
    // Nothing is saved without a selected location or a remote device.
    if (!id || !m_remote)
        return;
    auto &prefs = DesktopPreferences::Current();
    if (!prefs.RemoteDirectories)
        prefs.RemoteDirectories.emplace();
    const QString box = RemoteDirectory();
    (*prefs.RemoteDirectories)[m_remote->Device()] = desktop::RemoteDirectory {
        id->toStdString(), (box.isEmpty() ? QStringLiteral(".") : box).toStdString()};
    DesktopPreferences::Save();
}

QCoro::Task<Outcome<void>> FilesWindow::locationSwitch()
{
    // setActive(true) is called for every location change, before the selection is checked.
    setActive(true);
    const auto id = selectedLocationId();
    if (!id)
        co_return Outcome<void> {};
    QPointer<FilesWindow> self(this);
    PeerFrame payload;
    payload.emplace_back("path", id->toStdString());
    auto moved = co_await Rpc("location", std::move(payload));
    if (!self)
        co_return Fail(CanceledFailure());
    if (!moved)
        co_return Fail(moved.error());
    // A reply without a root falls back to "~", unlike SwitchLocationAsync, which then keeps the
    // old root.
    m_locationRoot = StringOf(*moved, "root").value_or(QStringLiteral("~"));
    // A newly chosen location always starts at its "." folder.
    m_remotePane->path->setText(QStringLiteral("."));
    co_return co_await RefreshRemote();
}

QCoro::Task<Outcome<void>> FilesWindow::OpenDirectoryAsync(bool remote)
{
    Pane &p = pane(remote);
    const int row = p.list->currentRow();
    // Only a current row that is also selected opens. A row outside p.shown is ignored.
    if (row < 0 || std::size_t(row) >= p.shown.size() || !p.list->currentItem()->isSelected())
        co_return Outcome<void> {};
    const Entry entry = p.shown[std::size_t(row)];
    // A plain file does nothing, and the window stays in the same folder.
    if (!entry.Directory)
        co_return Outcome<void> {};
    // The parent row goes up one level instead of entering a folder.
    if (entry.Parent)
        co_return co_await UpAsync(remote);
    if (!remote) {
        m_local->path->setText(LocalJoin(LocalDirectory(), entry.Name));
        co_return RefreshLocal();
    }
    m_remotePane->path->setText(RemotePathOf(entry.Name));
    co_return co_await RefreshRemote();
}

QCoro::Task<Outcome<void>> FilesWindow::UpAsync(bool remote)
{
    QPointer<FilesWindow> self(this);
    Outcome<void> result;
    if (!remote) {
        QDir folder(LocalDirectory());
        // At the root cdUp fails, so the path stays as it is and the same folder is listed again.
        if (folder.cdUp())
            m_local->path->setText(QDir::cleanPath(folder.absolutePath()));
        result = RefreshLocal();
    } else {
        const QString box = RemoteDirectory();
        // An empty path box is treated as "." before its parent is taken.
        m_remotePane->path->setText(ParentRemote(box.isEmpty() ? QStringLiteral(".") : box));
        result = co_await RefreshRemote();
    }
    // After a successful move up with the window still there, the selection is cleared and the
    // first row, the parent row, becomes current.
    if (self && result && pane(remote).list->count() > 0) {
        pane(remote).list->clearSelection();
        pane(remote).list->setCurrentRow(0);
    }
    co_return result;
}

} // namespace desktop::files
