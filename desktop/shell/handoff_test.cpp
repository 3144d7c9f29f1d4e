// The hand-over toolbox and the instance's pending events, in this process, with sleeping
// children standing in for other builds.

#include "desktop/shell/handoff.h"
#include "desktop/shell/single_instance.h"
#include "desktop/test_support.h"
#include "internal/platform/identity.h"
#include "internal/platform/local_socket.h"
#include "internal/platform/named_lock.h"
#include "internal/platform/process_facts.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace desktop {
namespace {

using namespace std::chrono_literals;
using namespace handoff_codes;

// A private run folder, so locks, sockets and events are this test's own.
class HandoffTest : public ::testing::Test
{
protected:
    // Points XDG_RUNTIME_DIR at a folder inside the private home; the emptiness check in
    // MalformedHelperPlansStartNothing looks below it.
    void SetUp() override
    {
        m_run = m_home.path() + "/run";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(m_run)));
        m_env.set("XDG_RUNTIME_DIR", m_run);
    }
    // Kills and reaps every sleeper, so no child outlives the test and no zombie is left behind.
    void TearDown() override
    {
        for (pid_t child : m_children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    // Returns only once the child runs /bin/sleep, so ReadProcess reports that image and not a
    // copy of the test program.
    pid_t sleeper()
    {
        // The pipe closes when the child runs its new image: only then is it "sleep".
        int exec[2];
        EXPECT_EQ(::pipe2(exec, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "60", nullptr);
            ::_exit(127);
        }
        ::close(exec[1]);
        // The parent closed its own write end above, or read would never see end of file. Read
        // returns 0 once the child's copy closes at exec, or at _exit if exec failed.
        char byte;
        while (::read(exec[0], &byte, 1) > 0) { }
        ::close(exec[0]);
        m_children.push_back(child);
        return child;
    }
    static bool alive(pid_t pid)
    {
        // A child that was killed is a zombie until reaped: not alive.
        auto handle = platform::ProcessHandle::Open(pid);
        return handle && !(*handle)->Exited();
    }
    // Builds a Peer from the child's live facts and its image's digest; unreadable facts give zero
    // and empty values, so the expectation, not a crash, reports the failure.
    static Peer peerOf(pid_t pid)
    {
        auto facts = platform::ReadProcess(pid);
        EXPECT_TRUE(facts);
        return Peer {pid, facts ? facts->started : 0, facts ? facts->executable : "",
            Handoff::Hash(facts ? facts->executable : "").value_or(""), false};
    }

    testing::PrivateHome m_home;
    platform::ScopedEnv m_env;
    std::string m_run;
    std::vector<pid_t> m_children;
};

TEST_F(HandoffTest, AReusedIdIsExitedAndNeverStopped)
{
    const pid_t child = sleeper();
    Peer other = peerOf(child);
    other.Started += 1; // the id now belongs to a process started at another time
    // Exited opens by id and start time, so the child counts as exited and WaitOrStop succeeds
    // without touching it. Verify opens by id alone, finds the child running with another start
    // time, and reports kPeerChanged.
    EXPECT_TRUE(other.Exited());
    EXPECT_TRUE(Handoff::WaitOrStop(other, 0ms));
    EXPECT_TRUE(alive(child));
    auto verified = other.Verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().Message(), kPeerChanged);
}

TEST_F(HandoffTest, WaitOrStopWithNoTimeStopsAtOnce)
{
    const pid_t child = sleeper();
    const Peer peer = peerOf(child);
    EXPECT_FALSE(peer.Exited());
    const auto before = std::chrono::steady_clock::now();
    // With no time allowed the child is killed at once; the six-second bound below matches
    // kStopWait.
    auto stopped = Handoff::WaitOrStop(peer, 0ms);
    ASSERT_TRUE(stopped) << stopped.error().Message();
    // The killed child stays a zombie until TearDown reaps it, and alive and Exited already treat
    // that as ended.
    EXPECT_FALSE(alive(child));
    EXPECT_TRUE(peer.Exited());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
    auto verified = peer.Verify();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().Message(), kPeerExited);
    EXPECT_TRUE(Handoff::WaitOrStop(peer, 0ms)) << "an ended peer is success";
}

TEST_F(HandoffTest, AChangedBuildIsNotStartedButTheParentsIs)
{
    // Two builds, each a small program under this program's file name with a core beside it;
    // the program notes its arguments and working folder.
    const std::string own = Handoff::OwnExecutable();
    const std::string name = own.substr(own.rfind('/') + 1);
    // Each build is the stub copied under this test program's file name, so VerifyImage's name
    // check passes, with a core file beside it. Id and start time stay zero because
    // StartAfterHandover reads only the path and digest.
    auto makeBuild = [&](const std::string &folder) {
        const QString dir = QString::fromStdString(m_home.path() + "/" + folder);
        EXPECT_TRUE(QDir().mkpath(dir));
        EXPECT_TRUE(QFile::copy(LEGACY_STUB_PATH, dir + "/" + QString::fromStdString(name)));
        testing::WriteFile((dir + "/halcyra-core").toStdString(), "core");
        const std::string exe = dir.toStdString() + "/" + name;
        return Peer {0, 0, exe, Handoff::Hash(exe).value_or(""), false};
    };
    const Peer peer = makeBuild("peer");
    const Peer parent = makeBuild("parent");
    const std::string marker = m_home.path() + "/marker";
    m_env.set("LEGACY_MARKER", marker);
    // Waits for the stub's marker, then deletes it, so the next start has to write a fresh one.
    auto startedIn = [&]() -> std::string {
        if (!testing::WaitUntil([&] { return QFile::exists(QString::fromStdString(marker)); }))
            return "nothing started";
        const std::string text = testing::ReadFile(marker);
        QFile::remove(QString::fromStdString(marker));
        return text;
    };
    // The marker holds the arguments startBuild passes, then the working folder, which tells which
    // build was started.
    const std::string args = "--server https://h.example --show-after-update\n";

    ASSERT_TRUE(Handoff::StartAfterHandover(peer, parent, "https://h.example"));
    EXPECT_EQ(startedIn(), args + Handoff::FolderOf(peer.Executable));

    // The peer's file was replaced after it was captured (as an update would: a new file renamed
    // over it, while the old one may still run): the parent's build comes back instead.
    {
        // Copy, append and rename put a new file with another digest at the same path, so
        // VerifyImage rejects the peer and StartAfterHandover restarts the parent's build.
        const QString path = QString::fromStdString(peer.Executable);
        ASSERT_TRUE(QFile::copy(path, path + ".new"));
        QFile file(path + ".new");
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("changed");
        file.close();
        ASSERT_EQ(
            ::rename((path + ".new").toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
    }
    ASSERT_TRUE(Handoff::StartAfterHandover(peer, parent, "https://h.example"));
    EXPECT_EQ(startedIn(), args + Handoff::FolderOf(parent.Executable));
    auto image = Handoff::VerifyImage(peer);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().Message(), kPayloadChanged);
}

TEST(HandoffArguments, BackgroundCommand)
{
    struct Case
    {
        std::vector<std::string> args;
        bool background;
    };
    // The update switches win wherever they appear, the first argument is skipped, and matching is
    // case-sensitive.
    const Case cases[] = {
        {{"HalcyraRemote", "--background"}, true},
        {{"HalcyraRemote", "--background", "--show-after-update"}, false},
        {{"HalcyraRemote", "--apply-update", "--background"}, false},
        {{"HalcyraRemote", "--server", "--background"}, true},
        {{"--background"}, false}, // the program itself is not looked at
        {{"HalcyraRemote"}, false},
        {{"HalcyraRemote", "--Background"}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Handoff::BackgroundArguments(c.args), c.background) << c.args.back();
    // The test process's own command line is read and expected to carry no --background.
    auto own = Handoff::BackgroundCommand(::getpid());
    ASSERT_TRUE(own);
    EXPECT_FALSE(*own);
}

TEST_F(HandoffTest, MalformedHelperPlansStartNothing)
{
    // base has the right shape; each case breaks one check and must fail with kInvalidPlan before
    // anything is acquired. 4294967296 is 2^32, one past what a 32-bit id holds.
    const std::string good = "HalcyraRemote-Handoff-0123456789abcdef0123456789abcdef";
    const std::vector<std::string> base {"--handoff-relaunch", "1", "2", "3", "4",
        "/opt/x/HalcyraRemote", std::string(64, 'A'), "https://example.test", good};
    struct Case
    {
        const char *name;
        std::vector<std::string> args;
    };
    auto with = [&](std::size_t index, std::string value) {
        auto args = base;
        args[index] = std::move(value);
        return args;
    };
    auto eight = base;
    eight.pop_back();
    auto ten = base;
    ten.push_back("extra");
    const Case cases[] = {
        {"eight values", eight},
        {"ten values", ten},
        {"event of another prefix", with(8, "Other-Handoff-0123")},
        {"other scheme", with(7, "ftp://example.test")},
        {"relative origin", with(7, "example.test")},
        {"parent id not a number", with(1, "one")},
        {"parent id beyond 32 bits", with(1, "4294967296")},
        {"start time not a number", with(2, "2x")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Handoff::RunHelper(c.args);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), kInvalidPlan);
    }
    // Nothing was taken or made: no gate, no event.
    EXPECT_TRUE(QDir(QString::fromStdString(m_run + "/HalcyraRemote"))
                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                    .isEmpty());
    // Surrounding white space and a sign are accepted; the plan then fails later, on the parent.
    auto spaced = Handoff::RunHelper(with(1, " +1 "));
    // " +1 " parses as 1 and passes the plan check, so this run gets as far as taking the gate,
    // and capturing process 1 as the parent fails.
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().Message(), kInvalidParent);

    // An empty list, or one whose first value is not the switch, means a normal start: false, not
    // a failure.
    EXPECT_EQ(Handoff::RunHelper({}), false);
    EXPECT_EQ(Handoff::RunHelper({"--server", "--handoff-relaunch"}), false);
}

TEST_F(HandoffTest, NamesFollowTheirKeys)
{
    // The instance name is the prefix plus 24 characters; trailing slashes on the server are
    // ignored, while changing the owner, the session or the server changes the name.
    const std::string a = SingleInstance::InstanceName("ala", 7, "https://h.example");
    EXPECT_EQ(a.size(), std::string("HalcyraRemote-").size() + 24);
    EXPECT_EQ(a, SingleInstance::InstanceName("ala", 7, "https://h.example//"));
    EXPECT_NE(a, SingleInstance::InstanceName("ala", 8, "https://h.example"));
    EXPECT_NE(a, SingleInstance::InstanceName("ola", 7, "https://h.example"));
    EXPECT_NE(a, SingleInstance::InstanceName("ala", 7, "https://g.example"));
    EXPECT_EQ(a.substr(14), QString::fromStdString(a.substr(14)).toUpper().toStdString());
    // The owner is expected to use the effective uid.
    EXPECT_EQ(Handoff::CurrentOwner().value(), "UID:" + std::to_string(::geteuid()));
    auto gate = Handoff::LaunchGate::Name("https://h.example/");
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->rfind("HalcyraRemote-Launch-", 0), 0u);
    // LaunchGate trims the server the same way, so a trailing slash names the same gate.
    EXPECT_EQ(*gate, Handoff::LaunchGate::Name("https://h.example").value());
}

TEST_F(HandoffTest, TheLaunchGateIsHeldOnce)
{
    auto first = Handoff::LaunchGate::Acquire("https://h.example", 1s);
    ASSERT_TRUE(first);
    // The trailing slash maps to the gate already held, so the short wait times out as kBusy;
    // another server has its own free gate.
    auto second = Handoff::LaunchGate::Acquire("https://h.example/", 30ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), kBusy);
    EXPECT_TRUE(Handoff::LaunchGate::Acquire("https://other.example", 30ms));
}

TEST_F(HandoffTest, PendingEventsAreDeliveredOnceAndSwapWins)
{
    std::atomic<int> notified {0};
    // The first instance for this server becomes primary; its callback counts notifications.
    SingleInstance primary("https://h.example", true, [&] { ++notified; });
    ASSERT_TRUE(primary.IsPrimary());

    // A same-build start in this very process sends "show"; the listener raises it at once,
    // here to a handler that only notes that it came, like nobody listening.
    std::atomic<int> raisedEarly {0};
    primary.OnActivated([&] { ++raisedEarly; });
    {
        // A second, non-background instance in this process finds the primary, is the same build,
        // and sends "show".
        SingleInstance second("https://h.example/", true, {});
        EXPECT_FALSE(second.IsPrimary());
        EXPECT_FALSE(second.DifferentBuild());
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return raisedEarly.load() == 1; }));
    int activated = 0, replaced = 0;
    primary.OnActivated([&] { ++activated; });
    primary.OnReplacementRequested([&] { ++replaced; });
    // The "show" already raised to the first handler stays pending, and two ReceivePending calls
    // hand it to the new handler exactly once.
    primary.ReceivePending();
    primary.ReceivePending();
    EXPECT_EQ(activated, 1) << "delivered once";

    // A background start sends nothing.
    {
        SingleInstance background("https://h.example", false, {});
        EXPECT_FALSE(background.IsPrimary());
    }
    // "show" then "swap" before anybody looks: the swap wins.
    primary.OnActivated({});
    // With both handlers cleared, the raw messages below stay pending instead of being handled on
    // arrival.
    primary.OnReplacementRequested({});
    auto folder = platform::NamedLock::Folder();
    ASSERT_TRUE(folder);
    // The socket is the lock folder plus the instance name and ".sock"; each message is written
    // over its own connection, like two separate starts.
    const std::string socket = *folder + "/" + primary.Name() + ".sock";
    for (const char *message : {"show", "swap"}) {
        auto client = platform::ConnectLocal(socket, 1s);
        ASSERT_TRUE(client);
        ASSERT_TRUE(platform::WriteAll(client->get(), message));
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return notified.load() == 1; }));
    primary.OnActivated([&] { ++activated; });
    primary.OnReplacementRequested([&] { ++replaced; });
    // The swap is handed out first, and the show waits for the following ReceivePending; the
    // replacement lock lasts until Dispose removes it together with the instance lock.
    primary.ReceivePending();
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(activated, 1);
    primary.ReceivePending();
    EXPECT_EQ(activated, 2) << "the show stays pending behind the swap";
    EXPECT_TRUE(platform::NamedLock::Exists(primary.Name() + "-replacement-v1"));
    primary.Dispose();
    EXPECT_FALSE(platform::NamedLock::Exists(primary.Name()));
    EXPECT_FALSE(platform::NamedLock::Exists(primary.Name() + "-replacement-v1"));
}

TEST_F(HandoffTest, ReplaceRunningWithoutAPeer)
{
    SingleInstance primary("https://h.example", true, {});
    // The running instance is this very process: the same build, and no peer to replace.
    SingleInstance other("https://h.example", true, {});
    EXPECT_FALSE(other.IsPrimary());
    // With no other build to replace, ReplaceRunning fails with kPeerUnavailable rather than
    // stopping anything.
    auto replaced = other.ReplaceRunning();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().Message(), kPeerUnavailable);
}

} // namespace
} // namespace desktop
