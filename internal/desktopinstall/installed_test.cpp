/*
 * Tests installedPath's mapping, verifyInstalledPayload against a fixture payload written out at
 * its installed places, copyUpdateFile's mode, truncation, link and type rules, and
 * snapshotInstallation's output and refusals. The Installation fixture writes every non-setup
 * payload file where installedPath puts it, so an untouched folder must verify and each single
 * change must not. Snapshot tests run only as root, on a two-file installation with readable
 * shared modes and a 0700 parent.
 */
#include "internal/desktopinstall/installed.h"

#include "internal/desktopinstall/payload_fixture.h"
#include "internal/platform/identity_fake.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace desktopinstall {
namespace {

using namespace testing_support;

// A file that cannot be opened gives an empty string.
std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a link itself, not its target, and the mask keeps only permission and special
// bits, so results compare directly with values such as 0600.
mode_t modeOf(const std::string &path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Installed, Places)
{
    EXPECT_EQ(installedPath("agent/tovrin-service"), "tovrin-service");
    EXPECT_EQ(installedPath("HalcyraRemote"), "desktop/HalcyraRemote");
    EXPECT_EQ(installedPath("libx.so"), "desktop/libx.so");
    EXPECT_EQ(installedPath("engine/brisko_host"), "engine/brisko_host");
    EXPECT_EQ(installedPath("licenses/COPYING"), "licenses/COPYING");
}

// A payload's files and an installation of them.
struct Installation : testing::Test
{
    Payload payload;
    QTemporaryDir dir;
    // Set after dir because members are initialised in declaration order and this path comes from
    // dir.
    std::string folder = dir.path().toStdString();

    // Run again, it overwrites every installed file, which restores a matching installation.
    void SetUp() override
    {
        payload.write();
        for (const auto &[path, bytes] : payload.files) {
            if (path.starts_with("setup/"))
                continue;
            const std::string place = folder + "/" + installedPath(path);
            fs::create_directories(fs::path(place).parent_path());
            std::ofstream(place, std::ios::binary) << bytes.view();
        }
    }
};

TEST_F(Installation, MatchingInstallationPasses)
{
    EXPECT_TRUE(verifyInstalledPayload(payload.files, folder));
}

TEST_F(Installation, AnyDifferenceIsAMismatch)
{
    // Each change breaks one file a different way: its content, its length, its presence, or
    // turning it into a link to a moved copy. Every one must give the same mismatch text.
    const std::vector<std::pair<const char *, std::function<void()>>> changes = {
        {"changed byte",
            [&] { std::ofstream(folder + "/desktop/HalcyraRemote") << "bytes of HalcyraRemotE"; }},
        {"longer", [&] { std::ofstream(folder + "/tovrin-ui") << "bytes of agent/tovrin-ui!"; }},
        {"missing", [&] { fs::remove(folder + "/engine/icudtl.dat"); }},
        {"link",
            [&] {
                fs::rename(folder + "/licenses/LICENSE-engine.txt", folder + "/moved");
                fs::create_symlink(folder + "/moved", folder + "/licenses/LICENSE-engine.txt");
            }},
    };
    for (const auto &[name, change] : changes) {
        SCOPED_TRACE(name);
        // SetUp rewrites the files, so each change starts from a matching installation. The
        // "moved" file left by the link case is removed after each round.
        SetUp();
        change();
        auto verified = verifyInstalledPayload(payload.files, folder);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().text(), "installed release payload mismatch");
        fs::remove_all(folder + "/moved");
    }
}

TEST(CopyUpdateFile, CopiesOwnerOnlyAndNeverThroughALink)
{
    QTemporaryDir dir;
    const std::string source = dir.filePath("source").toStdString();
    const std::string target = dir.filePath("target").toStdString();
    std::ofstream(source, std::ios::binary) << std::string(200000, 'x');
    // An older, longer target with mode 0644 shows two things: O_TRUNC leaves no old bytes after
    // the 200000 copied ones, and fchmod replaces the mode an existing file would keep.
    std::ofstream(target) << "an older and longer text than this";
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(copyUpdateFile(source, target));
    EXPECT_EQ(readAll(target), std::string(200000, 'x'));
    EXPECT_EQ(modeOf(target), 0600u);
    // A program stays one.
    ::chmod(source.c_str(), 0755);
    ASSERT_TRUE(copyUpdateFile(source, target));
    EXPECT_EQ(modeOf(target), 0700u);

    const std::string victim = dir.filePath("victim").toStdString();
    std::ofstream(victim) << "unchanged";
    const std::string linkedTarget = dir.filePath("linked-target").toStdString();
    // linkedTarget is a symlink, so O_NOFOLLOW on the target open makes the copy fail and victim
    // keeps its text.
    fs::create_symlink(victim, linkedTarget);
    EXPECT_FALSE(copyUpdateFile(source, linkedTarget));
    EXPECT_EQ(readAll(victim), "unchanged");
}

TEST(CopyUpdateFile, OnlyRegularFilesUpTo100MiB)
{
    QTemporaryDir dir;
    const std::string target = dir.filePath("target").toStdString();
    const std::string link = dir.filePath("link").toStdString();
    const std::string fifo = dir.filePath("fifo").toStdString();
    const std::string huge = dir.filePath("huge").toStdString();
    fs::create_symlink("/etc/hostname", link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    sparseFile(huge, 100 * kMiB + 1);
    // Each source fails a different check: the symlink at open through O_NOFOLLOW, the FIFO and
    // the directory at S_ISREG, and the sparse file by being one byte over 100 MiB. All of them
    // give the same error text.
    for (const std::string &source : {link, fifo, huge, dir.path().toStdString()}) {
        auto copied = copyUpdateFile(source, target);
        ASSERT_FALSE(copied) << source;
        EXPECT_EQ(copied.error().text(), "invalid installed file") << source;
    }
}

// A file root owns that others may read but not change, whatever the umask.
void writeShared(const std::string &path, std::string_view text)
{
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
}

// Snapshots need root-owned folders.
struct Snapshot : testing::Test
{
    QTemporaryDir dir;
    std::string folder = dir.filePath("TovrinAgent").toStdString();
    std::string parent = dir.filePath("state-parent").toStdString();
    platform::FakeIdentity system;

    // Without root the whole fixture is skipped. The folders are set to 0755 and parent to 0700.
    // RefusalsLeaveNoSnapshot shows that loosening desktop/ to 0777 makes the snapshot fail.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "root-owned folders need root";
        system.setSystem(true);
        fs::create_directories(folder + "/desktop");
        fs::create_directories(parent);
        ::chmod(dir.path().toStdString().c_str(), 0755);
        ::chmod(folder.c_str(), 0755);
        ::chmod((folder + "/desktop").c_str(), 0755);
        ::chmod(parent.c_str(), 0700);
        writeShared(folder + "/tovrin-service", "service");
        writeShared(folder + "/desktop/HalcyraRemote", "application");
    }

    bool parentEmpty() const { return fs::is_empty(parent); }
};

TEST_F(Snapshot, CopiesTheTreeIntoAPrivateFolder)
{
    auto snapshot = snapshotInstallation(system, folder, parent);
    ASSERT_TRUE(snapshot) << snapshot.error().describe();
    EXPECT_EQ(fs::path(*snapshot).parent_path(), fs::path(parent));
    EXPECT_EQ(fs::path(*snapshot).filename().string().rfind("update-rollback-", 0), 0u);
    EXPECT_EQ(modeOf(*snapshot), 0700u);
    // Folders inside the snapshot are 0700 whatever their mode in the installation, here 0755.
    EXPECT_EQ(modeOf(*snapshot + "/desktop"), 0700u);
    EXPECT_EQ(readAll(*snapshot + "/tovrin-service"), "service");
    EXPECT_EQ(readAll(*snapshot + "/desktop/HalcyraRemote"), "application");
}

TEST_F(Snapshot, RefusalsLeaveNoSnapshot)
{
    platform::FakeIdentity user;
    auto refused = snapshotInstallation(user, folder, parent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "SYSTEM required");

    ::chmod((folder + "/desktop").c_str(), 0777);
    // desktop/ is an entry checked while copying, after the private folder already exists, so
    // parentEmpty shows that the folder was removed again.
    EXPECT_FALSE(snapshotInstallation(system, folder, parent));
    EXPECT_TRUE(parentEmpty());
    ::chmod((folder + "/desktop").c_str(), 0755);

    // With the fixture's two files, 255 more make 257 non-directory entries, one over
    // kMaxSnapshotFiles. Removing one leaves 256, which passes because the check is count greater
    // than the limit.
    for (std::size_t i = 0; i < kMaxSnapshotFiles - 1; ++i)
        writeShared(folder + "/desktop/file-" + std::to_string(i), "x");
    auto tooMany = snapshotInstallation(system, folder, parent); // 257 files
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().text(), "installation snapshot too large");
    EXPECT_TRUE(parentEmpty());

    fs::remove(folder + "/desktop/file-0");
    EXPECT_TRUE(snapshotInstallation(system, folder, parent)); // 256 files
}

} // namespace
} // namespace desktopinstall
