/*
 * Runs a program in a forked child with piped standard streams and keeps its exit status once
 * seen. start wires the pipes, the environment and an optional user before exec. wait polls
 * waitpid while draining standard error, so a long report cannot block the exit, and it kills the
 * child on the time-out. The destructor ends a child still running in the way set by setEndBy and
 * expects status 0, then closes every pipe and kills anything left.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace testsupport {

ChildProcess::~ChildProcess()
{
    // The check applies only to a started child not yet waited for under CloseInput or Terminate;
    // a nullopt from a time-out fails it too.
    if (m_pid > 0 && !m_status && m_endBy != EndBy::Kill) {
        std::optional<int> status;
        if (m_endBy == EndBy::CloseInput) {
            closeStdin();
            status = wait(std::chrono::seconds(30));
        } else {
            status = terminate(std::chrono::seconds(30));
        }
        EXPECT_EQ(status, 0) << m_program << " did not end cleanly: " << stderrText();
    }
    closeStdin();
    closeStdout();
    if (m_err >= 0)
        ::close(m_err);
    // Reached under Kill, or when no wait ran; a wait's time-out sets m_status, so a child it
    // killed is not killed again.
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool ChildProcess::start(const std::string &program, const std::vector<std::string> &args,
    const std::map<std::string, std::string> &env)
{
    m_program = program;
    int in[2], out[2], err[2];
    // O_CLOEXEC on every end: dup2 leaves the copies on 0, 1 and 2 open across exec, while the
    // originals close at exec.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        return false;
    m_pid = ::fork();
    if (m_pid < 0)
        return false;
    if (m_pid == 0) {
        // setpgid runs in the child before exec, so the group exists before the program runs.
        if (m_ownGroup)
            ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Changes apply only in the child, on top of the inherited environment.
        for (const auto &[key, value] : env) {
            if (value.empty())
                ::unsetenv(key.c_str());
            else
                ::setenv(key.c_str(), value.c_str(), 1);
        }
        // Groups, then gid, then uid; exit 126 marks a failed switch, and 127 below a failed exec.
        if (m_uid
            && (::setgroups(0, nullptr) != 0 || ::setgid(m_gid) != 0 || ::setuid(*m_uid) != 0))
            ::_exit(126);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps the write end of standard input and the read ends of the other two.
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    return true;
}

void ChildProcess::closeStdin()
{
    // Safe to call again: the descriptor is closed once and then marked -1.
    if (m_in >= 0)
        ::close(m_in);
    m_in = -1;
}

void ChildProcess::closeStdout()
{
    if (m_out >= 0)
        ::close(m_out);
    m_out = -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    // A status already seen is returned again without another waitpid.
    if (m_status)
        return m_status;
    // Never started: waitpid(-1) and kill(-1) would reach every other process.
    if (m_pid <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A long report on standard error (a sanitizer's) must not fill the pipe and stall the
        // child's exit.
        drainStderr();
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // A death by signal is mapped as a shell does: SIGKILL gives 128 + 9 = 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (*m_status == kSanitizerExitCode)
                ADD_FAILURE() << m_program << ": sanitizer report\n" << stderrText();
            return m_status;
        }
        // On the time-out the child is killed and reaped and m_status is set to -1, so ended() is
        // true and the destructor leaves it alone.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_status = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds timeout)
{
    // No signal is sent to a child already ended; wait then returns its stored status.
    if (m_pid > 0 && !m_status)
        ::kill(m_pid, SIGTERM);
    return wait(timeout);
}

bool ChildProcess::stdoutReadable(std::chrono::milliseconds timeout)
{
    pollfd p {m_out, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::string ChildProcess::readAllStdout(std::chrono::milliseconds timeout)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    // Polls in 50 ms slices and stops at end of file, a read error or the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        if (!stdoutReadable(std::chrono::milliseconds(50)))
            continue;
        ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void ChildProcess::drainStderr()
{
    char buf[4096];
    pollfd p {m_err, POLLIN, 0};
    // A zero poll time-out means this never blocks; it reads while data is pending.
    while (m_err >= 0 && ::poll(&p, 1, 0) > 0) {
        ssize_t n = ::read(m_err, buf, sizeof buf);
        if (n <= 0)
            break;
        m_stderr.append(buf, static_cast<std::size_t>(n));
    }
}

std::string ChildProcess::stderrText()
{
    drainStderr();
    // The text is handed back and cleared, so a later call returns only what arrived since.
    return std::exchange(m_stderr, std::string());
}

std::string ProgramPath(const std::string &name)
{
#ifdef HALCYRA_BIN_DIR
    // HALCYRA_BIN_DIR comes from the build; without it the bare name is given to execv, which does
    // not search PATH.
    return std::string(HALCYRA_BIN_DIR) + "/" + name;
#else
    return name;
#endif
}

} // namespace testsupport
