/*
 * Carries one request and one reply per connection over a local sequenced-packet Unix socket,
 * between session clients and a server that they accept only when it runs as root. serveIPC takes
 * an exclusive lock file, replaces any stale socket, then loops: it accepts a connection,
 * identifies the peer by kernel credentials, decodes one request and writes the handler's reply.
 * callSession connects with retries, checks the owner and folder of the socket and the peer's
 * credentials, then writes and reads within a total deadline. Both sides wait through waitFd,
 * which turns a Qt socket notifier into a cancelable sleep on the given clock, and both wipe
 * message buffers after use.
 */
#include "internal/winagent/control_socket.h"

#include "internal/base/secure_bytes.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/console_sessions.h"
#include "internal/platform/folders.h"
#include "internal/platform/identity.h"
#include "internal/winagent/protected_path.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace winagent {
namespace {

using std::chrono::milliseconds;

struct NotifierDeleter
{
    // The notifier may be inside its own signal when the waiting coroutine ends.
    void operator()(QSocketNotifier *notifier) const
    {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
};

// Wraps the errno value so that callers can find it as a system error beneath the operation name.
base::Error sysError(const char *operation, int error)
{
    return base::Error::wrap(operation, base::Error::system(error));
}

base::Error timeoutError()
{
    return base::Error(kIpcTimeoutText, base::ErrorKind::DeadlineExceeded);
}

// Waits until fd is readable (or writable), the limit passed, or the context ended.
QCoro::Task<base::Status> waitFd(
    int fd, bool write, base::Clock &clock, milliseconds limit, base::CancellationToken context)
{
    // A zero-timeout poll first returns at once when the descriptor is already ready, without
    // creating a notifier.
    if (context.isCanceled() || limit <= milliseconds::zero())
        co_return base::fail(timeoutError());
    pollfd p {fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, 0) > 0)
        co_return base::Status {};
    // The notifier cancels this child token to end the sleep early. Canceling the parent context
    // also ends the sleep, but then ready stays false and the wait reports a timeout.
    const base::CancellationToken wake = context.child();
    // The flag is shared with the connected lambda so that it lives as long as either of them.
    auto ready = std::make_shared<bool>(false);
    std::unique_ptr<QSocketNotifier, NotifierDeleter> notifier(
        new QSocketNotifier(fd, write ? QSocketNotifier::Write : QSocketNotifier::Read));
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
        [ready, wake, n = notifier.get()] {
            *ready = true;
            n->setEnabled(false);
            wake.cancel();
        });
    co_await clock.sleep(limit, wake);
    if (*ready)
        co_return base::Status {};
    co_return base::fail(timeoutError());
}

milliseconds remaining(base::Clock &clock, std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::duration_cast<milliseconds>(deadline - clock.steadyNow());
}

// One message into a wiped buffer. MSG_TRUNC reports a longer message's full size.
QCoro::Task<base::Result<base::SecureBytes>> readMessage(
    int fd, base::Clock &clock, milliseconds limit, base::CancellationToken context)
{
    if (auto ok = co_await waitFd(fd, false, clock, limit, context); !ok)
        co_return base::fail(ok.error());
    // The buffer is sized to the limit; a sequenced-packet receive takes exactly one message,
    // whose boundaries are kept.
    base::SecureBytes buffer(kMaxMessageBytes);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0)
        co_return base::fail(sysError("local IPC read", errno));
    // Zero bytes means the peer closed without sending, reported as ECONNRESET.
    if (n == 0)
        co_return base::fail(sysError("local IPC read", ECONNRESET));
    // With MSG_TRUNC the return value is the message's full length, so n above the buffer size
    // means the tail was dropped.
    if (static_cast<std::size_t>(n) > kMaxMessageBytes)
        co_return base::fail("local IPC message too large");
    buffer.resize(static_cast<std::size_t>(n));
    co_return buffer;
}

QCoro::Task<base::Status> writeMessage(int fd, std::string_view bytes, base::Clock &clock,
    milliseconds limit, base::CancellationToken context)
{
    if (bytes.size() > kMaxMessageBytes)
        co_return base::fail("local IPC message too large");
    if (auto ok = co_await waitFd(fd, true, clock, limit, context); !ok)
        co_return ok;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0)
        co_return base::fail(sysError("local IPC write", errno));
    // A short send is treated as a failure, since a partial message on a sequenced-packet socket
    // could not be completed by a second send.
    if (static_cast<std::size_t>(n) != bytes.size())
        co_return base::fail("incomplete IPC write");
    co_return base::Status {};
}

bool fillAddress(const std::string &path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The memset leaves the path zero-terminated only when it is shorter than sun_path, so a path
    // that fills the field exactly is refused.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Holds the lock file and the bound socket together. socket is set only after a successful bind,
// so the destructor removes only a path that this listener created.
struct Listener
{
    base::UniqueFd lock;
    base::UniqueFd socket;
    std::string path;

    Listener() = default;
    Listener(Listener &&) = default;
    Listener &operator=(Listener &&) = default;
    ~Listener()
    {
        // Removed while the lock is still held, so no second server loses its new socket.
        if (socket.valid())
            ::unlink(path.c_str());
    }
};

base::Result<Listener> listen(std::int64_t session)
{
    // The folder is created and opened to read and search for everyone so that clients can reach
    // it, then it must pass the protection check before anything is made inside it.
    const std::string folder = socketFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return base::fail(base::Error::fileOperation("create", folder, ec.value()));
    ::chmod(folder.c_str(), 0755);
    // Clients trust the socket only in a folder nobody else can change; neither does the server.
    if (auto ok = protectedPath(folder, false); !ok)
        return base::fail(ok.error());
    Listener listener;
    listener.path = socketPath(session);
    sockaddr_un address {};
    if (!fillAddress(listener.path, address))
        return base::fail(sysError("local agent endpoint", ENAMETOOLONG));
    const std::string lockPath = listener.path + ".lock";
    listener.lock.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!listener.lock.valid())
        return base::fail(base::Error::fileOperation("open", lockPath, errno));
    // The non-blocking exclusive lock makes a second server fail at once with "in use" rather than
    // take over a live endpoint.
    if (::flock(listener.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return base::fail("local agent endpoint in use");
        return base::fail(base::Error::fileOperation("lock", lockPath, errno));
    }
    // Only the lock's holder may replace a socket left behind by a server that died.
    if (::unlink(listener.path.c_str()) != 0 && errno != ENOENT)
        return base::fail(base::Error::fileOperation("remove", listener.path, errno));
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return base::fail(sysError("socket", errno));
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return base::fail(base::Error::fileOperation("bind", listener.path, errno));
    listener.socket = std::move(fd);
    // The socket is opened to every local user because each caller is identified afterwards by its
    // credentials, not by file permissions.
    if (::chmod(listener.path.c_str(), 0666) != 0)
        return base::fail(base::Error::fileOperation("chmod", listener.path, errno));
    if (::listen(listener.socket.get(), 8) != 0)
        return base::fail(sysError("listen", errno));
    return listener;
}

// These errors mean the server is not listening yet or its queue is full, so connecting again can
// succeed.
bool retryable(int error)
{
    return error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
}

base::Status checkServer(int fd, const std::string &path)
{
    struct stat st
    {
    };
    // The socket file must be a real socket owned by root, its folder must pass the protection
    // check, and the connected peer must be uid 0; all three fail with the same text.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0)
        return base::fail(kUntrustedEndpointText);
    if (!protectedPath(std::filesystem::path(path).parent_path().string(), false))
        return base::fail(kUntrustedEndpointText);
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0)
        return base::fail(kUntrustedEndpointText);
    return {};
}

CallResult failed(base::Error error)
{
    CallResult result;
    result.error = base::fail(std::move(error));
    return result;
}

} // namespace

// Session 3 gives a name ending in "-3-v1"; the session number keeps each session's endpoint
// separate in the shared folder.
std::string pipeName(std::int64_t session)
{
    return "TovrinAgent-" + std::to_string(session) + "-v1";
}

std::string socketFolder()
{
    return platform::systemRunDir() + "/TovrinAgent";
}

std::string socketPath(std::int64_t session)
{
    return socketFolder() + "/" + pipeName(session);
}

std::string ownerSID(std::int64_t session, const platform::ConsoleSessions &sessions)
{
    auto uid = sessions.sessionUser(session);
    if (!uid)
        return {};
    return sidOf(*uid);
}

// Root is always accepted as the SID of uid 0. Any other uid is accepted only when it is the user
// of the given session; otherwise the result is empty and the connection is dropped.
std::string peerIdentity(
    std::uint32_t peerUid, std::int64_t session, const platform::ConsoleSessions &sessions)
{
    if (peerUid == 0)
        return sidOf(0);
    const std::string owner = ownerSID(session, sessions);
    if (owner.empty() || owner != sidOf(peerUid))
        return {};
    return owner;
}

QCoro::Task<base::Status> serveIPC(
    base::CancellationToken context, std::int64_t session, Handler handler, IpcOptions options)
{
    // The options can inject a clock and a session source; otherwise the system ones are used.
    base::Clock &clock = options.clock ? *options.clock : base::SystemClock();
    platform::ConsoleSessions &sessions
        = options.sessions ? *options.sessions : platform::SystemConsoleSessions();
    auto listener = listen(session);
    if (!listener)
        co_return base::fail(listener.error());
    const int listening = listener->socket.get();
    while (!context.isCanceled()) {
        // An idle server wakes every 2 s, as it would to make its endpoint again.
        if (!co_await waitFd(listening, false, clock, kIpcOperationLimit, context))
            continue;
        // Every rejected or failed connection is skipped silently, and the client descriptor
        // closes at the end of the iteration.
        base::UniqueFd client(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.valid())
            continue;
        ucred peer {};
        socklen_t length = sizeof peer;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            continue;
        const std::string caller = peerIdentity(peer.uid, session, sessions);
        if (caller.empty())
            continue;
        auto message = co_await readMessage(client.get(), clock, kIpcOperationLimit, context);
        if (!message)
            continue;
        Request request;
        const bool decoded = static_cast<bool>(decodeRequest(message->view(), request));
        // The raw request is wiped as soon as it is decoded, whether or not decoding succeeded.
        message->clear();
        if (!decoded)
            continue;
        // The handler receives the credential-derived caller, never one supplied by the client.
        request.callerSid = caller;
        std::string reply = encodeResponse(handler(request.command, request.password, caller));
        // The reply always fits in a message; one the socket will not take is dropped, and the
        // caller sees its read fail.
        (void)co_await writeMessage(client.get(), reply, clock, kIpcOperationLimit, context);
        base::wipe(reply);
    }
    // The loop exits only on cancellation; the listener is then destroyed, which removes the
    // socket while the lock is still held.
    co_return base::fail(base::Error::canceled());
}

QCoro::Task<CallResult> Call(std::string command, std::string argument, IpcOptions options)
{
    CallResult result = co_await callSession(
        std::move(command), std::move(argument), platform::CurrentSession(), options);
    co_return result;
}

QCoro::Task<CallResult> CallInSession(
    std::string command, std::string argument, std::int64_t session, IpcOptions options)
{
    // Only a SYSTEM process may address another session. The argument is wiped before refusing
    // because it may carry a password.
    if (!platform::IsSystem()) {
        base::wipe(argument);
        co_return failed(base::Error("SYSTEM required"));
    }
    CallResult result
        = co_await callSession(std::move(command), std::move(argument), session, options);
    co_return result;
}

QCoro::Task<CallResult> callSession(
    std::string command, std::string argument, std::int64_t session, IpcOptions options)
{
    base::Clock &clock = options.clock ? *options.clock : base::SystemClock();
    // A single deadline covers the whole call. Each write and read gets the smaller of the
    // per-operation limit and the time remaining, so retries and a slow server both shorten what
    // is left.
    const auto deadline = clock.steadyNow() + kIpcCallLimit;
    // Refused before connecting: the server would drop a message over the limit unread.
    auto request = encodeRequest(command, argument);
    base::wipe(argument);
    if (!request)
        co_return failed(request.error());
    // The guard wipes the encoded request on every exit path, including early failures.
    struct Wipe
    {
        std::string &bytes;
        ~Wipe() { base::wipe(bytes); }
    } wipeRequest {*request};

    const std::string path = socketPath(session);
    sockaddr_un address {};
    if (!fillAddress(path, address))
        co_return failed(sysError("connect", ENAMETOOLONG));
    base::UniqueFd fd;
    for (int attempt = 1;; ++attempt) {
        // A fresh socket is made for each attempt; the failed one is closed before the pause.
        fd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid())
            co_return failed(sysError("socket", errno));
        if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            break;
        const int error = errno;
        // Connecting stops on an error that is not retryable or after kIpcConnectAttempts tries,
        // and reports the last errno.
        if (!retryable(error) || attempt == kIpcConnectAttempts)
            co_return failed(sysError("connect", error));
        fd.reset();
        if (!co_await clock.sleep(kIpcRetryPause))
            co_return failed(timeoutError());
    }
    // The server is checked before the request, which may carry a password, is written.
    if (auto ok = checkServer(fd.get(), path); !ok)
        co_return failed(ok.error());
    if (auto ok = co_await writeMessage(fd.get(), *request, clock,
            std::min(kIpcOperationLimit, remaining(clock, deadline)), {});
        !ok)
        co_return failed(ok.error());
    auto reply = co_await readMessage(
        fd.get(), clock, std::min(kIpcOperationLimit, remaining(clock, deadline)), {});
    if (!reply)
        co_return failed(reply.error());
    auto response = decodeResponse(reply->view());
    reply->clear();
    if (!response)
        co_return failed(response.error());
    CallResult result;
    result.status = std::move(response->status);
    // A reply can carry both a status and an error text; the error is set only when the text is
    // non-empty.
    if (!response->error.empty())
        result.error = base::fail(response->error);
    co_return result;
}

} // namespace winagent
