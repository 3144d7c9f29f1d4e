// halcyra-test-setup: stands in for a release's setup program in update tests.
//
// It appends one JSON line to the file named by HALCYRA_TEST_SETUP_REPORT with what it was
// started with (arguments, process, session and group ids, the open descriptors and what they
// point at), waits for the process given with --wait-parent to end, and appends a second line.
//
// The service's road: a release file for the agent service is this program followed by a zip
// of a payload. With --service-update it unpacks that zip into a new 0700 folder beside itself
// (file modes kept, names and kinds checked), runs agent/halcyra-install --service-update there
// and exits with its code. A real release's setup does the same in its own way: find its
// payload, put it in a private folder only root can change, and hand the service update to the
// payload's installer, which stops, replaces and restarts the service and rolls back on
// failure.

#include <minizip/unzip.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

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

// A relative name of plain parts: no absolute path, no "." or "..", no empty part.
bool safeName(const std::string &name)
{
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos)
        return false;
    std::size_t start = 0;
    const std::string trimmed = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    while (start <= trimmed.size()) {
        std::size_t end = trimmed.find('/', start);
        if (end == std::string::npos)
            end = trimmed.size();
        const std::string part = trimmed.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// One entry: a folder (name ending in "/") or a regular file, its permission bits kept.
bool unpackEntry(unzFile zip, const std::string &folder)
{
    unz_file_info64 info {};
    char name[4096];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    const std::string entry(name);
    if (!safeName(entry))
        return false;
    const bool unixMode = (info.version >> 8) == 3;
    const mode_t mode = unixMode ? mode_t((info.external_fa >> 16) & 0777) : 0644;
    const mode_t kind = unixMode ? mode_t((info.external_fa >> 16) & S_IFMT) : 0;
    const std::string path = folder + "/" + entry;
    if (entry.back() == '/') {
        if (kind != 0 && kind != S_IFDIR)
            return false;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        return !unixMode || ::chmod(path.c_str(), mode) == 0;
    }
    if (kind != 0 && kind != S_IFREG)
        return false;
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    std::vector<char> buffer(1 << 16);
    while (ok) {
        const int n = unzReadCurrentFile(zip, buffer.data(), unsigned(buffer.size()));
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(fd, buffer.data(), std::size_t(n)) == n;
    }
    ok = unzCloseCurrentFile(zip) == UNZ_OK && ok;
    if (fd >= 0) {
        ok = ::fchmod(fd, mode) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
    }
    return ok;
}

// The payload zipped behind this program, unpacked into folder.
bool unpackPayload(const std::string &self, const std::string &folder)
{
    unzFile zip = unzOpen64(self.c_str());
    if (!zip)
        return false;
    bool ok = unzGoToFirstFile(zip) == UNZ_OK;
    while (ok) {
        ok = unpackEntry(zip, folder);
        const int next = unzGoToNextFile(zip);
        if (next == UNZ_END_OF_LIST_OF_FILE)
            break;
        ok = ok && next == UNZ_OK;
    }
    unzClose(zip);
    return ok;
}

int serviceUpdate()
{
    const std::string self = linkTarget("/proc/self/exe");
    const auto slash = self.rfind('/');
    if (self.empty() || slash == std::string::npos)
        return 4;
    std::string folder = self.substr(0, slash) + "/setup-XXXXXX";
    if (!::mkdtemp(folder.data()))
        return 4;
    if (!unpackPayload(self, folder))
        return 5;
    const std::string installer = folder + "/agent/halcyra-install";
    const pid_t child = ::fork();
    if (child < 0)
        return 6;
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0)
            ::_exit(127);
        const char *args[] = {installer.c_str(), "--service-update", nullptr};
        ::execv(installer.c_str(), const_cast<char *const *>(args));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 6;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--service-update") == 0)
        return serviceUpdate();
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
