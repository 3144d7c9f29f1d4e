/*
 * Copies files and folder trees between the local folder and the remote host through a
 * TransferHost, which supplies the channel, the current folders on both sides, the last remote
 * listing, progress and the overwrite question. A download opens a read on the host and writes its
 * chunks into an exclusive temporary beside the target. It renames that temporary into place only
 * if an existing target was not touched in the meantime. An upload begins a write on the host,
 * sends chunks and finishes, or cancels on failure. A folder is first walked into a flat list of
 * items, each folder before its contents, then copied item by item with the host's folders pointed
 * at each item's folder.
 */
#include "desktop/files/transfers.h"

#include "desktop/files/guard_text.h"
#include "desktop/files/local_files.h"
#include "desktop/files/remote_listing.h"
#include "desktop/files/remote_paths.h"
#include "internal/base/base64.h"
#include "internal/base/fd_io.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace desktop::files {

namespace {

const char *const kTooMany = "Zbyt wiele elementów.";
const char *const kLink = "Dowiązanie: wybierz folder docelowy bezpośrednio.";
const char *const kInvalidName = "Nieprawidłowa nazwa.";

// Encodes the path in the file system's encoding for the system calls.
std::string native(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// Progress from 0 to 100. The total is taken as at least 1, so an empty file cannot divide by
// zero, and the result is clamped, so 150 bytes done of 100 listed still shows 100.
int percent(std::int64_t done, std::int64_t total)
{
    return static_cast<int>(
        std::clamp<std::int64_t>(done * 100 / std::max<std::int64_t>(total, 1), 0, 100));
}

// Size, modification time and identity: what tells that somebody wrote to the file.
bool sameState(const struct stat &a, const struct stat &b)
{
    // Nanoseconds are compared too, so two writes within one second are still told apart.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A failure of read-close that the clean-up may ignore.
bool ignorableClose(const Failure &failure)
{
    // These kinds are dropped only after the transfer itself succeeded; in Download, any other
    // close failure replaces the success.
    return failure.Kind() == FailureKind::InputOutput || failure.Kind() == FailureKind::Timeout
        || failure.Kind() == FailureKind::Canceled;
}

// The part of a download between read-open and placing the file.
QCoro::Task<Outcome<void>> fetchInto(TransferHost &host, QString remotePath, Entry entry,
    QString temporary, QString target, std::optional<struct stat> before, bool existed)
{
    FileChannel &channel = host.Channel();
    PeerFrame open {{"path", remotePath.toStdString()}};
    auto opened = co_await channel.Rpc("read-open", std::move(open));
    if (!opened)
        co_return Fail(opened.error());
    // A file that grew or shrank since it was listed would arrive cut or fail half way (a
    // file grown from a multiple of the chunk size would even arrive cut without notice).
    if (auto size = IntegerOf(*opened, "size"); size && *size != entry.Size)
        co_return Fail(IoFailure());
    // The temporary is made only after the open succeeded and the size matched; Download unlinks
    // it in every case anyway.
    auto file = CreateExclusive(temporary);
    if (!file)
        co_return Fail(file.error());
    std::int64_t offset = 0;
    // Reads continue until the listed size is reached, so an empty file sends no read at all.
    while (offset < entry.Size) {
        PeerFrame read {{"offset", offset}};
        auto reply = co_await channel.Rpc("read", std::move(read));
        if (!reply)
            co_return Fail(reply.error());
        auto chunk = base::Base64Decode(StringOf(*reply, "data").value_or(QString()).toStdString());
        // A chunk must be non-empty, at most kChunkBytes and must not pass the listed size, so a
        // host that sends nothing or too much fails instead of looping or growing the file.
        if (!chunk || chunk->empty() || static_cast<std::int64_t>(chunk->size()) > kChunkBytes
            || offset + static_cast<std::int64_t>(chunk->size()) > entry.Size)
            co_return Fail(IoFailure());
        if (base::WriteFully(file->get(), *chunk) != 0)
            co_return Fail(SystemFailure(errno));
        offset += static_cast<std::int64_t>(chunk->size());
        host.SetProgress(percent(offset, entry.Size));
    }
    // The mode comes from the stat taken before, and the data is synced before the rename makes
    // the file visible.
    if (::fchmod(file->get(), FinalMode(before)) != 0 || ::fdatasync(file->get()) != 0)
        co_return Fail(SystemFailure(errno));
    file->reset();
    // An existing target must still have the device, inode, size and time seen after the overwrite
    // question. Otherwise someone wrote to it during the download, and it is kept with a CONFLICT
    // failure.
    if (existed) {
        auto now = LocalStat(target);
        if (!before || !now || !sameState(*before, *now))
            co_return Fail(IoFailure("CONFLICT"));
    }
    co_return PlaceFile(temporary, target, existed);
}

// The chunks and the finish of an upload after its begin.
QCoro::Task<Outcome<void>> sendChunks(
    FileChannel &channel, TransferHost &host, int fd, std::int64_t listedSize)
{
    std::string buffer(static_cast<std::size_t>(kChunkBytes), '\0');
    std::int64_t offset = 0;
    while (true) {
        const ssize_t n = base::ReadFully(fd, buffer.data(), buffer.size());
        if (n < 0)
            co_return Fail(SystemFailure(errno));
        // A read of 0 bytes is end of file, so an empty file sends no write, only finish.
        if (n == 0)
            break;
        PeerFrame write {{"offset", offset},
            {"data",
                base::Base64Encode(std::string_view(buffer.data(), static_cast<std::size_t>(n)))}};
        auto written = co_await channel.Rpc("write", std::move(write));
        if (!written)
            co_return Fail(written.error());
        offset += n;
        // Progress is measured against the listed size; percent clamps it if the file has grown
        // since it was listed.
        host.SetProgress(percent(offset, listedSize));
    }
    auto finished = co_await channel.Rpc("finish");
    if (!finished)
        co_return Fail(finished.error());
    co_return Outcome<void> {};
}

QCoro::Task<Outcome<void>> copyItem(TransferHost &host, const TransferItem &item,
    const QString &localBase, const QString &remoteBase, bool remote)
{
    FileChannel &channel = host.Channel();
    // Relative is split at its last slash: "docs/a/b.txt" gives the folder part "docs/a" and the
    // name "b.txt". A path without a slash has an empty folder part, and mid(0) gives the whole
    // path as the name.
    const qsizetype slash = item.Relative.lastIndexOf(QLatin1Char('/'));
    const QString folderPart = slash < 0 ? QString() : item.Relative.left(slash);
    const QString fileName = item.Relative.mid(slash + 1);
    // The host's folders are moved to the item's folder, because Download and Upload work in the
    // host's current folders.
    host.SetLocalFolder(folderPart.isEmpty() ? localBase : LocalJoin(localBase, folderPart));
    host.SetRemoteFolder(RemoteFolderOf(remoteBase, folderPart));
    if (item.Directory) {
        // A remote walk means downloading, so folders are made locally; otherwise they are made on
        // the host.
        if (remote)
            co_return MakeLocalFolder(LocalJoin(localBase, item.Relative));
        const std::string path = RemoteJoin(remoteBase, item.Relative).toStdString();
        PeerFrame mkdir {{"path", path}};
        auto made = co_await channel.Rpc("mkdir", std::move(mkdir));
        // Success, or any failure other than EXISTS, ends the step here.
        if (made || made.error().Message() != "EXISTS")
            co_return made ? Outcome<void> {} : Fail(made.error());
        // An existing folder is merged into; anything else there fails the listing.
        PeerFrame list {{"path", path}};
        auto listed = co_await channel.Rpc("list", std::move(list));
        co_return listed ? Outcome<void> {} : Fail(listed.error());
    }
    // Only the name and size matter to Download and Upload; the other fields are left false or
    // zero.
    Entry entry {fileName, false, item.Size, false, 0, false};
    if (remote)
        co_return co_await Download(host, entry);
    // Before each upload the remote folder is listed again, so UploadFile's overwrite check sees
    // the files already there.
    PeerFrame list {{"path", host.RemoteFolder().toStdString()}};
    auto listed = co_await channel.Rpc("list", std::move(list));
    if (!listed)
        co_return Fail(listed.error());
    auto page = ParseListPage(*listed);
    if (!page)
        co_return Fail(page.error());
    host.SetRemoteEntries(std::move(page->Entries));
    co_return co_await Upload(host, entry);
}

} // namespace

OverwritePolicy::OverwritePolicy(Ask ask)
    : m_ask(std::move(ask))
{ }

// Once All has been answered, every later name is overwritten without asking.
QCoro::Task<Outcome<bool>> OverwritePolicy::OverwriteAsync(QString name)
{
    if (m_all)
        co_return true;
    // The callback is copied before the await, so the coroutine holds its own copy while it is
    // suspended.
    Ask ask = m_ask;
    const OverwriteChoice choice = co_await ask(std::move(name));
    switch (choice) {
    // Cancel fails the whole operation. No returns false, which makes Download and UploadFile skip
    // this file and report success.
    case OverwriteChoice::Cancel:
        co_return Fail(CanceledFailure());
    case OverwriteChoice::All:
        m_all = true;
        co_return true;
    case OverwriteChoice::Yes:
        co_return true;
    case OverwriteChoice::No:
        break;
    }
    co_return false;
}

// Clear is called at both ends of the scope, so what Clear resets does not carry from one
// operation into the next.
OverwritePolicy::Operation::Operation(OverwritePolicy &policy)
    : m_policy(policy)
{
    m_policy.Clear();
}

OverwritePolicy::Operation::~Operation()
{
    m_policy.Clear();
}

QCoro::Task<Outcome<void>> Download(TransferHost &host, Entry entry)
{
    const QString folder = host.LocalFolder();
    const QString target = LocalJoin(folder, entry.Name);
    auto before = LocalStat(target);
    // Only an existing non-folder counts as a file to overwrite.
    const bool existed = before && !S_ISDIR(before->st_mode);
    if (existed) {
        auto overwrite = co_await host.OverwriteAsync(entry.Name);
        if (!overwrite)
            co_return Fail(overwrite.error());
        if (!*overwrite)
            co_return Outcome<void> {};
        // The target is read again after the question, since answering may take a while; this is
        // the state the file must still have at the end.
        before = LocalStat(target);
    }
    const QString temporary
        = TemporaryName(LocalJoin(folder, QStringLiteral(".halcyra-transfer-")));
    const QString remotePath = RemotePath(host.RemoteFolder(), entry.Name);
    Outcome<void> result
        = co_await fetchInto(host, remotePath, entry, temporary, target, before, existed);
    ::unlink(native(temporary).c_str()); // gone already when it was put in place
    // read-close is sent after every attempt, even one whose read-open failed. Its failure only
    // counts when the download succeeded and the failure is not of an ignorable kind.
    auto closed = co_await host.Channel().Rpc("read-close");
    if (result && !closed && !ignorableClose(closed.error()))
        result = Fail(closed.error());
    co_return result;
}

QCoro::Task<Outcome<void>> Upload(TransferHost &host, Entry entry)
{
    co_return co_await UploadFile(
        host, LocalJoin(host.LocalFolder(), entry.Name), entry.Name, entry.Size);
}

QCoro::Task<Outcome<void>> UploadFile(
    TransferHost &host, QString localPath, QString remoteName, std::int64_t listedSize)
{
    // The existence check uses the host's last remote listing, which copyItem refreshes before
    // each upload in a folder copy.
    const std::vector<Entry> &listed = host.RemoteEntries();
    const bool exists = std::any_of(
        listed.begin(), listed.end(), [&](const Entry &e) { return e.Name == remoteName; });
    if (exists) {
        auto overwrite = co_await host.OverwriteAsync(remoteName);
        if (!overwrite)
            co_return Fail(overwrite.error());
        if (!*overwrite)
            co_return Outcome<void> {};
    }
    // A link is refused (O_NOFOLLOW), and so is anything but a plain file.
    base::UniqueFd file(::open(native(localPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        co_return Fail(SystemFailure(errno));
    struct stat st
    {
    };
    if (::fstat(file.get(), &st) != 0)
        co_return Fail(SystemFailure(errno));
    // Anything other than a plain file is reported as EINVAL.
    if (!S_ISREG(st.st_mode))
        co_return Fail(SystemFailure(EINVAL));
    FileChannel &channel = host.Channel();
    // The size sent is the one fstat reads now, not the listed size; overwrite says whether the
    // name already existed and the user agreed to replace it.
    PeerFrame begin {{"path", RemotePath(host.RemoteFolder(), remoteName).toStdString()},
        {"size", static_cast<std::int64_t>(st.st_size)}, {"overwrite", exists}};
    auto begun = co_await channel.Rpc("begin", std::move(begin));
    if (!begun)
        co_return Fail(begun.error());
    Outcome<void> result = co_await sendChunks(channel, host, file.get(), listedSize);
    if (!result) {
        // The host drops its temporary file; a failure of that replaces the first one.
        auto cancelled = co_await channel.Rpc("cancel");
        if (!cancelled)
            result = Fail(cancelled.error());
    }
    co_return result;
}

Outcome<void> WalkLocal(
    const QString &localBase, const QString &relative, int depth, std::vector<TransferItem> &items)
{
    // A tree deeper than kMaxTreeDepth, or a list already holding kMaxTreeItems, fails before this
    // folder is added.
    if (depth > kMaxTreeDepth || items.size() >= kMaxTreeItems)
        return Fail(TextFailure(kTooMany));
    const QString folder = LocalJoin(localBase, relative);
    auto self = LocalStat(folder);
    if (!self)
        return Fail(SystemFailure(errno));
    if (S_ISLNK(self->st_mode))
        return Fail(TextFailure(kLink));
    auto children = LocalChildren(folder);
    if (!children)
        return Fail(children.error());
    // Each folder is listed before its contents, so it is created before anything is copied into
    // it.
    items.push_back(TransferItem {relative, true, 0});
    for (const LocalChild &child : *children) {
        if (S_ISLNK(child.Stat.st_mode))
            return Fail(TextFailure(kLink));
        // The host would refuse the name half way through the copy.
        if (!ValidName(child.Name))
            return Fail(TextFailure(kInvalidName));
        const QString path = relative + QLatin1Char('/') + child.Name;
        // Each level of folders adds one to the depth, and the first failure anywhere ends the
        // whole walk.
        if (S_ISDIR(child.Stat.st_mode)) {
            if (auto walked = WalkLocal(localBase, path, depth + 1, items); !walked)
                return walked;
        } else if (S_ISREG(child.Stat.st_mode)) {
            items.push_back(
                TransferItem {path, false, static_cast<std::int64_t>(child.Stat.st_size)});
        } else {
            return Fail(SystemFailure(EINVAL)); // devices, pipes, sockets
        }
        // The count is checked after every child, so a folder with many files stops as soon as the
        // list passes kMaxTreeItems.
        if (items.size() > kMaxTreeItems)
            return Fail(TextFailure(kTooMany));
    }
    return {};
}

QCoro::Task<Outcome<void>> WalkRemote(FileChannel &channel, QString remoteBase, QString relative,
    int depth, std::vector<TransferItem> &items)
{
    // The same depth and count limits as WalkLocal, checked before this folder is added.
    if (depth > kMaxTreeDepth || items.size() >= kMaxTreeItems)
        co_return Fail(TextFailure(kTooMany));
    items.push_back(TransferItem {relative, true, 0});
    const std::string path = RemoteJoin(remoteBase, relative).toStdString();
    std::int64_t offset = 0;
    PeerFrame first {{"path", path}};
    auto reply = co_await channel.Rpc("list", std::move(first));
    while (true) {
        if (!reply)
            co_return Fail(reply.error());
        // A reply without an entries array is read as an empty page.
        static const Value kNone = Value::array();
        const Value *found = base::json::FindKey(*reply, "entries");
        const Value &entries = found && found->is_array() ? *found : kNone;
        for (const Value &e : entries) {
            // Entries that are not objects are skipped. An object without a name or directory
            // flag, or a file without a size, fails the walk.
            if (!e.is_object())
                continue;
            auto name = StringOf(e, "name");
            auto directory = BoolOf(e, "directory");
            auto size = IntegerOf(e, "size");
            if (!name || !directory || (!*directory && !size))
                co_return Fail(IoFailure());
            if (!ValidName(*name))
                co_return Fail(TextFailure(kInvalidName));
            const QString child = relative + QLatin1Char('/') + *name;
            if (*directory) {
                auto walked = co_await WalkRemote(channel, remoteBase, child, depth + 1, items);
                if (!walked)
                    co_return walked;
            } else {
                items.push_back(TransferItem {child, false, *size});
            }
            if (items.size() > kMaxTreeItems)
                co_return Fail(TextFailure(kTooMany));
        }
        // Pages continue while truncated is set. next must move past the last offset, so a reply
        // that repeats an offset or leaves out next fails instead of listing forever.
        if (!BoolOf(*reply, "truncated").value_or(false))
            co_return Outcome<void> {};
        const std::int64_t next = IntegerOf(*reply, "next").value_or(0);
        if (next <= offset)
            co_return Fail(IoFailure());
        offset = next;
        PeerFrame more {{"path", path}, {"offset", offset}};
        reply = co_await channel.Rpc("list", std::move(more));
    }
}

QCoro::Task<Outcome<void>> CopyDirectoryAsync(TransferHost &host, Entry entry, bool remote)
{
    const QString localBase = host.LocalFolder();
    QString remoteBase = host.RemoteFolder();
    // An empty remote folder means the root, written as ".".
    if (remoteBase.isEmpty())
        remoteBase = QStringLiteral(".");
    std::vector<TransferItem> items;
    if (remote) {
        auto walked = co_await WalkRemote(host.Channel(), remoteBase, entry.Name, 0, items);
        if (!walked)
            co_return walked;
    } else if (auto walked = WalkLocal(localBase, entry.Name, 0, items); !walked) {
        co_return walked;
    }
    Outcome<void> result;
    // Items are copied in walk order. A closed channel cancels before the next item, and the first
    // failure stops the copy, with the items already copied left in place.
    for (const TransferItem &item : items) {
        if (host.Channel().IsClosed()) {
            result = Fail(CanceledFailure());
            break;
        }
        result = co_await copyItem(host, item, localBase, remoteBase, remote);
        if (!result)
            break;
    }
    // The host's folders are put back where the copy started, whatever the result, since copyItem
    // moved them to each item's folder.
    host.SetLocalFolder(localBase);
    host.SetRemoteFolder(remoteBase);
    co_return result;
}

QCoro::Task<Outcome<void>> CopyEntryAsync(TransferHost &host, Entry entry, bool remote)
{
    // No co_await inside ?: : g++ 12 destroys its temporaries twice.
    if (entry.Directory)
        co_return co_await CopyDirectoryAsync(host, std::move(entry), remote);
    if (remote)
        co_return co_await Download(host, std::move(entry));
    co_return co_await Upload(host, std::move(entry));
}

} // namespace desktop::files
