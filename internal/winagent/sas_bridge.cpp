#include "internal/winagent/sas_bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace winagent {

SasBridge::SasBridge()
    : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{ }

void SasBridge::offer()
{
    // The counter only grows until taken, so any number of offers makes one request.
    const std::uint64_t one = 1;
    (void)!::write(m_fd.get(), &one, sizeof one);
}

bool SasBridge::take()
{
    std::uint64_t count = 0;
    return ::read(m_fd.get(), &count, sizeof count) == sizeof count && count > 0;
}

base::Result<std::unique_ptr<SasBridge>> newSASBridge()
{
    auto bridge = std::make_unique<SasBridge>();
    if (bridge->fd() < 0)
        return base::fail(base::Error::system(errno, "eventfd"));
    return bridge;
}

} // namespace winagent
