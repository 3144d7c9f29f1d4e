/*
 * Boot-start setting, delayed stopping and owner rights for the agent's own unit, all through a
 * ServiceManager the caller passes in. Each call that changes or stops the unit first runs
 * openOwnService, so an unregistered unit fails before anything is attempted. ServiceStopper's two
 * flags are guarded by one mutex and shared by stopSoon, the worker's run loop and the destructor,
 * and the condition variable wakes run when either flag changes.
 */
#include "internal/winagent/service_control.h"

#include "internal/platform/identity.h"
#include "internal/platform/service_manager.h"
#include "internal/winagent/config.h"
#include "internal/winagent/protected_path.h"

namespace winagent {

base::Status openOwnService(platform::ServiceManager &manager)
{
    // A failed query passes its error on; a successful query that finds no unit becomes "service
    // not found".
    auto exists = manager.exists(platform::kAgentUnit);
    if (!exists)
        return base::fail(exists.error());
    if (!*exists)
        return base::fail("service not found");
    return {};
}

bool serviceAutostart(platform::ServiceManager &manager)
{
    auto type = manager.startType(platform::kAgentUnit);
    // A failed query and any start type other than Automatic both give false.
    return type && *type == platform::StartType::Automatic;
}

base::Status setServiceAutostart(platform::ServiceManager &manager, bool on)
{
    if (auto ok = openOwnService(manager); !ok)
        return ok;
    return manager.setStartType(
        platform::kAgentUnit, on ? platform::StartType::Automatic : platform::StartType::OnDemand);
}

ServiceStopper::ServiceStopper(platform::ServiceManager &manager)
    : m_manager(manager)
{ }

ServiceStopper::~ServiceStopper()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so run's wait predicates see it; a pending kStopDelay wait then
        // returns early and no stop is sent.
        m_closing = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

base::Status ServiceStopper::stopSoon()
{
    if (auto ok = openOwnService(m_manager); !ok)
        return ok;
    {
        std::lock_guard lock(m_mutex);
        // Once destruction has begun no thread is started, and the call still reports success.
        if (m_closing)
            return {};
        m_requested = true;
        // One worker serves every request; later calls only set m_requested and wake it.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_all();
    return {};
}

void ServiceStopper::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_requested || m_closing; });
        if (m_closing)
            return;
        // True only when m_closing is set within kStopDelay, which cancels this stop; requests
        // arriving meanwhile only set m_requested again and join it.
        if (m_wake.wait_for(lock, kStopDelay, [this] { return m_closing; }))
            return;
        // Requests from here on were made after this stop was sent: when it leaves this process
        // alive (it failed, or the unit was started again), they ask for another.
        m_requested = false;
        // Released so stopSoon does not block on the mutex while the manager stops the unit.
        lock.unlock();
        // The stop ends this process too when it runs inside the unit; its outcome has no one
        // left to tell.
        (void)m_manager.stop(platform::kAgentUnit);
        lock.lock();
    }
}

base::Status ConfigureOwnerControl(
    const std::string &configPath, platform::Identity &process, platform::ServiceManager &manager)
{
    if (!process.isSystem() && !process.isElevated())
        return base::fail("administrator required");
    Config config;
    if (auto ok = LoadConfig(configPath, config); !ok)
        return ok;
    const auto owner = parseSid(config.ownerSid);
    if (!owner)
        return base::fail("installing owner's user SID required");
    if (auto ok = openOwnService(manager); !ok)
        return ok;
    return manager.grantOwner(platform::kAgentUnit, *owner, platform::kOwnerRights);
}

} // namespace winagent
