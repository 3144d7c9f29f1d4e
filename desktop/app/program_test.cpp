// HalcyraRemote's exit statuses, with the real program and a private home per case.

#include "desktop/shell/startup_options.h"
#include "desktop/test_support.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

namespace desktop {
namespace {

// status stays -1 when the child fails to start or does not exit within 20 seconds.
struct ProgramRun
{
    int status = -1;
    std::vector<base::json::Value> log; // records of the sealed log
};

ProgramRun run(const std::vector<std::string> &args, const std::string &home,
    const std::string &logFolder, std::map<std::string, std::string> env = {})
{
    // emplace does not overwrite, so any of these keys the caller passes in env wins.
    env.emplace("HOME", home);
    // Config and data homes point into the case's private folder, so settings and the sealed log
    // never touch the real home; the offscreen platform needs no display.
    env.emplace("XDG_CONFIG_HOME", home + "/config");
    env.emplace("XDG_DATA_HOME", home + "/data");
    env.emplace("QT_QPA_PLATFORM", "offscreen");
    testsupport::ChildProcess p;
    ProgramRun r;
    if (!p.start(testing::BinDir() + "/HalcyraRemote", args, env))
        return r;
    p.closeStdin();
    if (auto status = p.wait(std::chrono::seconds(20)))
        r.status = *status;
    // The log is read even when the child never started, which yields whatever the log folder
    // holds.
    r.log = testing::OpenLog(logFolder + "/tester.zrlog");
    return r;
}

bool hasEvent(const ProgramRun &r, const char *component, const char *event)
{
    for (const auto &record : r.log) {
        if (record["component"] == component && record["event"] == event)
            return true;
    }
    return false;
}

// Each case runs in a fresh temporary home with the log folder under its data home. A case without
// a component expects no log at all, which shows the run ended before any trace was made.
TEST(Program, ExitStatuses)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *component; // a record the run leaves, or none
        const char *event;
    };
    const Case cases[] = {
        {"self-test finds its log", {"--diagnostics-check"}, kExitNormal, "self-test", "exception"},
        {"report path missing", {"--startup-check"}, kExitAbnormal, nullptr, nullptr},
        {"no server origin", {"--background"}, kExitAbnormal, "app", "fatal"},
        {"server as the last argument", {"--server"}, kExitAbnormal, "app", "fatal"},
        {"hand-over helper ends quietly",
            {"--handoff-relaunch", "1", "2", "3", "4", "5", "6", "7", "8"}, kExitNormal, "app",
            "replacement-helper-failed"},
        {"owner panel input ends without a frame", {"--owner-panel"}, kExitAbnormal, nullptr,
            nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        const std::string h = home.path().toStdString();
        const ProgramRun r = run(c.args, h, h + "/data/HalcyraRemote/diagnostics");
        EXPECT_EQ(r.status, c.status);
        if (c.component) {
            EXPECT_TRUE(hasEvent(r, c.component, c.event));
        } else {
            EXPECT_TRUE(r.log.empty());
        }
    }
}

TEST(Program, SelfTestWithTheStartupCheckWritesBesideTheReport)
{
    QTemporaryDir home;
    const std::string h = home.path().toStdString();
    QDir().mkpath(home.path() + "/check");
    // With the start-up check on, the self-test's log goes to the diagnostics folder beside the
    // report, and the default data folder must not appear.
    const ProgramRun r = run({"--diagnostics-check", "--startup-check", h + "/check/report.json"},
        h, h + "/check/diagnostics");
    EXPECT_EQ(r.status, kExitNormal);
    EXPECT_TRUE(hasEvent(r, "app", "self-test"));
    EXPECT_FALSE(QDir(home.path() + "/data/HalcyraRemote/diagnostics").exists());
}

TEST(Program, SelfTestWithoutAWritableLogEndsWithTwo)
{
    QTemporaryDir home;
    const std::string h = home.path().toStdString();
    // A plain file at the data path keeps the log folder from being made.
    testing::WriteFile(h + "/data", "a file where the folder should be");
    const ProgramRun r = run({"--diagnostics-check"}, h, h + "/data/HalcyraRemote/diagnostics");
    EXPECT_EQ(r.status, kExitNoSealedLog);
}

TEST(Program, HelpPrintsTheUsageAndStartsNothing)
{
    for (const char *option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        QTemporaryDir home;
        const std::string h = home.path().toStdString();
        testsupport::ChildProcess p;
        // Help is checked before anything else, so even with --server given, no data or config
        // folder is created.
        ASSERT_TRUE(p.start(testing::BinDir() + "/HalcyraRemote", {"--server", "http://a", option},
            {{"HOME", h}, {"XDG_CONFIG_HOME", h + "/config"}, {"XDG_DATA_HOME", h + "/data"},
                {"QT_QPA_PLATFORM", "offscreen"}}));
        p.closeStdin();
        const std::string out = p.readAllStdout(std::chrono::seconds(20));
        EXPECT_EQ(p.wait(std::chrono::seconds(20)), kExitNormal);
        EXPECT_EQ(out.rfind("Usage: HalcyraRemote --server <origin>", 0), 0u) << out;
        EXPECT_NE(out.find("--startup-check <file>"), std::string::npos) << out;
        // Nothing started: no sealed log, no settings.
        EXPECT_FALSE(QDir(home.path() + "/data").exists());
        EXPECT_FALSE(QDir(home.path() + "/config").exists());
    }
}

} // namespace
} // namespace desktop
