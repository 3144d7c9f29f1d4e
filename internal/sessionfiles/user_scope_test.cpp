/*
 * Exercises userScope on both of its paths through the SessionTest fixture, whose identity and
 * console users are set per case. The first two cases stay in memory. The third needs a root
 * process: it makes the unprivileged "nobody" account the console user and drives a real session
 * through call(). It then checks the owner of what the session creates, and checks that the
 * session cannot reach what only root may read.
 */
#include "internal/sessionfiles/test_support.h"

#include <pwd.h>

namespace sessionfiles {
namespace {

using namespace testing;

class UserScopeTest : public SessionTest
{
};

TEST_F(UserScopeTest, AnOrdinaryHostWorksAsItselfInItsHome)
{
    auto scope = userScope(m_identity, m_users);
    ASSERT_TRUE(scope) << scope.error().describe();
    // The configuration folder comes from the fixture's configuration root under m_base, not from
    // the home, as the ordinary path uses platform::configHome().
    EXPECT_EQ(scope->profile, m_home.string());
    EXPECT_EQ(scope->configHome, (m_base / "config").string());
    bool ran = false;
    EXPECT_TRUE(scope->run([&]() -> base::Status {
        ran = true;
        return {};
    }));
    EXPECT_TRUE(ran);
    scope->dispose();
}

TEST_F(UserScopeTest, AHostRunningAsRootNeedsAnOrdinaryConsoleUser)
{
    m_identity.setSystem(true);
    auto none = userScope(m_identity, m_users);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no interactive session");
    // A session over the same services cannot be opened either while no scope can be built.
    EXPECT_FALSE(New(m_services));

    // The home "/root" is absolute, so only the uid 0 rule can reject this account.
    m_users.setConsoleUser(platform::UserAccount {0, 0, {0}, "root", "/root"});
    auto root = userScope(m_identity, m_users);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().text(), "invalid owner token");
    EXPECT_FALSE(New(m_services));
}

// The real switch: as root, with nobody at the console, the session's files are nobody's and
// what only root may read stays closed.
TEST_F(UserScopeTest, RootHostActsAsTheConsoleUser)
{
    // Changing the calling thread's identity needs root, so elsewhere the case is skipped, not
    // failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    auto account = platform::LookUpAccount(nobody->pw_uid);
    ASSERT_TRUE(account);
    account->home = m_home.string();
    // With 0711, nobody can pass through m_base to the home below it but cannot list m_base
    // itself.
    ASSERT_EQ(::chmod(m_base.c_str(), 0711), 0);
    ASSERT_EQ(::chown(m_home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    fs::create_directories(m_home / "private");
    writeFile(m_home / "private" / "f", "root only");
    // The folder and the file stay root's with owner-only modes, so each access as nobody below
    // must be denied.
    ASSERT_EQ(::chmod((m_home / "private").c_str(), 0700), 0);
    writeFile(m_home / "rootfile", "root only");
    ASSERT_EQ(::chmod((m_home / "rootfile").c_str(), 0600), 0);
    m_identity.setSystem(true);
    m_users.setConsoleUser(*account);

    const Response hello = call("hello");
    EXPECT_CODE(hello, "");
    EXPECT_EQ(hello.root, m_home.string());

    Request begin = request("begin", "made.txt");
    begin.size = 2;
    ASSERT_TRUE(call(begin).ok);
    Request write = request("write");
    write.data = "hi";
    ASSERT_TRUE(call(write).ok);
    EXPECT_CODE(call("finish"), "");
    EXPECT_CODE(call("mkdir", "made-dir"), "");
    struct stat st
    {
    };
    ASSERT_EQ(::stat((m_home / "made.txt").c_str(), &st), 0);
    // An owner of nobody shows that the write and the mkdir ran with nobody's uid, not with
    // root's.
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    ASSERT_EQ(::stat((m_home / "made-dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);

    EXPECT_CODE(call("list", "private"), "ACCESS_DENIED");
    EXPECT_CODE(call("read-open", "private/f"), "ACCESS_DENIED");
    EXPECT_CODE(call("read-open", "rootfile"), "ACCESS_DENIED");
    EXPECT_CODE(call("remove", "private"), "ACCESS_DENIED");
    EXPECT_EQ(readFile(m_home / "private" / "f"), "root only");
    // After all those calls, run has put the thread's root identity back.
    EXPECT_EQ(::geteuid(), 0u); // the test's thread is itself again
}

} // namespace
} // namespace sessionfiles
