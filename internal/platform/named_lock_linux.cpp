#include "internal/platform/named_lock.h"

#include "internal/platform/folders.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

base::Result<std::unique_ptr<NamedLock>> AcquireNamedLock(
    const std::string &folder, std::string_view name)
{
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return base::fail("invalid lock name");
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return base::fail(base::Error::fileOperation("create lock folder", folder, errno));
    // Opened without following a link, then checked through the descriptor: what is checked is
    // what is used.
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            return base::fail(base::Error::wrap("lock folder not private",
                base::Error::fileOperation("open lock folder", folder, error)));
        return base::fail(base::Error::fileOperation("open lock folder", folder, error));
    }
    struct stat st
    {
    };
    if (::fstat(dir.get(), &st) != 0)
        return base::fail(base::Error::fileOperation("inspect lock folder", folder, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return base::fail("lock folder not private");
    // Our own folder left open to others is closed before anything is made in it.
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)
        return base::fail(base::Error::fileOperation("protect lock folder", folder, errno));

    const std::string path = folder + "/" + std::string(name);
    base::UniqueFd file(::openat(
        dir.get(), std::string(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        const int error = errno;
        if (error == ELOOP)
            return base::fail(base::Error::wrap("lock file not private",
                base::Error::fileOperation("open lock file", path, error)));
        return base::fail(base::Error::fileOperation("open lock file", path, error));
    }
    if (::fstat(file.get(), &st) != 0)
        return base::fail(base::Error::fileOperation("inspect lock file", path, errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return base::fail("lock file not private");
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            return base::fail("lock already held");
        return base::fail(base::Error::fileOperation("lock", path, error));
    }
    return std::make_unique<NamedLock>(std::move(file));
}

std::string UserLockFolder()
{
    return userRuntimeDir() + "/HalcyraRemote";
}

} // namespace platform
