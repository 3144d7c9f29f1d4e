/*
 * Answers "who is this process" on Linux from the effective uid, the password database,
 * environment variables and /proc, and lets testing builds override identity and session through
 * HALCYRA_TEST_* variables. All free functions forward to one function-local LinuxIdentity.
 * Session and elevated-owner lookups are split in two: currentSession and elevatedOwnerUid only
 * gather raw inputs into SessionSources or ElevatedOwnerSources, and the pure Resolve functions
 * apply the precedence, so tests can drive the rules without touching the process. Nothing is
 * cached; every call reads its inputs anew.
 */
#include "internal/platform/identity.h"

#include "internal/platform/console_sessions.h"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

namespace platform {
namespace {

// The kernel's value for "no audit session".
constexpr std::uint64_t kUnsetSession = 4294967295u;

// Testing builds can present the process as the service account or as an ordinary user, so
// both sides of a check run in CI (which runs as root).
std::optional<bool> testIdentity()
{
#ifdef HALCYRA_TESTING
    // Only the exact values "system" and "user" count; any other value, like an unset variable,
    // gives nullopt so the real euid decides.
    if (const char *v = std::getenv("HALCYRA_TEST_IDENTITY")) {
        const std::string_view value(v);
        if (value == "system")
            return true;
        if (value == "user")
            return false;
    }
#endif
    return std::nullopt;
}

std::optional<std::int64_t> testSession()
{
#ifdef HALCYRA_TESTING
    // The whole value must be a decimal int64 (a leading minus is accepted); "4x" or an empty
    // value falls through to nullopt, leaving the real session in charge.
    if (const char *v = std::getenv("HALCYRA_TEST_SESSION")) {
        const std::string_view value(v);
        std::int64_t session = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), session);
        if (ec == std::errc() && end == value.data() + value.size())
            return session;
    }
#endif
    return std::nullopt;
}

class LinuxIdentity final : public Identity
{
public:
    // Both this and isElevated use the same test, the override or else euid 0, so on this platform
    // system and elevated never differ.
    bool isSystem() const override { return testIdentity().value_or(::geteuid() == 0); }
    bool isElevated() const override { return testIdentity().value_or(::geteuid() == 0); }
    // The testing switch is not consulted: it changes how the process presents itself, not its
    // uid.
    std::uint32_t currentUid() const override { return ::geteuid(); }

    std::string currentUserName() const override
    {
        const uid_t uid = ::geteuid();
        // sysconf may report no limit (-1); a 16384-byte buffer is used then.
        const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry {};
        passwd *found = nullptr;
        // A missing entry and an entry with an empty name are treated alike, so uid 1234 without a
        // name yields "1234".
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found
            && found->pw_name && found->pw_name[0] != '\0')
            return found->pw_name;
        return std::to_string(uid);
    }

    std::int64_t currentSession() const override
    {
        SessionSources sources;
        sources.testing = testSession();
        sources.root = ::geteuid() == 0;
        if (const char *worker = std::getenv("TOVRIN_SESSION"))
            sources.tovrinSession = worker;
        sources.inManagerUnit = std::getenv("INVOCATION_ID") != nullptr;
        // A missing or unreadable file leaves audit at 0, which lets logind decide below.
        std::ifstream in("/proc/self/sessionid");
        std::string text;
        if (std::getline(in, text))
            sources.audit = ParseAuditSessionId(text);
        // logind is asked only when there is no audit session, since ResolveCurrentSession prefers
        // a positive audit id. Pid 0 means this process; free(nullptr) is harmless when no string
        // came back.
        if (sources.audit == 0) {
            char *session = nullptr;
            if (::sd_pid_get_session(0, &session) >= 0 && session)
                sources.logind = ParseSessionName(session);
            std::free(session);
        }
        return ResolveCurrentSession(sources);
    }
};

} // namespace

Identity &SystemIdentity()
{
    // Constructed on first use; C++ makes that initialisation thread-safe.
    static LinuxIdentity identity;
    return identity;
}

bool IsSystem()
{
    return SystemIdentity().isSystem();
}

bool IsElevated()
{
    return SystemIdentity().isElevated();
}

std::uint32_t CurrentUid()
{
    return SystemIdentity().currentUid();
}

std::string CurrentUserName()
{
    return SystemIdentity().currentUserName();
}

std::int64_t CurrentSession()
{
    return SystemIdentity().currentSession();
}

std::int64_t ResolveCurrentSession(const SessionSources &sources)
{
    // Example: root, INVOCATION_ID set, audit 3: a TOVRIN_SESSION that parses positive wins;
    // without one the result is 0, not 3. A non-root process ignores TOVRIN_SESSION and gets 3.
    if (sources.testing)
        return *sources.testing;
    if (sources.root) {
        if (sources.tovrinSession) {
            if (const std::int64_t worker = ParseSessionName(*sources.tovrinSession); worker > 0)
                return worker;
        }
        if (sources.inManagerUnit)
            return 0;
    }
    // Only a positive audit id counts; otherwise logind's value is returned, which may be 0.
    if (sources.audit > 0)
        return sources.audit;
    return sources.logind;
}

std::optional<std::uint32_t> ResolveElevatedOwner(const ElevatedOwnerSources &sources)
{
    if (sources.inManagerUnit)
        return std::nullopt;
    // The first present source decides even when it is bad: PKEXEC_UID "x" with SUDO_UID "1001"
    // gives nobody, not 1001.
    for (const auto *source : {&sources.pkexecUid, &sources.sudoUid, &sources.loginUid}) {
        if (!*source)
            continue;
        std::string_view text = **source;
        // Trailing newlines and spaces go ("1001\n" gives 1001); leading ones stay, so " 1001" is
        // rejected.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.remove_suffix(1);
        std::uint32_t uid = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
        // Parsing into uint32 rejects "-5" and "99999999999"; the unset value fits uint32, so it
        // is compared explicitly.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()
            || uid == kUnsetSession)
            return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> elevatedOwnerUid()
{
    ElevatedOwnerSources sources;
    sources.inManagerUnit = std::getenv("INVOCATION_ID") != nullptr;
    if (const char *uid = std::getenv("PKEXEC_UID"))
        sources.pkexecUid = uid;
    if (const char *uid = std::getenv("SUDO_UID"))
        sources.sudoUid = uid;
    // Only the first line is taken; an unreadable file leaves loginUid absent.
    std::ifstream in("/proc/self/loginuid");
    if (std::string text; std::getline(in, text))
        sources.loginUid = text;
    return ResolveElevatedOwner(sources);
}

std::int64_t ParseAuditSessionId(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // "99999999999999999999999" overflows uint64 and gives 0 here.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return 0;
    // Ids above int64's maximum would turn negative in the cast below, so they count as unset too.
    if (id == kUnsetSession
        || id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return 0;
    return static_cast<std::int64_t>(id);
}

} // namespace platform
