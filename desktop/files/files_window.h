#pragma once

// The two-pane file window of one session: this computer's files on the left, the remote
// computer's on the right, copies between them, file operations in either pane, and files
// exchanged with the desktop's clipboard and file manager. The session window makes it with
// itself and hands it every zr-files-v1 message of the session (Receive); the window may run
// its file session without being shown.
//
// One user action runs at a time (Guard): a second one while it runs is ignored, and a failed
// one ends as one status line under the panes. Closing the window cancels its requests and its
// drag.
//
// Threads: the user-interface thread only. Coroutines started here check that the window still
// exists after every wait (a QPointer to it). Deleting the window cancels what runs (requests,
// dialogs, a drag) and returns without waiting for it: a cancelled coroutine resumes later, finds
// the window gone and ends on what it shares with the window (Tasks), never on the window itself.

#include "desktop/files/file_entry.h"
#include "desktop/files/file_requests.h"
#include "desktop/files/remote_listing.h"
#include "desktop/files/transfers.h"
#include "desktop/shell/async_lock.h"
#include "desktop/shell/failure.h"

#include <QMimeData>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialog;
class QDrag;
class QKeyEvent;
class QMenu;
class QPlainTextEdit;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace base {
class Clock;
}
namespace platform {
class Volumes;
}

namespace desktop {

class DiagnosticTrace;

namespace files {

class RemoteSession;

class FilesWindow : public QWidget
{
public:
    using Action = std::function<QCoro::Task<Outcome<void>>()>;

    // What the window takes from its surroundings; null members mean the system's own.
    struct Services
    {
        base::Clock *clock = nullptr;
        DiagnosticTrace *diagnostics = nullptr;
        const platform::Volumes *volumes = nullptr;
    };

    explicit FilesWindow(RemoteSession *remote);
    FilesWindow(RemoteSession *remote, Services services);
    ~FilesWindow() override;

    // The size text of the whole application.
    static QString FormatBytes(std::int64_t bytes);

    // --- Shell (panes, keys, the one-action rule).
    // Runs the action unless another one runs; a failure becomes the status line.
    QCoro::Task<void> Guard(Action action);
    void UpdateActions();
    Outcome<void> RefreshLocal();
    void Filter(bool remote);
    QCoro::Task<Outcome<void>> ChooseLocalDirectoryAsync();
    QCoro::Task<void> CopyPathAsync(bool remote);
    // The selected rows of a pane without the parent row, in selection order.
    std::vector<Entry> Chosen(bool remote) const;
    bool Busy() const { return m_busy; }
    bool RemoteActive() const { return m_remoteActive; }
    QString WindowId() const { return m_windowId; }
    QString LocalDirectory() const;
    QString RemoteDirectory() const;
    const std::vector<Entry> &LocalEntries() const { return m_localEntries; }
    QString Status() const;
    void setStatus(const QString &text);
    bool OverwriteAll() const;

    // --- What the transfers read and set (through Tasks).
    void SetLocalFolder(const QString &folder);
    void SetRemoteFolder(const QString &folder);
    const std::vector<Entry> &RemoteEntries() const { return m_remoteEntries; }
    void SetRemoteEntries(std::vector<Entry> entries);
    void SetProgress(int percent);

    // --- Remote side.
    void Receive(const Value &message);
    QCoro::Task<Outcome<void>> EnsureReadyAsync();
    QCoro::Task<Outcome<void>> RefreshRemote();
    QCoro::Task<Outcome<void>> OpenDirectoryAsync(bool remote);
    QCoro::Task<Outcome<void>> UpAsync(bool remote);
    QCoro::Task<Outcome<Value>> Rpc(std::string op, PeerFrame payload = {});
    // Makes the host's file session work in the location `id` and keeps the root it answers.
    QCoro::Task<Outcome<void>> SwitchLocationAsync(const QString &id);
    QString RemotePathOf(const QString &name) const;
    const HelloInfo &Hello() const { return m_hello; }
    QString LocationRoot() const { return m_locationRoot; }

    // --- Copies.
    QCoro::Task<Outcome<void>> CopyAsync();
    QCoro::Task<Outcome<void>> CopySelectedAsync(bool remote, QStringList names);
    QCoro::Task<Outcome<bool>> OverwriteAsync(QString name);

    // --- File operations.
    QCoro::Task<Outcome<void>> MkdirAsync();
    QCoro::Task<Outcome<void>> MoveAsync(bool rename);
    QCoro::Task<Outcome<void>> RenameAsync() { return MoveAsync(true); }
    QCoro::Task<Outcome<void>> RemoveAsync();
    QCoro::Task<Outcome<void>> EditAsync();
    QCoro::Task<Outcome<void>> ArchiveAsync(bool extract);

    // --- File clipboard and drag and drop.
    // Downloads remote entries into the transfer cache as one overwrite operation and gives
    // their local paths; the local pane shows its own folder again afterwards.
    QCoro::Task<Outcome<QStringList>> StageRemoteEntries(std::vector<Entry> entries);
    QCoro::Task<Outcome<void>> CopyFilesToClipboardAsync();
    QCoro::Task<Outcome<void>> PasteFilesAsync();
    QCoro::Task<Outcome<void>> PasteLocalPathsAsync(QStringList paths);
    QCoro::Task<Outcome<void>> UploadLocalPathsAsync(QStringList paths);
    // Copies a local folder tree; counter counts every item of the whole tree.
    Outcome<void> CopyLocalTree(
        const QString &source, const QString &target, int depth, int &counter);
    // Drops of local files on a pane, as the pane's drop handler runs them.
    QCoro::Task<void> DropPathsAsync(bool remote, QStringList paths);

    // --- Remote desktop file clipboard (used by the session window).
    QCoro::Task<Outcome<bool>> PasteIntoTovrin(QStringList paths);
    QCoro::Task<Outcome<bool>> CopyFromTovrin(std::int64_t offset, std::uint32_t localRevision);
    QCoro::Task<Outcome<std::int64_t>> ClipboardVersionAsync();

    // Tests: the dialogs' answers and the drag's start, instead of the real ones.
    std::function<QCoro::Task<QString>(QString name)> OverwriteQuestion;
    std::function<QCoro::Task<std::optional<QString>>(QString title, QString text)> InputQuestion;
    std::function<QCoro::Task<bool>(QString text)> ConfirmQuestion;
    std::function<QString()> FolderQuestion;
    // Starts the drag of data (owned by the caller until it returns); true when it ran.
    std::function<bool(QMimeData *data)> DragStarter;
    // Shows the context menu (instead of exec at the pointer).
    std::function<void(QMenu *menu)> ContextMenuShown;
    // Where local files go on the clipboard; the application's clipboard by default.
    std::function<void(QMimeData *data)> ClipboardWriter;
    std::function<const QMimeData *()> ClipboardReader;
    base::Clock &Clock() const;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class PaneGestures;
    struct Pane;
    struct ReadyState;
    class Tasks;
    struct DragStage
    {
        QString Key;
        QStringList Paths;
        std::chrono::system_clock::time_point Expiry;
    };

    // Cancels the window's requests and its drag and closes its dialogs: running coroutines then
    // end.
    void cancelRunning();

    void buildLayout();
    QWidget *buildTitle();
    QHBoxLayout *paneHeader(Pane &p, QWidget *card);
    QHBoxLayout *panePathRow(Pane &p, QWidget *card);
    QWidget *buildActions();
    QWidget *Panel(bool remote);
    void installHandlers();
    // Finished tasks, for handlers that have nothing to wait for. (Lambdas that capture by value
    // are kept out of coroutines: g++ 12 destroys such captures twice.)
    static QCoro::Task<bool> notSent();
    static QCoro::Task<void> Done();
    // Pasted or dropped local paths into the remote folder (remote) or the local one, as one
    // overwrite operation.
    QCoro::Task<Outcome<void>> copyLocalPaths(bool remote, QStringList paths);
    QCoro::Task<Outcome<void>> prepareDrag(
        bool remote, std::vector<Entry> entries, std::optional<QStringList> *paths);
    Pane &pane(bool remote);
    const Pane &pane(bool remote) const;
    Pane &local() { return *m_local; }
    Pane &remotePane() { return *m_remotePane; }
    void setActive(bool remote);
    void runGuarded(Action action);
    bool handleKey(QObject *watched, QKeyEvent *key);
    void contextMenu(bool remote, const QPoint &position);
    QCoro::Task<Outcome<void>> refreshPane(bool remote);
    QCoro::Task<Outcome<void>> placeSwitch(int index);
    QCoro::Task<Outcome<void>> locationSwitch();
    QCoro::Task<Outcome<void>> startReady();
    QCoro::Task<Outcome<void>> initialize();
    QCoro::Task<Outcome<void>> restoreRemembered();
    void selectLocation(const std::optional<QString> &id);
    std::optional<QString> selectedLocationId() const;
    void rememberRemote();
    void setControlsEnabled(bool enabled);
    QCoro::Task<Outcome<void>> copyEntries(bool download, std::vector<Entry> entries);
    QCoro::Task<void> saveEdit(
        QString path, bool remote, std::string original, QPlainTextEdit *box, QDialog *editor);
    QCoro::Task<Outcome<bool>> clipboardTransfer(std::function<QCoro::Task<Outcome<bool>>()> work);
    QCoro::Task<Outcome<bool>> pasteIntoTovrinCore(QStringList paths);
    QCoro::Task<Outcome<bool>> stageAndSet(QStringList paths);
    QCoro::Task<Outcome<void>> uploadGroups(QStringList paths);
    QCoro::Task<Outcome<bool>> downloadClipboard(
        Value items, QString cache, std::uint32_t revision);
    QCoro::Task<Outcome<bool>> copyFromTovrinCore(std::int64_t offset, std::uint32_t revision);
    QCoro::Task<Outcome<void>> restoreLocation(std::optional<QString> id, QString path);
    QCoro::Task<Outcome<QStringList>> dragPaths(bool remote, std::vector<Entry> entries);
    QString dragKey(const std::vector<Entry> &entries) const;
    QCoro::Task<void> dragFlow(bool remote);
    bool gesture(bool remote, QEvent *event);
    bool paneCopyText(bool remote, const QMimeData *data) const;
    void showFailure(const Failure &failure);
    QCoro::Task<OverwriteChoice> askOverwrite(QString name);
    QCoro::Task<std::optional<QString>> input(QString title, QString text);
    QCoro::Task<bool> confirm(QString text);
    void putOnClipboard(QMimeData *data);
    const QMimeData *clipboardData() const;

    QPointer<RemoteSession> m_remote;
    Services m_services;
    QString m_windowId;
    QString m_deviceName;
    // Held also by every coroutine that works on it, so it outlives the window while they end.
    std::shared_ptr<Tasks> m_tasks;
    std::shared_ptr<ReadyState> m_ready;
    HelloInfo m_hello;
    QString m_locationRoot = QStringLiteral("~");
    bool m_locationChanging = false;
    bool m_placeChanging = false;
    bool m_busy = false;
    bool m_remoteActive = false;
    bool m_shownOnce = false;
    AsyncLock m_transferLock;
    std::vector<Entry> m_localEntries;
    std::vector<Entry> m_remoteEntries;
    std::optional<DragStage> m_dragStage;
    // The drag out of a pane while its loop runs; Qt owns and deletes it.
    QPointer<QDrag> m_drag;

    std::unique_ptr<Pane> m_local;
    std::unique_ptr<Pane> m_remotePane;
    QFrame *m_border = nullptr;
    QCheckBox *m_hiddenFiles = nullptr;
    QComboBox *m_locations = nullptr;
    QComboBox *m_places = nullptr;
    QLabel *m_status = nullptr;
    QProgressBar *m_progress = nullptr;
    std::vector<QPushButton *> m_actions;
};

} // namespace files
} // namespace desktop
