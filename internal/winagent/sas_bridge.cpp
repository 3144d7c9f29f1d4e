/*
 * Turns root's datagrams on a Unix socket into at most one pending request on an eventfd counter.
 * newSASBridge checks the process, makes two eventfds (the request counter m_fd and the stop
 * signal m_stop), and binds a mode 0600 socket in a root-owned folder. It then starts watch on its
 * own thread. watch polls the socket and m_stop, drains each batch of datagrams, and offers once
 * if any sender's kernel-attached credentials show uid 0. The supervisor reads the counter through
 * fd and take. close signals m_stop, joins the thread and unlinks the socket.
 */
#include "internal/winagent/sas_bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace winagent {

// The counter starts at 0 and is non-blocking. If eventfd fails, fd() is negative, which
// newSASBridge checks.
SasBridge::SasBridge()
    : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{ }

SasBridge::~SasBridge()
{
    // Running close here means a started watcher is always joined before the std::thread member is
    // destroyed. Destroying a joinable thread would terminate the program.
    close();
}

// On a non-blocking eventfd the write fails only when the counter would overflow, so its result is
// ignored.
void SasBridge::offer()
{
    // The counter only grows until taken, so any number of offers makes one request.
    const std::uint64_t one = 1;
    (void)!::write(m_fd.get(), &one, sizeof one);
}

bool SasBridge::take()
{
    std::uint64_t count = 0;
    // Reading an eventfd returns the whole count and resets it to 0, so one take consumes any
    // number of offers. When nothing is pending, the non-blocking read fails and take returns
    // false.
    return ::read(m_fd.get(), &count, sizeof count) == sizeof count && count > 0;
}

void SasBridge::close()
{
    // m_closed makes an explicit close followed by the destructor's close run only once.
    if (m_closed)
        return;
    m_closed = true;
    if (m_watcher.joinable()) {
        // This makes m_stop readable, so watch's poll wakes and the loop ends before the join.
        const std::uint64_t one = 1;
        (void)!::write(m_stop.get(), &one, sizeof one);
        m_watcher.join();
    }
    // Only a bridge that bound a socket removes its path. A bridge built by the constructor alone
    // touches no file.
    if (m_socket.valid()) {
        m_socket.reset();
        ::unlink(m_path.c_str());
    }
}

bool SasBridge::drain()
{
    bool fromRoot = false;
    for (;;) {
        char byte = 0;
        iovec iov {&byte, 1};
        // The buffer holds exactly one ucred control message and is aligned for cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // A one-byte buffer is enough: only the credentials matter, and the rest of a longer
        // datagram is discarded. Each call removes one datagram, so the loop empties the queue.
        const ssize_t n = ::recvmsg(m_socket.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0)
            return fromRoot; // EAGAIN: nothing more waits
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS)
                continue;
            ucred sender {};
            std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
            // A single root datagram in the batch makes the result true. Datagrams from other
            // users are consumed all the same.
            fromRoot = fromRoot || sender.uid == 0;
        }
    }
}

void SasBridge::watch()
{
    pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
    for (;;) {
        // The poll returns after each 200 ms slice even with nothing to do, and the loop simply
        // waits again.
        const int ready = ::poll(fds, 2, static_cast<int>(kSasWaitSlice.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // The loop stops on a poll error other than EINTR, on any event on m_stop, or on an error
        // or invalid descriptor on the socket.
        if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0)
            break;
        // The watcher offers once per wake however many root datagrams came in.
        if ((fds[0].revents & POLLIN) != 0 && drain())
            offer();
    }
    // Clearing this lets watching() report that the thread has ended, whatever the cause.
    m_watching = false;
}

namespace {

base::Result<base::UniqueFd> bindRequestSocket(const std::string &path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must fit sun_path together with its terminating NUL. An example is 108 bytes on
    // Linux.
    if (path.size() >= sizeof address.sun_path)
        return base::fail(base::Error::fileOperation("bind", path, ENAMETOOLONG));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const std::string folder = std::filesystem::path(path).parent_path().string();
    // Only the last folder level is made here, so its parent must already exist.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return base::fail(base::Error::fileOperation("create", folder, errno));
    struct stat st
    {
    };
    // The folder must be a real directory owned by root with no group or other write bit.
    // Otherwise another user could replace the socket's entry; this case is reported as EPERM.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0
        || (st.st_mode & 022) != 0)
        return base::fail(base::Error::fileOperation("check", folder, EPERM));
    // Only a socket is replaced; anything else in its place is an error.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return base::fail(base::Error::fileOperation("bind", path, EEXIST));
        ::unlink(path.c_str());
    }

    // The socket is a non-blocking datagram socket, as drain expects.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return base::fail(base::Error::system(errno, "socket"));
    const int on = 1;
    // SO_PASSCRED makes the kernel attach each sender's credentials to every datagram, which drain
    // reads.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return base::fail(base::Error::system(errno, "setsockopt"));
    // Linux gives the bound file the mode of the socket's own inode (less the umask): set first,
    // there is no moment in which another user could send.
    if (::fchmod(fd.get(), 0600) != 0)
        return base::fail(base::Error::system(errno, "fchmod"));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return base::fail(base::Error::fileOperation("bind", path, errno));
    // If chmod fails the bound file is removed. The descriptor is closed when fd goes out of
    // scope.
    if (::chmod(path.c_str(), 0600) != 0) {
        const int chmodErrno = errno;
        ::unlink(path.c_str());
        return base::fail(base::Error::fileOperation("chmod", path, chmodErrno));
    }
    return fd;
}

} // namespace

base::Result<std::unique_ptr<SasBridge>> newSASBridge(
    const platform::Identity &process, const std::string &socketPath)
{
    // Only root outside every session is accepted, which means session 0.
    if (!process.isSystem() || process.currentSession() != 0)
        return base::fail("SAS broker requires the SYSTEM service");
    auto bridge = std::make_unique<SasBridge>();
    // m_stop is made here and not in the constructor, so a bridge built alone has no stop channel.
    bridge->m_stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (bridge->fd() < 0 || !bridge->m_stop.valid())
        return base::fail(base::Error::system(errno, "eventfd"));
    auto socket = bindRequestSocket(socketPath);
    if (!socket)
        return base::fail(socket.error());
    // Every member is set before the thread starts. The raw pointer stays valid because close,
    // also run by the destructor, joins the thread.
    bridge->m_socket = std::move(*socket);
    bridge->m_path = socketPath;
    // The flag is set before the thread exists, so watching() is true as soon as the bridge is
    // returned.
    bridge->m_watching = true;
    bridge->m_watcher = std::thread([raw = bridge.get()] { raw->watch(); });
    return bridge;
}

} // namespace winagent
