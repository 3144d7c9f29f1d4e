/*
 * Implements named locks as flock on lock files in a private per-user folder. Every acquisition
 * opens its file through openLockFileIn, which creates and checks the folder and file through
 * descriptors. It then goes either to lockNow for one non-blocking attempt, or to Acquire, which
 * retries a blocking flock that a per-thread POSIX timer interrupts with a real-time signal once
 * the limit passes. Exists probes with a non-blocking attempt on a fresh descriptor.
 */
#include "internal/platform/named_lock.h"

#include "internal/base/atomic_file.h"
#include "internal/platform/folders.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <pthread.h>

namespace platform {
namespace {

using base::Error;
using base::fail;
using base::UniqueFd;

bool validFileName(std::string_view name)
{
    // Names that would leave the folder or name the folder itself are refused; "." and ".." hold
    // no slash, so they need their own test.
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// Opened without following links, then checked through the descriptors: what is checked is
// what is used.
base::Result<UniqueFd> openLockFileIn(const std::string &folder, std::string_view fileName)
{
    if (!validFileName(fileName))
        return fail(Error::system(EINVAL, "lock name"));
    // EEXIST is accepted here; whatever already exists is judged below through the opened
    // descriptor.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::fileOperation("create lock folder", folder, errno));
    // O_NOFOLLOW makes a symbolic link at the folder name fail with ELOOP, and O_DIRECTORY makes a
    // non-folder fail with ENOTDIR; both are reported as a folder that is not private.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            return fail(Error::wrap("lock folder not private",
                Error::fileOperation("open lock folder", folder, error)));
        return fail(Error::fileOperation("open lock folder", folder, error));
    }
    struct stat st
    {
    };
    if (::fstat(dir.get(), &st) != 0)
        return fail(Error::fileOperation("inspect lock folder", folder, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail("lock folder not private");
    // Our own folder left open to others is closed before anything is made in it.
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)
        return fail(Error::fileOperation("protect lock folder", folder, errno));

    const std::string name(fileName);
    const std::string path = folder + "/" + name;
    // Opened relative to the folder descriptor just checked rather than by path; O_NOFOLLOW
    // refuses a link at the lock file's name.
    UniqueFd file(
        ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        const int error = errno;
        if (error == ELOOP)
            return fail(Error::wrap(
                "lock file not private", Error::fileOperation("open lock file", path, error)));
        return fail(Error::fileOperation("open lock file", path, error));
    }
    if (::fstat(file.get(), &st) != 0)
        return fail(Error::fileOperation("inspect lock file", path, errno));
    // The same stat buffer is reused; the file must be regular and owned by this effective uid.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return fail("lock file not private");
    return file;
}

base::Result<UniqueFd> openLockFile(const std::string &name)
{
    if (!validFileName(name))
        return fail(Error::system(EINVAL, "lock name"));
    auto folder = NamedLock::Folder();
    if (!folder)
        return fail(folder.error());
    // Lock names get a ".lock" suffix; e.g. "session" opens <folder>/session.lock. TryAcquireIn
    // uses its file name as given.
    return openLockFileIn(*folder, name + ".lock");
}

// The signal that ends a timed wait; its handler does nothing, it only interrupts flock.
int timeoutSignal()
{
    // A function-local static runs the lambda once, even with concurrent callers, so the handler
    // is installed once per process. SIGRTMIN is a runtime value, so the number is computed, not a
    // constant.
    static const int signal = [] {
        const int number = SIGRTMIN + 5;
        struct sigaction action
        {
        };
        // An empty handler rather than SIG_IGN, because an ignored signal is discarded and would
        // not interrupt flock.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: flock returns EINTR
        ::sigaction(number, &action, nullptr);
        return number;
    }();
    return signal;
}

// A timer that interrupts this thread when the wait is over, and again every few milliseconds
// after that: a signal that lands just before flock starts to wait is followed by another.
class ThreadAlarm
{
public:
    explicit ThreadAlarm(std::chrono::milliseconds after)
    {
        sigevent event {};
        // SIGEV_THREAD_ID sends the signal to this thread only, so blocking calls on other threads
        // are not interrupted.
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = timeoutSignal();
        event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
        if (::timer_create(CLOCK_MONOTONIC, &event, &m_timer) != 0)
            return;
        m_armed = true;
        itimerspec timing {};
        // Example: 1500 ms gives 1 s and 500000000 ns. A zero limit would leave it_value all zero,
        // which disarms the timer, so it becomes 1 ns instead.
        timing.it_value.tv_sec = after.count() / 1000;
        timing.it_value.tv_nsec = (after.count() % 1000) * 1000000;
        if (timing.it_value.tv_sec == 0 && timing.it_value.tv_nsec == 0)
            timing.it_value.tv_nsec = 1;
        // The 10 ms interval keeps signaling after expiry until the destructor deletes the timer.
        timing.it_interval.tv_nsec = 10 * 1000000;
        ::timer_settime(m_timer, 0, &timing, nullptr);
    }
    ~ThreadAlarm()
    {
        if (m_armed)
            ::timer_delete(m_timer);
    }
    bool armed() const { return m_armed; }

private:
    timer_t m_timer {};
    // True only when timer_create succeeded; guards timer_delete.
    bool m_armed = false;
};

} // namespace

base::Result<std::string> NamedLock::Folder()
{
    // A missing or relative XDG_RUNTIME_DIR falls back to the per-uid folder under the temporary
    // folder. Either path goes through base::EnsurePrivateDir, whose error is returned as it is.
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    if (runtime && runtime[0] == '/')
        folder = userRuntimeDir() + "/HalcyraRemote";
    else
        folder = tempDir() + "/HalcyraRemote-" + std::to_string(::geteuid());
    if (auto made = base::EnsurePrivateDir(folder); !made)
        return fail(made.error());
    return folder;
}

namespace {

// Serves TryAcquire and TryAcquireIn. An open failure passes through unchanged, and EWOULDBLOCK
// gets the "lock already held" text. make builds the object only once the lock is held, so the
// descriptor moves into it locked.
base::Result<std::unique_ptr<NamedLock>> lockNow(
    base::Result<UniqueFd> fd, std::function<std::unique_ptr<NamedLock>(UniqueFd)> make)
{
    if (!fd)
        return fail(fd.error());
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            return fail(Error::system(error, "lock already held"));
        return fail(Error::system(error, "lock"));
    }
    return make(std::move(*fd));
}

} // namespace

base::Result<std::unique_ptr<NamedLock>> NamedLock::TryAcquire(const std::string &name)
{
    return lockNow(openLockFile(name), [&name](UniqueFd fd) {
        return std::unique_ptr<NamedLock>(new NamedLock(name, std::move(fd)));
    });
}

base::Result<std::unique_ptr<NamedLock>> NamedLock::TryAcquireIn(
    const std::string &folder, std::string_view fileName)
{
    // fileName is captured by value as a view and copied into a string inside the call, while the
    // caller's data is still alive.
    return lockNow(openLockFileIn(folder, fileName), [fileName](UniqueFd fd) {
        return std::unique_ptr<NamedLock>(new NamedLock(std::string(fileName), std::move(fd)));
    });
}

base::Result<std::unique_ptr<NamedLock>> NamedLock::Acquire(
    const std::string &name, std::chrono::milliseconds limit)
{
    auto fd = openLockFile(name);
    if (!fd)
        return fail(fd.error());
    // A first non-blocking try avoids the timer and the signal when the lock is free.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0)
        return std::unique_ptr<NamedLock>(new NamedLock(name, std::move(*fd)));
    if (errno != EWOULDBLOCK)
        return fail(Error::system(errno, "lock " + name));
    // Taken before the timer starts, so that the timer's signal always finds the wait over.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ThreadAlarm alarm(limit);
    // Without a timer the blocking flock below would have no end, so the call fails instead.
    if (!alarm.armed())
        return fail(Error::system(errno, "lock timer"));
    // Make sure the signal reaches this thread even where the caller blocks it.
    sigset_t set, previous;
    sigemptyset(&set);
    sigaddset(&set, timeoutSignal());
    ::pthread_sigmask(SIG_UNBLOCK, &set, &previous);
    // Another signal may interrupt the wait too; only the timer's end stops it.
    int rc = 0;
    int error = 0;
    // EINTR before the deadline comes from some other signal, and flock is retried; EINTR at or
    // after the deadline ends the loop. Example: with limit 200 ms, a stray signal at 50 ms
    // retries, and the timer at 200 ms (then every 10 ms) ends it.
    do {
        rc = ::flock(fd->get(), LOCK_EX);
        error = errno;
    } while (rc != 0 && error == EINTR && std::chrono::steady_clock::now() < deadline);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc == 0)
        return std::unique_ptr<NamedLock>(new NamedLock(name, std::move(*fd)));
    // Only a wait ended by a signal after the deadline leaves EINTR here, and it becomes a
    // deadline error.
    if (error == EINTR)
        return fail(Error::deadlineExceeded());
    return fail(Error::system(error, "lock " + name));
}

bool NamedLock::Exists(const std::string &name)
{
    auto fd = openLockFile(name);
    if (!fd)
        return false;
    // Any failure to open counts as not held. A successful probe holds the lock only briefly,
    // since the lock belongs to fd and ends when fd closes at return.
    return ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

} // namespace platform
