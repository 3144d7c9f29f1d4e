#pragma once

// A settable ConsoleUsers for tests. Not thread-safe: set everything before handing it out.

#include "internal/platform/console_user.h"

#include <optional>

namespace platform {

class FakeConsoleUsers : public ConsoleUsers
{
public:
    base::Result<UserAccount> consoleUser() const override
    {
        if (!m_console)
            return base::fail("no interactive session");
        return *m_console;
    }
    base::Result<UserAccount> currentUser() const override
    {
        if (!m_current)
            return base::fail("unknown user");
        return *m_current;
    }

    // nullopt: nobody is at the console.
    void setConsoleUser(std::optional<UserAccount> account) { m_console = std::move(account); }
    void setCurrentUser(std::optional<UserAccount> account) { m_current = std::move(account); }

private:
    std::optional<UserAccount> m_console;
    std::optional<UserAccount> m_current;
};

} // namespace platform
