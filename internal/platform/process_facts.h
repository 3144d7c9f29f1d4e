#pragma once

// What the system tells about a running process, read from /proc/<pid>: its executable, start
// time, owner, parent and session, and its command line. ProcessHandle holds a process through a
// pidfd, so a process id that was reused after the process ended is never waited for or
// signalled by mistake.
//
// Threads: any; a handle belongs to one thread at a time.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct ProcessFacts
{
    pid_t pid = 0;
    std::string executable; // the full path of the running image
    // Start time in UTC as 100-ns intervals since 0001-01-01.
    std::int64_t started = 0;
    std::uint32_t uid = 0; // effective user
    pid_t parent = 0;
    std::int64_t session = 0; // the login session, 0 when unknown
};

// ESRCH (a system error) when there is no such process.
base::Result<ProcessFacts> ReadProcess(pid_t pid);
// The session of another process: its audit session, or in testing builds the session switch
// in its environment.
std::int64_t SessionOf(pid_t pid);
// The arguments of the process's command line (argv[0] first). The text must be 1 to 131072
// bytes; the copy read is wiped before it is released.
base::Result<std::vector<std::string>> ReadCommandLine(pid_t pid);
// Every process whose executable has this file name.
std::vector<pid_t> ProcessesNamed(const std::string &fileName);

// A process held through a pidfd.
class ProcessHandle
{
public:
    // Opens the process and checks that it is still the one that started at started (0: any).
    // ESRCH when it is gone or was replaced.
    static base::Result<std::unique_ptr<ProcessHandle>> Open(pid_t pid, std::int64_t started = 0);

    pid_t Pid() const { return m_pid; }
    bool Exited() const;
    // True when the process ended within the limit.
    bool WaitForExit(std::chrono::milliseconds limit) const;
    // SIGKILL through the pidfd.
    base::Status Kill() const;

private:
    ProcessHandle(pid_t pid, base::UniqueFd fd)
        : m_pid(pid)
        , m_fd(std::move(fd))
    { }
    pid_t m_pid;
    base::UniqueFd m_fd;
};

} // namespace platform
