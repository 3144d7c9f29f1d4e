#include "internal/platform/detached_start.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace platform {

namespace {

// Only async-signal-safe calls from here on: the starter has other threads.
[[noreturn]] void failChild(int reportFd, int error)
{
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

void closeAllBut(int keepLow, int keepHigh)
{
    // Everything from 3 up except the two descriptors the exec still needs.
    if (keepLow > 3)
        ::syscall(SYS_close_range, 3u, unsigned(keepLow - 1), 0u);
    if (keepHigh > keepLow + 1)
        ::syscall(SYS_close_range, unsigned(keepLow + 1), unsigned(keepHigh - 1), 0u);
    ::syscall(SYS_close_range, unsigned(keepHigh + 1), ~0u, 0u);
}

[[noreturn]] void runProgram(int programFd, int reportFd, char *const argv[])
{
    if (::setsid() < 0)
        failChild(reportFd, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault
    {
    };
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &byDefault, nullptr);

    // Both descriptors go above the standard three before those are replaced.
    const int program = ::fcntl(programFd, F_DUPFD_CLOEXEC, 3);
    const int report = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
    if (program < 0 || report < 0)
        failChild(reportFd, errno);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        failChild(report, errno);
    for (int target = 0; target < 3; ++target) {
        if (::dup2(null, target) < 0)
            failChild(report, errno);
    }
    closeAllBut(std::min(program, report), std::max(program, report));
    // The report descriptor closes on a successful exec, and the program descriptor with it.
    ::syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
    failChild(report, errno);
}

} // namespace

base::Status StartDetached(int programFd, const std::vector<std::string> &args)
{
    if (args.empty())
        return base::fail("no program name");
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return base::fail(base::Error::system(errno, "cannot start the program"));
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return base::fail(base::Error::system(error, "cannot start the program"));
    }
    if (middle == 0) {
        // The middle process ends at once, so the program is nobody's child but init's.
        const pid_t program = ::fork();
        if (program < 0)
            failChild(report[1], errno);
        if (program == 0)
            runProgram(programFd, report[1], argv.data());
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) { }

    int error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == ssize_t(sizeof error))
        return base::fail(base::Error::system(error, "cannot start the program"));
    if (n != 0)
        return base::fail("cannot start the program");
    return {};
}

} // namespace platform
