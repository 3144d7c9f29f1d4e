#include "internal/platform/job_process.h"
#include "tests/support/read_file.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Running, not a zombie.
bool running(pid_t pid)
{
    const std::string stat = testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Waits until the file has a line (the shell writes it once).
pid_t waitForPid(const std::string &path)
{
    for (int i = 0; i < 500; ++i) {
        const std::string text = testsupport::ReadWholeFile(path);
        if (text.ends_with('\n'))
            return static_cast<pid_t>(std::stol(text));
        ::poll(nullptr, 0, 10);
    }
    return -1;
}

class JobProcessTest : public ::testing::TestWithParam<JobKind>
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/halcyra-job-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ::chmod(m_dir.c_str(), 0777);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    JobSpec shell(const std::string &script)
    {
        JobSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", script};
        spec.environment = {"PATH=/usr/bin:/bin", "MARK=job"};
        spec.workingDir = m_dir;
        return spec;
    }

    std::string m_dir;
};

TEST_P(JobProcessTest, CloseKillsAGrandchildInAGroupOfItsOwn)
{
    // A process group of its own, as the host engine has.
    auto job = JobProcess::Start(
        shell("perl -e 'setpgrp(0, 0); exec \"sleep\", \"1000\"' & echo $! > grandchild; wait"),
        GetParam());
    ASSERT_TRUE(job) << job.error().describe();
    const pid_t grandchild = waitForPid(m_dir + "/grandchild");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE((*job)->alive());
    EXPECT_TRUE(running(grandchild));
    (*job)->close();
    EXPECT_FALSE((*job)->alive());
    EXPECT_FALSE(running(grandchild));
    if (GetParam() == JobKind::Session) {
        EXPECT_FALSE((*job)->inCgroup());
    }
}

TEST_P(JobProcessTest, RunsAsTheUserWithOnlyItsEnvironmentAndReportsTheExitCode)
{
    JobSpec spec = shell("id -u > uid; id -G > groups; echo \"$MARK:$HOME\" > env; exit 3");
    spec.uid = 65534;
    spec.gid = 65534;
    spec.groups = {65534};
    auto job = JobProcess::Start(spec, GetParam());
    ASSERT_TRUE(job) << job.error().describe();
    pollfd p {(*job)->exitFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_FALSE((*job)->alive());
    EXPECT_EQ((*job)->exitCode(), 3);
    EXPECT_EQ(testsupport::ReadWholeFile(m_dir + "/uid"), "65534\n");
    EXPECT_EQ(testsupport::ReadWholeFile(m_dir + "/groups"), "65534\n");
    EXPECT_EQ(testsupport::ReadWholeFile(m_dir + "/env"), "job:\n");
}

TEST_P(JobProcessTest, AProgramThatCannotStartIsAnError)
{
    JobSpec spec = shell("exit 0");
    spec.program = m_dir + "/missing";
    auto job = JobProcess::Start(spec, GetParam());
    ASSERT_FALSE(job);
    EXPECT_NE(job.error().describe().find("start program"), std::string::npos)
        << job.error().describe();
}

TEST_P(JobProcessTest, TheChildEndsWithTheThreadThatStartedIt)
{
    const std::string pidFile = m_dir + "/child";
    const JobKind kind = GetParam();
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        auto job = JobProcess::Start(shell("echo $$ > child; exec sleep 1000"), kind);
        if (!job)
            ::_exit(1);
        waitForPid(pidFile);
        ::_exit(0); // without closing: the death signal must end the child
    }
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const pid_t child = waitForPid(pidFile);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 200 && running(child); ++i)
        ::poll(nullptr, 0, 10);
    EXPECT_FALSE(running(child));
}

INSTANTIATE_TEST_SUITE_P(Kinds, JobProcessTest,
    ::testing::Values(JobKind::Automatic, JobKind::Session),
    [](const auto &info) { return info.param == JobKind::Session ? "Session" : "Automatic"; });

} // namespace
} // namespace platform
