/*
 * Runs programs to their end with posix_spawn. For elevation it wraps the program in pkexec, or in
 * testing builds sends it to the testbed's service manager over a Unix socket. Both paths first
 * turn each requested stream into a close-on-exec duplicate or /dev/null, so the caller's
 * descriptors stay theirs. RunToEnd waits for the child and reports a death by signal as 128 plus
 * the signal number.
 */
#include "internal/platform/elevation.h"

#include "internal/base/json.h"
#include "internal/base/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace platform {
namespace {

constexpr const char *kPkexec = "/usr/bin/pkexec";

// The descriptor given, or /dev/null in its place.
base::Result<base::UniqueFd> orNull(int fd, int flags)
{
    // F_DUPFD_CLOEXEC with 3 puts the copy at descriptor 3 or above, never on a standard stream,
    // and keeps it from being inherited except through the dup2 actions.
    if (fd >= 0)
        return base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    base::UniqueFd null(::open("/dev/null", flags | O_CLOEXEC));
    if (!null.valid())
        return base::fail(base::Error::system(errno));
    return null;
}

base::Result<int> viaPkexec(const ElevatedRun &run, int in, int out, int err)
{
    ProgramRun pkexec;
    // For program P with args {a}, the argv is {"/usr/bin/pkexec", P, a}.
    pkexec.argv = {kPkexec, run.program};
    pkexec.argv.insert(pkexec.argv.end(), run.args.begin(), run.args.end());
    pkexec.stdinFd = in;
    pkexec.stdoutFd = out;
    pkexec.stderrFd = err;
    // No env is set, so pkexec gets this process's environment. Its exit status passes through
    // unchanged, including 126 and 127.
    auto status = RunToEnd(pkexec);
    if (!status)
        return base::fail(base::Error::wrap("elevation unavailable", status.error()));
    return status;
}

#ifdef HALCYRA_TESTING
// The testbed's manager: one request with the three descriptors, one reply when the program
// has ended.
base::Result<int> viaTestbed(
    const std::string &socket, const ElevatedRun &run, int in, int out, int err)
{
    // SOCK_SEQPACKET keeps message boundaries, so one recv reads one whole reply.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path needs room for a terminating NUL. The zeroed address supplies it after the memcpy.
    if (!fd.valid() || socket.size() >= sizeof address.sun_path)
        return base::fail("elevation unavailable");
    std::memcpy(address.sun_path, socket.data(), socket.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return base::fail(base::Error::wrap("elevation unavailable", base::Error::system(errno)));
    std::vector<std::string> argv = {run.program};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    const std::string text
        = base::json::Encode(base::json::Value {{"op", "elevate"}, {"argv", argv}});
    const int fds[3] = {in, out, err};
    // Room for one SCM_RIGHTS message that carries all three descriptors together with the
    // request.
    char control[CMSG_SPACE(sizeof fds)] = {};
    iovec io {const_cast<char *>(text.data()), text.size()};
    msghdr message {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    if (::sendmsg(fd.get(), &message, MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return base::fail(base::Error::wrap("elevation unavailable", base::Error::system(errno)));
    // One reply of at most 65536 bytes is read.
    std::string buffer(65536, '\0');
    ssize_t n = -1;
    do {
        n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    // A result of zero means the manager closed the socket without replying.
    if (n <= 0)
        return base::fail("elevation unavailable");
    buffer.resize(static_cast<std::size_t>(n));
    auto reply = base::json::ParseObject(buffer);
    if (!reply)
        return base::fail(reply.error());
    if (const std::string error = reply->value("error", ""); !error.empty())
        return base::fail(base::Error::wrap("elevation unavailable", base::Error(error)));
    // A missing exit_code gives 127, the same as kElevationUnavailableStatus. The JSON number
    // arrives as a double.
    return static_cast<int>(reply->value("exit_code", 127.0));
}
#endif

} // namespace

base::Result<int> RunToEnd(const ProgramRun &run)
{
    // argv[0] is checked for emptiness before front() reads its first character.
    if (run.argv.empty() || run.argv.front().empty() || run.argv.front().front() != '/')
        return base::fail("program must be absolute");
    auto in = orNull(run.stdinFd, O_RDONLY);
    auto out = orNull(run.stdoutFd, O_WRONLY);
    auto err = orNull(run.stderrFd, O_WRONLY);
    if (!in || !out || !err)
        return base::fail(!in ? in.error() : !out ? out.error() : err.error());
    std::vector<std::string> words = run.argv;
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    std::vector<char *> envp;
    // Entries are built as "key=value" in the map's key order. The vectors must outlive the
    // posix_spawn call that reads them.
    if (run.env) {
        for (const auto &[key, value] : *run.env)
            entries.push_back(key + "=" + value);
        for (std::string &entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The sources are close-on-exec copies, so the child keeps only these three standard streams
    // from them.
    posix_spawn_file_actions_adddup2(&actions, in->get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out->get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err->get(), 2);
    if (!run.workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, run.workingDir.c_str());
    pid_t pid = -1;
    const int started = ::posix_spawn(&pid, words.front().c_str(), &actions, nullptr, argv.data(),
        run.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return base::fail(base::Error::system(started, "cannot start " + run.argv.front()));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return base::fail(base::Error::system(errno));
    }
    // For example, a program killed by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

base::Result<int> RunElevated(const ElevatedRun &run)
{
    if (run.program.empty() || run.program.front() != '/')
        return base::fail("elevated program must be absolute");
    auto in = orNull(run.stdinFd, O_RDONLY);
    auto out = orNull(run.stdoutFd, O_WRONLY);
    auto err = orNull(run.stderrFd, O_WRONLY);
    if (!in || !out || !err)
        return base::fail("elevation unavailable");
#ifdef HALCYRA_TESTING
    // Only testing builds, and only with a non-empty variable, take the testbed path.
    if (const char *socket = std::getenv("HALCYRA_TEST_SERVICE_MANAGER"); socket && *socket)
        return viaTestbed(socket, run, in->get(), out->get(), err->get());
#endif
    return viaPkexec(run, in->get(), out->get(), err->get());
}

} // namespace platform
