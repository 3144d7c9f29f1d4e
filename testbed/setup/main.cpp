// halcyra-test-setup: stands in for a release's setup program in update tests.
//
// It appends one JSON line to the file named by HALCYRA_TEST_SETUP_REPORT with what it was
// started with (arguments, process, session and group ids, the open descriptors and what they
// point at), waits for the process given with --wait-parent to end, and appends a second line.

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string linkTarget(const std::string &path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string() : std::string(buffer, std::size_t(n));
}

nlohmann::json openDescriptors()
{
    nlohmann::json fds = nlohmann::json::object();
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    const int own = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        fds[entry->d_name] = linkTarget(std::string("/proc/self/fd/") + entry->d_name);
    }
    ::closedir(dir);
    return fds;
}

bool appendLine(const char *file, const nlohmann::json &line)
{
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string text = line.dump() + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    const char *report = std::getenv("HALCYRA_TEST_SETUP_REPORT");
    if (!report || !*report)
        return 2;
    nlohmann::json args = nlohmann::json::array();
    long parent = 0;
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
        if (std::strcmp(argv[i], "--wait-parent") == 0 && i + 1 < argc)
            parent = std::strtol(argv[i + 1], nullptr, 10);
    }
    const nlohmann::json started = {{"event", "started"}, {"args", args}, {"pid", ::getpid()},
        {"ppid", ::getppid()}, {"sid", ::getsid(0)}, {"pgid", ::getpgid(0)},
        {"fds", openDescriptors()}, {"exe", linkTarget("/proc/self/exe")}};
    if (!appendLine(report, started))
        return 3;

    bool waited = false;
    if (parent > 0) {
        const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(parent), 0));
        if (pidfd >= 0) {
            pollfd wait {pidfd, POLLIN, 0};
            while (::poll(&wait, 1, -1) < 0 && errno == EINTR) { }
            ::close(pidfd);
            waited = true;
        }
    }
    return appendLine(report, {{"event", "parent-ended"}, {"waited", waited}}) ? 0 : 3;
}
