#pragma once

// The agent service's own unit in the service manager: whether it starts at boot, a stop shortly
// after a reply has left, and the maintenance mode that lets the installing owner start, stop and
// query it without administrator rights.

#include "internal/base/result.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace platform {
class Identity;
class ServiceManager;
} // namespace platform

namespace winagent {

inline constexpr std::chrono::milliseconds kStopDelay {150};

// Fails with the manager's error when the unit is not registered, so that every caller below
// acts on the installed service only.
base::Status openOwnService(platform::ServiceManager &manager);
// True only when the unit starts at boot; any failure reads as false.
bool serviceAutostart(platform::ServiceManager &manager);
// Boot start on (automatic) or off (on demand); nothing else of the unit changes.
base::Status setServiceAutostart(platform::ServiceManager &manager, bool on);

// Stops the unit kStopDelay after stopSoon() returned, on a thread of its own, so that the reply
// that asked for it leaves first. The destructor ends a stop that has not begun and joins the
// thread. One stop at a time; a second request while one waits is the same stop, and one made
// after the stop was sent asks for another.
class ServiceStopper
{
public:
    explicit ServiceStopper(platform::ServiceManager &manager);
    ~ServiceStopper();
    ServiceStopper(const ServiceStopper &) = delete;
    ServiceStopper &operator=(const ServiceStopper &) = delete;

    // stopOwnServiceSoon: the unit must exist, then the stop is scheduled.
    base::Status stopSoon();

private:
    void run();

    platform::ServiceManager &m_manager;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_closing = false;
    bool m_requested = false;
    std::thread m_thread;
};

// The mode "--configure-owner-control": adds the owner of the configuration to the owners that
// may start, stop and query the unit. Errors: "administrator required" (nothing read or
// changed), LoadConfig's, "installing owner's user SID required", the manager's ("service not
// found" for an unregistered unit). A second run leaves the same rights.
base::Status ConfigureOwnerControl(
    const std::string &configPath, platform::Identity &process, platform::ServiceManager &manager);

} // namespace winagent
