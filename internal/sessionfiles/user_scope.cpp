/*
 * Builds the UserScope a file session works under. A host that is not the system identity uses the
 * current user's home and the configuration folder of this process, and its run calls each
 * operation directly. A system host instead takes the console user and refuses root or a home that
 * is not absolute. It derives the configuration folder from that home, and its run hands each
 * operation to platform::RunAsAccount.
 */
#include "internal/sessionfiles/user_scope.h"

#include "internal/platform/folders.h"

namespace sessionfiles {

base::Result<UserScope> userScope(
    const platform::Identity &identity, const platform::ConsoleUsers &users)
{
    UserScope scope;
    if (!identity.isSystem()) {
        auto me = users.currentUser();
        if (!me)
            return base::fail(me.error());
        scope.profile = me->home;
        scope.configHome = platform::configHome();
        scope.run = [](const Operation &operation) { return operation(); };
        scope.dispose = [] {};
        return scope;
    }

    auto console = users.consoleUser();
    if (!console)
        return base::fail(console.error());
    // A uid of 0 is refused, so a system host never works with root's rights through this scope.
    if (console->uid == 0)
        return base::fail("invalid owner token");
    if (console->home.empty() || console->home.front() != '/')
        return base::fail("invalid owner profile");
    scope.profile = console->home;
    // Not this process's environment: the console user's own configuration folder.
    scope.configHome = console->home + (console->home == "/" ? ".config" : "/.config");
    // The account is captured by value, so run keeps working after console goes out of scope.
    scope.run = [account = *console](const Operation &operation) {
        return platform::RunAsAccount(account, operation);
    };
    scope.dispose = [] {};
    return scope;
}

} // namespace sessionfiles
