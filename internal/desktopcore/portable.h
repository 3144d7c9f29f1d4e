#pragma once

// The portable host: this computer reachable without the installed agent service. The core runs
// the host's signalling loop in its own process with a device identity kept in a per-user state
// folder <configuration folder>/HalcyraRemote/portable/<24 hex digits of the origin's SHA-256>,
// held by one lock per folder so that two cores of the user never host the same identity.
//
// Threads: start, snapshot and action run on the core's worker; the run loop, its discovery
// endpoint and the host loop's callbacks run on the same thread (it needs a Qt event loop).
// The host's flags are kept under one mutex, which is never held while waiting. Whoever ends
// the host calls cancel() and then waits for done().

#include "internal/agent/discovery.h"
#include "internal/agent/enroll.h"
#include "internal/agent/host.h"
#include "internal/base/cancel.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/identity/identity.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace base {
class Clock;
}
namespace platform {
class DataProtection;
class Identity;
} // namespace platform

namespace desktopcore {

inline constexpr std::chrono::seconds kPortableFirstBackoff {1};
inline constexpr std::chrono::seconds kPortableMaxBackoff {30};

// What the portable host is handed from outside desktopcore, and what tests replace.
struct PortableOptions
{
    // The session overlay (shown while a controller is connected); given the controller label
    // and the stop of every session, it answers the overlay's close function. A session whose
    // overlay cannot be shown ends at once; so does every session while this is empty.
    agent::SessionUI show;
    // The owner's side of each accepted session's chat.
    std::function<void(base::CancellationToken, std::shared_ptr<sessionchat::Session>)> chat;
    // Whether the agent service exists; an error when that cannot be told. Default: absent
    // (the core's main asks the system's service manager).
    std::function<base::Result<bool>()> servicePresence;
    // The installed service's status through its control pipe; the real pipe when empty.
    std::function<QCoro::Task<base::Result<base::json::Value>>()> serviceStatus;
    // The process identity (service account check); the system's when null.
    platform::Identity *identity = nullptr;
    // Seals the identity in user scope; the system's when null.
    platform::DataProtection *protection = nullptr;
    // Back-off waits, and the host loop's time unless its hooks name another clock.
    base::Clock *clock = nullptr;
    // The computer's name for a new identity; gethostname when empty.
    std::function<std::string()> hostName;
    // The discovery endpoint's port; DiscoveryPort() when unset.
    std::optional<quint16> discoveryPort;
    agent::EnrollSettings enroll;
    agent::RunHooks run;
};

// False for the service account and for elevated processes.
bool ordinaryUser(platform::Identity *identity = nullptr);

// The state folder of an origin under a configuration folder.
std::string portableStateDirectory(const std::string &configHome, const std::string &origin);

// Takes the lock of a state folder; the returned function releases it. Any failure, the lock
// held elsewhere or a lock folder that is not private, is PORTABLE_ALREADY_RUNNING with the
// real reason as its cause.
base::Result<std::function<void()>> lockPortable(const std::string &stateDir);

class PortableHost : public std::enable_shared_from_this<PortableHost>
{
public:
    struct Private;
    PortableHost(std::unique_ptr<Private> d);
    ~PortableHost();
    PortableHost(const PortableHost &) = delete;
    PortableHost &operator=(const PortableHost &) = delete;

    // The host-state object: 15 keys.
    base::json::Value snapshot() const;
    // The owner's actions by name; a failed one changes neither the identity, its file nor a
    // flag. start is not among them: a host that exists refuses it with INVALID_COMMAND.
    base::Result<base::json::Value> action(const std::string &name, const std::string &value);

    // Ends the host: the running attempt ends, then the loop, then the lock is released.
    void cancel();
    // Canceled once the run loop has ended and the lock is free again.
    base::CancellationToken done() const;
    const std::string &directory() const;

private:
    friend QCoro::Task<> runPortable(std::shared_ptr<PortableHost> host);
    std::unique_ptr<Private> d;
};

// Checks everything, enrols on first use, and starts the run loop; the host ends with context.
// Errors in order: HOST_ATTACHMENT_UNAVAILABLE (service account), EXISTING_SERVICE_UNAVAILABLE
// (the service exists or cannot be asked about), NATIVE_BUNDLE_INVALID (the host engine beside
// the client engine), then those of startPortableInDirectory.
QCoro::Task<base::Result<std::shared_ptr<PortableHost>>> startPortable(
    base::CancellationToken context, std::string origin, std::string clientPath,
    PortableOptions options = {});

// Errors: VerifyEngine's, PORTABLE_STATE_WRITE_FAILED (the folder or the new identity cannot be
// written), PORTABLE_ALREADY_RUNNING, PORTABLE_ENROLL_FAILED, PORTABLE_IDENTITY_UNAVAILABLE (an
// unreadable identity, or one of another server), a save error. After a failure the lock is
// free and no host exists.
QCoro::Task<base::Result<std::shared_ptr<PortableHost>>> startPortableInDirectory(
    base::CancellationToken context, std::string origin, std::string enginePath,
    std::string stateDir, PortableOptions options = {});

} // namespace desktopcore
