/*
 * Checks the atomic file helpers against a real folder: SetUp makes a fresh directory with mkdtemp
 * and TearDown removes it again. Each test then reads back content, exact mode bits and the
 * folder's sorted listing. The listings show that writes leave no temporary behind, that a
 * symbolic link at the target is replaced rather than followed, and which leftover temporaries a
 * write removes. OpenLocked is tested with a second thread waiting on the lock. The ownership
 * check of EnsurePrivateDir runs only as root.
 */
#include "internal/base/atomic_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be writable and the
        // made name is read back from pattern.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string path(const std::string &name) const { return (m_dir / name).string(); }

    static std::string read(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static mode_t modeOf(const std::string &p)
    {
        struct stat st
        {
        };
        // lstat reports a symbolic link's own mode, not its target's; the 07777 mask drops the
        // file type bits and keeps the permission and special bits.
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    std::vector<std::string> entries(const fs::path &dir) const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // Sorted so the comparisons with expected lists do not depend on directory order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_dir;
};

TEST_F(AtomicFileTest, ReplacesContentWithExactMode)
{
    const std::string target = path("state.json");
    {
        // The stream is a temporary, so it is flushed and closed before chmod runs.
        std::ofstream(target) << "old content that is longer";
    }
    ::chmod(target.c_str(), 0644);

    // A restrictive umask must not change the requested mode, and a lax one must not widen it.
    const mode_t oldMask = ::umask(0077);
    // The explicit length 8 keeps the embedded NUL, which a view built from the bare literal would
    // stop at; under umask 0077 an honoured umask would turn 0640 into 0600.
    auto st = WritePrivateFile(target, std::string_view("new\0data", 8), 0640);
    ::umask(oldMask);
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(read(target), std::string("new\0data", 8));
    EXPECT_EQ(modeOf(target), 0640u);

    // The default 0600 applies even though the file was 0640: the mode comes from the call, not
    // from the file being replaced, and the shorter content replaces the longer one entirely.
    ASSERT_TRUE(WritePrivateFile(target, "secret"));
    EXPECT_EQ(read(target), "secret");
    EXPECT_EQ(modeOf(target), 0600u);
    // Only the target is left, so no temporary outlived the two writes.
    EXPECT_EQ(entries(m_dir), std::vector<std::string> {"state.json"});
}

TEST_F(AtomicFileTest, ReplacesSymlinkInsteadOfFollowingIt)
{
    const std::string victim = path("victim");
    {
        std::ofstream(victim) << "keep";
    }
    const std::string link = path("identity");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

    // The new file is renamed over the link's own name, so victim keeps its content and the link
    // is gone.
    ASSERT_TRUE(WritePrivateFile(link, "mine"));
    EXPECT_EQ(read(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read(link), "mine");
}

TEST_F(AtomicFileTest, FailureLeavesNoTemporaryFile)
{
    // The parent folder is missing, so the temporary cannot be created; the ENOENT is a System
    // cause inside a FileOperation error.
    auto missing = WritePrivateFile(path("absent/file"), "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::FileOperation);
    ASSERT_TRUE(missing.error().has(ErrorKind::System));
    EXPECT_EQ(missing.error().find(ErrorKind::System)->systemCode(), ENOENT);

    // The rename fails after the temporary file was written: a folder holds the name.
    fs::create_directory(path("taken"));
    // Here the temporary is written first and only the rename onto the folder fails with EISDIR;
    // the listings show the temporary removed and the folder untouched.
    auto taken = WritePrivateFile(path("taken"), "x");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().find(ErrorKind::System)->systemCode(), EISDIR);
    EXPECT_EQ(entries(m_dir), std::vector<std::string> {"taken"});
    EXPECT_TRUE(entries(path("taken")).empty());
}

TEST_F(AtomicFileTest, TemporariesOfKilledWritersGoAtTheNextWrite)
{
    const std::string target = path("identity.dpapi");
    // Left behind by writers killed on the way: no one holds them.
    for (const char *name : {".identity.dpapi.tmp-0123456789abcdef", ".identity.dpapi.tmp-x"})
        std::ofstream(path(name)) << "half";
    // A writer at work holds its temporary locked.
    const std::string live = path(".identity.dpapi.tmp-fedcba9876543210");
    // Holding an exclusive flock on the temporary is what marks it as still being written.
    UniqueFd held(::open(live.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // Another target's temporary, a link named like a temporary and other files stay.
    std::ofstream(path(".identity.dpapi.next.tmp-0123456789abcdef")) << "other";
    std::ofstream(path("victim")) << "keep";
    ASSERT_EQ(::symlink(path("victim").c_str(), path(".identity.dpapi.tmp-link").c_str()), 0);

    ASSERT_TRUE(WritePrivateFile(target, "identity"));
    EXPECT_EQ(read(target), "identity");
    // Both unlocked temporaries are gone. The locked one, the one with the longer prefix
    // ".identity.dpapi.next", the symbolic link named like a temporary and victim all stay.
    EXPECT_EQ(entries(m_dir),
        (std::vector<std::string> {".identity.dpapi.next.tmp-0123456789abcdef",
            ".identity.dpapi.tmp-fedcba9876543210", ".identity.dpapi.tmp-link", "identity.dpapi",
            "victim"}));
    EXPECT_EQ(read(path("victim")), "keep");

    // Once its writer is gone, the next write removes it too.
    held.reset();
    // Closing the descriptor released the lock, so this write treats the temporary as stale.
    ASSERT_TRUE(WritePrivateFile(target, "again"));
    EXPECT_FALSE(fs::exists(live));
}

TEST_F(AtomicFileTest, CreateNeverReplacesAndLeavesNoCandidate)
{
    const std::string key = path("user.key");
    // A stale candidate present before the first create, gone by the listing below.
    std::ofstream(path(".user.key.tmp-0123456789abcdef")) << std::string(32, 'k');
    ASSERT_TRUE(CreatePrivateFile(key, "first", 0600));
    EXPECT_EQ(read(key), "first");
    EXPECT_EQ(modeOf(key), 0600u);
    // The second writer lost the race: its candidate goes at once, the first file stays.
    ASSERT_TRUE(CreatePrivateFile(key, "second", 0600));
    EXPECT_EQ(read(key), "first");
    EXPECT_EQ(entries(m_dir), std::vector<std::string> {"user.key"});
    // A stale candidate of a file never written again goes when asked.
    std::ofstream(path(".user.key.tmp-fedcba9876543210")) << std::string(32, 'k');
    // Without any further write, the unlocked temporary is removed only by this call.
    RemoveStaleTemporaries(key);
    EXPECT_EQ(entries(m_dir), std::vector<std::string> {"user.key"});
}

TEST_F(AtomicFileTest, WritePrivateOptions)
{
    struct Case
    {
        const char *name;
        std::optional<mode_t> existing; // mode of a file already at the target, if any
        PrivateWrite options;
        bool succeeds;
        const char *content; // the target's content afterwards
        mode_t mode; // the target's mode afterwards
    };
    // The 0400 and 0444 targets differ in what guards them: plain replacing renames over a
    // read-only file, while keepReadOnlyTarget refuses with EACCES. A 0644 target has the owner
    // write bit, so the guard lets it be replaced, and it ends at the default 0600.
    const Case cases[] = {
        {"new file", std::nullopt, {}, true, "new", 0600},
        {"replace", 0600, {}, true, "new", 0600},
        {"mode kept exactly", 0600, {.mode = 0640}, true, "new", 0640},
        {"read-only result", std::nullopt, {.mode = 0400}, true, "new", 0400},
        {"replace a read-only file", 0400, {}, true, "new", 0600},
        {"no-replace, new", std::nullopt, {.replace = false}, true, "new", 0600},
        {"no-replace, existing", 0644, {.replace = false}, true, "old", 0644},
        {"read-only target kept", 0444, {.keepReadOnlyTarget = true}, false, "old", 0444},
        {"writable target with the guard", 0644, {.keepReadOnlyTarget = true}, true, "new", 0600},
    };
    // A fixed umask for the loop, restored afterwards; the expected modes are the requested ones
    // regardless of it.
    const mode_t umask = ::umask(022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = path("target");
        // Each case starts without a target, so no case sees the previous case's file.
        fs::remove(target);
        if (c.existing) {
            std::ofstream(target) << "old";
            ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
        }
        const Status written = WritePrivate(target, "new", c.options);
        EXPECT_EQ(static_cast<bool>(written), c.succeeds);
        if (!written) {
            // The EACCES sits in the direct cause of the returned error.
            ASSERT_NE(written.error().cause(), nullptr);
            EXPECT_EQ(written.error().cause()->systemCode(), EACCES);
        }
        EXPECT_EQ(read(target), c.content);
        EXPECT_EQ(modeOf(target), c.mode);
        // Every case, the failing one included, leaves only the target in the folder.
        EXPECT_EQ(entries(m_dir), std::vector<std::string> {"target"});
    }
    ::umask(umask);
}

TEST_F(AtomicFileTest, OpenLockedWaitsForTheHolderAndTakesTheFileUnderTheName)
{
    const std::string next = path("desktop-ui.json.next");
    auto first = OpenLocked(next);
    ASSERT_TRUE(first) << first.error().describe();
    // Empty until the waiter thread has assigned OpenLocked's result.
    std::optional<Result<UniqueFd>> second;
    std::thread waiter([&] { second = OpenLocked(next); });
    // The holder moves its file into place and lets go: the waiter gets a new file.
    ASSERT_EQ(::write(first->get(), "x", 1), 1);
    // The waiter may already be blocked on the file moved away here, or may start only after the
    // release; either way it must end up holding a file under the name.
    ASSERT_EQ(::rename(next.c_str(), path("desktop-ui.json").c_str()), 0);
    first->reset();
    waiter.join();
    ASSERT_TRUE(second && *second);
    struct stat held
    {
    };
    struct stat named
    {
    };
    ASSERT_EQ(::fstat((*second)->get(), &held), 0);
    ASSERT_EQ(::lstat(next.c_str(), &named), 0);
    // Same inode and size 0: the waiter holds a new file under the name, not the renamed one that
    // holds "x".
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(named.st_size, 0);
    EXPECT_EQ(read(path("desktop-ui.json")), "x");
}

TEST_F(AtomicFileTest, EnsurePrivateDirCreatesAndTightens)
{
    const std::string nested = path("a/b/keys");
    // All three missing levels are created, each with mode 0700.
    ASSERT_TRUE(EnsurePrivateDir(nested));
    EXPECT_EQ(modeOf(path("a")), 0700u);
    EXPECT_EQ(modeOf(path("a/b")), 0700u);
    EXPECT_EQ(modeOf(nested), 0700u);

    const std::string open = path("open");
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    // A trailing slash is accepted, and an existing folder of ours is tightened from 0755.
    ASSERT_TRUE(EnsurePrivateDir(open + "/"));
    EXPECT_EQ(modeOf(open), 0700u);

    // An existing parent keeps its mode; only the folders we create are ours to set.
    const std::string shared = path("shared");
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0755);
    // Only sub is made here; the existing parent is left at 0755.
    ASSERT_TRUE(EnsurePrivateDir(shared + "/sub"));
    EXPECT_EQ(modeOf(shared), 0755u);
    EXPECT_EQ(modeOf(shared + "/sub"), 0700u);
}

TEST_F(AtomicFileTest, EnsurePrivateDirRefusesWhatIsNotOurFolder)
{
    fs::create_directory(path("real"));
    ::chmod(path("real").c_str(), 0755);
    ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
    {
        std::ofstream(path("file")) << "x";
    }

    // A symbolic link to a folder and a regular file are both refused.
    for (const char *name : {"link", "file"}) {
        auto st = EnsurePrivateDir(path(name));
        ASSERT_FALSE(st) << name;
        EXPECT_EQ(st.error().kind(), ErrorKind::FileOperation) << name;
    }
    // The link's target was not touched through it.
    EXPECT_EQ(modeOf(path("real")), 0755u);
}

TEST_F(AtomicFileTest, EnsurePrivateDirRefusesForeignOwner)
{
    // Handing a folder to another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    const std::string foreign = path("foreign");
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ::chmod(foreign.c_str(), 0755);
    auto st = EnsurePrivateDir(foreign);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().find(ErrorKind::System)->systemCode(), EPERM);
    // The refused folder is not tightened.
    EXPECT_EQ(modeOf(foreign), 0755u);
}

} // namespace
} // namespace base
