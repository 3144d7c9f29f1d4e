/*
 * Tests the descriptor helpers and OpenFoldersBeneath against real files, pipes and signals. Each
 * test gets a fresh temporary folder from the fixture. The fixture's create helper truncates and
 * refills a file, so one name serves a whole table of cases. Each case runs under SCOPED_TRACE or
 * tags its messages, and errors are checked by kind, text and the errno of their System cause.
 */
#include "internal/base/fd_io.h"
#include "internal/base/folders_beneath.h"

#include "internal/base/unique_fd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace base {
namespace {

namespace fs = std::filesystem;

class FdIoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "fd-io-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the pattern becomes the real folder name; a
        // failure stops the test before m_dir is used.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    // remove_all deletes the links the tests create, not their targets, and every subfolder made
    // below.
    void TearDown() override { fs::remove_all(m_dir); }

    std::string path(const std::string &name) const { return (m_dir / name).string(); }

    UniqueFd create(const std::string &name, std::string_view bytes) const
    {
        // O_TRUNC lets a loop rewrite the same file with shorter content; the returned descriptor
        // is left positioned after the written bytes.
        UniqueFd fd(::open(path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(WriteFully(fd.get(), bytes), 0);
        return fd;
    }

private:
    fs::path m_dir;
};

// Gives the errno of the System error that find returns from the chain, or 0 when there is none.
int systemCodeOf(const Error &error)
{
    const Error *system = error.find(ErrorKind::System);
    return system ? system->systemCode() : 0;
}

TEST_F(FdIoTest, ReadFileCappedTakesWholeFilesUpToTheCap)
{
    struct Case
    {
        const char *name;
        std::string content;
        std::size_t cap;
        bool ok;
    };
    // A cap of 4 brackets the boundary from both sides; 40000 bytes are more than the 16384-byte
    // buffer in ReadAllCapped, so the cap is also tested across several reads.
    const Case cases[] = {
        {"empty", "", 0, true},
        {"under the cap", "abc", 4, true},
        {"exactly the cap", "abcd", 4, true},
        {"one byte over", "abcde", 4, false},
        {"larger than one chunk", std::string(40000, 'x'), 40000, true},
        {"larger than one chunk, over", std::string(40001, 'x'), 40000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        create("file", c.content);
        auto text = ReadFileCapped(path("file"), c.cap);
        ASSERT_EQ(bool(text), c.ok);
        if (c.ok) {
            EXPECT_EQ(*text, c.content);
        } else {
            EXPECT_EQ(text.error().kind(), ErrorKind::FileOperation);
            EXPECT_EQ(text.error().text(), "read " + path("file"));
            EXPECT_EQ(systemCodeOf(text.error()), EFBIG);
        }
    }
}

TEST_F(FdIoTest, ReadFileCappedNamesTheOpenThatFailed)
{
    auto missing = ReadFileCapped(path("missing"), 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + path("missing"));
    EXPECT_EQ(systemCodeOf(missing.error()), ENOENT);

    // The link is made before its target exists and create then supplies it; passing O_NOFOLLOW as
    // extraFlags turns the same open into ELOOP.
    fs::create_symlink(path("target"), path("link"));
    create("target", "x");
    EXPECT_TRUE(ReadFileCapped(path("link"), 10));
    auto refused = ReadFileCapped(path("link"), 10, O_NOFOLLOW);
    ASSERT_FALSE(refused);
    EXPECT_EQ(systemCodeOf(refused.error()), ELOOP);
}

TEST_F(FdIoTest, ReadsAndWritesAtOffsetsLeaveTheFilePositionAlone)
{
    UniqueFd fd = create("file", "0123456789");
    // The position is moved to 2, so the later plain read can show that pread and pwrite left it
    // there.
    ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);

    struct Case
    {
        const char *name;
        off_t offset;
        std::size_t size;
        std::string expected;
    };
    // Offset 8 in the 10-byte file with size 5 yields 2 bytes; offset 20 yields 0, which ReadFully
    // returns as a count, not as -1.
    const Case cases[] = {
        {"from the start", 0, 4, "0123"},
        {"in the middle", 5, 3, "567"},
        {"up to the end", 7, 3, "789"},
        {"past the end is short", 8, 5, "89"},
        {"beyond the end is empty", 20, 5, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out(c.size, '\0');
        const ssize_t got = ReadFully(fd.get(), out.data(), out.size(), c.offset);
        ASSERT_GE(got, 0);
        out.resize(std::size_t(got));
        EXPECT_EQ(out, c.expected);
    }

    std::size_t written = 0;
    // Offset 4 overwrites bytes 4 and 5 through pwritev.
    EXPECT_EQ(WriteFully(fd.get(), "AB", 4, &written), 0);
    EXPECT_EQ(written, 2u);
    char next = 0;
    ASSERT_EQ(ReadRetrying(fd.get(), &next, 1), 1);
    EXPECT_EQ(next, '2'); // the position was 2 and stayed there
    std::string all(10, '\0');
    ASSERT_EQ(ReadFully(fd.get(), all.data(), all.size(), 0), 10);
    EXPECT_EQ(all, "0123AB6789");
}

TEST_F(FdIoTest, WriteFullyReportsTheErrnoAndTheCountWritten)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // With the read end closed, writes to the pipe fail with EPIPE; SIGPIPE is ignored around the
    // call so the signal does not kill the process.
    readEnd.reset();
    // The start value of 99 shows that written is set to 0 even on failure.
    std::size_t written = 99;
    const sighandler_t old = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(WriteFully(writeEnd.get(), "abc", -1, &written), EPIPE);
    std::signal(SIGPIPE, old);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(WriteFully(-1, "abc"), EBADF);
    // An empty string never enters the loop in writeTwo, so even descriptor -1 gives 0.
    EXPECT_EQ(WriteFully(-1, ""), 0); // nothing to write is no call at all
}

// Counts runs of the handler; the writer thread reads it to know when to stop signalling.
std::atomic<int> g_interrupts {0};

void countInterrupt(int)
{
    g_interrupts.fetch_add(1);
}

// A read blocked on an empty pipe is interrupted by signals without SA_RESTART; the helper reads
// on and gets the bytes that come afterwards.
TEST_F(FdIoTest, ReadsGoOnAfterASignalInterruptsThem)
{
    struct sigaction action
    {
    };
    struct sigaction old
    {
    };
    action.sa_handler = countInterrupt;
    action.sa_flags = 0; // no SA_RESTART: a blocked read returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    g_interrupts = 0;
    // pthread_kill aims each signal at this thread, the one that will block in ReadFully, not at
    // any thread of the process.
    const pthread_t reader = ::pthread_self();
    std::thread writer([&] {
        // Signals go out in a busy loop until the handler has run five times, and only then is
        // data written, so the read must get past those interruptions to see it.
        while (g_interrupts.load() < 5)
            ::pthread_kill(reader, SIGUSR1);
        EXPECT_EQ(WriteFully(writeEnd.get(), "hello"), 0);
    });
    char buffer[5];
    const ssize_t got = ReadFully(readEnd.get(), buffer, sizeof buffer);
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_EQ(got, 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST_F(FdIoTest, FoldersBeneathAreCreatedOrReusedButNoLinkIsFollowed)
{
    // path("base") names an entry inside the fixture folder, so its parent is that folder.
    const fs::path root = fs::path(path("base")).parent_path();
    fs::create_directories(root / "base" / "kept");
    fs::create_directories(root / "outside");
    // base/link points to a sibling folder outside base, which OpenFoldersBeneath must not enter.
    fs::create_symlink(root / "outside", root / "base" / "link");
    {
        std::ofstream(root / "base" / "file") << "x";
    }
    UniqueFd base(::open(path("base").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base.valid());

    struct Case
    {
        const char *path;
        int error; // 0: opened
        const char *text; // the failing step
    };
    // Order matters: "a/b/c" creates a, b and c, so "a/b" only reopens existing folders. For link
    // and file, mkdirat gets EEXIST, so the failure shows in the open step.
    const Case cases[] = {
        {"", 0, ""},
        {"kept", 0, ""},
        {"a/b/c", 0, ""},
        {"a/b", 0, ""}, // all present now
        {"link", ENOTDIR, "open link"}, // the link itself is no folder
        {"link/inside", ENOTDIR, "open link"},
        {"file/x", ENOTDIR, "open file"},
    };
    for (const Case &c : cases) {
        auto opened = OpenFoldersBeneath(base.get(), c.path, 0700);
        if (c.error == 0) {
            ASSERT_TRUE(opened) << c.path << ": " << opened.error().describe();
            // The descriptor is the folder itself: a file made through it lands there.
            UniqueFd probe(::openat(opened->get(), "probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            EXPECT_TRUE(probe.valid()) << c.path;
            EXPECT_TRUE(fs::exists(root / "base" / c.path / "probe")) << c.path;
            continue;
        }
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error().text(), c.text) << c.path;
        EXPECT_EQ(opened.error().kind(), ErrorKind::FileOperation);
        const Error *system = opened.error().find(ErrorKind::System);
        ASSERT_NE(system, nullptr);
        EXPECT_EQ(system->systemCode(), c.error) << c.path;
    }
    // outside stays empty: every probe file was made through a descriptor inside base.
    EXPECT_TRUE(fs::is_empty(root / "outside")) << "nothing made through the link";
    // New folders carry the caller's mode (less the umask).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(root / "base" / "a" / "b").permissions(), fs::perms(0700 & ~mask));
}

} // namespace
} // namespace base
