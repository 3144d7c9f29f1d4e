#pragma once

// Starts one of our programs with piped standard streams, for process-level tests and
// benchmarks. Every wait has a time-out so a hung child fails the test instead of CI.
//
// In sanitizer builds the tests run with ASAN_OPTIONS and UBSAN_OPTIONS that make a child with a
// sanitizer report (a leak at exit included) exit with kSanitizerExitCode; every exit with that
// status fails the running test, with the child's report, whatever the test expected.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

#ifdef HALCYRA_SANITIZER_EXIT_CODE
inline constexpr int kSanitizerExitCode = HALCYRA_SANITIZER_EXIT_CODE;
#else
inline constexpr int kSanitizerExitCode = -1000; // no sanitizer: no status means a report
#endif

// How the owner ends a child it has not waited for: closing its standard input (the core),
// SIGTERM (servers), or SIGKILL, which skips the child's exit checks and so suits only a child
// that is not ours to check.
enum class EndBy { CloseInput, Terminate, Kill };

class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The child runs as this user and group (no supplementary groups); call before start().
    // Needs root.
    void setUser(uid_t uid, gid_t gid)
    {
        m_uid = uid;
        m_gid = gid;
    }

    // env: variables to set (an empty value removes the variable).
    bool start(const std::string &program, const std::vector<std::string> &args,
        const std::map<std::string, std::string> &env = {});

    // The child leads a process group of its own (set before start), so that a test can end
    // the group the way an application ends its core.
    void setOwnProcessGroup(bool own) { m_ownGroup = own; }

    // How the destructor ends a child still running (default: SIGKILL). With CloseInput or
    // Terminate the destructor waits for the exit and fails the running test unless the exit
    // status is 0.
    void setEndBy(EndBy end) { m_endBy = end; }

    pid_t pid() const { return m_pid; }
    // Whether a wait has seen the exit (or the child was killed on a wait's time-out).
    bool ended() const { return m_status.has_value(); }
    int stdinFd() const { return m_in; }
    int stdoutFd() const { return m_out; }
    void closeStdin();
    void closeStdout();

    // Waits for the exit; nullopt on time-out (the child is then killed). A status of
    // kSanitizerExitCode fails the running test.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM, then wait().
    std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the child wrote to standard output until it closed it (bounded by timeout).
    std::string readAllStdout(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether standard output has data (or end) within the time-out.
    bool stdoutReadable(std::chrono::milliseconds timeout);
    std::string stderrText();

private:
    // Moves what standard error holds so far into m_stderr.
    void drainStderr();

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::optional<int> m_status;
    std::optional<uid_t> m_uid;
    gid_t m_gid = 0;
    bool m_ownGroup = false;
    EndBy m_endBy = EndBy::Kill;
    std::string m_program;
    std::string m_stderr; // read from standard error, not yet taken by stderrText()
};

// The path of one of our built programs.
std::string ProgramPath(const std::string &name);

} // namespace testsupport
