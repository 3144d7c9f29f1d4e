#pragma once

// Owns one file descriptor and closes it when it goes out of scope.

#include "internal/base/result.h"

#include <unistd.h>

namespace base {

class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    { }
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(other.release())
    { }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and reports the close error (a write-back failure shows up here). Linux
    // releases the descriptor even when close fails, so it is never retried.
    Status close()
    {
        if (m_fd < 0)
            return {};
        if (::close(release()) != 0 && errno != EINTR)
            return fail(Error::system(errno));
        return {};
    }

private:
    int m_fd = -1;
};

} // namespace base
