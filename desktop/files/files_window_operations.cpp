// The file operations of either pane: new folder, move and rename, delete, the text editor and
// ZIP archives.

#include "desktop/files/files_window.h"

#include "desktop/files/files_window_pane.h"
#include "desktop/files/guard_text.h"
#include "desktop/files/local_files.h"
#include "desktop/files/local_zip.h"
#include "desktop/files/remote_paths.h"
#include "desktop/files/text_edit.h"
#include "desktop/look/app_styles.h"
#include "desktop/look/dialogs.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/pool.h"

#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace desktop::files {

namespace {

// The frame carries the path as UTF-8 under the key "path". The move request below adds "target"
// to it, and zip and unzip add "paths" or "target".
PeerFrame pathFrame(const QString &path)
{
    PeerFrame frame;
    frame.emplace_back("path", path.toStdString());
    return frame;
}

} // namespace

QCoro::Task<std::optional<QString>> FilesWindow::input(QString title, QString text)
{
    // As with the overwrite question, a set InputQuestion (or ConfirmQuestion below) replaces the
    // dialog.
    if (InputQuestion)
        co_return co_await InputQuestion(title, text);
    co_return co_await Dialogs::InputAsync(this, title, text);
}

QCoro::Task<bool> FilesWindow::confirm(QString text)
{
    if (ConfirmQuestion)
        co_return co_await ConfirmQuestion(text);
    co_return co_await Dialogs::ConfirmAsync(this, text);
}

QCoro::Task<Outcome<void>> FilesWindow::MkdirAsync()
{
    QPointer<FilesWindow> self(this);
    // The pane is captured before the question, so the command acts on the pane that was active
    // when it started, even if focus changes while the dialog is open.
    const bool remote = m_remoteActive;
    const auto name = co_await input(t("Nowy folder"), QString());
    if (!self)
        co_return Fail(CanceledFailure());
    // A cancelled dialog or an invalid name ends quietly with success, and no error is shown.
    if (!name || !ValidName(*name))
        co_return Outcome<void> {};
    if (!remote) {
        if (auto made = MakeLocalFolder(LocalJoin(LocalDirectory(), *name)); !made)
            co_return made;
        co_return RefreshLocal();
    }
    auto made = co_await Rpc("mkdir", pathFrame(RemotePathOf(*name)));
    if (!self)
        co_return Fail(CanceledFailure());
    if (!made)
        co_return Fail(made.error());
    co_return co_await RefreshRemote();
}

QCoro::Task<Outcome<void>> FilesWindow::MoveAsync(bool rename)
{
    QPointer<FilesWindow> self(this);
    const bool remote = m_remoteActive;
    const std::vector<Entry> chosen = Chosen(remote);
    // Rename needs exactly one entry; a move takes any number. With nothing chosen, the command
    // does nothing.
    if (chosen.empty() || (rename && chosen.size() != 1))
        co_return Outcome<void> {};
    QString current = remote ? RemoteDirectory() : LocalDirectory();
    // An empty remote directory is offered as "." in the move question.
    if (remote && current.isEmpty())
        current = QStringLiteral(".");
    std::optional<QString> answer;
    if (rename)
        answer = co_await input(t("Zmień nazwę"), chosen[0].Name);
    else
        answer = co_await input(t("Przenieś do"), current);
    if (!self)
        co_return Fail(CanceledFailure());
    // A blank answer ends quietly. Only a rename checks the name; a move destination is taken as
    // typed.
    if (!answer || answer->trimmed().isEmpty())
        co_return Outcome<void> {};
    if (rename && !ValidName(*answer))
        co_return Fail(TextFailure("Nieprawidłowa nazwa."));
    for (const Entry &entry : chosen) {
        if (!remote) {
            const QString folder = LocalDirectory();
            const QString source = LocalJoin(folder, entry.Name);
            // For a move, the answer is resolved against the current folder and the entry keeps
            // its name. For example, folder /home/a, answer "sub" and entry x.txt give
            // /home/a/sub/x.txt. An absolute answer is used as is.
            const QString target = rename
                ? LocalJoin(folder, *answer)
                : LocalJoin(QDir(folder).absoluteFilePath(*answer), entry.Name);
            // When source and target are the same, the entry is skipped rather than moved onto
            // itself.
            if (source == target)
                continue;
            // A failure stops at that entry. Entries moved before it stay moved, and the pane is
            // not refreshed.
            if (auto moved = MoveLocal(source, target); !moved)
                co_return moved;
            continue;
        }
        const QString source = RemotePathOf(entry.Name);
        QString target;
        if (rename) {
            target = RemotePathOf(*answer);
        } else if (*answer == QStringLiteral(".")) {
            target = entry.Name;
        } else {
            QString folder = *answer;
            while (folder.endsWith(QLatin1Char('/')))
                folder.chop(1);
            target = folder + QLatin1Char('/') + entry.Name;
        }
        if (source == target)
            continue;
        PeerFrame frame = pathFrame(source);
        frame.emplace_back("target", target.toStdString());
        auto moved = co_await Rpc("move", std::move(frame));
        if (!self)
            co_return Fail(CanceledFailure());
        if (!moved)
            co_return Fail(moved.error());
    }
    co_return co_await refreshPane(remote);
}

QCoro::Task<Outcome<void>> FilesWindow::RemoveAsync()
{
    QPointer<FilesWindow> self(this);
    const bool remote = m_remoteActive;
    const std::vector<Entry> chosen = Chosen(remote);
    if (chosen.empty())
        co_return Outcome<void> {};
    // This question has no English form.
    const bool yes = co_await confirm(
        QStringLiteral("Usunąć zaznaczone elementy (%1)?").arg(qsizetype(chosen.size())));
    if (!self)
        co_return Fail(CanceledFailure());
    if (!yes)
        co_return Outcome<void> {};
    // As with moves, the first failure returns at once. Entries already removed stay removed, and
    // no refresh runs.
    for (const Entry &entry : chosen) {
        if (!remote) {
            if (auto removed = RemoveLocal(LocalJoin(LocalDirectory(), entry.Name)); !removed)
                co_return removed;
            continue;
        }
        auto removed = co_await Rpc("remove", pathFrame(RemotePathOf(entry.Name)));
        if (!self)
            co_return Fail(CanceledFailure());
        if (!removed)
            co_return Fail(removed.error());
    }
    co_return co_await refreshPane(remote);
}

QCoro::Task<Outcome<void>> FilesWindow::EditAsync()
{
    QPointer<FilesWindow> self(this);
    const bool remote = m_remoteActive;
    // A remote edit is offered only when the peer's hello lists text-edit-v1. Otherwise the
    // command returns success and does nothing.
    if (remote && !m_hello.Has("text-edit-v1"))
        co_return Outcome<void> {};
    const std::vector<Entry> chosen = Chosen(remote);
    // Editing needs exactly one chosen entry, and it must not be a directory.
    if (chosen.size() != 1 || chosen[0].Directory)
        co_return Outcome<void> {};
    // The size from the listing is checked before any bytes are read.
    if (auto size = CheckEditSize(chosen[0].Size); !size)
        co_return size;
    const QString path
        = remote ? RemotePathOf(chosen[0].Name) : LocalJoin(LocalDirectory(), chosen[0].Name);
    Outcome<std::string> bytes;
    if (remote) {
        std::shared_ptr<Tasks> tasks = m_tasks;
        bytes = co_await ReadRemoteEdit(*tasks->channel, path);
        if (!self)
            co_return Fail(CanceledFailure());
    } else {
        bytes = ReadLocalEdit(path);
    }
    if (!bytes)
        co_return Fail(bytes.error());
    auto text = DecodeEditText(*bytes);
    if (!text)
        co_return Fail(text.error());

    auto *editor = new QDialog(this);
    editor->setObjectName(QStringLiteral("FilesEditor"));
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setWindowTitle(chosen[0].Name);
    editor->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    editor->setWindowModality(Qt::WindowModal);
    editor->resize(800, 600);
    auto *grid = new QGridLayout(editor);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setVerticalSpacing(12);
    auto *box = new QPlainTextEdit(editor);
    box->setObjectName(QStringLiteral("FilesEditorText"));
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setTabChangesFocus(false);
    QFont mono(QStringLiteral("Consolas"));
    mono.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono")});
    box->setFont(mono);
    box->setPlainText(*text);
    grid->addWidget(box, 0, 0);
    auto *save = new QPushButton(t("Zapisz"), editor);
    save->setObjectName(QStringLiteral("FilesEditorSave"));
    AppStyles::SetClasses(save, {QStringLiteral("primary")});
    grid->addWidget(save, 1, 0, Qt::AlignRight);
    // The bytes as first read are captured by value for every save, so each click passes the same
    // original to saveEdit.
    const std::string original = std::move(*bytes);
    // Each click starts its own saveEdit task, which is not awaited. It runs alongside this one
    // and reports through showFailure.
    connect(save, &QPushButton::clicked, editor, [this, path, remote, original, box, editor] {
        auto task = saveEdit(path, remote, original, box, editor);
        Q_UNUSED(task);
    });
    // The offset is half of the 800x600 size, so the editor's centre sits on the window's centre.
    editor->move(geometry().center() - QPoint(400, 300));
    // Ends also when the editor goes unanswered (with the window).
    auto closed = Dialogs::ResultAsync(editor);
    editor->open();
    co_await std::move(closed);
    co_return Outcome<void> {};
}

// The editor's save runs at once, beside the editing action that still holds the guard; its
// failure is shown like any action's and the editor stays open.
QCoro::Task<void> FilesWindow::saveEdit(
    QString path, bool remote, std::string original, QPlainTextEdit *box, QDialog *dialog)
{
    // The copy of m_tasks keeps the channel alive while a remote save is in flight.
    std::shared_ptr<Tasks> tasks = m_tasks;
    QPointer<FilesWindow> self(this);
    QPointer<QDialog> editor(dialog);
    Outcome<void> saved;
    auto bytes = EncodeEditText(box->toPlainText());
    if (!bytes) {
        saved = Fail(bytes.error());
    } else if (remote) {
        saved = co_await SaveRemoteEdit(*tasks->channel, path, original, *bytes);
        if (!self)
            co_return;
    } else {
        saved = SaveLocalEdit(path, original, *bytes);
    }
    // A successful save closes the editor if it still exists. On failure the error is shown and
    // the editor stays open for another try. If the window went away during a remote save, nothing
    // is shown.
    if (saved) {
        if (editor)
            editor->accept();
        co_return;
    }
    showFailure(saved.error());
}

QCoro::Task<Outcome<void>> FilesWindow::ArchiveAsync(bool extract)
{
    QPointer<FilesWindow> self(this);
    const bool remote = m_remoteActive;
    const std::vector<Entry> chosen = Chosen(remote);
    if (chosen.empty())
        co_return Outcome<void> {};
    QString suggested;
    if (extract) {
        // The suggestion drops the last extension: "data.zip" gives "data" and "a.tar.gz" gives
        // "a.tar". A leading dot (dot == 0), as in ".hidden", keeps the whole name.
        suggested = chosen[0].Name;
        const int dot = suggested.lastIndexOf(QLatin1Char('.'));
        if (dot > 0)
            suggested.truncate(dot);
    } else {
        // A single entry "notes" suggests "notes.zip". Several entries get one fixed default name.
        suggested
            = chosen.size() == 1 ? chosen[0].Name + QStringLiteral(".zip") : t("Archiwum.zip");
    }
    // Named, not a ?: inside the co_await: g++ 12 destroys the temporaries of that twice.
    const QString title = extract ? t("Rozpakuj do folderu") : t("Nazwa archiwum");
    const auto answer = co_await input(title, suggested);
    if (!self)
        co_return Fail(CanceledFailure());
    if (!answer)
        co_return Outcome<void> {};
    if (!ValidName(*answer))
        co_return Fail(TextFailure("Nieprawidłowa nazwa."));
    if (remote) {
        // The "path" field names the archive: for unzip it is the chosen file, and for zip it is
        // the new archive. Unzip adds the target folder, and zip adds every chosen entry's remote
        // path.
        PeerFrame frame = pathFrame(RemotePathOf(extract ? chosen[0].Name : *answer));
        if (extract) {
            frame.emplace_back("target", RemotePathOf(*answer).toStdString());
        } else {
            Value paths = Value::array();
            for (const Entry &entry : chosen)
                paths.push_back(RemotePathOf(entry.Name).toStdString());
            frame.emplace_back("paths", std::move(paths));
        }
        auto done = co_await Rpc(extract ? "unzip" : "zip", std::move(frame));
        if (!self)
            co_return Fail(CanceledFailure());
        if (!done)
            co_return Fail(done.error());
        co_return co_await RefreshRemote();
    }
    const QString folder = LocalDirectory();
    const QString target = LocalJoin(folder, *answer);
    // An existing local target fails with EXISTS before any work starts, for both zip and extract.
    if (LocalStat(target))
        co_return Fail(IoFailure("EXISTS"));
    // A closed channel stops the local work as canceled. When there is no channel, this check is
    // skipped.
    if (m_tasks->channel && m_tasks->channel->IsClosed())
        co_return Fail(CanceledFailure());
    Outcome<void> done;
    if (extract) {
        const QString archive = LocalJoin(folder, chosen[0].Name);
        // The work runs on the pool and captures only copied strings, never the window or a
        // widget.
        std::function<Outcome<void>()> work
            = [archive, target] { return ExtractLocalZip(archive, target); };
        done = co_await base::RunOnPool<Outcome<void>>(std::move(work));
    } else {
        QStringList names;
        for (const Entry &entry : chosen)
            names << entry.Name;
        std::function<Outcome<void>()> work
            = [folder, names, target] { return CreateLocalZip(folder, names, target); };
        done = co_await base::RunOnPool<Outcome<void>>(std::move(work));
    }
    // The pool's result is dropped if the window went away meanwhile. Files already written stay
    // on disk.
    if (!self)
        co_return Fail(CanceledFailure());
    if (!done)
        co_return done;
    co_return RefreshLocal();
}

} // namespace desktop::files
