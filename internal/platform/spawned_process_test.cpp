/*
 * Tests SpawnedProcess against real system programs: the standard pipes with /bin/cat, the working
 * folder and discarded standard error with /bin/sh, killing a whole process group, and the error
 * for a missing program. Helpers read a pipe to a newline or to end of stream, and watch /proc
 * until a process has ended.
 */
#include "internal/platform/spawned_process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace platform {
namespace {

// Reads until end of stream or until the text holds a line break.
std::string readLine(int fd)
{
    std::string text;
    char c;
    // Reads one byte at a time so nothing past the newline is taken from the pipe; the newline
    // itself is not returned.
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n')
            break;
        text += c;
    }
    return text;
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    // Stops only at end of stream, once every writer has closed the pipe, or when a read fails.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// A killed process lingers as a zombie until its new parent reaps it; both count as ended.
bool endedWithin(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // If no stat line can be read, the process is gone.
        if (!std::getline(stat, line))
            return true;
        // The name in parentheses may itself contain ')', so the last one is used; the state
        // letter is two characters after it, past one space.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SpawnedProcess, PipesStandardStreamsAndEndsOnClosedInput)
{
    auto p = SpawnedProcess::Spawn({"/bin/cat", {}, {}});
    ASSERT_TRUE(p) << p.error().describe();
    ASSERT_EQ(::write((*p)->stdinFd(), "hello\n", 6), 6);
    EXPECT_EQ(readLine((*p)->stdoutFd()), "hello");
    (*p)->closeStdin();
    // Closing standard input gives cat end of stream, so it exits; the exit descriptor turning
    // readable within 5 s shows this.
    pollfd exited {(*p)->exitFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&exited, 1, 5000), 1);
    EXPECT_TRUE((*p)->hasExited());
    EXPECT_EQ((*p)->exitStatus(), 0);
}

TEST(SpawnedProcess, RunsInItsFolderWithStandardErrorDiscarded)
{
    auto p = SpawnedProcess::Spawn({"/bin/sh", {"-c", "pwd; echo noise >&2"}, "/usr"});
    ASSERT_TRUE(p) << p.error().describe();
    EXPECT_EQ(readAll((*p)->stdoutFd()), "/usr\n");
}

TEST(SpawnedProcess, KillGroupEndsChildrenToo)
{
    auto p = SpawnedProcess::Spawn({"/bin/sh", {"-c", "sleep 100 & echo $!; wait"}, {}});
    ASSERT_TRUE(p) << p.error().describe();
    const pid_t grandchild = std::stoi(readLine((*p)->stdoutFd()));
    // The grandchild's process group equals the child's pid, so the child leads a group of its
    // own.
    EXPECT_EQ(::getpgid(grandchild), (*p)->pid());
    EXPECT_FALSE((*p)->hasExited());
    (*p)->killGroup();
    EXPECT_TRUE((*p)->hasExited());
    // The test expects a process killed by a signal to report 128 plus the signal number.
    EXPECT_EQ((*p)->exitStatus(), 128 + SIGKILL);
    EXPECT_TRUE(endedWithin(grandchild, std::chrono::seconds(5)));
}

TEST(SpawnedProcess, MissingProgramFailsWithTheSystemError)
{
    auto p = SpawnedProcess::Spawn({"/nonexistent/program", {}, {}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().systemCode(), ENOENT);
}

} // namespace
} // namespace platform
