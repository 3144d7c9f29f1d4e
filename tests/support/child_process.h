#pragma once

// Starts one of our programs with piped standard streams, for process-level tests and
// benchmarks. Every wait has a time-out so a hung child fails the test instead of CI.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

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

    pid_t pid() const { return m_pid; }
    int stdinFd() const { return m_in; }
    int stdoutFd() const { return m_out; }
    void closeStdin();
    void closeStdout();

    // Waits for the exit; nullopt on time-out (the child is then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the child wrote to standard output until it closed it (bounded by timeout).
    std::string readAllStdout(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether standard output has data (or end) within the time-out.
    bool stdoutReadable(std::chrono::milliseconds timeout);
    std::string stderrText();

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::optional<int> m_status;
    std::optional<uid_t> m_uid;
    gid_t m_gid = 0;
};

// The path of one of our built programs.
std::string ProgramPath(const std::string &name);

} // namespace testsupport
