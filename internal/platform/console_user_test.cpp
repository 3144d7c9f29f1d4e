/*
 * Tests account lookup, currentUser's HOME handling and RunAsAccount. The last test runs only as
 * root and switches to the nobody account. It then checks, from a second thread, a created file
 * and a refused open, that the switch held only on the calling thread and only during the call.
 */
#include "internal/platform/console_user.h"

#include "internal/platform/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace platform {
namespace {

// The raw system call reports the calling thread's own effective uid.
long threadEuid()
{
    return ::syscall(SYS_geteuid);
}

TEST(ConsoleUserTest, LooksUpAccountsFromTheUserDatabase)
{
    auto root = LookUpAccount(0);
    ASSERT_TRUE(root) << root.error().describe();
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->home, "/root");
    EXPECT_FALSE(root->groups.empty());

    // This uid is expected to have no entry in the user database.
    EXPECT_FALSE(LookUpAccount(4000000000u));
}

TEST(ConsoleUserTest, CurrentUserFollowsHome)
{
    ScopedEnv env;
    // The trailing slash must be trimmed away.
    env.set("HOME", "/somewhere/else/");
    auto me = SystemConsoleUsers().currentUser();
    ASSERT_TRUE(me);
    EXPECT_EQ(me->uid, ::geteuid());
    EXPECT_EQ(me->home, "/somewhere/else");
}

TEST(ConsoleUserTest, RefusesToActAsRoot)
{
    // A default UserAccount has uid 0.
    UserAccount root;
    bool ran = false;
    auto s = RunAsAccount(root, [&]() -> base::Status {
        ran = true;
        return {};
    });
    EXPECT_FALSE(s);
    EXPECT_FALSE(ran);
}

// Only the calling thread takes the account's identity, and only for the call.
TEST(ConsoleUserTest, RunsOnThisThreadAsTheAccountAndComesBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    auto account = LookUpAccount(nobody->pw_uid);
    ASSERT_TRUE(account);

    std::string dir = (std::filesystem::temp_directory_path() / "run-as-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // The folder is open to everyone so the account can create a file in it. The private folder,
    // mode 0700 and owned by root, must refuse it.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir + "/private").c_str(), 0700), 0);

    // A thread started before the switch keeps the process's identity throughout.
    std::promise<void> ask;
    std::promise<long> answer;
    // Waits until the switch has happened, then reports its own effective uid.
    std::thread other([&] {
        ask.get_future().wait();
        answer.set_value(threadEuid());
    });
    long otherThreadEuid = -1;
    struct stat created
    {
    };
    int privateOpen = 0;
    auto s = RunAsAccount(*account, [&]() -> base::Status {
        ask.set_value();
        otherThreadEuid = answer.get_future().get();
        // The new file's owner shows which uid created it.
        const int fd = ::open((dir + "/made").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        if (fd >= 0) {
            ::fstat(fd, &created);
            ::close(fd);
        }
        const int opened = ::open((dir + "/private").c_str(), O_RDONLY | O_DIRECTORY);
        // Stores the negated errno, so -EACCES shows the thread lacked root's access.
        privateOpen = opened >= 0 ? 1 : -errno;
        if (opened >= 0)
            ::close(opened);
        EXPECT_EQ(threadEuid(), static_cast<long>(nobody->pw_uid));
        return {};
    });
    other.join();
    ASSERT_TRUE(s) << s.error().describe();
    // Back on this thread, the identity must be root again.
    EXPECT_EQ(threadEuid(), 0);
    EXPECT_EQ(otherThreadEuid, 0);
    EXPECT_EQ(created.st_uid, nobody->pw_uid);
    EXPECT_EQ(privateOpen, -EACCES);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace platform
