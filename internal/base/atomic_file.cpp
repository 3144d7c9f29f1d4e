#include "internal/base/atomic_file.h"
#include "internal/base/unique_fd.h"

#include "internal/base/crypto.h"

#include <cerrno>
#include <fcntl.h>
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

Status writeAll(int fd, std::string_view bytes, const std::string &path)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::fileOperation("write", path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Opens a new file with a random name in the folder of path; never an existing file or link.
Result<int> createTemporary(const std::string &path, std::string &tempPath)
{
    const auto slash = path.find_last_of('/');
    const std::string prefix = slash == std::string::npos
        ? "." + path
        : path.substr(0, slash + 1) + "." + path.substr(slash + 1);
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto suffix = RandomHex(8);
        if (!suffix)
            return fail(suffix.error());
        tempPath = prefix + ".tmp-" + *suffix;
        const int fd
            = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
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
    if (auto st = writeAll(fd, bytes, tempPath); !st)
        return st;
    if (::fsync(fd) != 0)
        return fail(Error::fileOperation("sync", tempPath, errno));
    return {};
}

} // namespace

Status WritePrivateFile(const std::string &path, std::string_view bytes, mode_t mode)
{
    std::string tempPath;
    auto created = createTemporary(path, tempPath);
    if (!created)
        return fail(created.error());
    UniqueFd fd(*created);

    auto st = writeTemporary(fd.get(), tempPath, bytes, mode);
    if (st) {
        if (auto closed = fd.close(); !closed)
            st = fail(Error::fileOperation("close", tempPath, closed.error().systemCode()));
    }
    if (st && ::rename(tempPath.c_str(), path.c_str()) != 0)
        st = fail(Error::fileOperation("rename", path, errno));
    if (!st) {
        ::unlink(tempPath.c_str());
        return st;
    }
    syncFolder(folderOf(path));
    return {};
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
