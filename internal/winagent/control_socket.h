#pragma once

// The control socket: the local command channel of the worker in one console session. One
// connection carries one request and one reply, each one SOCK_SEQPACKET message of at most 4096
// bytes.
//
// The socket "TovrinAgent-<session>-v1" lies in the root-owned folder TovrinAgent of the system
// run folder. Its mode is 0666: admission is decided by the caller's credentials, taken from the
// connection at accept (SO_PEERCRED) and never looked up again by process id. Root is admitted
// from anywhere; otherwise only the user of the socket's session. The caller's own session is not
// compared: a desktop process may have no login session of its own, and the path already names
// the session. A refused caller, an unreadable or oversized request and a request that repeats
// "command" or "password" get no reply.
//
// Every operation on a connection ends after 2 s, a client call after 4 s overall, measured on
// the injectable clock. Buffers that carried a request or reply are wiped.
//
// Everything here runs as coroutines on the calling thread's Qt event loop.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/winagent/records.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {
class ConsoleSessions;
}

namespace winagent {

inline constexpr std::chrono::milliseconds kIpcOperationLimit {2000};
inline constexpr std::chrono::milliseconds kIpcCallLimit {4000};
inline constexpr int kIpcConnectAttempts = 12;
inline constexpr std::chrono::milliseconds kIpcRetryPause {40};

inline constexpr const char *kIpcTimeoutText = "local IPC timeout or cancellation";
inline constexpr const char *kUntrustedEndpointText = "untrusted local agent endpoint";

// "TovrinAgent-<session>-v1".
std::string pipeName(std::int64_t session);
// The folder of the sockets and the socket of a session.
std::string socketFolder();
std::string socketPath(std::int64_t session);

// The user of the session's console user as "uid:<n>", or empty.
std::string ownerSID(std::int64_t session, const platform::ConsoleSessions &sessions);
// Who may talk: "uid:0" for root, the session's user's SID, else empty.
std::string peerIdentity(
    std::uint32_t peerUid, std::int64_t session, const platform::ConsoleSessions &sessions);

using Handler = std::function<Response(
    const std::string &command, const std::string &argument, const std::string &callerSid)>;

struct IpcOptions
{
    base::Clock *clock = nullptr; // the system clock when null
    platform::ConsoleSessions *sessions = nullptr; // the system's when null
};

// Serves the session's socket, one connection at a time, until the context is canceled; then
// returns the cancellation. Creation errors end it at once: the folder's protectedPath error,
// "local agent endpoint in use" when another server holds the socket's lock file, or the system
// error.
QCoro::Task<base::Status> serveIPC(base::CancellationToken context, std::int64_t session,
    Handler handler, IpcOptions options = {});

// The outcome of one call: the reply's status, and the error (the reply's own error text, or
// the failure of the exchange with an empty status).
struct CallResult
{
    Status status;
    base::Status error;
};

// One request to the worker of the current process's session.
QCoro::Task<CallResult> Call(std::string command, std::string argument, IpcOptions options = {});
// One request to the worker of a given session; root only ("SYSTEM required", no connection).
QCoro::Task<CallResult> CallInSession(
    std::string command, std::string argument, std::int64_t session, IpcOptions options = {});
// The client behind both. Errors: "local IPC request too large" (no connection made), the connect
// error after 12 tries 40 ms apart while the socket is absent or busy (ENOENT, ECONNREFUSED,
// EAGAIN), another connect error at once, "untrusted local agent endpoint" (nothing sent),
// "incomplete IPC write",
// "local IPC timeout or cancellation", "local IPC message too large", the read error, the
// decoding error, or the reply's error text.
QCoro::Task<CallResult> callSession(
    std::string command, std::string argument, std::int64_t session, IpcOptions options = {});

} // namespace winagent
