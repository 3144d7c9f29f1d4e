// The pieces a single instance is made of: named locks, local sockets with peer credentials,
// process facts held through pidfds, one-shot events and detached starts.

#include "internal/platform/detached_start.h"
#include "internal/platform/local_socket.h"
#include "internal/platform/named_lock.h"
#include "internal/platform/process_facts.h"
#include "internal/platform/ready_event.h"
#include "internal/platform/test_env.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh temporary folder as XDG_RUNTIME_DIR, so locks, sockets and events are
// created there and removed with it.
class InstancePartsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_env.set("XDG_RUNTIME_DIR", m_dir.path().toStdString());
    }
    QTemporaryDir m_dir;
    ScopedEnv m_env;
};

TEST_F(InstancePartsTest, NamedLockIsHeldOnceAndReleasedWithItsHolder)
{
    // The lock is expected absent before the first acquire and present only while held.
    EXPECT_FALSE(NamedLock::Exists("HalcyraRemote-test"));
    auto first = NamedLock::TryAcquire("HalcyraRemote-test");
    ASSERT_TRUE(first) << first.error().describe();
    EXPECT_TRUE(NamedLock::Exists("HalcyraRemote-test"));
    auto second = NamedLock::TryAcquire("HalcyraRemote-test");
    ASSERT_FALSE(second);
    // A second try while held is expected to fail with EWOULDBLOCK, and a 50ms bounded wait with a
    // time-out.
    EXPECT_EQ(second.error().systemCode(), EWOULDBLOCK);
    auto waited = NamedLock::Acquire("HalcyraRemote-test", 50ms);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().timedOut());

    // A wait that the holder ends.
    std::thread release([&] {
        std::this_thread::sleep_for(30ms);
        first->reset();
    });
    // The 10s limit is only a ceiling: the other thread frees the first lock after about 30ms, and
    // the waiting acquire is expected to succeed then.
    auto later = NamedLock::Acquire("HalcyraRemote-test", 10s);
    release.join();
    EXPECT_TRUE(later);

    struct stat st
    {
    };
    // Locks are expected under <runtime dir>/HalcyraRemote, a folder only the owner may enter
    // (0700).
    const std::string folder = m_dir.path().toStdString() + "/HalcyraRemote";
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A name that would leave the lock folder is expected to be refused.
    EXPECT_FALSE(NamedLock::TryAcquire("../escape"));
}

TEST_F(InstancePartsTest, AKilledHolderLeavesNoLock)
{
    // The pipe lets the child report whether it got the lock (byte 1) before the parent checks it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto lock = NamedLock::TryAcquire("HalcyraRemote-dead");
        char byte = lock ? 1 : 0;
        ssize_t ignored = ::write(ready[1], &byte, 1);
        static_cast<void>(ignored);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    // The child is killed with SIGKILL, so nothing runs in it on the way out; the lock is still
    // expected gone once it is reaped.
    EXPECT_TRUE(NamedLock::Exists("HalcyraRemote-dead"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(NamedLock::Exists("HalcyraRemote-dead"));
    EXPECT_TRUE(NamedLock::TryAcquire("HalcyraRemote-dead"));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(InstancePartsTest, WithoutARunFolderAPerUserFolderInTemp)
{
    // With no runtime folder, the lock folder is expected in TMPDIR with the euid appended, e.g.
    // ".../HalcyraRemote-1000" for uid 1000.
    m_env.set("XDG_RUNTIME_DIR", std::nullopt);
    m_env.set("TMPDIR", m_dir.path().toStdString());
    auto folder = NamedLock::Folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(
        *folder, m_dir.path().toStdString() + "/HalcyraRemote-" + std::to_string(::geteuid()));
}

TEST_F(InstancePartsTest, LocalSocketCarriesBothSidesCredentials)
{
    const std::string path = m_dir.path().toStdString() + "/s.sock";
    // A stale socket of a process that ended is replaced.
    {
        // This listener is destroyed at the brace, leaving a socket nobody serves; the next
        // ListenLocal on the same path must still succeed.
        auto stale = ListenLocal(path);
        ASSERT_TRUE(stale);
    }
    auto listener = ListenLocal(path);
    ASSERT_TRUE(listener) << listener.error().describe();
    auto client = ConnectLocal(path, 1s);
    ASSERT_TRUE(client) << client.error().describe();
    auto served = AcceptLocal(listener->get(), -1);
    ASSERT_TRUE(served);
    // Both ends live in this process, so the client's peer pid is getpid and the served end's peer
    // uid is the euid.
    EXPECT_EQ(PeerOf(client->get())->pid, ::getpid());
    EXPECT_EQ(PeerOf(served->get())->uid, ::geteuid());

    ASSERT_TRUE(WriteAll(client->get(), "sh"));
    // Two of four requested bytes followed by silence is expected to be a time-out, not a short
    // read.
    auto partial = ReadUpTo(served->get(), 4, 30ms);
    ASSERT_FALSE(partial) << "two bytes and silence is a time-out";
    EXPECT_TRUE(partial.error().timedOut());
    ASSERT_TRUE(WriteAll(client->get(), "ow"));
    client->reset();
    auto rest = ReadUpTo(served->get(), 4, 1s);
    ASSERT_TRUE(rest);
    // Only "ow" comes back, so the two bytes taken before the time-out are not handed back; the
    // client's close ends the read early.
    EXPECT_EQ(*rest, "ow") << "the peer closed after the rest";

    // A path with no socket behind it is expected to fail within the 100ms limit.
    EXPECT_FALSE(ConnectLocal(m_dir.path().toStdString() + "/none.sock", 100ms));
}

TEST_F(InstancePartsTest, ProcessFactsAndHandles)
{
    auto self = ReadProcess(::getpid());
    ASSERT_TRUE(self);
    char exe[4096] = {};
    // One byte is held back because readlink does not write a terminating zero; the array's zero
    // fill supplies it.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(self->executable, exe);
    EXPECT_EQ(self->uid, ::geteuid());
    EXPECT_EQ(self->parent, ::getppid());
    EXPECT_GT(self->started, 621355968000000000LL);
    auto args = ReadCommandLine(::getpid());
    ASSERT_TRUE(args);
    EXPECT_FALSE(args->empty());

    // A sleeping child, held by its start time; a different start time is another process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    auto facts = ReadProcess(child);
    ASSERT_TRUE(facts);
    // A handle is tied to pid and start time together, so a start time that differs by one must
    // not open, as for a reused pid.
    EXPECT_FALSE(ProcessHandle::Open(child, facts->started + 1));
    auto handle = ProcessHandle::Open(child, facts->started);
    ASSERT_TRUE(handle);
    EXPECT_FALSE((*handle)->Exited());
    EXPECT_FALSE((*handle)->WaitForExit(20ms));
    ASSERT_TRUE((*handle)->Kill());
    EXPECT_TRUE((*handle)->WaitForExit(5s));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(ReadProcess(child));
    EXPECT_FALSE(ProcessHandle::Open(child));
}

TEST_F(InstancePartsTest, ReadyEventIsSetOnceByName)
{
    // Setting an event that was never created is expected to fail.
    EXPECT_FALSE(ReadyEvent::Set("HalcyraRemote-Handoff-none")) << "no such event";
    auto event = ReadyEvent::Create("HalcyraRemote-Handoff-1");
    ASSERT_TRUE(event) << event.error().describe();
    // A second Create under the same name is expected to fail while the first exists.
    EXPECT_FALSE(ReadyEvent::Create("HalcyraRemote-Handoff-1")) << "made exclusively";
    EXPECT_FALSE((*event)->Wait(20ms));
    ASSERT_TRUE(ReadyEvent::Set("HalcyraRemote-Handoff-1"));
    EXPECT_TRUE((*event)->Wait(1s));
    // The event is expected as a file in the lock folder with an ".event" suffix, readable and
    // writable by the owner only, and removed once its holder is reset.
    const std::string file
        = m_dir.path().toStdString() + "/HalcyraRemote/HalcyraRemote-Handoff-1.event";
    struct stat st
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    event->reset();
    EXPECT_NE(::stat(file.c_str(), &st), 0) << "removed after use";
}

TEST_F(InstancePartsTest, DetachedStartRunsInItsOwnSession)
{
    auto pid = StartDetached({"/bin/sleep", -1, {"30"}, "/"});
    ASSERT_TRUE(pid) << pid.error().describe();
    auto facts = ReadProcess(*pid);
    ASSERT_TRUE(facts);
    // A detached start is expected not to have this process as parent and to run in a session
    // other than this process's.
    EXPECT_NE(facts->parent, ::getpid());
    EXPECT_NE(::getsid(*pid), ::getsid(0)) << "a session of its own";
    auto handle = ProcessHandle::Open(*pid, facts->started);
    ASSERT_TRUE(handle);
    ASSERT_TRUE((*handle)->Kill());
    EXPECT_TRUE((*handle)->WaitForExit(5s));

    // A missing program is expected to fail at start itself, with ENOENT as the system code.
    auto missing = StartDetached({"/nonexistent/program", -1, {}, ""});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().systemCode(), ENOENT);
}

} // namespace
} // namespace platform
