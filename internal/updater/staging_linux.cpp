/*
 * Makes private release folders with random names, creates files that must not already exist,
 * writes them in full and removes folders. It also reopens a staged file and checks it before
 * anything trusts it. OpenVerified checks the folder through its own descriptor, then opens the
 * file relative to that descriptor with openat. Renaming the folder path after the folder check
 * therefore cannot redirect the file that gets checked. Ownership, permissions, size and SHA-256
 * are all checked on the descriptor that is returned.
 */
#include "internal/base/fd_io.h"
#include "internal/updater/staging.h"

#include "internal/base/atomic_file.h"
#include "internal/base/crypto.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace updater::staging {

namespace {

// Each failed check gets the same public text, UPDATE_NOT_VERIFIED, and keeps why as the inner
// error. Callers and tests can match the text while describe() still tells the cases apart.
base::Error notVerified(std::string why)
{
    return base::Error::publicFailure("UPDATE_NOT_VERIFIED", base::Error(std::move(why)));
}

// Only the owner (the effective uid) and the group and other write bits are checked. The owner's
// own bits are not looked at here.
bool privateTo(const struct stat &st)
{
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

base::Result<std::string> MakeReleaseFolder(const std::string &directory)
{
    if (auto made = base::EnsurePrivateDir(directory); !made)
        return base::fail(made.error());
    // Eight names are tried, each with 8 random hex characters. Only EEXIST moves on to a new
    // name; any other mkdir error fails at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto suffix = base::RandomHex(8);
        if (!suffix)
            return base::fail(suffix.error());
        const std::string folder = directory + "/release-" + *suffix;
        if (::mkdir(folder.c_str(), 0700) == 0) {
            // The umask may have taken bits the folder needs; it must be exactly 0700.
            if (::chmod(folder.c_str(), 0700) != 0) {
                const int error = errno;
                RemoveFolder(folder);
                return base::fail(base::Error::fileOperation("chmod", folder, error));
            }
            return folder;
        }
        if (errno != EEXIST)
            return base::fail(base::Error::fileOperation("mkdir", folder, errno));
    }
    return base::fail("no free name for a release folder");
}

base::Result<base::UniqueFd> CreateFile(const std::string &folder, const std::string &name)
{
    const std::string path = folder + "/" + name;
    // O_EXCL fails if anything already has the name, and O_NOFOLLOW refuses a symbolic link. The
    // requested mode 0600 can still be narrowed by the umask.
    base::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd.valid())
        return base::fail(base::Error::fileOperation("create", path, errno));
    return fd;
}

base::Status WriteAll(int fd, std::string_view bytes, const std::string &path)
{
    if (const int error = base::WriteFully(fd, bytes); error != 0)
        return base::fail(base::Error::fileOperation("write", path, error));
    return {};
}

void RemoveFolder(const std::string &folder)
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

base::Result<base::UniqueFd> OpenVerified(
    const std::string &path, std::int64_t size, const std::string &sha256)
{
    const auto slash = path.rfind('/');
    // This refuses a path with no slash, a file directly under the root ("/x" has slash 0), and a
    // path ending in a slash.
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size())
        return base::fail(notVerified("staged path has no folder"));
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);

    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st
    {
    };
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !privateTo(st))
        return base::fail(notVerified("staging folder is not private"));
    base::UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !privateTo(st)
        || st.st_size != size)
        return base::fail(notVerified("staged file is not the downloaded one"));

    // Read through pread so that the descriptor stays at its start for whoever runs it.
    base::Sha256Stream hash;
    std::vector<char> buffer(64 * 1024);
    std::int64_t offset = 0;
    // Up to size + 1 bytes are read, so a file that grew after fstat gets past offset size and
    // fails below. For example, with size 4096 the loop reads 4096 bytes, then asks for 1 more.
    while (offset <= size) {
        const std::size_t want
            = std::size_t(std::min<std::int64_t>(std::int64_t(buffer.size()), size + 1 - offset));
        const ssize_t n = base::ReadRetrying(file.get(), buffer.data(), want, offset);
        if (n < 0)
            return base::fail(notVerified("staged file cannot be read"));
        if (n == 0)
            break;
        hash.update(std::string_view(buffer.data(), std::size_t(n)));
        offset += n;
    }
    // The digest is compared as an exact string, so the right digest written in upper case does
    // not match.
    if (offset != size || hash.finishHex() != sha256)
        return base::fail(notVerified("staged file does not match its digest"));
    return file;
}

} // namespace updater::staging
