/*
 * Exercises the local file helpers on a real temporary folder: listing and the panes' filter,
 * moves that refuse to replace, a move onto a second file system by copy, and removal and folder
 * creation that never follow links. Each test builds its own tree under m_root with put and
 * std::filesystem, then checks the outcome and what is left on disk.
 */
#include "desktop/files/local_files.h"

#include "desktop/files/files_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace desktop::files {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using sessionfiles::testing::readFile;

using LocalFilesTest = TempFolderTest;

TEST_F(LocalFilesTest, ListingMarksDotNamesHiddenAndTheFilterSortsFoldersFirst)
{
    put(m_root / "b.txt", "bb");
    put(m_root / ".secret", "s");
    fs::create_directories(m_root / "Zeta");
    put(m_root / "A.txt", "a");
    // The listing holds only the four real entries; the parent row is added later by
    // FilterEntries.
    auto listed = ListLocal(q(m_root));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 4u);
    // With no text and hidden off, .secret drops out and the parent row comes first, then the
    // folder Zeta, then A.txt before b.txt because case is ignored.
    const auto shown = FilterEntries(*listed, QString(), false);
    std::vector<QString> names;
    for (const Entry &e : shown)
        names.push_back(e.Name);
    EXPECT_EQ(names,
        (std::vector<QString> {QStringLiteral(".."), QStringLiteral("Zeta"),
            QStringLiteral("A.txt"), QStringLiteral("b.txt")}));
    EXPECT_TRUE(shown.front().Parent);
    // "SEC" matches .secret without regard to case, so with hidden shown there are two rows
    // (parent and .secret) and without it only the parent row.
    EXPECT_EQ(FilterEntries(*listed, QStringLiteral("SEC"), true).size(), 2u);
    EXPECT_EQ(FilterEntries(*listed, QStringLiteral("SEC"), false).size(), 1u);
    EXPECT_FALSE(ListLocal(q(m_root / "missing")));
}

TEST_F(LocalFilesTest, MovesNeverReplaceFilesOrFolders)
{
    put(m_root / "a.txt", "a");
    put(m_root / "b.txt", "b");
    fs::create_directories(m_root / "dir1" / "inner");
    fs::create_directories(m_root / "dir2");
    EXPECT_FALSE(MoveLocal(q(m_root / "a.txt"), q(m_root / "b.txt")));
    EXPECT_EQ(readFile(m_root / "b.txt"), "b");
    // A folder onto an existing empty folder must fail too, although a plain rename would replace
    // an empty folder.
    EXPECT_FALSE(MoveLocal(q(m_root / "dir1"), q(m_root / "dir2")));
    EXPECT_TRUE(fs::exists(m_root / "dir1" / "inner"));
    ASSERT_TRUE(MoveLocal(q(m_root / "a.txt"), q(m_root / "dir2" / "a.txt")));
    EXPECT_EQ(readFile(m_root / "dir2" / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(m_root / "a.txt"));
}

TEST_F(LocalFilesTest, AFileMovesAcrossFileSystemsByCopyThenRemove)
{
    // /dev/shm serves as a likely second file system; the test is skipped when it shares the
    // device or is not writable.
    const fs::path other = "/dev/shm";
    struct stat here
    {
    }, there {};
    if (::stat(m_root.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0
        || here.st_dev == there.st_dev || ::access(other.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second file system to move to";
    put(m_root / "far.txt", "far away");
    ::chmod((m_root / "far.txt").c_str(), 0640);
    const fs::path target = other / ("localfiles-" + std::to_string(::getpid()) + ".txt");
    ASSERT_TRUE(MoveLocal(q(m_root / "far.txt"), q(target)));
    EXPECT_EQ(readFile(target), "far away");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(fs::exists(m_root / "far.txt"));
    put(m_root / "again.txt", "again");
    // The copy path also refuses to replace an existing target.
    EXPECT_FALSE(MoveLocal(q(m_root / "again.txt"), q(target)));
    EXPECT_EQ(readFile(target), "far away");
    fs::remove(target);
}

TEST_F(LocalFilesTest, RemovalNeverFollowsLinksAndFoldersAreKept)
{
    put(m_root / "outside" / "keep.txt", "keep");
    put(m_root / "tree" / "sub" / "x.txt", "x");
    // A link inside the removed tree points outside it; only the link may go, not keep.txt.
    fs::create_directory_symlink(m_root / "outside", m_root / "tree" / "sub" / "link");
    ASSERT_TRUE(RemoveLocal(q(m_root / "tree")));
    EXPECT_FALSE(fs::exists(m_root / "tree"));
    EXPECT_EQ(readFile(m_root / "outside" / "keep.txt"), "keep");

    fs::create_directory_symlink(m_root / "outside", m_root / "alias");
    ASSERT_TRUE(RemoveLocal(q(m_root / "alias")));
    EXPECT_TRUE(fs::exists(m_root / "outside" / "keep.txt"));

    // An existing folder counts as success and keeps its contents, while a path that is a file
    // fails.
    ASSERT_TRUE(MakeLocalFolder(q(m_root / "outside")));
    EXPECT_TRUE(fs::exists(m_root / "outside" / "keep.txt"));
    EXPECT_FALSE(MakeLocalFolder(q(m_root / "outside" / "keep.txt")));
}

} // namespace
} // namespace desktop::files
