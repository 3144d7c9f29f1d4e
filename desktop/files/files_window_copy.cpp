// The copy command of the file window and what the transfers read and set of it.

#include "desktop/files/files_window.h"

#include "desktop/files/files_window_pane.h"
#include "desktop/files/guard_text.h"
#include "desktop/look/dialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>

namespace desktop::files {

// The overwrite policy gets a callback that passes each question to the window's askOverwrite.
// Tasks keeps a plain pointer to the window, and every accessor below checks it for null before
// use.
FilesWindow::Tasks::Tasks(FilesWindow &window, std::unique_ptr<FileChannel> channel)
    : window(&window)
    , channel(std::move(channel))
    , overwrite([owner = &window](QString name) { return owner->askOverwrite(std::move(name)); })
{ }

QString FilesWindow::Tasks::LocalFolder() const
{
    // With no window, each getter returns an empty value and each setter does nothing, so a
    // transfer still running then reads nothing and changes nothing.
    return window ? window->LocalDirectory() : QString();
}

void FilesWindow::Tasks::SetLocalFolder(const QString &folder)
{
    if (window)
        window->SetLocalFolder(folder);
}

QString FilesWindow::Tasks::RemoteFolder() const
{
    return window ? window->RemoteDirectory() : QString();
}

void FilesWindow::Tasks::SetRemoteFolder(const QString &folder)
{
    if (window)
        window->SetRemoteFolder(folder);
}

const std::vector<Entry> &FilesWindow::Tasks::RemoteEntries() const
{
    // m_noEntries gives the reference something to point at when there is no window, because
    // returning a temporary vector here would leave a dangling reference.
    return window ? window->RemoteEntries() : m_noEntries;
}

void FilesWindow::Tasks::SetRemoteEntries(std::vector<Entry> entries)
{
    if (window)
        window->SetRemoteEntries(std::move(entries));
}

void FilesWindow::Tasks::SetProgress(int percent)
{
    if (window)
        window->SetProgress(percent);
}

QCoro::Task<Outcome<bool>> FilesWindow::Tasks::OverwriteAsync(QString name)
{
    // The question belongs to the window; without it nothing may be replaced.
    if (!window)
        co_return Fail(CanceledFailure());
    co_return co_await overwrite.OverwriteAsync(std::move(name));
}

bool FilesWindow::OverwriteAll() const
{
    return m_tasks->overwrite.All();
}

void FilesWindow::SetLocalFolder(const QString &folder)
{
    m_local->path->setText(folder);
}

void FilesWindow::SetRemoteFolder(const QString &folder)
{
    m_remotePane->path->setText(folder);
}

void FilesWindow::SetRemoteEntries(std::vector<Entry> entries)
{
    m_remoteEntries = std::move(entries);
}

void FilesWindow::SetProgress(int percent)
{
    m_progress->setValue(percent);
}

QCoro::Task<OverwriteChoice> FilesWindow::askOverwrite(QString name)
{
    // Either question may outlive the window. The QPointer reveals that after the await, and in
    // that case any answer becomes Cancel.
    QPointer<FilesWindow> self(this);
    QString answer;
    // When OverwriteQuestion is set, it answers in place of the dialog.
    if (OverwriteQuestion)
        answer = co_await OverwriteQuestion(name);
    else
        answer = co_await Dialogs::OverwriteAsync(this, name);
    if (!self)
        co_return OverwriteChoice::Cancel;
    // Answers are matched as exact strings. Any text other than these three, whatever its case,
    // counts as Cancel.
    if (answer == QLatin1String("yes"))
        co_return OverwriteChoice::Yes;
    if (answer == QLatin1String("no"))
        co_return OverwriteChoice::No;
    if (answer == QLatin1String("all"))
        co_return OverwriteChoice::All;
    co_return OverwriteChoice::Cancel;
}

QCoro::Task<Outcome<bool>> FilesWindow::OverwriteAsync(QString name)
{
    // The local shared_ptr keeps Tasks alive across the await, even if the window lets go of
    // m_tasks in the meantime.
    std::shared_ptr<Tasks> tasks = m_tasks;
    co_return co_await tasks->OverwriteAsync(std::move(name));
}

QCoro::Task<Outcome<void>> FilesWindow::copyEntries(bool download, std::vector<Entry> entries)
{
    QPointer<FilesWindow> self(this);
    std::shared_ptr<Tasks> tasks = m_tasks;
    // Entries are copied one at a time, in order. The first failure is returned and the remaining
    // entries are not attempted. A window deleted during a copy ends the loop as canceled.
    for (const Entry &entry : entries) {
        Outcome<void> copied = co_await CopyEntryAsync(*tasks, entry, download);
        if (!self)
            co_return Fail(CanceledFailure());
        if (!copied)
            co_return copied;
    }
    co_return Outcome<void> {};
}

QCoro::Task<Outcome<void>> FilesWindow::CopyAsync()
{
    // A second copy while one runs does nothing.
    if (m_transferLock.IsHeld())
        co_return Outcome<void> {};
    QPointer<FilesWindow> self(this);
    std::shared_ptr<Tasks> tasks = m_tasks;
    AsyncLock::Guard lock = co_await m_transferLock.Lock();
    m_progress->setValue(0);
    m_progress->show();
    // The direction is read once: with the remote pane active, the copy is a download. Switching
    // panes during the copy does not change it.
    const bool download = m_remoteActive;
    Outcome<void> result;
    {
        // The policy's operation covers only the copying of the entries. It ends with this block,
        // before the panes are refreshed.
        OverwritePolicy::Operation operation(tasks->overwrite);
        result = co_await copyEntries(download, Chosen(download));
        if (!self)
            co_return Fail(CanceledFailure());
    }
    // Refreshes run only after a successful copy. The remote pane is refreshed only if the local
    // refresh worked, and the status is cleared only when all three steps succeed.
    if (result) {
        result = RefreshLocal();
        if (result) {
            result = co_await RefreshRemote();
            if (!self)
                co_return Fail(CanceledFailure());
        }
        if (result)
            m_status->clear();
    }
    // The progress bar is hidden on failure too. It is not touched when the window has gone,
    // because those paths return earlier.
    m_progress->hide();
    co_return result;
}

QCoro::Task<Outcome<void>> FilesWindow::CopySelectedAsync(bool remote, QStringList names)
{
    // Selection is rebuilt from names, so only the named entries are copied. The parent row is
    // never selected, even if its name matches.
    setActive(remote);
    Pane &p = pane(remote);
    p.list->clearSelection();
    for (int row = 0; row < p.list->count(); ++row) {
        // Row i of the list is taken to be p.shown[i], so shown must hold one entry per row, in
        // the same order.
        const Entry &entry = p.shown[std::size_t(row)];
        if (!entry.Parent && names.contains(entry.Name))
            p.list->item(row)->setSelected(true);
    }
    co_return co_await CopyAsync();
}

} // namespace desktop::files
