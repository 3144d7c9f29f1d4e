#pragma once

// Named locks of one user: a lock file per name in the user's private run folder, held with
// flock. They stand in for the session's named mutexes: a holder that ends, however it ends,
// releases its lock, so no dead process leaves an obstacle behind.
//
// The folder is "HalcyraRemote" under the user's run folder ($XDG_RUNTIME_DIR), 0700 and owned
// by the user; without a run folder it is "HalcyraRemote-<uid>" in the temporary folder, with
// the same checks. Names are plain file names (no "/").
//
// A lock file is something others could plant (the run folder falls back to the shared
// temporary folder): the folder must be a real folder owned by this user, and is made private
// (0700) if it is not; the file is opened without following links and must be a regular file
// of this user. The lock belongs to the open file, so a second acquisition in the same process
// fails like one in another process.
//
// Threads: a lock object belongs to one thread; the static functions may run on any thread.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class NamedLock
{
public:
    ~NamedLock() = default;
    NamedLock(const NamedLock &) = delete;
    NamedLock &operator=(const NamedLock &) = delete;

    // Takes the lock without waiting. Fails with EWOULDBLOCK (a system error) when another
    // holder has it.
    static base::Result<std::unique_ptr<NamedLock>> TryAcquire(const std::string &name);
    // Waits up to limit for the lock; a time-out is a deadline error.
    static base::Result<std::unique_ptr<NamedLock>> Acquire(
        const std::string &name, std::chrono::milliseconds limit);
    // Takes <folder>/<fileName> without waiting; the folder is made (0700) when missing, its
    // parent must exist. Errors: "lock already held" (EWOULDBLOCK) while another holder has it;
    // "lock folder not private" (a link, not a folder, or owned by another user); "lock file
    // not private" (not a regular file, or owned by another user); failed file operations.
    static base::Result<std::unique_ptr<NamedLock>> TryAcquireIn(
        const std::string &folder, std::string_view fileName);
    // Whether somebody holds the lock now (a failed probe without waiting).
    static bool Exists(const std::string &name);

    // The private folder, created when missing; also the home of the product's sockets and
    // events of this user.
    static base::Result<std::string> Folder();

    const std::string &Name() const { return m_name; }

private:
    NamedLock(std::string name, base::UniqueFd fd)
        : m_name(std::move(name))
        , m_fd(std::move(fd))
    { }

    std::string m_name;
    base::UniqueFd m_fd;
};

} // namespace platform
