#pragma once

// An owned wake-up descriptor (an eventfd) for threads that wait in poll(): signal() makes fd()
// readable until drain() is called, so a reader blocked on a pipe or a socket can be released
// (see FdReader's wake descriptor).
//
// Threads: open() and close() belong to the owner, before the waiting threads start and after
// they are joined; signal(), drain() and fd() may be called from any thread in between.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace base {

class WakeEvent
{
public:
    // Not open: fd() is -1 and signal() does nothing.
    WakeEvent() = default;
    WakeEvent(WakeEvent &&) noexcept = default;
    WakeEvent &operator=(WakeEvent &&) noexcept = default;

    // Makes the descriptor (non-blocking, closed on exec), replacing one that was open. Error:
    // Error::system(errno, "cannot create wake descriptor").
    Status open();
    void close() { m_fd.reset(); }

    bool valid() const { return m_fd.valid(); }
    // The descriptor to wait on for POLLIN, or -1 when not open.
    int fd() const { return m_fd.get(); }

    // Wakes the waiters; stays set until drained. Safe to call any number of times.
    void signal() const;
    // Clears the signal, so that fd() waits again.
    void drain() const;

private:
    UniqueFd m_fd;
};

} // namespace base
