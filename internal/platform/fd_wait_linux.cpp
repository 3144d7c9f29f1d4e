/*
 * Polls one descriptor, plus a cancel descriptor when one is given, and recomputes the remaining
 * time on every pass, so retries after signals and long waits never extend the deadline. When
 * cancellation and readiness arrive together, cancellation wins.
 */
#include "internal/platform/fd_wait.h"

#include <poll.h>

#include <cerrno>

namespace platform {

base::Result<bool> WaitForEvents(
    int fd, short events, std::chrono::steady_clock::time_point deadline, int cancelFd)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Clamped to poll's int milliseconds. Truncation may wake the poll just short of the
        // deadline, and the rc == 0 check below handles that.
        const int timeout = left.count() <= 0 ? 0
            : left.count() > 1000000000       ? 1000000000
                                              : static_cast<int>(left.count());
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int count = cancelFd >= 0 ? 2 : 1;
        const int rc = ::poll(fds, count, timeout);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return base::fail(base::Error::system(errno, "poll"));
        }
        if (count == 2 && fds[1].revents != 0)
            return base::fail(base::Error::canceled());
        if (rc == 0) {
            if (std::chrono::steady_clock::now() < deadline)
                continue; // a far deadline is waited for in slices
            return false;
        }
        return true;
    }
}

} // namespace platform
