#pragma once

// Who this process runs as. On Linux the service account is root started by the service
// manager and "elevated" is euid 0; the session is the kernel's audit session id.
//
// Logic takes an Identity& so tests can hand it a FakeIdentity; the free functions ask the
// real one. Thread-safe.

#include <cstdint>
#include <optional>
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

// What decides the current session, gathered so the rule can be tested on its own.
struct SessionSources
{
    std::optional<std::int64_t> testing; // HALCYRA_TEST_SESSION (testing builds)
    bool root = false; // euid 0
    std::optional<std::string> tovrinSession; // TOVRIN_SESSION: the worker's, set by its supervisor
    bool inManagerUnit = false; // INVOCATION_ID is set: started by the service manager
    std::int64_t audit = 0; // /proc/self/sessionid, 0 when unset
    std::int64_t logind = 0; // logind's session of the process, 0 when none or not decimal
};

// The testing switch; for root the worker's TOVRIN_SESSION (a positive decimal), else 0 inside
// a service manager's unit (the service itself is in no session); then the audit session,
// logind's session, else 0.
std::int64_t ResolveCurrentSession(const SessionSources &sources);

// Where the person behind an elevated process shows, gathered so the rule can be tested on its
// own.
struct ElevatedOwnerSources
{
    bool inManagerUnit = false; // INVOCATION_ID is set: started by the service manager
    std::optional<std::string> pkexecUid; // PKEXEC_UID
    std::optional<std::string> sudoUid; // SUDO_UID
    std::optional<std::string> loginUid; // /proc/self/loginuid
};

// Nobody inside a service manager's unit (that is the service itself); else the first of
// PKEXEC_UID, SUDO_UID and the audit login uid that is there decides: its uid when it is one,
// else nobody. The audit's "unset" value is nobody.
std::optional<std::uint32_t> ResolveElevatedOwner(const ElevatedOwnerSources &sources);

// The user who approved this process's elevation (pkexec, sudo, or the login it came from), or
// nobody: the service account has no person behind it.
std::optional<std::uint32_t> elevatedOwnerUid();

// What the given content of /proc/self/sessionid means: the id, or 0 for "not set" and for
// anything unreadable.
std::int64_t ParseAuditSessionId(std::string_view text);

} // namespace platform
