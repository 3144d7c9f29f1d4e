/*
 * Checks the console-session queries in three settings: against seat files written under the
 * HALCYRA_TEST_ROOT folder, against the real logind seat0 where one exists, and through the pure
 * helpers ParseSessionName and ResolveCurrentSession. The SeatFileTest fixture points the variable
 * at the install fixture's root before each test. SystemConsoleSessions and SystemConsoleUsers
 * then read whatever seat file the test wrote last.
 */
#include "internal/platform/console_sessions.h"

#include "internal/platform/console_user.h"
#include "internal/platform/identity.h"
#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"

#include <gtest/gtest.h>

#include <QEventLoop>

#include <QTimer>
#include <filesystem>

namespace platform {
namespace {

class SeatFileTest : public ::testing::Test
{
protected:
    // This runs after both members are constructed, so every test body sees the fixture's root.
    void SetUp() override { m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot()); }

    testsupport::InstallFixture m_install;
    ScopedEnv m_env;
};

TEST_F(SeatFileTest, ActiveSessionUserAndEnvironment)
{
    // testSeatFile is expected to stay empty until a seat file exists under the root.
    EXPECT_EQ(testSeatFile(), "");
    // Active session 4. Session 3 belongs to uid 0 with home /root; session 4 belongs to uid 65534
    // with home /home/desk and two extra environment values.
    testsupport::WriteSeatFile(m_install.testRoot(), 4,
        {{3, 0, "/root", {}},
            {4, 65534, "/home/desk", {{"DISPLAY", ":5"}, {"XDG_RUNTIME_DIR", "/run/user/65534"}}}});
    ConsoleSessions &sessions = SystemConsoleSessions();
    EXPECT_EQ(sessions.activeConsoleSession(), 4);
    EXPECT_EQ(sessions.sessionUser(4), 65534u);
    EXPECT_EQ(sessions.sessionUser(3), 0u);
    // Session 5 is not in the file, so it has no user.
    EXPECT_FALSE(sessions.sessionUser(5));
    auto env = sessions.sessionEnvironment(4);
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)["HOME"], "/home/desk");
    // USER is not written in the file. It is expected to come from uid 65534's name in the user
    // database.
    EXPECT_EQ((*env)["USER"], "nobody");
    EXPECT_EQ((*env)["DISPLAY"], ":5");
    EXPECT_EQ((*env)["XDG_RUNTIME_DIR"], "/run/user/65534");
    // SHELL is not written either, yet it must be filled.
    EXPECT_FALSE((*env)["SHELL"].empty());

    // consoleUser reads the same seat file and takes its home from the session's HOME.
    auto user = SystemConsoleUsers().consoleUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid, 65534u);
    EXPECT_EQ(user->home, "/home/desk");

    // An active id without its session is no session.
    testsupport::WriteSeatFile(m_install.testRoot(), 9, {{4, 65534, "/home/desk", {}}});
    // Active id 9 has no session entry, so no active session is reported.
    EXPECT_EQ(sessions.activeConsoleSession(), 0);
    EXPECT_FALSE(SystemConsoleUsers().consoleUser());
}

TEST_F(SeatFileTest, ChangesAreNotified)
{
    testsupport::WriteSeatFile(m_install.testRoot(), 4, {{4, 65534, "/h", {}}});
    QEventLoop loop;
    int changes = 0;
    // The callback counts changes and ends the loop. The 10-second timer also ends it, so a missed
    // notification fails the count check instead of hanging.
    auto watch = SystemConsoleSessions().watch([&] {
        ++changes;
        loop.quit();
    });
    ASSERT_TRUE(watch);
    // Rewriting the file with active session 5 after the watch is set must reach the callback.
    testsupport::WriteSeatFile(m_install.testRoot(), 5, {{5, 65534, "/h", {}}});
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_GE(changes, 1);
    EXPECT_EQ(SystemConsoleSessions().activeConsoleSession(), 5);
}

TEST(LogindSessions, AnswerWhereLogindRuns)
{
    ScopedEnv env;
    // Clearing the test root makes the queries go to logind. The test skips where seat0 or an
    // active session is missing.
    env.set("HALCYRA_TEST_ROOT", std::nullopt);
    if (!std::filesystem::exists("/run/systemd/seats/seat0"))
        GTEST_SKIP() << "no logind seat here";
    ConsoleSessions &sessions = SystemConsoleSessions();
    const std::int64_t active = sessions.activeConsoleSession();
    if (active == 0)
        GTEST_SKIP() << "no user session is active on seat0";
    auto uid = sessions.sessionUser(active);
    ASSERT_TRUE(uid);
    auto environment = sessions.sessionEnvironment(active);
    ASSERT_TRUE(environment);
    // For uid 1000 this expects /run/user/1000.
    EXPECT_EQ((*environment)["XDG_RUNTIME_DIR"], "/run/user/" + std::to_string(*uid));
    EXPECT_FALSE((*environment)["HOME"].empty());
}

TEST(SessionNames, OnlyPositiveDecimals)
{
    EXPECT_EQ(ParseSessionName("12"), 12);
    // Empty input, letters, zero, signs, leading zeros, trailing letters and a value past the
    // int64 range all give 0.
    for (const char *name : {"", "c1", "0", "-3", "+3", "012", "3a", "99999999999999999999"})
        EXPECT_EQ(ParseSessionName(name), 0) << name;
}

// Per the labels and expected values, an override of 9 beats everything. As root, a worker value
// of "4" gives 4, while an unreadable value, or no value inside a unit, gives 0. Otherwise the
// audit session 3 wins, then logind's 2, then 0.
TEST(CurrentSessionRule, SourcesInOrder)
{
    const struct
    {
        const char *label;
        SessionSources sources;
        std::int64_t expected;
    } cases[] = {
        {"testing switch first", {std::int64_t {9}, true, "4", true, 3, 2}, 9},
        {"root worker", {std::nullopt, true, "4", true, 3, 2}, 4},
        {"root worker bad value, in unit", {std::nullopt, true, "x", true, 3, 2}, 0},
        {"root service in unit", {std::nullopt, true, std::nullopt, true, 3, 2}, 0},
        {"root outside a unit", {std::nullopt, true, std::nullopt, false, 3, 2}, 3},
        {"user ignores worker value", {std::nullopt, false, "4", true, 3, 2}, 3},
        {"logind when no audit session", {std::nullopt, false, std::nullopt, false, 0, 2}, 2},
        {"nothing", {std::nullopt, false, std::nullopt, false, 0, 0}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ResolveCurrentSession(c.sources), c.expected) << c.label;
}

} // namespace
} // namespace platform
