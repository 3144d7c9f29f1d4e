#include "internal/platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

using base::Error;
using base::fail;
using base::UniqueFd;
using Clock = std::chrono::steady_clock;

base::Result<sockaddr_un> addressOf(const std::string &path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return fail(Error::system(ENAMETOOLONG, "socket path"));
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

int remainingMs(Clock::time_point deadline)
{
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd has the events or the deadline passes. True when ready.
base::Result<bool> waitFor(int fd, short events, int cancelFd, Clock::time_point deadline)
{
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int count = cancelFd >= 0 ? 2 : 1;
        const int rc = ::poll(fds, count, remainingMs(deadline));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return fail(Error::system(errno, "poll"));
        }
        if (count == 2 && fds[1].revents != 0)
            return fail(Error::canceled());
        if (rc == 0)
            return false;
        return true;
    }
}

} // namespace

base::Result<UniqueFd> ListenLocal(const std::string &path)
{
    auto address = addressOf(path);
    if (!address)
        return fail(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return fail(Error::system(errno, "socket"));
    // Only a socket may be replaced; anything else under the name is left alone.
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(Error::fileOperation("replace socket", path, EEXIST));
        ::unlink(path.c_str());
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&*address), sizeof(*address)) != 0)
        return fail(Error::fileOperation("bind", path, errno));
    if (::chmod(path.c_str(), 0600) != 0)
        return fail(Error::fileOperation("chmod", path, errno));
    if (::listen(fd.get(), 8) != 0)
        return fail(Error::system(errno, "listen"));
    return fd;
}

base::Result<UniqueFd> AcceptLocal(int listener, int cancelFd)
{
    for (;;) {
        auto ready = waitFor(listener, POLLIN, cancelFd, Clock::time_point::max());
        if (!ready)
            return fail(ready.error());
        UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.valid()) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                continue;
            return fail(Error::system(errno, "accept"));
        }
        auto peer = PeerOf(client.get());
        if (!peer || peer->uid != ::geteuid())
            continue; // another user's client: dropped
        return client;
    }
}

base::Result<UniqueFd> ConnectLocal(const std::string &path, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    auto address = addressOf(path);
    if (!address)
        return fail(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return fail(Error::system(errno, "socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&*address), sizeof(*address)) != 0) {
        if (errno != EINPROGRESS)
            return fail(Error::fileOperation("connect", path, errno));
        auto ready = waitFor(fd.get(), POLLOUT, -1, deadline);
        if (!ready)
            return fail(ready.error());
        if (!*ready)
            return fail(Error::deadlineExceeded());
        int error = 0;
        socklen_t size = sizeof(error);
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0)
            return fail(Error::fileOperation("connect", path, error));
    }
    auto peer = PeerOf(fd.get());
    if (!peer)
        return fail(peer.error());
    if (peer->uid != ::geteuid())
        return fail(Error::system(EACCES, "server of another user"));
    return fd;
}

base::Result<PeerCredentials> PeerOf(int fd)
{
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return fail(Error::system(errno, "peer credentials"));
    return PeerCredentials {credentials.pid, credentials.uid};
}

base::Result<std::string> ReadUpTo(
    int fd, std::size_t count, std::chrono::milliseconds limit, int cancelFd)
{
    const auto deadline = Clock::now() + limit;
    std::string bytes;
    while (bytes.size() < count) {
        auto ready = waitFor(fd, POLLIN, cancelFd, deadline);
        if (!ready)
            return fail(ready.error());
        if (!*ready)
            return fail(Error::deadlineExceeded());
        char buffer[64];
        const std::size_t want = std::min(sizeof(buffer), count - bytes.size());
        const ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return fail(Error::system(errno, "read"));
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

base::Status WriteAll(int fd, std::string_view bytes)
{
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                auto ready = waitFor(fd, POLLOUT, -1, deadline);
                if (!ready)
                    return fail(ready.error());
                if (!*ready)
                    return fail(Error::deadlineExceeded());
                continue;
            }
            return fail(Error::system(errno, "write"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace platform
