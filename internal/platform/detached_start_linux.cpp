/*
 * Starts a program with a double fork. The first child starts a new session, forks the program,
 * and exits at once, so the caller reaps only that child and the program is left to init. A
 * close-on-exec pipe carries the program's pid and, only if chdir or exec fails, the errno. A
 * successful exec closes the pipe's write end, so the caller's second read sees end of file.
 */
#include "internal/platform/detached_start.h"

#include "internal/base/fd_io.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/exec_signals_linux.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace platform {

using base::Error;
using base::fail;
using base::UniqueFd;

base::Result<pid_t> StartDetached(const DetachedStart &start)
{
    if (start.program.empty() || start.program.front() != '/')
        return fail(Error::system(EINVAL, "program path"));
    // Everything the children use is prepared before fork: after it only plain system calls.
    std::vector<std::string> strings;
    strings.push_back(start.program);
    strings.insert(strings.end(), start.args.begin(), start.args.end());
    std::vector<char *> argv;
    // The argv pointers point into strings, which stays alive through the fork and the exec.
    for (std::string &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const char *program = start.program.c_str();
    const char *dir = start.workingDir.empty() ? nullptr : start.workingDir.c_str();
    const int imageFd = start.imageFd;

    int fds[2];
    // Close-on-exec lets a successful exec close the write end in the program, which is how the
    // caller learns of success.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(Error::system(errno, "pipe"));
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    const pid_t middle = ::fork();
    if (middle < 0)
        return fail(Error::system(errno, "fork"));
    if (middle == 0) {
        ::setsid();
        const pid_t program_pid = ::fork();
        if (program_pid != 0)
            ::_exit(program_pid < 0 ? 1 : 0); // the program is left to init
        // One writer keeps the order: first who runs, then (only if the start fails) why.
        {
            pid_t self = ::getpid();
            ssize_t ignored = ::write(fds[1], &self, sizeof(self));
            static_cast<void>(ignored);
        }
        ResetSignalsForExec();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        if (dir && ::chdir(dir) != 0) {
            int error = errno;
            ssize_t ignored = ::write(fds[1], &error, sizeof(error));
            static_cast<void>(ignored);
            ::_exit(127);
        }
        if (imageFd >= 0)
            ::fexecve(imageFd, argv.data(), environ);
        else
            ::execve(program, argv.data(), environ);
        int error = errno;
        ssize_t ignored = ::write(fds[1], &error, sizeof(error));
        static_cast<void>(ignored);
        ::_exit(127);
    }
    // The caller drops its own write end, so reads reach end of file once the children have exec'd
    // or exited.
    writeEnd.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) { }
    pid_t pid = 0;
    ssize_t n = base::ReadRetrying(readEnd.get(), &pid, sizeof(pid));
    // A short read means no pid was written, for example because the second fork failed; this
    // becomes ECHILD.
    if (n != static_cast<ssize_t>(sizeof(pid)))
        return fail(Error::system(ECHILD, "start"));
    int error = 0;
    n = base::ReadRetrying(readEnd.get(), &error, sizeof(error));
    // A full int after the pid means chdir or exec failed. End of file here means the exec
    // succeeded.
    if (n == static_cast<ssize_t>(sizeof(error)))
        return fail(Error::system(error, "exec " + start.program));
    return pid;
}

} // namespace platform
