/*
 * Implements local sockets as non-blocking, close-on-exec AF_UNIX stream sockets whose waits go
 * through WaitForEvents with a steady-clock deadline and an optional cancel descriptor.
 * ListenLocal and ConnectLocal share endpointOf, which checks the path length and makes the
 * socket. AcceptLocal and ConnectLocal both compare the peer's uid from PeerOf with this process's
 * effective uid before returning a descriptor. ReadUpTo and WriteAll loop over partial transfers
 * until done, the peer closes, or the deadline passes.
 */
#include "internal/platform/local_socket.h"

#include "internal/platform/fd_wait.h"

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
    // sun_path must keep room for the terminating zero, which the zero-initialized address
    // supplies. On Linux sun_path holds 108 bytes, so paths of up to 107 bytes pass; an empty path
    // is also refused.
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return fail(Error::system(ENAMETOOLONG, "socket path"));
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// A fresh non-blocking socket and the address of path.
struct Endpoint
{
    sockaddr_un address;
    UniqueFd fd;
};

base::Result<Endpoint> endpointOf(const std::string &path)
{
    auto address = addressOf(path);
    if (!address)
        return fail(address.error());
    // Non-blocking, so connect and accept never stall outside WaitForEvents.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return fail(Error::system(errno, "socket"));
    return Endpoint {*address, std::move(fd)};
}

} // namespace

base::Result<UniqueFd> ListenLocal(const std::string &path)
{
    auto endpoint = endpointOf(path);
    if (!endpoint)
        return fail(endpoint.error());
    UniqueFd fd = std::move(endpoint->fd);
    const sockaddr_un *address = &endpoint->address;
    // Only a socket may be replaced; anything else under the name is left alone.
    struct stat st
    {
    };
    // lstat judges a link at the name itself rather than its target; a missing name goes straight
    // on to bind. The unlink is needed because bind fails with EADDRINUSE on an existing socket
    // file.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(Error::fileOperation("replace socket", path, EEXIST));
        ::unlink(path.c_str());
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(address), sizeof(*address)) != 0)
        return fail(Error::fileOperation("bind", path, errno));
    if (::chmod(path.c_str(), 0600) != 0)
        return fail(Error::fileOperation("chmod", path, errno));
    // The backlog of 8 bounds connections waiting to be accepted.
    if (::listen(fd.get(), 8) != 0)
        return fail(Error::system(errno, "listen"));
    return fd;
}

base::Result<UniqueFd> AcceptLocal(int listener, int cancelFd)
{
    for (;;) {
        // With the largest time point as deadline, only readiness, the cancel descriptor or an
        // error ends the wait.
        auto ready = WaitForEvents(listener, POLLIN, Clock::time_point::max(), cancelFd);
        if (!ready)
            return fail(ready.error());
        UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.valid()) {
            // Transient failures, such as a client that gave up between the wait and accept,
            // restart the wait.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                continue;
            return fail(Error::system(errno, "accept"));
        }
        auto peer = PeerOf(client.get());
        // A client whose credentials cannot be read is dropped like one of another user; UniqueFd
        // closes it when the loop goes on.
        if (!peer || peer->uid != ::geteuid())
            continue; // another user's client: dropped
        return client;
    }
}

base::Result<UniqueFd> ConnectLocal(const std::string &path, std::chrono::milliseconds limit)
{
    // The deadline is fixed before the socket is made, so all of the call's work counts against
    // limit.
    const auto deadline = Clock::now() + limit;
    auto endpoint = endpointOf(path);
    if (!endpoint)
        return fail(endpoint.error());
    UniqueFd fd = std::move(endpoint->fd);
    const sockaddr_un *address = &endpoint->address;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(address), sizeof(*address)) != 0) {
        // Only EINPROGRESS leads to waiting; any other error, such as a missing socket file, fails
        // at once.
        if (errno != EINPROGRESS)
            return fail(Error::fileOperation("connect", path, errno));
        auto ready = WaitForEvents(fd.get(), POLLOUT, deadline);
        if (!ready)
            return fail(ready.error());
        if (!*ready)
            return fail(Error::deadlineExceeded());
        // Once writable, SO_ERROR tells whether the pending connect succeeded.
        int error = 0;
        socklen_t size = sizeof(error);
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0)
            return fail(Error::fileOperation("connect", path, error));
    }
    auto peer = PeerOf(fd.get());
    if (!peer)
        return fail(peer.error());
    // Checked after connecting, so a listener of another user at the path is refused with EACCES.
    if (peer->uid != ::geteuid())
        return fail(Error::system(EACCES, "server of another user"));
    return fd;
}

// SO_PEERCRED reports the credentials recorded when the connection was made.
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
    // Each pass waits again before recv, so limit bounds the whole read, not each recv. Example:
    // count 100 needs at least two reads, 64 bytes then 36.
    while (bytes.size() < count) {
        auto ready = WaitForEvents(fd, POLLIN, deadline, cancelFd);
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
        // Zero means the peer closed; the bytes gathered so far, possibly none, are the result.
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

base::Status WriteAll(int fd, std::string_view bytes)
{
    // The whole write has a fixed two-second limit. EAGAIN waits for room, and MSG_NOSIGNAL makes
    // a closed peer an EPIPE error instead of SIGPIPE.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                auto ready = WaitForEvents(fd, POLLOUT, deadline);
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
