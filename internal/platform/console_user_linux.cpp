/*
 * Finds the console user, the current user and user accounts on Linux, and switches one thread's
 * identity. consoleUser reads the seat file through SystemConsoleSessions when testSeatFile names
 * one; otherwise it asks logind for seat0's active session and accepts only a session of class
 * "user". Both paths end in LookUpAccount, which reads the password and group databases.
 * RunAsAccount changes the calling thread's groups, group id and user id with raw system calls,
 * then runs the callback. After the first change succeeds, each way out goes through
 * restoreOrExit, which ends the process if restoring fails.
 */
#include "internal/platform/console_user.h"

#include "internal/platform/console_sessions.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// Keeps an id unchanged in setres[ug]id.
constexpr long kKeep = -1;

// When sysconf gives no limit (-1), 16384 bytes are used.
std::vector<char> passwdBuffer()
{
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

class LinuxConsoleUsers final : public ConsoleUsers
{
public:
    base::Result<UserAccount> consoleUser() const override
    {
        if (!testSeatFile().empty()) {
            ConsoleSessions &seat = SystemConsoleSessions();
            // An active id with no session yields 0 and then no user, so the call fails with "no
            // interactive session".
            auto uid = seat.sessionUser(seat.activeConsoleSession());
            if (!uid)
                return base::fail("no interactive session");
            auto account = LookUpAccount(*uid);
            if (!account)
                return account;
            // The session's HOME replaces the database home, e.g. /home/desk for uid 65534.
            if (auto env = seat.sessionEnvironment(seat.activeConsoleSession()); env)
                account->home = (*env)["HOME"];
            return account;
        }
        char *session = nullptr;
        uid_t uid = 0;
        // Besides the session name, this yields the session owner's uid, which is looked up at the
        // end.
        if (::sd_seat_get_active("seat0", &session, &uid) < 0 || !session)
            return base::fail("no interactive session");
        // Frees the session name on every return below.
        std::unique_ptr<char, decltype(&std::free)> sessionOwner(session, &std::free);
        // The logon screen runs as a greeter account of its own: nobody is signed in yet.
        char *sessionClass = nullptr;
        if (::sd_session_get_class(session, &sessionClass) < 0 || !sessionClass)
            return base::fail("no interactive session");
        const bool user = std::strcmp(sessionClass, "user") == 0;
        std::free(sessionClass);
        if (!user)
            return base::fail("no interactive session");
        return LookUpAccount(uid);
    }

    base::Result<UserAccount> currentUser() const override
    {
        auto account = LookUpAccount(static_cast<std::uint32_t>(::geteuid()));
        if (!account)
            return account;
        // Only an absolute HOME is taken. Trailing slashes are trimmed, but a lone "/" is kept, so
        // "/somewhere/else/" becomes "/somewhere/else".
        if (const char *home = std::getenv("HOME"); home && home[0] == '/') {
            account->home = home;
            while (account->home.size() > 1 && account->home.back() == '/')
                account->home.pop_back();
        }
        return account;
    }
};

// Restores the thread's identity; anything else would leave it acting as the wrong user.
void restoreOrExit(uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
{
    // Only the effective ids change; real and saved ids are kept, as RunAsAccount changed them.
    // Groups go back to the list read before the switch.
    if (::syscall(SYS_setresuid, kKeep, static_cast<long>(uid), kKeep) != 0
        || ::syscall(SYS_setresgid, kKeep, static_cast<long>(gid), kKeep) != 0
        || ::syscall(SYS_setgroups, static_cast<long>(groups.size()), groups.data()) != 0)
        ::_exit(1);
}

} // namespace

// One shared instance; it holds no state.
ConsoleUsers &SystemConsoleUsers()
{
    static LinuxConsoleUsers users;
    return users;
}

base::Result<UserAccount> LookUpAccount(std::uint32_t uid)
{
    std::vector<char> buffer = passwdBuffer();
    passwd entry {};
    passwd *found = nullptr;
    // A non-zero return is a lookup error and a null result means no entry; both give "unknown
    // user".
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return base::fail("unknown user");
    UserAccount account;
    account.uid = uid;
    account.gid = found->pw_gid;
    account.name = found->pw_name ? found->pw_name : "";
    account.home = found->pw_dir ? found->pw_dir : "";
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    // getgrouplist returns -1 when the list does not fit and sets count to the size it needs. If
    // count did not grow, the buffer doubles instead, e.g. from 32 to 64.
    while (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()))
            count = static_cast<int>(groups.size()) * 2;
        groups.resize(static_cast<std::size_t>(count));
    }
    // After success, count holds the real number, so this trims the buffer to it.
    groups.resize(static_cast<std::size_t>(count));
    account.groups.assign(groups.begin(), groups.end());
    return account;
}

base::Status RunAsAccount(const UserAccount &account, const std::function<base::Status()> &fn)
{
    // Checked before any system call, so fn never runs as uid 0.
    if (account.uid == 0)
        return base::fail("refusing to act as root");
    // Per-thread values: the kernel keeps credentials per thread, only glibc's setters are
    // process-wide.
    const auto uid = static_cast<uid_t>(::syscall(SYS_geteuid));
    const auto gid = static_cast<gid_t>(::syscall(SYS_getegid));
    // Only a thread whose effective uid is root may switch; its saved gid and groups are restored
    // later.
    if (uid != 0)
        return base::fail("switching users needs root");
    // A size of 0 asks only for the count of supplementary groups.
    const long count = ::syscall(SYS_getgroups, 0L, nullptr);
    if (count < 0)
        return base::fail(base::Error::system(errno, "read groups"));
    std::vector<gid_t> own(static_cast<std::size_t>(count));
    if (count > 0 && ::syscall(SYS_getgroups, count, own.data()) != count)
        return base::fail(base::Error::system(errno, "read groups"));

    const std::vector<gid_t> groups(account.groups.begin(), account.groups.end());
    // Groups and gid are set while the thread is still effectively root. After the uid drop they
    // would be refused. A failure here changed nothing, so nothing is restored.
    if (::syscall(SYS_setgroups, static_cast<long>(groups.size()), groups.data()) != 0)
        return base::fail(base::Error::system(errno, "set groups"));
    if (::syscall(SYS_setresgid, kKeep, static_cast<long>(account.gid), kKeep) != 0) {
        const int e = errno;
        restoreOrExit(uid, gid, own);
        return base::fail(base::Error::system(e, "set group"));
    }
    // Dropping the effective uid also clears the effective capabilities of this thread; the
    // saved uid stays root so the switch back is allowed.
    if (::syscall(SYS_setresuid, kKeep, static_cast<long>(account.uid), kKeep) != 0) {
        const int e = errno;
        restoreOrExit(uid, gid, own);
        return base::fail(base::Error::system(e, "set user"));
    }
    // The destructor restores the identity when fn returns or an exception leaves it, so the
    // thread never goes on as the account.
    struct Restore
    {
        uid_t uid;
        gid_t gid;
        const std::vector<gid_t> &groups;
        ~Restore() { restoreOrExit(uid, gid, groups); }
    } restore {uid, gid, own};
    return fn();
}

} // namespace platform
