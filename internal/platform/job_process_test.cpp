/*
 * Exercises JobProcess::Start and the returned job's close, alive, exitFd, exitCode, pid and
 * inCgroup under three parameterized backends. The backends are automatic, a forced cgroup (only
 * where the test can make a writable cgroup v2 child for itself) and session. Each test runs a
 * /bin/sh script in a fresh temporary folder. Scripts report process ids by writing files there,
 * which helpers poll until a full line appears, and liveness is read from /proc/<pid>/stat so that
 * zombies count as ended. The cgroup fixture is entered before any job starts and left only after
 * the temporary folder is removed.
 */
#include "internal/platform/job_process.h"
#include "tests/support/read_file.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Running, not a zombie.
bool running(pid_t pid)
{
    // The state letter follows the last ')' and one space; rfind is used because the command name
    // inside the parentheses may itself contain ')'. Example: "1234 (sleep) S ..." has ')' at
    // index 11, so stat[13] is 'S'. With no ')' or no state field, the process counts as not
    // running.
    const std::string stat = testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Waits until the file has a line (the shell writes it once).
pid_t waitForPid(const std::string &path)
{
    // Up to 500 tries 10 ms apart, about five seconds, then -1. Only text ending in a newline is
    // parsed, so a half-written number is never read; std::stol takes the leading digits.
    for (int i = 0; i < 500; ++i) {
        const std::string text = testsupport::ReadWholeFile(path);
        if (text.ends_with('\n'))
            return static_cast<pid_t>(std::stol(text));
        ::poll(nullptr, 0, 10);
    }
    return -1;
}

// Puts this test process into a cgroup of its own below its present one (where cgroup v2 lets
// it), so that jobs get cgroups even where the process's own group is the root; moves it back
// at the end.
class OwnCgroup
{
public:
    OwnCgroup()
    {
        // The fifth field of a mountinfo line is the mount point; the first cgroup2 mount is used.
        // The "0::" line of /proc/self/cgroup then gives this process's cgroup v2 path below that
        // mount, and a root path "/" adds nothing. Example: mount /sys/fs/cgroup and path
        // /user.slice/x give /sys/fs/cgroup/user.slice/x. Any failed step leaves m_folder empty,
        // so ready() is false and the destructor does nothing.
        const std::string mountinfo = testsupport::ReadWholeFile("/proc/self/mountinfo");
        std::istringstream lines(mountinfo);
        std::string mount;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" - cgroup2 ") == std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string id, parent, device, root;
            fields >> id >> parent >> device >> root >> mount;
            break;
        }
        std::istringstream groups(testsupport::ReadWholeFile("/proc/self/cgroup"));
        for (std::string line; !mount.empty() && std::getline(groups, line);) {
            if (line.starts_with("0::"))
                m_parent = mount + (line.substr(3) == "/" ? "" : line.substr(3));
        }
        if (m_parent.empty())
            return;
        // The pid in the name keeps concurrent test processes apart; if mkdir fails, the fixture
        // stays inactive.
        const std::string folder = m_parent + "/halcyra-job-test-" + std::to_string(::getpid());
        if (::mkdir(folder.c_str(), 0755) != 0)
            return;
        m_folder = folder;
        // Writing the pid to cgroup.procs moves this process into the new group. The write's
        // result is not checked here; ready() also requires OwnCgroupFolder() to be non-empty.
        std::ofstream(m_folder + "/cgroup.procs") << ::getpid() << std::flush;
    }
    ~OwnCgroup()
    {
        if (m_folder.empty())
            return;
        // The process moves back first, because rmdir of a cgroup that still has a member fails.
        std::ofstream(m_parent + "/cgroup.procs") << ::getpid() << std::flush;
        ::rmdir(m_folder.c_str());
    }
    // Jobs started now get a cgroup.
    bool ready() const { return !m_folder.empty() && !OwnCgroupFolder().empty(); }

private:
    // Absolute path of the cgroup this process was in at construction.
    std::string m_parent;
    // Set only after mkdir succeeded; its being non-empty is what tells the destructor there is
    // something to undo.
    std::string m_folder;
};

enum class Backend { Automatic, Cgroup, Session };

class JobProcessTest : public ::testing::TestWithParam<Backend>
{
protected:
    void SetUp() override
    {
        // Done before any job starts, so the job is started from inside the new cgroup. Where that
        // cannot be arranged the test is skipped, not failed.
        if (GetParam() == Backend::Cgroup) {
            m_cgroup = std::make_unique<OwnCgroup>();
            if (!m_cgroup->ready())
                GTEST_SKIP() << "no writable cgroup v2 here";
        }
        // mkdtemp fills in XXXXXX and creates the folder 0700; it is widened to 0777 so jobs
        // running as uid 65534 can write their report files.
        char pattern[] = "/tmp/halcyra-job-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ::chmod(m_dir.c_str(), 0777);
    }
    void TearDown() override
    {
        // Removed before the cgroup fixture is reset, so this process leaves its cgroup last.
        // m_dir is empty when SetUp skipped before making it.
        if (!m_dir.empty())
            fs::remove_all(m_dir);
        m_cgroup.reset();
    }
    // Automatic and Cgroup both pass JobKind::Automatic, and Cgroup differs only by the OwnCgroup
    // fixture; Session passes JobKind::Session.
    JobKind kind() const
    {
        return GetParam() == Backend::Session ? JobKind::Session : JobKind::Automatic;
    }

    // Every script gets the same small environment (no HOME) and the temporary folder as working
    // directory, so the relative file names in scripts land there.
    JobSpec shell(const std::string &script)
    {
        JobSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", script};
        spec.environment = {"PATH=/usr/bin:/bin", "MARK=job"};
        spec.workingDir = m_dir;
        return spec;
    }

    std::unique_ptr<OwnCgroup> m_cgroup;
    std::string m_dir;
};

// The grandchild calls setpgrp and so leaves the shell's process group, yet close must still kill
// it. Afterwards inCgroup must be true for Cgroup and false for Session, while Automatic may pick
// either.
TEST_P(JobProcessTest, CloseKillsAGrandchildInAGroupOfItsOwn)
{
    // A process group of its own, as the host engine has.
    auto job = JobProcess::Start(
        shell("perl -e 'setpgrp(0, 0); exec \"sleep\", \"1000\"' & echo $! > grandchild; wait"),
        kind());
    ASSERT_TRUE(job) << job.error().describe();
    const pid_t grandchild = waitForPid(m_dir + "/grandchild");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE((*job)->alive());
    EXPECT_TRUE(running(grandchild));
    (*job)->close();
    EXPECT_FALSE((*job)->alive());
    EXPECT_FALSE(running(grandchild));
    if (GetParam() != Backend::Automatic) {
        EXPECT_EQ((*job)->inCgroup(), GetParam() == Backend::Cgroup);
    }
}

// The script starts up to 20000 background sleeps, so members keep appearing while close runs. The
// test waits for at least 20 recorded pids, then expects every one of them gone, and for a job
// outside a cgroup also no members left in its session.
TEST_P(JobProcessTest, CloseEndsAJobThatKeepsStartingProcesses)
{
    // New members appear while the job is being killed; none may be left.
    auto job = JobProcess::Start(
        shell("i=0; while [ $i -lt 20000 ]; do sleep 1000 & echo $! >> kids; i=$((i+1)); done"),
        kind());
    ASSERT_TRUE(job) << job.error().describe();
    std::vector<pid_t> kids;
    for (int i = 0; i < 1000 && kids.size() < 20; ++i) {
        ::poll(nullptr, 0, 10);
        std::istringstream lines(testsupport::ReadWholeFile(m_dir + "/kids"));
        kids.clear();
        // kids is rebuilt from scratch each round. A final line without a newline sets eof during
        // getline and is left out, so a pid still being written is never parsed.
        for (std::string line; std::getline(lines, line) && !lines.eof();)
            kids.push_back(static_cast<pid_t>(std::stol(line)));
    }
    ASSERT_GE(kids.size(), 20u);
    (*job)->close();
    EXPECT_FALSE((*job)->alive());
    for (const pid_t kid : kids)
        EXPECT_FALSE(running(kid)) << kid;
    if (!(*job)->inCgroup()) {
        EXPECT_TRUE(SessionMembers((*job)->pid()).empty());
    }
}

TEST_P(JobProcessTest, RunsAsTheUserWithOnlyItsEnvironmentAndReportsTheExitCode)
{
    // The job runs as uid and gid 65534 with only that supplementary group. HOME is absent from
    // the job's environment, so env must read "job:". The exit code 3 must come back through
    // exitCode.
    JobSpec spec = shell("id -u > uid; id -G > groups; echo \"$MARK:$HOME\" > env; exit 3");
    spec.uid = 65534;
    spec.gid = 65534;
    spec.groups = {65534};
    auto job = JobProcess::Start(spec, kind());
    ASSERT_TRUE(job) << job.error().describe();
    // exitFd turns readable when the program ends; the poll bounds that wait at ten seconds.
    pollfd p {(*job)->exitFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_FALSE((*job)->alive());
    EXPECT_EQ((*job)->exitCode(), 3);
    EXPECT_EQ(testsupport::ReadWholeFile(m_dir + "/uid"), "65534\n");
    EXPECT_EQ(testsupport::ReadWholeFile(m_dir + "/groups"), "65534\n");
    EXPECT_EQ(testsupport::ReadWholeFile(m_dir + "/env"), "job:\n");
}

// The shell exits with 3 while its background sleep lives on. exitFd already reports the end, the
// leftover must survive until close, and close must not replace the recorded code.
TEST_P(JobProcessTest, CloseKeepsTheExitCodeOfAProgramThatEndedFirst)
{
    // What it started lives on until the close.
    auto job = JobProcess::Start(shell("sleep 1000 & echo $! > left; exit 3"), kind());
    ASSERT_TRUE(job) << job.error().describe();
    pollfd p {(*job)->exitFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    const pid_t left = waitForPid(m_dir + "/left");
    ASSERT_GT(left, 0);
    EXPECT_TRUE(running(left));
    (*job)->close();
    EXPECT_FALSE(running(left));
    EXPECT_EQ((*job)->exitCode(), 3);
}

// A program path that does not exist must make Start fail with a description containing "start
// program".
TEST_P(JobProcessTest, AProgramThatCannotStartIsAnError)
{
    JobSpec spec = shell("exit 0");
    spec.program = m_dir + "/missing";
    auto job = JobProcess::Start(spec, kind());
    ASSERT_FALSE(job);
    EXPECT_NE(job.error().describe().find("start program"), std::string::npos)
        << job.error().describe();
}

TEST_P(JobProcessTest, TheChildEndsWithTheThreadThatStartedIt)
{
    // Also as another user: the change of user must not lose the death signal.
    for (const bool asNobody : {false, true}) {
        SCOPED_TRACE(asNobody);
        const std::string pidFile = m_dir + (asNobody ? "/nobody" : "/root");
        JobSpec spec = shell("echo $$ > " + pidFile + "; exec sleep 1000");
        if (asNobody) {
            spec.uid = 65534;
            spec.gid = 65534;
            spec.groups = {65534};
        }
        const JobKind jobKind = kind();
        // Forking keeps the starter's exit away from the test process. _exit skips destructors, so
        // the JobProcess is never closed.
        const pid_t starter = ::fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            auto job = JobProcess::Start(spec, jobKind);
            if (!job)
                ::_exit(1);
            waitForPid(pidFile);
            ::_exit(0); // without closing: the death signal must end the child
        }
        int status = 0;
        ASSERT_EQ(::waitpid(starter, &status, 0), starter);
        // Status 1 means Start failed inside the starter.
        ASSERT_EQ(WEXITSTATUS(status), 0);
        const pid_t child = waitForPid(pidFile);
        ASSERT_GT(child, 0);
        // Up to 200 checks 10 ms apart; a survivor is killed afterwards so it does not outlive the
        // test.
        for (int i = 0; i < 200 && running(child); ++i)
            ::poll(nullptr, 0, 10);
        EXPECT_FALSE(running(child));
        if (running(child))
            ::kill(child, SIGKILL);
    }
}

// The lambda turns each Backend value into the suffix used in the test names.
INSTANTIATE_TEST_SUITE_P(Kinds, JobProcessTest,
    ::testing::Values(Backend::Automatic, Backend::Cgroup, Backend::Session), [](const auto &info) {
        switch (info.param) {
        case Backend::Cgroup:
            return "Cgroup";
        case Backend::Session:
            return "Session";
        default:
            return "Automatic";
        }
    });

} // namespace
} // namespace platform
