#include "internal/platform/job_process.h"

#include "internal/base/fd_io.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/exec_signals_linux.h"
#include "internal/platform/fd_wait.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// waitid's P_PIDFD, missing from older C library headers.
constexpr int kPidfdWait = 3;

int pidfdSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string readWhole(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeText(const std::string &path, const std::string &text)
{
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The session id and state of a process, from the fields after the command's closing paren.
bool statOf(pid_t pid, pid_t &session, char &state)
{
    const std::string text = readWhole("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = text.rfind(')');
    if (paren == std::string::npos)
        return false;
    std::istringstream rest(text.substr(paren + 1));
    long ppid = 0;
    long pgrp = 0;
    long sid = 0;
    if (!(rest >> state >> ppid >> pgrp >> sid))
        return false;
    session = static_cast<pid_t>(sid);
    return true;
}

bool populatedIn(const std::string &events)
{
    std::istringstream lines(events);
    std::string key;
    int value = 0;
    while (lines >> key >> value) {
        if (key == "populated")
            return value != 0;
    }
    return false;
}

// Reads cgroup.events from its start; the kernel rewrites it whole on every change.
std::string readEvents(int fd)
{
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Waits until the group has no process left: a change of cgroup.events wakes poll with POLLPRI.
// False when the deadline passed first.
bool waitCgroupEmpty(const std::string &folder, std::chrono::steady_clock::time_point deadline)
{
    base::UniqueFd events(::open((folder + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
    if (!events.valid())
        return false;
    for (;;) {
        // Read before each wait: a change between the read and the poll still wakes it.
        if (!populatedIn(readEvents(events.get())))
            return true;
        auto ready = WaitForEvents(events.get(), POLLPRI, deadline);
        if (!ready || !*ready)
            return false;
    }
}

// The members of a cgroup but its leader (whose exit status is kept by its own reap), each as a
// pidfd, so that a later reap cannot hit a reused id.
std::vector<base::UniqueFd> cgroupMembers(const std::string &folder, pid_t leader)
{
    std::vector<base::UniqueFd> members;
    std::istringstream procs(readWhole(folder + "/cgroup.procs"));
    for (long pid = 0; procs >> pid;) {
        if (pid == leader)
            continue;
        base::UniqueFd fd(pidfdOpen(static_cast<pid_t>(pid)));
        if (fd.valid())
            members.push_back(std::move(fd));
    }
    return members;
}

// Waits until every pidfd reports its process ended; false when the deadline passed first.
bool waitAllEnded(std::vector<pollfd> fds, std::chrono::steady_clock::time_point deadline)
{
    while (!fds.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return false;
        const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (rc < 0 && errno != EINTR)
            return false;
        if (rc == 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        std::erase_if(fds, [](const pollfd &p) { return p.revents != 0; });
        for (pollfd &p : fds)
            p.revents = 0;
    }
    return true;
}

// Reaps a process that is this one's child (directly, or left to it as subreaper); nothing for
// any other.
void reapIfChild(int pidfd)
{
    siginfo_t info {};
    ::waitid(static_cast<idtype_t>(kPidfdWait), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
}

std::atomic<unsigned> g_jobCounter {0};

std::string makeCgroup()
{
    const std::string own = OwnCgroupFolder();
    if (own.empty())
        return {};
    const std::string folder = own + "/job-" + std::to_string(::getpid()) + "-"
        + std::to_string(g_jobCounter.fetch_add(1));
    if (::mkdir(folder.c_str(), 0755) != 0)
        return {};
    return folder;
}

// What the child of JobProcess::Start needs, all made before the fork.
struct ChildPlan
{
    const JobSpec &spec;
    char *const *argv;
    char *const *envp;
    const char *workingDir;
    pid_t parent;
    int holdRead; // the parent's go-ahead
    int holdWrite;
    int reportWrite; // "r" once in its own session; {step, errno} when it cannot go on
};

// The child's side after fork: only async-signal-safe calls. Never returns.
[[noreturn]] void runJobChild(const ChildPlan &plan)
{
    auto die = [&](int step) {
        const int code[2] = {step, errno};
        (void)!::write(plan.reportWrite, code, sizeof code);
        ::_exit(127);
    };
    ::setsid();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent)
        ::_exit(127);
    // In its own session now: the parent may put it into its job.
    if (::write(plan.reportWrite, "r", 1) != 1)
        ::_exit(127);
    ResetSignalsForExec();
    ::close(plan.holdWrite);
    char go = 0;
    if (::read(plan.holdRead, &go, 1) != 1 || go != 'g')
        ::_exit(127);
    const JobSpec &spec = plan.spec;
    if (spec.uid) {
        if (::setgroups(spec.groups.size(), spec.groups.data()) != 0)
            die(1);
        if (::setresgid(spec.gid, spec.gid, spec.gid) != 0)
            die(1);
        if (::setresuid(*spec.uid, *spec.uid, *spec.uid) != 0)
            die(1);
        // A change of user clears the death signal: set it again, and make sure the parent
        // did not end in between.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent)
            ::_exit(127);
    }
    if (::chdir(plan.workingDir) != 0)
        die(2);
    ::execve(spec.program.c_str(), plan.argv, plan.envp);
    die(3);
    ::_exit(127);
}

} // namespace

std::string OwnCgroupFolder()
{
    std::string mount;
    std::istringstream mounts(readWhole("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        const auto dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (root == "/") {
            mount = point;
            break;
        }
    }
    if (mount.empty())
        return {};
    std::istringstream groups(readWhole("/proc/self/cgroup"));
    for (std::string line; std::getline(groups, line);) {
        if (!line.starts_with("0::"))
            continue;
        std::string path = line.substr(3);
        if (path == "/")
            path.clear();
        const std::string folder = mount + path;
        if (::access((folder + "/cgroup.procs").c_str(), W_OK) != 0
            || ::access((folder + "/cgroup.kill").c_str(), W_OK) != 0)
            return {};
        return folder;
    }
    return {};
}

std::vector<pid_t> SessionMembers(pid_t sid)
{
    std::vector<pid_t> members;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return members;
    while (dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        pid_t session = 0;
        char state = 0;
        if (statOf(static_cast<pid_t>(pid), session, state) && session == sid && state != 'Z')
            members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return members;
}

base::Status BecomeSubreaper()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return base::fail(base::Error::system(errno, "prctl(PR_SET_CHILD_SUBREAPER)"));
    return {};
}

namespace {

// Puts the child into its job once it reported from its own session: the delegated cgroup when
// one was made (its folder is returned), else the session it leads (an empty folder). A cgroup
// that cannot be used is removed again.
base::Result<std::string> assignJob(pid_t pid, int reportRead, std::string cgroup)
{
    char ready = 0;
    const ssize_t got = base::ReadRetrying(reportRead, &ready, 1);
    if (got != 1 || ready != 'r') {
        if (!cgroup.empty())
            ::rmdir(cgroup.c_str());
        return base::fail(
            base::Error::wrap("assign worker job", base::Error::system(ESRCH, "child")));
    }
    if (!cgroup.empty()) {
        if (writeText(cgroup + "/cgroup.procs", std::to_string(pid)))
            return cgroup;
        ::rmdir(cgroup.c_str());
    }
    pid_t session = 0;
    char state = 0;
    if (!statOf(pid, session, state) || session != pid) {
        const int error = errno;
        return base::fail(base::Error::wrap(
            "assign worker job", base::Error::system(error ? error : ESRCH, "setsid")));
    }
    return std::string();
}

// Lets the child go on and learns whether it became the program: its report pipe closes on exec,
// or brings the failed step and its errno.
base::Status releaseChild(base::UniqueFd holdWrite, int reportRead)
{
    if (::write(holdWrite.get(), "g", 1) != 1)
        return base::fail(base::Error::system(errno, "start child"));
    holdWrite.reset();
    int code[2] = {0, 0};
    const ssize_t n = base::ReadRetrying(reportRead, code, sizeof code);
    if (n == sizeof code) {
        static const char *const kSteps[] = {"", "set user", "working folder", "start program"};
        return base::fail(base::Error::system(code[1], kSteps[code[0] < 4 ? code[0] : 3]));
    }
    return {};
}

} // namespace

base::Result<std::unique_ptr<JobProcess>> JobProcess::Start(const JobSpec &spec, JobKind kind)
{
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(spec.program.c_str()));
    for (const std::string &arg : spec.args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : spec.environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string workingDir = spec.workingDir.empty() ? "/" : spec.workingDir;

    int hold[2] = {-1, -1}; // the parent's go-ahead
    int report[2] = {-1, -1}; // the child's errno when it cannot run the program
    if (::pipe2(hold, O_CLOEXEC) != 0)
        return base::fail(base::Error::system(errno, "pipe"));
    base::UniqueFd holdRead(hold[0]), holdWrite(hold[1]);
    if (::pipe2(report, O_CLOEXEC) != 0)
        return base::fail(base::Error::system(errno, "pipe"));
    base::UniqueFd reportRead(report[0]), reportWrite(report[1]);

    std::string cgroup = kind == JobKind::Automatic ? makeCgroup() : std::string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (!cgroup.empty())
            ::rmdir(cgroup.c_str());
        return base::fail(base::Error::system(errno, "fork"));
    }
    if (pid == 0) {
        runJobChild({spec, argv.data(), envp.data(), workingDir.c_str(), parent, holdRead.get(),
            holdWrite.get(), reportWrite.get()});
    }

    std::unique_ptr<JobProcess> job(new JobProcess());
    job->m_pid = pid;
    job->m_pidfd = pidfdOpen(pid);
    holdRead.reset();
    reportWrite.reset();
    auto assigned = assignJob(pid, reportRead.get(), std::move(cgroup));
    if (!assigned) {
        job->close();
        return base::fail(assigned.error());
    }
    job->m_cgroup = std::move(*assigned);
    if (auto released = releaseChild(std::move(holdWrite), reportRead.get()); !released) {
        job->close();
        return base::fail(released.error());
    }
    return job;
}

JobProcess::~JobProcess()
{
    close();
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

void JobProcess::reap(bool block)
{
    if (m_status || m_pid <= 0)
        return;
    int status = 0;
    const pid_t got = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    if (got == m_pid)
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else if (got < 0 && errno == ECHILD)
        m_status = 128 + SIGKILL;
}

bool JobProcess::alive()
{
    reap(false);
    return !m_status;
}

std::optional<int> JobProcess::exitCode()
{
    reap(false);
    return m_status;
}

void JobProcess::close()
{
    if (m_closed || m_pid <= 0)
        return;
    m_closed = true;
    const auto deadline = std::chrono::steady_clock::now() + kJobCloseLimit;
    if (!m_cgroup.empty()) {
        // Taken before the kill, so that what the job left to this process is reaped after it.
        const std::vector<base::UniqueFd> members = cgroupMembers(m_cgroup, m_pid);
        writeText(m_cgroup + "/cgroup.kill", "1");
        waitCgroupEmpty(m_cgroup, deadline);
        for (const base::UniqueFd &member : members)
            reapIfChild(member.get());
        reap(true);
        ::rmdir(m_cgroup.c_str());
        return;
    }
    if (m_pidfd >= 0 && !m_status)
        pidfdSignal(m_pidfd, SIGKILL);
    closeSession(deadline);
    reap(true);
}

void JobProcess::closeSession(std::chrono::steady_clock::time_point deadline)
{
    // A member may start another between the look and the kill: look again until none is left.
    for (;;) {
        reap(false);
        const std::vector<pid_t> found = SessionMembers(m_pid);
        if (found.empty() || std::chrono::steady_clock::now() >= deadline)
            return;
        std::vector<base::UniqueFd> members;
        std::vector<pollfd> waits;
        for (const pid_t member : found) {
            // Through a pidfd, and only after checking the session again, so that a reused
            // process id is never hit.
            base::UniqueFd fd(pidfdOpen(member));
            pid_t session = 0;
            char state = 0;
            if (!fd.valid() || !statOf(member, session, state) || session != m_pid)
                continue;
            pidfdSignal(fd.get(), SIGKILL);
            waits.push_back({fd.get(), POLLIN, 0});
            members.push_back(std::move(fd));
        }
        const bool ended = waitAllEnded(std::move(waits), deadline);
        // Members left to this process as subreaper are reaped here; the leader's exit status
        // is kept by reap().
        reap(false);
        for (const base::UniqueFd &member : members)
            reapIfChild(member.get());
        if (!ended)
            return;
    }
}

} // namespace platform
