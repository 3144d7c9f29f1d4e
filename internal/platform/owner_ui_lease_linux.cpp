/*
 * Implements the owner-UI lease with flock on a per-session lock file. Hold makes the folder with
 * mode 0700 and checks it by lstat. It opens the file without following links and takes a shared
 * lock, retrying while a probe holds it exclusively. OwnerUILeaseHeld checks folder and file
 * ownership for the given uid, then tries a non-blocking exclusive lock. Only a refusal with
 * EWOULDBLOCK counts as held. The lease keeps the descriptor open until its destructor closes it,
 * which drops the lock.
 */
#include "internal/platform/owner_ui_lease.h"

#include "internal/base/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

constexpr int kProbeWaitMs = 200;
constexpr int kProbeStepMs = 10;

// lstat does not follow links, so a symlink is neither a directory nor a regular file and fails
// both checks. A folder must also have no group or other permission bits.
bool ownedBy(const std::string &path, std::uint32_t uid, bool folder)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != uid)
        return false;
    return folder ? S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 : S_ISREG(st.st_mode);
}

} // namespace

std::string ownerUILeasePath(const std::string &runFolder, std::int64_t session)
{
    return runFolder + "/HalcyraRemote/HalcyraRemoteOwnerUI-" + std::to_string(session) + ".lock";
}

OwnerUILease::~OwnerUILease()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

base::Result<std::unique_ptr<OwnerUILease>> OwnerUILease::Hold(
    const std::string &runFolder, std::int64_t session)
{
    const std::string folder = runFolder + "/HalcyraRemote";
    // EEXIST is accepted because the ownership check follows; mkdir does not change the mode of an
    // existing folder.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return base::fail(base::Error::fileOperation("create", folder, errno));
    if (!ownedBy(folder, ::geteuid(), true))
        return base::fail("lease folder is not private");
    const std::string path = ownerUILeasePath(runFolder, session);
    // O_NOFOLLOW makes open fail when the file is a symlink; read access is enough for flock.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return base::fail(base::Error::fileOperation("open", path, errno));
    // The service's probe holds the file exclusively for a moment only.
    for (int waited = 0;; waited += kProbeStepMs) {
        // With 10 ms steps, waited reaches 200 after 20 sleeps, so the shared lock is tried 21
        // times before EWOULDBLOCK is returned.
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK || waited >= kProbeWaitMs)
            return base::fail(base::Error::fileOperation("lock", path, errno));
        ::poll(nullptr, 0, kProbeStepMs);
    }
    std::unique_ptr<OwnerUILease> lease(new OwnerUILease());
    // The descriptor moves into the lease, so UniqueFd no longer closes it and the lock lives as
    // long as the lease.
    lease->m_fd = fd.release();
    return lease;
}

bool OwnerUILeaseHeld(const std::string &runFolder, std::int64_t session, std::uint32_t uid)
{
    const std::string path = ownerUILeasePath(runFolder, session);
    if (!ownedBy(runFolder + "/HalcyraRemote", uid, true) || !ownedBy(path, uid, false))
        return false;
    // The file is not created here, so a missing file reads as not held; O_NONBLOCK keeps open
    // from waiting.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return false;
    // Getting the exclusive lock means no shared holder exists. It is released at once because a
    // Hold starting meanwhile waits only 200 ms.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

} // namespace platform
