#pragma once

// Copies between the panes: one file each way (Download, Upload), a folder tree (walked in
// full first, then copied item by item) and the overwrite question.
//
// A download writes ".halcyra-transfer-<32 hex>" beside its target (private while written,
// then the replaced file's mode or 0666 less the umask) and moves it into place only when
// complete, refusing to replace a local file that changed meanwhile (size, modification time
// or inode: "CONFLICT"). An upload goes through the host's own temporary file (begin, write,
// finish) and is abandoned with cancel when a write or the finish fails. Every chunk is
// 32768 bytes; one request in flight.
//
// Threads: the user-interface thread. The window implements TransferHost; Download, Upload
// and CopyDirectoryAsync read its folders when they need them and leave them as they found
// them, take no lock, clear no overwrite-all and refresh nothing (the copy command does).

#include "desktop/files/file_entry.h"
#include "desktop/files/file_requests.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <vector>

namespace desktop::files {

// The overwrite dialog's answers; closing the dialog is Cancel.
enum class OverwriteChoice { Yes, No, All, Cancel };

// The overwrite question with its "all" flag. "All" belongs to one operation: Operation
// clears it when the operation starts and again when it ends, so it never carries into a
// later paste, drop or copy.
class OverwritePolicy
{
public:
    using Ask = std::function<QCoro::Task<OverwriteChoice>(QString name)>;

    explicit OverwritePolicy(Ask ask);

    // True without asking while "all" holds; else asks. "Cancel" fails with a cancellation.
    QCoro::Task<Outcome<bool>> OverwriteAsync(QString name);
    bool All() const { return m_all; }
    void Clear() { m_all = false; }

    // Clears the flag now and again when it goes out of scope.
    class Operation
    {
    public:
        explicit Operation(OverwritePolicy &policy);
        ~Operation();
        Operation(const Operation &) = delete;
        Operation &operator=(const Operation &) = delete;

    private:
        OverwritePolicy &m_policy;
    };

private:
    Ask m_ask;
    bool m_all = false;
};

// What the transfers read and set of the window.
class TransferHost
{
public:
    virtual ~TransferHost() = default;
    virtual FileChannel &Channel() = 0;
    // The local path box (a full local path) and the remote path box ("." for the root).
    virtual QString LocalFolder() const = 0;
    virtual void SetLocalFolder(const QString &folder) = 0;
    virtual QString RemoteFolder() const = 0;
    virtual void SetRemoteFolder(const QString &folder) = 0;
    // The remote entry list: Upload decides from it whether it replaces a file.
    virtual const std::vector<Entry> &RemoteEntries() const = 0;
    virtual void SetRemoteEntries(std::vector<Entry> entries) = 0;
    virtual void SetProgress(int percent) = 0;
    virtual QCoro::Task<Outcome<bool>> OverwriteAsync(QString name) = 0;
};

// The remote file entry.Name of the remote folder into the local folder; entry.Size bytes.
QCoro::Task<Outcome<void>> Download(TransferHost &host, Entry entry);
// The local file entry.Name of the local folder into the remote folder.
QCoro::Task<Outcome<void>> Upload(TransferHost &host, Entry entry);
// A local file given by its path (pasted or dropped files the local pane does not show) into
// the remote folder under remoteName; entry size for the progress only.
QCoro::Task<Outcome<void>> UploadFile(
    TransferHost &host, QString localPath, QString remoteName, std::int64_t listedSize);
// The folder entry.Name with all its contents: remote true downloads a remote folder into the
// local folder, false uploads a local folder into the remote folder. Nothing moves when the
// walk fails (more than 10000 items, more than 64 levels, a link, an invalid name).
QCoro::Task<Outcome<void>> CopyDirectoryAsync(TransferHost &host, Entry entry, bool remote);
// A file or folder entry.Name: with remote true from the remote folder into the local one
// (Download or CopyDirectoryAsync), else from the local folder into the remote one.
QCoro::Task<Outcome<void>> CopyEntryAsync(TransferHost &host, Entry entry, bool remote);

// The walks of a folder copy, appending to items.
Outcome<void> WalkLocal(
    const QString &localBase, const QString &relative, int depth, std::vector<TransferItem> &items);
QCoro::Task<Outcome<void>> WalkRemote(FileChannel &channel, QString remoteBase, QString relative,
    int depth, std::vector<TransferItem> &items);

} // namespace desktop::files
