/*
 * Checks on a temporary folder that blocked names refuse both writing and renaming. It also checks
 * that blocking replaces an existing file and a link without touching the link's target, that
 * release and destruction remove the names, and that a failing Block leaves nothing behind.
 */
#include "internal/platform/blocked_files.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// What opening the name for writing, as a program writing its log would, gives.
int openForWriting(const fs::path &path)
{
    // Opens the way a log writer would, creating and truncating, and returns 0 or the errno.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno;
}

void writeFile(const fs::path &path, const std::string &text)
{
    std::ofstream(path) << text;
}

TEST(BlockedFiles, NamesCannotBeWrittenWhileHeld)
{
    QTemporaryDir temp;
    const fs::path dir = temp.path().toStdString();
    const fs::path outside = dir / "outside.txt";
    writeFile(outside, "keep me");
    writeFile(dir / "app.log", "old log");
    // A link whose target must survive both blocking and release.
    fs::create_symlink(outside, dir / "debug.log");

    auto blocked = BlockedFiles::Block(dir, {"app.log", "debug.log", "never.log"});
    ASSERT_TRUE(blocked) << blocked.error().describe();
    for (const char *name : {"app.log", "debug.log", "never.log"}) {
        EXPECT_EQ(openForWriting(dir / name), EISDIR) << name;
        // A file cannot be renamed over a directory, so the name cannot be swapped for a writable
        // file.
        EXPECT_NE(::rename(outside.c_str(), (dir / name).c_str()), 0) << name;
    }
    EXPECT_TRUE(fs::exists(outside));
    std::ifstream kept(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

    (*blocked)->release();
    for (const char *name : {"app.log", "debug.log", "never.log"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
    EXPECT_TRUE(fs::exists(outside));
}

TEST(BlockedFiles, ReleasedWithTheirOwner)
{
    QTemporaryDir temp;
    const fs::path dir = temp.path().toStdString();
    {
        auto blocked = BlockedFiles::Block(dir, {"a.log"});
        ASSERT_TRUE(blocked);
        EXPECT_TRUE(fs::is_directory(dir / "a.log"));
    }
    EXPECT_FALSE(fs::exists(dir / "a.log"));
}

TEST(BlockedFiles, AFailureLeavesNothingBlocked)
{
    QTemporaryDir temp;
    const fs::path dir = temp.path().toStdString();
    // busy.log is not empty and cannot be removed, so Block fails after first.log has already been
    // blocked, and release must remove first.log again.
    fs::create_directories(dir / "busy.log" / "inside");

    auto refused = BlockedFiles::Block(dir, {"first.log", "busy.log"});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(fs::exists(dir / "first.log"));
    EXPECT_TRUE(fs::exists(dir / "busy.log" / "inside"));

    // A slash or .. is refused by name, and a missing folder fails to open.
    EXPECT_FALSE(BlockedFiles::Block(dir, {"../escape.log"}));
    EXPECT_FALSE(BlockedFiles::Block(dir, {".."}));
    EXPECT_FALSE(BlockedFiles::Block((dir / "missing").string(), {"a.log"}));
}

} // namespace
} // namespace platform
