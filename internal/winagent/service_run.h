#pragma once

// The service mode: the supervisor's real children, the owner-UI lease reader, the event log and
// Execute, the handler that the service manager runs.

#include "internal/base/result.h"
#include "internal/winagent/supervisor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class ConsoleSessions;
class Identity;
} // namespace platform

namespace winagent {

inline constexpr const char *kLauncherName = "tovrin-ui";
inline constexpr const char *kEventSource = "TovrinAgent";

// The service's exit codes.
inline constexpr int kExitNotSystem = 1;
inline constexpr int kExitConfig = 2;
inline constexpr int kExitPrivileges = 3;
inline constexpr int kExitExecutable = 4;
inline constexpr int kExitBridge = 6;

// The owner's desktop application of the session's user holds its lease (platform's
// OwnerUILease) in that user's run folder.
bool ownerUIRunning(std::int64_t session, const platform::ConsoleSessions &sessions);

// The service's journal: SYSLOG_IDENTIFIER=TovrinAgent, PRIORITY error (3) or information (6),
// TOVRIN_EVENT_ID and MESSAGE; testing builds under the testbed's manager send the same fields to
// its journal socket.
void logEvent(EventId id, bool error, const std::string &text);

// The capabilities the children need: CAP_SETUID, CAP_SETGID and CAP_KILL in the effective set.
base::Status enableServicePrivileges();

// Starts this program as root (asUser false) or tovrin-ui beside it as the session's user.
base::Result<std::unique_ptr<Child>> launch(const std::string &executable, std::int64_t session,
    const std::vector<std::string> &args, bool asUser, const platform::ConsoleSessions &sessions);

// The service's run from start to stop; returns the service-specific exit code (0 after a
// normal stop).
int Execute(const std::string &configPath, platform::Identity &process);

} // namespace winagent
