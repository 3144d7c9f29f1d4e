/*
 * Starts a child with posix_spawn and tracks it through a pidfd. Spawn makes two close-on-exec
 * pipes and moves the child into a new process group with an empty signal mask and default
 * SIGPIPE. It puts the pipe ends on descriptors 0 and 1 and sends stderr to /dev/null, then opens
 * a pidfd and closes the child's ends. hasExited polls the pidfd and reaps without blocking, while
 * killGroup signals the group and reaps with blocking. m_status, guarded by m_mutex, is set at
 * most once.
 */
#include "internal/platform/spawned_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn, so the child inherits this process's environment.
extern char **environ;

namespace platform {
namespace {

// Destroys the attributes and file actions on every return path out of Spawn.
class SpawnAttributes
{
public:
    SpawnAttributes()
    {
        ::posix_spawnattr_init(&attr);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes()
    {
        ::posix_spawnattr_destroy(&attr);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

// Resets to -1, so closing the same descriptor twice does nothing.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

SpawnedProcess::~SpawnedProcess()
{
    // Checking first avoids signalling a group whose leader is already reaped; killGroup then
    // blocks until the child is reaped.
    if (m_pid > 0 && !hasExited())
        killGroup();
    closeFd(m_in);
    closeFd(m_out);
    closeFd(m_pidfd);
}

void SpawnedProcess::closeStdin()
{
    closeFd(m_in);
}

void SpawnedProcess::reap(bool block)
{
    std::lock_guard lock(m_mutex);
    // Once reaped, the pid may be reused, so waitpid is never called again.
    if (m_status || m_pid <= 0)
        return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) {
        // Example: exit(3) gives 3, while death by SIGKILL (9) gives 128 + 9 = 137.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (r < 0 && errno == ECHILD) {
        // Someone else reaped it (a process-wide SIGCHLD handler); it is gone all the same.
        m_status = -1;
    }
}

bool SpawnedProcess::hasExited()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_status)
            return true;
    }
    // The pidfd becomes readable when the process ends; a zero timeout keeps this from blocking.
    pollfd p {m_pidfd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    reap(false);
    std::lock_guard lock(m_mutex);
    return m_status.has_value();
}

std::optional<int> SpawnedProcess::exitStatus()
{
    // Calling hasExited first means a finished child is reaped before its status is read.
    hasExited();
    std::lock_guard lock(m_mutex);
    return m_status;
}

void SpawnedProcess::killGroup()
{
    if (m_pid <= 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        // After reaping, the group id may belong to someone else.
        if (m_status)
            return;
        // The leader is not reaped yet, so its group id cannot have been reused.
        ::kill(-m_pid, SIGKILL);
    }
    // The blocking reap runs outside the lock, because reap takes the mutex itself.
    reap(true);
}

base::Result<std::unique_ptr<SpawnedProcess>> SpawnedProcess::Spawn(const SpawnOptions &options)
{
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    auto cleanup = [&] {
        for (int *fd : {&in[0], &in[1], &out[0], &out[1]})
            closeFd(*fd);
    };
    // Close-on-exec keeps these ends out of this and any other child, while dup2 gives descriptors
    // 0 and 1 without the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        const int e = errno;
        cleanup();
        return base::fail(base::Error::system(e, "cannot create pipes"));
    }

    SpawnAttributes sa;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A parent that ignores SIGPIPE must not pass that on.
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&sa.attr, &none);
    ::posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    ::posix_spawnattr_setpgroup(&sa.attr, 0);
    ::posix_spawnattr_setflags(
        &sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawn_file_actions_adddup2(&sa.actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&sa.actions, out[1], 1);
    ::posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
    if (!options.workingDir.empty())
        ::posix_spawn_file_actions_addchdir_np(&sa.actions, options.workingDir.c_str());

    // argv[0] is the program path, then the arguments, ending with the null terminator exec
    // requires.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(options.program.c_str()));
    for (const auto &a : options.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so rc is the code reported.
    const int rc
        = ::posix_spawn(&pid, options.program.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) {
        cleanup();
        return base::fail(base::Error::system(rc, "cannot start " + options.program));
    }

    std::unique_ptr<SpawnedProcess> p(new SpawnedProcess);
    p->m_pid = pid;
    // glibc 2.36 declares pidfd_open without C linkage; the system call is the same.
    p->m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The parent drops the child's ends. The child then sees end of stream when m_in closes, and
    // the reader sees it when the child exits.
    closeFd(in[0]);
    closeFd(out[1]);
    p->m_in = std::exchange(in[1], -1);
    p->m_out = std::exchange(out[0], -1);
    // p is destroyed on this return. With no pidfd, hasExited reports false, so the destructor
    // kills and reaps the child and closes both pipes.
    if (p->m_pidfd < 0) {
        const int e = errno;
        return base::fail(base::Error::system(e, "cannot watch the child process"));
    }
    return p;
}

} // namespace platform
