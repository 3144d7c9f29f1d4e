#pragma once

// Whose rights a file session uses. A host running as an ordinary user works as itself, in its
// own home. A host running as root (the service's worker) works as the user of the console seat
// and never as root: each operation runs with that user's uid, gid and groups as the identity of
// the calling thread, restored right after.

#include "internal/base/result.h"
#include "internal/platform/console_user.h"
#include "internal/platform/identity.h"

#include <functional>
#include <string>

namespace sessionfiles {

using Operation = std::function<base::Status()>;

struct UserScope
{
    // The user's profile folder (a full host path).
    std::string profile;
    // The user's configuration folder (where the user's folder names are kept).
    std::string configHome;
    // Runs one operation as the user, on the calling thread, and returns its error (or the error
    // of taking the user's identity, and then the operation does not run).
    std::function<base::Status(const Operation &)> run;
    // Releases the identity when the session ends.
    std::function<void()> dispose;
};

// Errors: "no interactive session" (nobody at the console), "invalid owner token" (the console
// user is root), or the error of looking the user up.
base::Result<UserScope> userScope(
    const platform::Identity &identity, const platform::ConsoleUsers &users);

} // namespace sessionfiles
