#pragma once

// Local stream sockets of one user, standing in for the session's named pipes. Both sides learn
// the other's process and user from SO_PEERCRED, taken when the connection is made; a peer of
// another user is refused. Every wait has a limit and may be ended early by a cancel
// descriptor (readable = cancel).
//
// Threads: the functions may run on any thread; one descriptor belongs to one thread at a time.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = 0;
};

// Listens at path, replacing a stale socket left by a process that ended. The caller must own
// the name (it holds the matching lock). The socket file is 0600.
base::Result<base::UniqueFd> ListenLocal(const std::string &path);
// Waits for a client of this user; clients of other users are closed and waiting goes on.
// A cancel is a canceled error.
base::Result<base::UniqueFd> AcceptLocal(int listener, int cancelFd);
// Connects within the limit (a time-out is a deadline error) and refuses a server of another
// user (EACCES).
base::Result<base::UniqueFd> ConnectLocal(const std::string &path, std::chrono::milliseconds limit);
base::Result<PeerCredentials> PeerOf(int fd);
// Reads up to count bytes within the limit; fewer when the peer closes first. A time-out is a
// deadline error, a cancel a canceled error.
base::Result<std::string> ReadUpTo(
    int fd, std::size_t count, std::chrono::milliseconds limit, int cancelFd = -1);
base::Status WriteAll(int fd, std::string_view bytes);

} // namespace platform
