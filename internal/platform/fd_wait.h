#pragma once

// Waits until a descriptor has the events asked for, the deadline passes, or a cancel
// descriptor becomes readable. Interruptions by signals are retried.

#include "internal/base/result.h"

#include <chrono>

namespace platform {

// True when fd is ready, false when the deadline passed; a canceled error when cancelFd (if
// not -1) became readable first.
base::Result<bool> WaitForEvents(
    int fd, short events, std::chrono::steady_clock::time_point deadline, int cancelFd = -1);

inline base::Result<bool> WaitForEvents(int fd, short events, std::chrono::milliseconds limit)
{
    return WaitForEvents(fd, events, std::chrono::steady_clock::now() + limit);
}

} // namespace platform
