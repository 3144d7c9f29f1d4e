#pragma once

// A child program started with pipes on its standard input and output, its standard error
// thrown away, as the leader of a process group of its own so that it can be ended together
// with everything it started.
//
// Ownership: the object owns the pipes and the process. Destroying it while the child still
// runs kills the group and reaps the child, so no process outlives its owner by accident.
// Threads: stdinFd() and closeStdin() belong to one writer thread, stdoutFd() to one reader
// thread; the other members may be called from any thread.

#include "internal/base/result.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions
{
    std::string program; // absolute path; never looked up in PATH, never run through a shell
    std::vector<std::string> args;
    std::string workingDir; // empty: the caller's
};

class SpawnedProcess
{
public:
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess &) = delete;
    SpawnedProcess &operator=(const SpawnedProcess &) = delete;

    pid_t pid() const { return m_pid; }
    int stdinFd() const { return m_in; }
    int stdoutFd() const { return m_out; }
    // Readable once the process has exited (a pidfd); for event-loop notifiers.
    int exitFd() const { return m_pidfd; }

    // Closes our end of the child's standard input; the child then reads end of stream.
    void closeStdin();
    // True once the process has ended; reaps it. Never blocks.
    bool hasExited();
    // The exit status once reaped (the signal number + 128 for a killed process).
    std::optional<int> exitStatus();
    // SIGKILL to the whole process group, then reaps the leader.
    void killGroup();

    static base::Result<std::unique_ptr<SpawnedProcess>> Spawn(const SpawnOptions &options);

private:
    SpawnedProcess() = default;
    void reap(bool block);

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_in = -1;
    int m_out = -1;
    std::mutex m_mutex;
    std::optional<int> m_status;
};

} // namespace platform
