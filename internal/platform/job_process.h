#pragma once

// A child program in a job: the program and everything it starts end together when the job is
// closed, and with the process that started it. The job is a cgroup v2 group below the caller's
// own where that is delegated and writable, else a session of its own (a process group would
// miss programs that make their own group, as the host engine does), whose members are found by
// their session id.
//
// The child is held on a pipe until it is in its job and only then runs the program (execve:
// argv as given, no shell, no PATH look-up). It dies with the thread that started it
// (PR_SET_PDEATHSIG), so start jobs from a thread that lives as long as they should. Call
// BecomeSubreaper() once, so that what a child leaves behind stays in reach.
//
// Threads: one owner; alive, exitCode and close are called by it only.

#include "internal/base/result.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::chrono::milliseconds kJobCloseLimit {5000};

enum class JobKind : unsigned char {
    Automatic, // a cgroup where possible, else a session
    Session, // always a session
};

struct JobSpec
{
    std::string program; // absolute
    std::vector<std::string> args; // after argv[0], which is the program
    std::vector<std::string> environment; // "NAME=value", nothing inherited
    std::string workingDir; // "/" when empty
    std::optional<uid_t> uid; // with gid and groups: the user to run as
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

class JobProcess
{
public:
    ~JobProcess(); // closes the job
    JobProcess(const JobProcess &) = delete;
    JobProcess &operator=(const JobProcess &) = delete;

    // Errors: the system's, "assign worker job: ..." when the child cannot be put into its job (it
    // is then killed), "start program: ..." when execve failed.
    static base::Result<std::unique_ptr<JobProcess>> Start(
        const JobSpec &spec, JobKind kind = JobKind::Automatic);

    pid_t pid() const { return m_pid; }
    // Readable once the program has ended (a pidfd), for waits and event-loop notifiers.
    int exitFd() const { return m_pidfd; }
    bool inCgroup() const { return !m_cgroup.empty(); }
    // Never blocks; reaps the program once it has ended.
    bool alive();
    // The exit code once ended (128 + signal for a killed program).
    std::optional<int> exitCode();
    // Kills every process of the job and waits until none is left, at most kJobCloseLimit: on
    // the group's cgroup.events, or on a pidfd of each member of the session.
    void close();

private:
    JobProcess() = default;
    void reap(bool block);
    void closeSession(std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::string m_cgroup; // the group's folder, empty for a session job
    std::optional<int> m_status;
    bool m_closed = false;
};

// PR_SET_CHILD_SUBREAPER for the calling process.
base::Status BecomeSubreaper();

// The cgroup v2 folder of the calling process, or empty when there is none to write to.
std::string OwnCgroupFolder();

// The process ids whose session id (field 6 of /proc/<pid>/stat) is sid, zombies left out.
std::vector<pid_t> SessionMembers(pid_t sid);

} // namespace platform
