#pragma once

// Named locks, the stand-in for named mutexes: an exclusive flock on a lock file in a folder of
// the user's own. Holding the NamedLock is holding the lock; destroying it releases it, and so
// does the end of the process.
//
// A lock file is something others could plant (the user's run folder falls back to the shared
// temporary folder): the folder must be a real folder owned by this user, and is made private
// (0700) if it is not; the file is opened without following links and must be a regular file
// of this user. Thread-safe; the lock belongs to the open file, so a second acquisition in the
// same process fails like one in another process.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class NamedLock
{
public:
    explicit NamedLock(base::UniqueFd fd)
        : m_fd(std::move(fd))
    { }
    NamedLock(const NamedLock &) = delete;
    NamedLock &operator=(const NamedLock &) = delete;

private:
    base::UniqueFd m_fd;
};

// Takes <folder>/<name> without waiting. The folder is made (0700) when missing, its parent must
// exist. Errors: "lock already held" while another holder has it; "lock folder not private"
// (a link, not a folder, or owned by another user); "lock file not private" (not a regular
// file, or owned by another user); file operations that failed, as they are.
base::Result<std::unique_ptr<NamedLock>> AcquireNamedLock(
    const std::string &folder, std::string_view name);

// The folder of the user's named locks: <user run folder>/HalcyraRemote.
std::string UserLockFolder();

} // namespace platform
