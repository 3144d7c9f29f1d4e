/*
 * Opens, inspects, creates, renames and removes files relative to an open folder descriptor so
 * that path resolution cannot leave that folder. openBeneath first tries openat2 with
 * RESOLVE_BENEATH and records in a process-wide atomic whether the kernel lacks it. Once ENOSYS
 * has been seen, or while the testing switch is on, it walks the path one element at a time with
 * O_NOFOLLOW instead. The name-changing helpers take a folder descriptor and a single element,
 * which is the pair openParent yields. FolderReader wraps a DIR stream built from a descriptor,
 * and removeTree uses it to empty folders depth-first before removing them.
 */
#include "internal/sessionfiles/beneath_linux.h"

#include "internal/base/fd_io.h"
#include "internal/sessionfiles/errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sessionfiles {
namespace {

// Unknown until the first call, then whether the kernel has openat2.
enum class Openat2 : int { Unknown, Available, Missing };
// Shared by all threads with relaxed ordering, since it is only a hint. Two threads racing on
// Unknown both probe openat2 and reach the same outcome. Once it is Missing, nothing sets it back,
// because openBeneath stops probing.
std::atomic<Openat2> g_openat2 {Openat2::Unknown};
// Set only by setWalkOnlyForTesting. While it is true, openBeneath walks regardless of g_openat2.
std::atomic<bool> g_walkOnly {false};

// Removal descends at most this deep; a deeper tree fails rather than exhausting the stack.
constexpr int kMaxRemoveDepth = 4096;

base::Error leavesLocation()
{
    // Returned for EXDEV from openat2, and in the walk for empty, "." or ".." elements and for
    // links on the way.
    return codeError(kTransferFailed, "path leaves the location");
}

// Repeats call while it fails with EINTR. Any other failure returns at once, with errno as that
// call left it.
int retryEintr(auto call)
{
    int r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

base::Result<UniqueFd> openWithOpenat2(int dirFd, std::string_view path, int flags, mode_t mode)
{
    const std::string p(path);
    open_how how {};
    // open_how.flags is 64-bit, so the caller's int flags are widened after O_CLOEXEC is added.
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode unless O_CREAT or O_TMPFILE is set, so the mode is passed
    // only then.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // RESOLVE_BENEATH fails with EXDEV when an absolute path, a "..", or a link would resolve
    // outside dirFd. RESOLVE_NO_MAGICLINKS refuses /proc-style magic links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a concurrent rename raced the lookup; the kernel asks us to try again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Called through syscall(2). The struct size is passed so the kernel knows which open_how
        // layout it receives.
        const long fd = ::syscall(SYS_openat2, dirFd, p.c_str(), &how, sizeof how);
        if (fd >= 0)
            return UniqueFd(static_cast<int>(fd));
        const int e = errno;
        // EINTR and EAGAIN each use up one of the 16 attempts.
        if (e == EINTR || e == EAGAIN)
            continue;
        if (e == EXDEV)
            return base::fail(leavesLocation());
        return base::fail(systemError("open " + p, e));
    }
    // All 16 attempts were interrupted or raced, so the failure is reported as EAGAIN even if the
    // last errno was EINTR.
    return base::fail(systemError("open " + p, EAGAIN));
}

// Any fstatat failure gives false. It only separates a refused link from other ELOOP or ENOTDIR
// causes.
bool isLinkAt(int folder, const std::string &name)
{
    struct stat st
    {
    };
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Element by element, refusing every link on the way (and a final one too).
base::Result<UniqueFd> openByWalk(int dirFd, std::string_view path, int flags, mode_t mode)
{
    // The loop below rejects "." as an element, so the folder itself is opened here.
    if (path == ".") {
        const int fd = retryEintr([&] { return ::openat(dirFd, ".", flags | O_CLOEXEC, mode); });
        if (fd < 0)
            return base::fail(systemError("open .", errno));
        return UniqueFd(fd);
    }
    // current holds the descriptor of the folder reached so far. at starts as dirFd, which the
    // walk never takes over.
    UniqueFd current;
    int at = dirFd;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // For "a/b/c" the elements are "a", "b", "c". A leading slash, "a//b" or a trailing slash
        // yields an empty element.
        const std::string element(
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
        if (element.empty() || element == "." || element == "..")
            return base::fail(leavesLocation());
        // The last element is always opened with O_NOFOLLOW, even when the caller omitted it. A
        // final link is therefore never followed here, stricter than openat2, which follows one
        // that stays beneath.
        if (slash == std::string_view::npos) {
            const int fd = retryEintr([&] {
                return ::openat(at, element.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            });
            if (fd < 0) {
                const int e = errno;
                // The caller wanted a final link followed. A refused link is reported as leaving
                // the location rather than as the raw ELOOP or ENOTDIR.
                if (!(flags & O_NOFOLLOW) && (e == ELOOP || e == ENOTDIR) && isLinkAt(at, element))
                    return base::fail(leavesLocation());
                return base::fail(systemError("open " + std::string(path), e));
            }
            UniqueFd opened(fd);
            // O_PATH opens a final link itself; the caller asked for what it points to.
            struct stat st
            {
            };
            if (!(flags & O_NOFOLLOW) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode))
                return base::fail(leavesLocation());
            return opened;
        }
        // Intermediate elements must be real directories. O_PATH needs only search permission, and
        // O_NOFOLLOW refuses a link even if its target lies beneath.
        const int fd = retryEintr([&] {
            return ::openat(at, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        if (fd < 0) {
            const int e = errno;
            // A link as an intermediate element is refused, wherever it points.
            if ((e == ENOTDIR || e == ELOOP) && isLinkAt(at, element))
                return base::fail(leavesLocation());
            return base::fail(systemError("open " + std::string(path), e));
        }
        current = UniqueFd(fd);
        at = current.get();
        // Moves past the slash. After "a/", the next element is empty and fails at the check
        // above.
        start = slash + 1;
    }
}

} // namespace

// The kind comes from st_mode. Link appears only when the stat did not follow links; FIFOs,
// sockets and devices become Other.
FileInfo fileInfo(const struct stat &st)
{
    FileInfo info;
    if (S_ISDIR(st.st_mode))
        info.kind = FileKind::Directory;
    else if (S_ISREG(st.st_mode))
        info.kind = FileKind::Regular;
    else if (S_ISLNK(st.st_mode))
        info.kind = FileKind::Link;
    else
        info.kind = FileKind::Other;
    info.size = static_cast<std::int64_t>(st.st_size);
    info.modified = st.st_mtim;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.mode = st.st_mode;
    return info;
}

base::Result<UniqueFd> openBeneath(int dirFd, std::string_view path, int flags, mode_t mode)
{
    if (!g_walkOnly.load(std::memory_order_relaxed)
        && g_openat2.load(std::memory_order_relaxed) != Openat2::Missing) {
        auto fd = openWithOpenat2(dirFd, path, flags, mode);
        // Available is only recorded; the check above compares against Missing alone.
        if (fd) {
            g_openat2.store(Openat2::Available, std::memory_order_relaxed);
            return fd;
        }
        const base::Error *system = fd.error().find(base::ErrorKind::System);
        // Only ENOSYS switches to walking. Any other failure, including the EXDEV refusal, is
        // returned as is, so the walk never gets a chance to accept a path openat2 refused.
        if (!system || system->systemCode() != ENOSYS)
            return fd;
        // Later calls skip the probe and go straight to the walk.
        g_openat2.store(Openat2::Missing, std::memory_order_relaxed);
    }
    return openByWalk(dirFd, path, flags, mode);
}

base::Result<UniqueFd> openFolder(const std::string &path)
{
    const int fd
        = retryEintr([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        return base::fail(systemError("open " + path, errno));
    return UniqueFd(fd);
}

base::Result<FileInfo> statFd(int fd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return base::fail(systemError("stat", errno));
    return fileInfo(st);
}

base::Result<FileInfo> statBeneath(int dirFd, std::string_view path)
{
    // With O_PATH and O_NOFOLLOW, a final link is opened itself, so its fstat reports
    // FileKind::Link rather than the target.
    auto fd = openBeneath(dirFd, path, O_PATH | O_NOFOLLOW);
    if (!fd)
        return base::fail(fd.error());
    return statFd(fd->get());
}

base::Result<FileInfo> statAt(int folderFd, const std::string &name)
{
    struct stat st
    {
    };
    // Applies no confinement check of its own; name is taken as one element of folderFd.
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return base::fail(systemError("stat " + name, errno));
    return fileInfo(st);
}

base::Result<ParentFolder> openParent(int dirFd, std::string_view path)
{
    // Empty or "." has no last element to name.
    if (path.empty() || path == ".")
        return base::fail(codeError(kInvalidRequest, "no parent"));
    const std::size_t slash = path.rfind('/');
    // For "a/b/c", the parent is "a/b" and the name "c". For "c", the parent is "." (dirFd itself)
    // and the name "c".
    const std::string_view parent = slash == std::string_view::npos ? "." : path.substr(0, slash);
    auto folder = openBeneath(dirFd, parent, O_PATH | O_DIRECTORY);
    if (!folder)
        return base::fail(folder.error());
    ParentFolder out;
    out.folder = std::move(*folder);
    out.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return out;
}

base::Result<UniqueFd> createFileAt(int folderFd, const std::string &name)
{
    const int fd = retryEintr([&] {
        // O_EXCL with O_NOFOLLOW fails with EEXIST on any existing name, even a dangling link, so
        // no existing file is written through. 0600 is further narrowed by the umask.
        return ::openat(
            folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0)
        return base::fail(systemError("create " + name, errno));
    return UniqueFd(fd);
}

base::Status makeFolderAt(int folderFd, const std::string &name)
{
    // An existing name fails with EEXIST as a system error. clipboardStage looks for that code.
    if (::mkdirat(folderFd, name.c_str(), 0700) != 0)
        return base::fail(systemError("mkdir " + name, errno));
    return {};
}

namespace {

base::Status removeTree(int folderFd, const std::string &name, int depth)
{
    struct stat st
    {
    };
    // ENOENT means the entry is already gone, for example removed concurrently, and counts as
    // success.
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return base::fail(systemError("stat " + name, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        // unlinkat on a link removes the link itself, never its target.
        if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT)
            return base::fail(systemError("remove " + name, errno));
        return {};
    }
    // depth counts folder nesting from removeTreeAt's starting point at 0.
    if (depth >= kMaxRemoveDepth)
        return base::fail(codeError(kTransferFailed, "folder too deep"));
    const int fd = retryEintr([&] {
        // O_RDONLY is needed because fdopendir cannot read an O_PATH descriptor.
        return ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0)
        return base::fail(systemError("open " + name, errno));
    // A link swapped in after the look is refused by O_NOFOLLOW; check it is still the same.
    struct stat opened
    {
    };
    // Device and inode of the opened folder must match the earlier look, which catches a folder
    // swapped for another between fstatat and openat. The descriptor is not yet owned by anything,
    // so it is closed by hand.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        return base::fail(codeError(kTransferFailed, "folder changed"));
    }
    FolderReader reader {UniqueFd(fd)};
    std::vector<DirEntry> batch;
    while (true) {
        batch.clear();
        // Entries removed are gone, so reading from the start again never repeats one.
        reader.rewind();
        // Batches of 500. The loop ends when a read from the start finds no entries. Each child is
        // either removed or its error returns, so the loop cannot spin.
        if (auto s = reader.read(500, batch); !s)
            return s;
        if (batch.empty())
            break;
        for (const DirEntry &e : batch) {
            // Children are removed relative to the opened folder's descriptor, never by a path
            // through folderFd.
            if (auto s = removeTree(reader.fd(), e.name, depth + 1); !s)
                return s;
        }
    }
    // Removes the now empty folder; ENOENT is tolerated as above.
    if (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return base::fail(systemError("remove " + name, errno));
    return {};
}

} // namespace

base::Status removeTreeAt(int folderFd, const std::string &name)
{
    return removeTree(folderFd, name, 0);
}

base::Status renameNoReplace(
    int fromFolder, const std::string &fromName, int toFolder, const std::string &toName)
{
    if (::renameat2(fromFolder, fromName.c_str(), toFolder, toName.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    const int e = errno;
    // EINVAL or ENOSYS signal that the flag is unsupported. Other errors, such as EEXIST for a
    // taken name, are returned directly.
    if (e != EINVAL && e != ENOSYS)
        return base::fail(systemError("rename " + fromName, e));
    // Some file systems lack the flag. A regular file can still be given a name only if that
    // name is free, by linking it (which fails on an existing name) and dropping the old one.
    struct stat st
    {
    };
    // Only a regular file takes the fallback. Anything else, or a failed look, reports the
    // original rename errno.
    if (::fstatat(fromFolder, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(st.st_mode))
        return base::fail(systemError("rename " + fromName, e));
    // linkat fails with EEXIST when toName exists, which keeps the no-replace rule.
    if (::linkat(fromFolder, fromName.c_str(), toFolder, toName.c_str(), 0) != 0)
        return base::fail(systemError("link " + toName, errno));
    ::unlinkat(fromFolder, fromName.c_str(), 0);
    return {};
}

base::Status renameReplace(
    int fromFolder, const std::string &fromName, int toFolder, const std::string &toName)
{
    // renameat replaces an existing toName atomically.
    if (::renameat(fromFolder, fromName.c_str(), toFolder, toName.c_str()) != 0)
        return base::fail(systemError("rename " + fromName, errno));
    return {};
}

FolderReader::FolderReader(UniqueFd folder)
{
    if (folder.valid()) {
        const int fd = folder.get();
        // fdopendir takes over the descriptor only on success, so ownership is released only then.
        // On failure, m_dir stays null, read and skip fail with EBADF, and fd() is -1.
        m_dir = ::fdopendir(fd);
        if (m_dir)
            folder.release();
    }
}

FolderReader::~FolderReader()
{
    // closedir also closes the descriptor fdopendir took over.
    if (m_dir)
        ::closedir(static_cast<DIR *>(m_dir));
}

void FolderReader::rewind()
{
    if (m_dir)
        ::rewinddir(static_cast<DIR *>(m_dir));
}

int FolderReader::fd() const
{
    // The descriptor belongs to the DIR stream. removeTree uses it as the folder for *at calls.
    return m_dir ? ::dirfd(static_cast<DIR *>(m_dir)) : -1;
}

namespace {

// The folder's next entry other than "." and "..", or null at its end.
base::Result<const dirent *> nextEntry(DIR *dir)
{
    for (;;) {
        // readdir returns null both at the end and on error; only errno, cleared first, tells them
        // apart.
        errno = 0;
        const dirent *e = ::readdir(dir);
        if (!e) {
            if (errno != 0)
                return base::fail(systemError("read folder", errno));
            return static_cast<const dirent *>(nullptr);
        }
        const char *n = e->d_name;
        // Skips exactly "." and "..". Names such as ".x" or "..." are kept.
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        return e;
    }
}

} // namespace

base::Status FolderReader::read(std::size_t max, std::vector<DirEntry> &out)
{
    // Appends without clearing out. A failure part-way leaves the entries already appended. max 0
    // reads nothing.
    if (!m_dir)
        return base::fail(systemError("read folder", EBADF));
    auto *dir = static_cast<DIR *>(m_dir);
    for (std::size_t added = 0; added < max; ++added) {
        auto e = nextEntry(dir);
        if (!e)
            return base::fail(e.error());
        if (!*e)
            break;
        // d_type may be DT_UNKNOWN on file systems that do not fill it.
        out.push_back(DirEntry {std::string((*e)->d_name), (*e)->d_type});
    }
    return {};
}

base::Result<std::size_t> FolderReader::skip(std::size_t max)
{
    if (!m_dir)
        return base::fail(systemError("read folder", EBADF));
    auto *dir = static_cast<DIR *>(m_dir);
    std::size_t skipped = 0;
    while (skipped < max) {
        auto e = nextEntry(dir);
        if (!e)
            return base::fail(e.error());
        if (!*e)
            break;
        ++skipped;
    }
    // A count below max means the end of the folder was reached.
    return skipped;
}

base::Result<std::string> readUpTo(int fd, std::size_t max)
{
    std::string out;
    // The full max is allocated up front and then shrunk. For max 4096 with 10 bytes read, the
    // result is 10 bytes long.
    out.resize(max);
    const ssize_t got = base::ReadFully(fd, out.data(), max);
    if (got < 0)
        return base::fail(systemError("read", errno));
    out.resize(static_cast<std::size_t>(got));
    return out;
}

base::Status writeAll(int fd, std::string_view bytes, std::size_t *written)
{
    // WriteFully reports failure as a returned errno value; 0 means success.
    if (const int error = base::WriteFully(fd, bytes, -1, written); error != 0)
        return base::fail(systemError("write", error));
    return {};
}

void setWalkOnlyForTesting(bool on)
{
    // Affects every later openBeneath in the process, in every thread.
    g_walkOnly.store(on, std::memory_order_relaxed);
}

} // namespace sessionfiles
