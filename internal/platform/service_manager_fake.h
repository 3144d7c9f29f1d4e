#pragma once

// A base for tests' service managers: every call fails with "not used" until a test overrides
// the ones its code makes. Not thread-safe.

#include "internal/platform/service_manager.h"

namespace platform {

class UnusedServiceManager : public ServiceManager
{
public:
    base::Result<bool> exists(const std::string &) override { return notUsed(); }
    base::Result<ServiceStatus> status(const std::string &) override { return notUsed(); }
    base::Status start(const std::string &) override { return notUsed(); }
    base::Status stop(const std::string &) override { return notUsed(); }
    base::Result<StartType> startType(const std::string &) override { return notUsed(); }
    base::Status setStartType(const std::string &, StartType) override { return notUsed(); }
    base::Status grantOwner(const std::string &, std::uint32_t, unsigned) override
    {
        return notUsed();
    }
    base::Result<std::string> runDetached(
        const std::vector<std::string> &, const std::map<std::string, std::string> &) override
    {
        return notUsed();
    }
    base::Result<int> waitDetached(const std::string &, std::chrono::milliseconds) override
    {
        return notUsed();
    }

private:
    static tl::unexpected<base::Error> notUsed() { return base::fail("not used"); }
};

} // namespace platform
