#include "internal/base/wake_event.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace base {

Status WakeEvent::open()
{
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid())
        return fail(Error::system(errno, "cannot create wake descriptor"));
    m_fd = std::move(fd);
    return {};
}

void WakeEvent::signal() const
{
    if (!m_fd.valid())
        return;
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then the event is set anyway.
    [[maybe_unused]] const ssize_t written = ::write(m_fd.get(), &one, sizeof one);
}

void WakeEvent::drain() const
{
    if (!m_fd.valid())
        return;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_fd.get(), &count, sizeof count);
}

} // namespace base
