/*
 * Tests NamedLock::TryAcquireIn on a fresh temporary root per test. It checks five behaviours: one
 * holder per lock file, and free again after release. The lock folder is forced to mode 0700.
 * Planted symlinks are refused without touching their targets. A folder or file owned by another
 * uid is refused. Names that do not name a plain file inside the folder are refused. SetUp makes
 * the root with mkdtemp and TearDown removes it whole, so each test starts with no lock folder.
 */
#include "internal/platform/named_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class NamedLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array,
        // not a string literal.
        char pattern[] = "/tmp/named-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        // Only the path is set here; the first test shows TryAcquireIn creating the folder when it
        // is missing.
        folder = (root / "HalcyraRemote").string();
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    std::string folder;
};

TEST_F(NamedLockTest, OneHolderAtATimeAndFreeAgainOnRelease)
{
    auto first = NamedLock::TryAcquireIn(folder, "Portable-1.lock");
    ASSERT_TRUE(first) << first.error().describe();
    struct stat st
    {
    };
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Masking with 0777 compares only the permission bits, leaving out the file-type bits of
    // st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto second = NamedLock::TryAcquireIn(folder, "Portable-1.lock");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "lock already held");
    // A different file name in the same folder is an independent lock, even while the first one is
    // held.
    EXPECT_TRUE(NamedLock::TryAcquireIn(folder, "Portable-2.lock"));

    // Resetting the held value releases the lock, so the same name can be taken again.
    first->reset();
    EXPECT_TRUE(NamedLock::TryAcquireIn(folder, "Portable-1.lock"));
}

TEST_F(NamedLockTest, OurFolderOpenToOthersIsClosedFirst)
{
    // The folder exists beforehand and is opened to everyone; acquiring is expected to tighten it
    // to 0700 rather than refuse it.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    ASSERT_TRUE(NamedLock::TryAcquireIn(folder, "a.lock"));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedLockTest, PlantedLinksAreRefusedAndTheirTargetsUntouched)
{
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directory(elsewhere);
    // The lock folder path is itself a symlink to another directory; refusal must leave nothing
    // created in the target.
    fs::create_directory_symlink(elsewhere, folder);
    auto linkedFolder = NamedLock::TryAcquireIn(folder, "a.lock");
    ASSERT_FALSE(linkedFolder);
    EXPECT_EQ(linkedFolder.error().text(), "lock folder not private");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // Second case: a real folder whose lock file name is a symlink to a file outside it; its
    // content must survive the refusal.
    fs::remove(folder);
    fs::create_directory(folder);
    const fs::path victim = root / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, fs::path(folder) / "a.lock");
    auto linkedFile = NamedLock::TryAcquireIn(folder, "a.lock");
    ASSERT_FALSE(linkedFile);
    EXPECT_EQ(linkedFile.error().text(), "lock file not private");
    std::ifstream in(victim);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

TEST_F(NamedLockTest, AFolderOrFileOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    fs::create_directory(folder);
    // Giving the folder to another uid must make TryAcquireIn refuse before it creates the lock
    // file.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto foreignFolder = NamedLock::TryAcquireIn(folder, "a.lock");
    ASSERT_FALSE(foreignFolder);
    EXPECT_EQ(foreignFolder.error().text(), "lock folder not private");
    EXPECT_FALSE(fs::exists(fs::path(folder) / "a.lock"));

    // With the folder back to root, which runs the test, only the planted lock file is foreign.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    const fs::path planted = fs::path(folder) / "a.lock";
    std::ofstream(planted).flush();
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    auto foreignFile = NamedLock::TryAcquireIn(folder, "a.lock");
    ASSERT_FALSE(foreignFile);
    EXPECT_EQ(foreignFile.error().text(), "lock file not private");
}

TEST_F(NamedLockTest, NamesThatLeaveTheFolderAreRefused)
{
    // An empty name, dot entries and names with a slash do not name a plain file directly in the
    // folder. The streamed name shows which one was accepted.
    for (const char *name : {"", ".", "..", "../a.lock", "a/b"})
        EXPECT_FALSE(NamedLock::TryAcquireIn(folder, name)) << name;
}

} // namespace
} // namespace platform
