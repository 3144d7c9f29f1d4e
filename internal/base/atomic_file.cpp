#include "internal/base/atomic_file.h"
#include "internal/base/fd_io.h"
#include "internal/base/unique_fd.h"

#include "internal/base/crypto.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace base {
namespace {

std::string folderOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the file open as fd is the one named path (not renamed away or removed).
bool stillNamed(int fd, const std::string &path)
{
    struct stat held
    {
    };
    struct stat named
    {
    };
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(held, named);
}

std::string nameOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary files of path are "<folder>/.<name>.tmp-<random>".
std::string temporaryPrefix(const std::string &path)
{
    return "." + nameOf(path) + ".tmp-";
}

} // namespace

void RemoveStaleTemporaries(const std::string &path)
{
    const std::string folder = folderOf(path);
    const std::string prefix = temporaryPrefix(path);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix))
            continue;
        const std::string stale = folder + "/" + std::string(name);
        UniqueFd fd(::open(stale.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st
        {
        };
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A writer holds its temporary's lock from creation until the file is in place.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (stillNamed(fd.get(), stale))
            ::unlink(stale.c_str());
    }
}

namespace {

// Opens a new file with a random name in the folder of path, locked; never an existing file or
// link. The lock lasts as long as any descriptor of the file stays open.
Result<int> createTemporary(const std::string &path, std::string &tempPath)
{
    const std::string prefix = folderOf(path) + "/" + temporaryPrefix(path);
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto suffix = RandomHex(8);
        if (!suffix)
            return fail(suffix.error());
        tempPath = prefix + *suffix;
        UniqueFd fd(
            ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid()) {
            // A cleaner that saw the name before the lock was taken removes the file as left
            // behind: then take another name.
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && stillNamed(fd.get(), tempPath))
                return fd.release();
            continue;
        }
        if (errno != EEXIST)
            return fail(Error::fileOperation("create", tempPath, errno));
    }
    return fail(Error::fileOperation("create", tempPath, EEXIST));
}

// Makes a rename durable. Best effort: some file systems cannot sync a folder, and the new
// content is in place either way.
void syncFolder(const std::string &folder)
{
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        (void)::fsync(dir.get());
}

Status writeTemporary(int fd, const std::string &tempPath, std::string_view bytes, mode_t mode)
{
    if (::fchmod(fd, mode) != 0)
        return fail(Error::fileOperation("chmod", tempPath, errno));
    if (const int error = WriteFully(fd, bytes); error != 0)
        return fail(Error::fileOperation("write", tempPath, error));
    if (::fsync(fd) != 0)
        return fail(Error::fileOperation("sync", tempPath, errno));
    return {};
}

bool readOnlyFile(const std::string &path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

} // namespace

Status WritePrivate(const std::string &path, std::string_view bytes, const PrivateWrite &options)
{
    if (options.keepReadOnlyTarget && readOnlyFile(path))
        return fail(Error::fileOperation("replace", path, EACCES));
    RemoveStaleTemporaries(path);
    std::string tempPath;
    auto created = createTemporary(path, tempPath);
    if (!created)
        return fail(created.error());
    UniqueFd fd(*created);
    // Holds the lock while the file is closed and put in place, so no cleaner takes it.
    UniqueFd lock(::dup(fd.get()));
    if (!lock.valid()) {
        const int e = errno;
        ::unlink(tempPath.c_str());
        return fail(Error::fileOperation("dup", tempPath, e));
    }

    auto st = writeTemporary(fd.get(), tempPath, bytes, options.mode);
    if (st) {
        if (auto closed = fd.close(); !closed)
            st = fail(Error::fileOperation("close", tempPath, closed.error().systemCode()));
    }
    if (st && options.replace) {
        if (::rename(tempPath.c_str(), path.c_str()) != 0)
            st = fail(Error::fileOperation("rename", path, errno));
    } else if (st) {
        // link() never replaces: a file another writer put there first stays.
        if (::link(tempPath.c_str(), path.c_str()) != 0 && errno != EEXIST)
            st = fail(Error::fileOperation("link", path, errno));
        ::unlink(tempPath.c_str());
    }
    if (!st) {
        ::unlink(tempPath.c_str());
        return st;
    }
    syncFolder(folderOf(path));
    return {};
}

Status WritePrivateFile(const std::string &path, std::string_view bytes, mode_t mode)
{
    return WritePrivate(path, bytes, {.mode = mode});
}

Status CreatePrivateFile(const std::string &path, std::string_view bytes, mode_t mode)
{
    return WritePrivate(path, bytes, {.mode = mode, .replace = false});
}

Result<UniqueFd> OpenLocked(const std::string &path)
{
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid())
            return fail(Error::fileOperation("open", path, errno));
        int locked;
        do {
            locked = ::flock(fd.get(), LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0)
            return fail(Error::fileOperation("lock", path, errno));
        // The former holder renamed the file away or removed it: the name now belongs to
        // another file (or none), which is the one to take.
        if (stillNamed(fd.get(), path))
            return fd;
    }
}

Status EnsurePrivateDir(const std::string &path)
{
    if (path.empty())
        return fail(Error::fileOperation("create folder", path, EINVAL));

    // Create each missing component; the ones we make are private from the start.
    for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        const std::string part = path.substr(0, pos);
        if (!part.empty() && part.back() != '/') {
            if (::mkdir(part.c_str(), 0700) == 0) {
                // The umask may have taken owner bits away.
                if (::chmod(part.c_str(), 0700) != 0)
                    return fail(Error::fileOperation("chmod", part, errno));
            } else if (errno != EEXIST) {
                return fail(Error::fileOperation("create folder", part, errno));
            }
        }
        if (pos == std::string::npos)
            break;
    }

    // Check and fix the final folder through one descriptor, so a swap between the check and
    // the chmod cannot redirect us.
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return fail(Error::fileOperation("open folder", path, errno));
    struct stat st
    {
    };
    if (::fstat(dir.get(), &st) != 0)
        return fail(Error::fileOperation("stat", path, errno));
    if (st.st_uid != ::geteuid())
        return fail(Error::fileOperation("check owner", path, EPERM));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
        return fail(Error::fileOperation("chmod", path, errno));
    return {};
}

} // namespace base
