#pragma once

// The person at the computer. A host running as root (the service's worker) does its users'
// file work as the user of the console seat's active session, never as root; a host running as
// an ordinary user works as itself.
//
// Logic takes a ConsoleUsers& so tests can hand it a FakeConsoleUsers. Thread-safe.

#include "internal/base/result.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct UserAccount
{
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups; // supplementary groups, the primary one included
    std::string name;
    std::string home; // the profile folder
};

class ConsoleUsers
{
public:
    virtual ~ConsoleUsers() = default;
    // The user of the active session on the console seat (logind's seat0). Errors:
    // "no interactive session" when no user session is active there.
    virtual base::Result<UserAccount> consoleUser() const = 0;
    // The account this process runs as. Its home follows $HOME when set, as every per-user
    // folder does.
    virtual base::Result<UserAccount> currentUser() const = 0;
};

ConsoleUsers &SystemConsoleUsers();

// The account of a user id from the user database, with its groups. Error "unknown user".
base::Result<UserAccount> LookUpAccount(std::uint32_t uid);

// Runs fn on the calling thread with the account's user id, group id and groups as the thread's
// effective identity, then restores the thread's own. Only the calling thread changes (raw
// system calls, not the C library's process-wide wrappers), so other threads keep running as
// before. Needs root; the account may not be root. When the thread's identity cannot be restored
// the process exits at once with code 1: it must never go on as the wrong user.
base::Status RunAsAccount(const UserAccount &account, const std::function<base::Status()> &fn);

} // namespace platform
