#pragma once

// Who this process runs as. On Linux the service account is root started by the service
// manager and "elevated" is euid 0; the session is the kernel's audit session id.
//
// Logic takes an Identity& so tests can hand it a FakeIdentity; the free functions ask the
// real one. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Identity
{
public:
    virtual ~Identity() = default;

    // The process runs as the service account.
    virtual bool isSystem() const = 0;
    // The process has administrator rights.
    virtual bool isElevated() const = 0;
    // The effective user id.
    virtual std::uint32_t currentUid() const = 0;
    // The effective user's login name, or the uid in decimal when it has none.
    virtual std::string currentUserName() const = 0;
    // The login session, 0 when unknown.
    virtual std::int64_t currentSession() const = 0;
};

Identity &SystemIdentity();

bool IsSystem();
bool IsElevated();
std::uint32_t CurrentUid();
std::string CurrentUserName();
std::int64_t CurrentSession();

// What the given content of /proc/self/sessionid means: the id, or 0 for "not set" and for
// anything unreadable.
std::int64_t ParseAuditSessionId(std::string_view text);

} // namespace platform
