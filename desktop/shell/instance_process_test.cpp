// One HalcyraRemote per user, session and server, with real copies of the built program in
// private folders: what a second start does to a running one, replacement by another build,
// hand-over to an older build, and the packaged start-up check around all of it. The running
// instance's actions are read from its sealed log.

#include "desktop/shell/single_instance.h"
#include "desktop/shell/startup_options.h"
#include "desktop/test_support.h"
#include "internal/platform/identity.h"
#include "internal/platform/named_lock.h"
#include "internal/platform/process_facts.h"
#include "internal/platform/ready_event.h"
#include "internal/platform/test_env.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>

#include <signal.h>
#include <sys/stat.h>

namespace desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char *kOrigin = "http://127.0.0.1:9";
constexpr const char *kSession = "7";

class InstanceProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_run = m_home.path() + "/run";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(m_run)));
        ::chmod(m_run.c_str(), 0700);
    }

    // A copy of the built program with its core and engine in a folder of its own.
    std::string makeBuild(const std::string &name, bool extraLibrary = false)
    {
        const QString dir = QString::fromStdString(m_home.path() + "/" + name);
        EXPECT_TRUE(QDir().mkpath(dir + "/engine"));
        const QString bin = QString::fromStdString(testing::BinDir());
        EXPECT_TRUE(QFile::copy(bin + "/HalcyraRemote", dir + "/HalcyraRemote"));
        EXPECT_TRUE(QFile::copy(bin + "/halcyra-core", dir + "/halcyra-core"));
        EXPECT_TRUE(QFile::copy(ENGINE_CLIENT_PATH, dir + "/engine/brisko_client"));
        if (extraLibrary)
            testing::WriteFile((dir + "/libextra.so").toStdString(), "another build");
        return dir.toStdString();
    }

    std::map<std::string, std::string> env(const char *session = kSession) const
    {
        const std::string h = m_home.path();
        return {{"HOME", h}, {"XDG_CONFIG_HOME", h + "/config"}, {"XDG_DATA_HOME", h + "/data"},
            {"XDG_RUNTIME_DIR", m_run}, {"QT_QPA_PLATFORM", "offscreen"},
            {"HALCYRA_TEST_SESSION", session}, {"HALCYRA_TEST_IDENTITY", "user"},
            {"HALCYRA_TEST_ROOT", h + "/root"}, {"LEGACY_MARKER", h + "/legacy-marker"},
            {"LEGACY_SOCKET", socketPath(kOrigin)}};
    }

    std::string socketPath(const std::string &origin) const
    {
        return m_run + "/HalcyraRemote/"
            + SingleInstance::InstanceName(platform::CurrentUserName(), 7, origin) + ".sock";
    }

    std::unique_ptr<testsupport::ChildProcess> start(
        const std::string &build, std::vector<std::string> args, const char *session = kSession)
    {
        auto p = std::make_unique<testsupport::ChildProcess>();
        EXPECT_TRUE(p->start(build + "/HalcyraRemote", args, env(session)));
        p->closeStdin();
        return p;
    }

    std::vector<base::json::Value> log() const
    {
        return testing::OpenLog(m_home.path() + "/data/HalcyraRemote/diagnostics/tester.zrlog");
    }
    int count(const char *component, const char *event) const
    {
        int n = 0;
        for (const auto &record : log()) {
            if (record["component"] == component && record["event"] == event)
                ++n;
        }
        return n;
    }
    // Waits until n primaries have opened their windows (each records "app"/"started").
    bool primaries(int n) const
    {
        return testing::WaitUntil([&] { return count("app", "started") >= n; }, 30s);
    }
    static bool running(pid_t pid)
    {
        auto handle = platform::ProcessHandle::Open(pid);
        return handle && !(*handle)->Exited();
    }
    static std::vector<pid_t> coresOf(pid_t parent)
    {
        std::vector<pid_t> cores;
        for (pid_t pid : platform::ProcessesNamed("halcyra-core")) {
            auto facts = platform::ReadProcess(pid);
            if (facts && facts->parent == parent)
                cores.push_back(pid);
        }
        return cores;
    }

    testing::PrivateHome m_home;
    std::string m_run;
};

TEST_F(InstanceProcessTest, ASecondStartOfTheSameBuildShowsTheRunningOne)
{
    const std::string a = makeBuild("a");
    auto primary = start(a, {"--server", kOrigin});
    ASSERT_TRUE(primaries(1));

    // The primary's own first showing is its first show request.
    auto second = start(a, {"--server", kOrigin});
    EXPECT_EQ(second->wait(20s), kExitNormal);
    ASSERT_TRUE(testing::WaitUntil([&] { return count("window", "show-request") == 2; }, 20s));

    // A background start connects and sends nothing; the next interactive start is served after
    // it, so one more request proves the background one asked for nothing.
    auto background = start(a, {"--server", kOrigin, "--background"});
    EXPECT_EQ(background->wait(20s), kExitNormal);
    auto third = start(a, {"--server", std::string(kOrigin) + "//"});
    EXPECT_EQ(third->wait(20s), kExitNormal) << "trailing '/' is the same origin";
    ASSERT_TRUE(testing::WaitUntil([&] { return count("window", "show-request") == 3; }, 20s));
    EXPECT_EQ(count("window", "show-request"), 3);
    EXPECT_TRUE(running(primary->pid()));
    EXPECT_EQ(count("app", "started"), 1);
}

TEST_F(InstanceProcessTest, OtherSessionsAndOriginsGetTheirOwnInstance)
{
    const std::string a = makeBuild("a");
    auto primary = start(a, {"--server", kOrigin});
    ASSERT_TRUE(primaries(1));
    auto otherSession = start(a, {"--server", kOrigin}, "8");
    ASSERT_TRUE(primaries(2));
    auto otherOrigin = start(a, {"--server", "http://127.0.0.1:10"});
    ASSERT_TRUE(primaries(3));
    EXPECT_TRUE(running(primary->pid()));
    EXPECT_TRUE(running(otherSession->pid()));
    EXPECT_TRUE(running(otherOrigin->pid()));
    // A running core does not mean its window has shown yet: wait for the third record.
    ASSERT_TRUE(testing::WaitUntil([&] { return count("window", "show-request") >= 3; }, 20s));
    EXPECT_EQ(count("window", "show-request"), 3) << "each shows itself once, nobody asks";
}

TEST_F(InstanceProcessTest, AnotherBuildReplacesTheRunningOne)
{
    const std::string a = makeBuild("a");
    const std::string b = makeBuild("b", true);
    // The launcher's event, which the old build sets when it is about to be replaced.
    platform::ScopedEnv runFolder;
    runFolder.set("XDG_RUNTIME_DIR", m_run);
    auto launcher = platform::ReadyEvent::Create("HalcyraRemote-Launch-0123");
    ASSERT_TRUE(launcher);
    auto old = start(
        a, {"--launcher-handoff-event", "Local\\HalcyraRemote-Launch-0123", "--server", kOrigin});
    ASSERT_TRUE(primaries(1));
    std::vector<pid_t> oldCores;
    ASSERT_TRUE(testing::WaitUntil([&] {
        oldCores = coresOf(old->pid());
        return !oldCores.empty();
    }));

    auto replacement = start(b, {"--server", kOrigin});
    EXPECT_TRUE((*launcher)->Wait(40s)) << "the launcher was told";
    EXPECT_EQ(old->wait(40s), kExitNormal) << "the old build quit for the new one";
    for (pid_t core : oldCores)
        EXPECT_TRUE(testing::WaitUntil([&] { return !running(core); }, 20s));
    ASSERT_TRUE(primaries(2));
    EXPECT_TRUE(running(replacement->pid()));

    // The new build is now the one that answers: a start of it only shows it (each build
    // showed itself once when it started).
    auto again = start(b, {"--server", kOrigin});
    EXPECT_EQ(again->wait(20s), kExitNormal);
    // The replacement's own first showing can come after the second start has ended on a loaded
    // machine: wait for the third record, then count, so a fourth would show as such.
    ASSERT_TRUE(testing::WaitUntil([&] { return count("window", "show-request") >= 3; }, 60s))
        << count("window", "show-request") << " shown";
    EXPECT_EQ(count("window", "show-request"), 3)
        << "the second start of the new build shows it once";
    EXPECT_TRUE(running(replacement->pid()));
}

TEST_F(InstanceProcessTest, AKilledPrimaryLeavesNoObstacle)
{
    const std::string a = makeBuild("a");
    auto first = start(a, {"--server", kOrigin});
    ASSERT_TRUE(primaries(1));
    ::kill(first->pid(), SIGKILL);
    first->wait(10s);
    auto next = start(a, {"--server", kOrigin});
    ASSERT_TRUE(primaries(2));
    EXPECT_TRUE(running(next->pid()));
}

TEST_F(InstanceProcessTest, AnOlderBuildThatAsksToBeShownTakesOver)
{
    const std::string a = makeBuild("a");
    const QString legacy = QString::fromStdString(m_home.path() + "/legacy");
    ASSERT_TRUE(QDir().mkpath(legacy));
    ASSERT_TRUE(QFile::copy(LEGACY_STUB_PATH, legacy + "/HalcyraRemote"));
    testing::WriteFile((legacy + "/halcyra-core").toStdString(), "an older core");

    auto primary = start(a, {"--server", kOrigin});
    ASSERT_TRUE(primaries(1));
    auto older = start(legacy.toStdString(), {"--server", kOrigin});
    // The older build is stopped at once, the running one quits, and the helper starts the
    // older build again in its place.
    EXPECT_EQ(primary->wait(40s), kExitNormal);
    EXPECT_TRUE(older->wait(20s).has_value());
    const std::string marker = m_home.path() + "/legacy-marker";
    ASSERT_TRUE(
        testing::WaitUntil([&] { return QFile::exists(QString::fromStdString(marker)); }, 30s));
    EXPECT_EQ(testing::ReadFile(marker),
        std::string("--server ") + kOrigin + " --show-after-update\n" + legacy.toStdString());
    EXPECT_EQ(count("app", "replacement-failed"), 0);
}

TEST_F(InstanceProcessTest, ABuildWithoutSwapSupportGetsOnlyAMomentToGo)
{
    const std::string a = makeBuild("a");
    const QString legacy = QString::fromStdString(m_home.path() + "/legacy");
    ASSERT_TRUE(QDir().mkpath(legacy));
    ASSERT_TRUE(QFile::copy(LEGACY_STUB_PATH, legacy + "/HalcyraRemote"));
    testing::WriteFile((legacy + "/halcyra-core").toStdString(), "an older core");
    platform::ScopedEnv runFolder;
    runFolder.set("XDG_RUNTIME_DIR", m_run);
    ASSERT_TRUE(platform::NamedLock::Folder());

    auto stubEnv = env();
    stubEnv["LEGACY_MODE"] = "primary";
    const std::string socket = socketPath(kOrigin);
    stubEnv["LEGACY_LOCK"] = socket.substr(0, socket.size() - 5) + ".lock";
    testsupport::ChildProcess older;
    ASSERT_TRUE(
        older.start(legacy.toStdString() + "/HalcyraRemote", {"--server", kOrigin}, stubEnv));
    ASSERT_TRUE(testing::WaitUntil([&] { return QFile::exists(QString::fromStdString(socket)); }));

    const auto before = std::chrono::steady_clock::now();
    auto replacement = start(a, {"--server", kOrigin});
    EXPECT_TRUE(older.wait(30s).has_value()) << "stopped after its short wait";
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 15000ms) << "not the wait of a build that understands swap";
    ASSERT_TRUE(primaries(1));
    EXPECT_TRUE(running(replacement->pid()));
}

TEST_F(InstanceProcessTest, PackagedStartupCheck)
{
    const std::string a = makeBuild("a");
    const std::string report = m_home.path() + "/check/deeper/r.json";
    struct Case
    {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *stage; // null: no report
    };
    // The real window renders; without a server origin the start fails first.
    const Case alone[] = {
        {"the real window", {"--server", kOrigin, "--startup-check", report}, 0, "window-rendered"},
        {"no server origin", {"--startup-check", report}, 1, "startup-failed"},
    };
    for (const Case &c : alone) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(report));
        auto p = start(a, c.args);
        EXPECT_EQ(p->wait(30s), c.status);
        auto parsed = base::json::Parse(testing::ReadFile(report));
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ((*parsed)["stage"], c.stage);
        EXPECT_EQ((*parsed)["ok"], c.status == 0);
        EXPECT_EQ((*parsed)["core_started"], false);
        EXPECT_EQ((*parsed)["pid"], double(p->pid()));
        EXPECT_EQ((*parsed)["exception_type"].is_null(), c.status == 0);
    }
    // Nothing of the check went into the profile's log: its log folder is beside the report.
    EXPECT_FALSE(
        QDir(QString::fromStdString(m_home.path() + "/data/HalcyraRemote/diagnostics")).exists());

    auto primary = start(a, {"--server", kOrigin});
    ASSERT_TRUE(primaries(1));
    auto existing = start(a, {"--server", kOrigin, "--startup-check", report});
    EXPECT_EQ(existing->wait(30s), kExitNormal);
    auto parsed = base::json::Parse(testing::ReadFile(report));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["stage"], "existing-instance");
    EXPECT_EQ((*parsed)["ok"], true);
    EXPECT_TRUE((*parsed)["exception_type"].is_null());
}

} // namespace
} // namespace desktop
