#include "tests/support/system_call_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace testsupport {
namespace {

struct Watch
{
    std::mutex lock;
    std::string folder; // empty: nothing watched
    std::map<std::string, int> failures;
    std::vector<std::string> calls;
};

Watch &watch()
{
    static Watch *w = new Watch; // used by close() until the process ends
    return *w;
}

// The name of a watched file relative to the watched folder, empty for any other.
std::string watchedName(const std::string &path)
{
    Watch &w = watch();
    std::lock_guard guard(w.lock);
    if (w.folder.empty() || path.size() <= w.folder.size() + 1
        || path.compare(0, w.folder.size(), w.folder) != 0 || path[w.folder.size()] != '/')
        return {};
    return path.substr(w.folder.size() + 1);
}

std::string pathOf(int fd)
{
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// The path of name relative to the folder descriptor, as the *at calls read it.
std::string pathAt(int folder, const char *name)
{
    if (folder == AT_FDCWD || name[0] == '/')
        return name;
    return pathOf(folder) + "/" + name;
}

// Records the call; the error it is to fail with, or 0.
int seen(const char *call, const std::string &what)
{
    Watch &w = watch();
    std::lock_guard guard(w.lock);
    w.calls.push_back(std::string(call) + " " + what);
    auto it = w.failures.find(call);
    if (it == w.failures.end())
        return 0;
    const int error = it->second;
    w.failures.erase(it);
    return error;
}

bool watching()
{
    Watch &w = watch();
    std::lock_guard guard(w.lock);
    return !w.folder.empty();
}

template<class F>
F real(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Records a call made on the descriptor of a watched file; the error it is to fail with, or 0.
int seenOn(const char *call, int fd)
{
    if (!watching())
        return 0;
    const std::string name = watchedName(pathOf(fd));
    return name.empty() ? 0 : seen(call, name);
}

} // namespace

SystemCallFaults::SystemCallFaults(std::string folder)
{
    Watch &w = watch();
    std::lock_guard guard(w.lock);
    w.folder = std::move(folder);
    w.failures.clear();
    w.calls.clear();
}

SystemCallFaults::~SystemCallFaults()
{
    Watch &w = watch();
    std::lock_guard guard(w.lock);
    w.folder.clear();
    w.failures.clear();
}

void SystemCallFaults::FailNext(const std::string &call, int error)
{
    Watch &w = watch();
    std::lock_guard guard(w.lock);
    w.failures[call] = error;
}

std::vector<std::string> SystemCallFaults::Calls() const
{
    Watch &w = watch();
    std::lock_guard guard(w.lock);
    return w.calls;
}

} // namespace testsupport

using testsupport::pathAt;
using testsupport::pathOf;
using testsupport::seen;
using testsupport::seenOn;
using testsupport::watchedName;
using testsupport::watching;

extern "C" {

int fchmod(int fd, mode_t mode) noexcept
{
    static const auto next = testsupport::real<int (*)(int, mode_t)>("fchmod");
    if (const int error = seenOn("fchmod", fd)) {
        errno = error;
        return -1;
    }
    return next(fd, mode);
}

int fsync(int fd)
{
    static const auto next = testsupport::real<int (*)(int)>("fsync");
    if (const int error = seenOn("fsync", fd)) {
        errno = error;
        return -1;
    }
    return next(fd);
}

// A flush of the whole file system, recorded under the name of the watched descriptor it went
// through.
int syncfs(int fd) noexcept
{
    static const auto next = testsupport::real<int (*)(int)>("syncfs");
    if (const int error = seenOn("syncfs", fd)) {
        errno = error;
        return -1;
    }
    return next(fd);
}

int close(int fd)
{
    static const auto next = testsupport::real<int (*)(int)>("close");
    std::string name;
    if (watching())
        name = watchedName(pathOf(fd));
    const int result = next(fd);
    if (!name.empty()) {
        if (const int error = seen("close", name)) {
            errno = error;
            return -1;
        }
    }
    return result;
}

int rename(const char *from, const char *to) noexcept
{
    static const auto next = testsupport::real<int (*)(const char *, const char *)>("rename");
    if (watching()) {
        const std::string a = watchedName(from);
        if (!a.empty())
            seen("rename", a + " " + watchedName(to));
    }
    return next(from, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) noexcept
{
    static const auto next
        = testsupport::real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    if (watching()) {
        const std::string a = watchedName(pathAt(fromDir, from));
        if (!a.empty())
            seen("rename", a + " " + watchedName(pathAt(toDir, to)));
    }
    return next(fromDir, from, toDir, to, flags);
}

} // extern "C"
