#pragma once

// The system's service manager as the agent service uses it: whether its unit exists, its state
// and last exit code, start and stop, whether it starts at boot, which ordinary user may start,
// stop and query it, and programs run outside every unit (so that they outlive a stop of the
// unit that started them).
//
// Production speaks to systemd over the system bus (sd-bus); the service is the unit
// "tovrin-service.service" of Type=notify, its boot start is the unit's enable link, and owner
// rights are a polkit rule whose first line lists the owners ("// owners: <uid> ..."). Testing
// builds with HALCYRA_TEST_SERVICE_MANAGER set talk to the testbed's manager at that socket
// instead, which keeps the same files under the testing root.
//
// Calls block for at most their own time-out. Thread-safe.

#include "internal/base/result.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char *kAgentUnit = "tovrin-service.service";

// Owner rights, as bits: query configuration, query status, start, stop.
inline constexpr unsigned kRightQueryConfig = 0x01;
inline constexpr unsigned kRightQueryStatus = 0x04;
inline constexpr unsigned kRightStart = 0x10;
inline constexpr unsigned kRightStop = 0x20;
inline constexpr unsigned kOwnerRights = 0x35;

enum class StartType : unsigned char { Automatic, OnDemand };

struct ServiceStatus
{
    bool running = false;
    int lastExitCode = 0; // of the unit's main process when it last ended
    // Asked to stop, but its processes are still ending: neither running nor stopped yet.
    bool stopping = false;

    bool stopped() const { return !running && !stopping; }
};

// How systemd's ActiveState of a unit reads as a status: "active", "activating" and
// "reloading" run, "deactivating" is stopping, anything else has stopped.
ServiceStatus SystemdStatus(const std::string &activeState, int lastExitCode);

class ServiceManager
{
public:
    virtual ~ServiceManager() = default;

    virtual base::Result<bool> exists(const std::string &unit) = 0;
    // Error "service not found" for an unknown unit, as for every call below.
    virtual base::Result<ServiceStatus> status(const std::string &unit) = 0;
    virtual base::Status start(const std::string &unit) = 0;
    // Returns once the unit has stopped (SIGTERM, then SIGKILL to all of it after its time-out).
    virtual base::Status stop(const std::string &unit) = 0;
    // Asks the unit to stop and returns without waiting; status() tells when it has stopped
    // (stopped(), not only no longer running).
    // A caller that must not wait longer than its own limit polls instead of calling stop().
    // A manager that can only stop and wait does that.
    virtual base::Status requestStop(const std::string &unit) { return stop(unit); }
    virtual base::Result<StartType> startType(const std::string &unit) = 0;
    virtual base::Status setStartType(const std::string &unit, StartType type) = 0;
    // Lets uid use the given rights on the unit, keeping the owners already granted.
    virtual base::Status grantOwner(const std::string &unit, std::uint32_t uid, unsigned rights)
        = 0;
    // Starts a program outside every unit; returns an id for waitDetached.
    virtual base::Result<std::string> runDetached(
        const std::vector<std::string> &argv, const std::map<std::string, std::string> &env)
        = 0;
    // Waits for a detached program's exit code. Error "timeout" when it runs on.
    virtual base::Result<int> waitDetached(const std::string &id, std::chrono::milliseconds timeout)
        = 0;
};

// The testbed's manager in testing builds with HALCYRA_TEST_SERVICE_MANAGER, else systemd.
ServiceManager &SystemServiceManager();
// A client of the testbed's manager listening at socketPath.
std::unique_ptr<ServiceManager> TestbedServiceManager(const std::string &socketPath);
// systemd over the system bus. Error "system bus unavailable" from every call when none answers.
std::unique_ptr<ServiceManager> SystemdServiceManager();

// The files both managers keep.
struct UnitFile
{
    std::vector<std::string> execStart; // the command line, split as systemd splits it
    std::map<std::string, std::string> environment;
    std::chrono::milliseconds timeoutStop {90000};
};
// Reads [Service] ExecStart=, Environment= and TimeoutStopSec= (seconds, or with "ms"/"s").
base::Result<UnitFile> ParseUnitFile(const std::string &text);

// The polkit rule that lets its owners start, stop and query one unit. Its first line is
// "// owners: <uid> <uid> ...", from which MergeOwnerRule reads the owners already granted.
std::string OwnerRule(const std::string &unit, const std::vector<std::uint32_t> &owners);
std::vector<std::uint32_t> RuleOwners(const std::string &rule);
// The rule's text with uid added (kept sorted, once).
std::string MergeOwnerRule(const std::string &unit, const std::string &existing, std::uint32_t uid);

// Where the managers keep their files, below the testing root in testing builds.
std::string unitFilePath(const std::string &unit);
std::string enableLinkPath(const std::string &unit);
std::string ownerRulePath(const std::string &unit);

} // namespace platform
