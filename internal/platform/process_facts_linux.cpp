/*
 * Gathers facts about a running process from the files under /proc/<pid> and holds a process
 * through a pidfd. readSmallFile is the shared reader: it turns ENOENT into ESRCH, so a process
 * that ends midway reads as "no such process" rather than as a missing file. readStat converts the
 * stat start time from clock ticks after boot to 100-ns intervals since year one, which is the
 * scale of ProcessFacts::started. ProcessHandle::Open compares that same value against a start
 * time taken earlier from ReadProcess, so a reused process id is rejected. Exited, WaitForExit and
 * Kill all act on the held pidfd and never on the bare id.
 */
#include "internal/platform/process_facts.h"

#include "internal/base/fd_io.h"
#include "internal/platform/fd_wait.h"
#include "internal/platform/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

using base::Error;
using base::fail;
using base::UniqueFd;

constexpr std::size_t kMaxCommandLine = 131072;
// 0001-01-01 to 1970-01-01 in 100-ns intervals.
constexpr std::int64_t kUnixEpochTicks = 621355968000000000LL;

// Reads the whole file and returns it, or fails. Any result above limit bytes fails with E2BIG
// instead of being truncated: with a limit of 64, a 70-byte file fails on the first read. A
// vanished /proc entry reports ESRCH, both at open and at read.
base::Result<std::string> readSmallFile(const std::string &path, std::size_t limit)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return fail(Error::system(errno == ENOENT ? ESRCH : errno, path));
    // Reserved once, so no partial copy is left behind by a reallocation; callers wipe the text
    // where it can hold secrets, and the chunk buffer is wiped here.
    std::string text;
    text.reserve(limit);
    char buffer[4096];
    struct WipeBuffer
    {
        char *data;
        std::size_t size;
        // Runs on every return path, error returns included, so the chunk buffer is wiped
        // whichever way the loop ends.
        ~WipeBuffer() { ::explicit_bzero(data, size); }
    } wipeBuffer {buffer, sizeof(buffer)};
    for (;;) {
        const ssize_t n = base::ReadRetrying(fd.get(), buffer, sizeof(buffer));
        if (n < 0)
            return fail(Error::system(errno == ENOENT ? ESRCH : errno, path));
        // A read of zero bytes is end of file and the only normal way out of the loop.
        if (n == 0)
            break;
        // The check comes before the append, so text never grows past the capacity reserved above
        // and is never reallocated.
        if (text.size() + static_cast<std::size_t>(n) > limit)
            return fail(Error::system(E2BIG, path));
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The btime line of /proc/stat is the boot time in Unix seconds. The static local is initialised
// once per process, with thread-safe initialisation, and later calls return that value. When no
// btime line is found the value is 0, and start times then count from the Unix epoch instead of
// from boot.
std::int64_t bootTimeSeconds()
{
    static const std::int64_t boot = [] {
        std::ifstream in("/proc/stat");
        std::string line;
        while (std::getline(in, line)) {
            // A rfind at position 0 is a prefix test: it matches only a line that begins with
            // "btime ".
            if (line.rfind("btime ", 0) == 0)
                return std::stoll(line.substr(6));
        }
        return 0LL;
    }();
    return boot;
}

// Field 22 of /proc/<pid>/stat (start time in clock ticks after boot) and field 4 (parent).
base::Result<std::pair<std::int64_t, pid_t>> readStat(pid_t pid)
{
    auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text)
        return fail(text.error());
    // The command name may hold spaces and parentheses; fields follow the last ')'.
    const auto close = text->rfind(')');
    if (close == std::string::npos)
        return fail(Error::system(EINVAL, "stat"));
    // Skips the ')' and the blank after it, so the first word is field 3 (state).
    std::istringstream rest(text->substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    // Stops after 20 words, which is enough to reach field 22 at index 19.
    while (rest >> field && fields.size() < 20)
        fields.push_back(field);
    if (fields.size() < 20)
        return fail(Error::system(EINVAL, "stat"));
    // fields[0] is field 3 (state).
    const pid_t parent = static_cast<pid_t>(std::stol(fields[1]));
    const std::int64_t ticks = std::stoll(fields[19]);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    // Each clock tick is 10^7 / perSecond intervals, and 100 ticks per second is used when sysconf
    // fails. Example with 100 ticks per second: 250 ticks give 250 × 100000 = 25,000,000
    // intervals, which is 2.5 s after boot. The boot seconds × 10^7 and the epoch offset are then
    // added to that.
    const std::int64_t started = kUnixEpochTicks + bootTimeSeconds() * 10000000LL
        + ticks * (10000000LL / (perSecond > 0 ? perSecond : 100));
    return std::make_pair(started, parent);
}

base::Result<std::uint32_t> readUid(pid_t pid)
{
    auto text = readSmallFile("/proc/" + std::to_string(pid) + "/status", 65536);
    if (!text)
        return fail(text.error());
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // The Uid line holds the real, effective, saved and filesystem ids in that order; only the
        // second is returned.
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream values(line.substr(4));
            std::uint32_t real = 0, effective = 0;
            if (values >> real >> effective)
                return effective;
        }
    }
    // Reached when there is no Uid line or its first two values do not parse.
    return fail(Error::system(EINVAL, "status"));
}

// A raw syscall: it returns -1 with errno set on failure, and the new descriptor otherwise.
int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

// Reads the exe link, then stat, then status, and the first failure fails the whole call. The
// session is read last and cannot fail the call, because SessionOf returns 0 when it finds
// nothing.
base::Result<ProcessFacts> ReadProcess(pid_t pid)
{
    if (pid <= 0)
        return fail(Error::system(EINVAL, "process id"));
    ProcessFacts facts;
    facts.pid = pid;
    char target[PATH_MAX];
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // readlink does not end the text with a NUL, so only the returned length n is used.
    const ssize_t n = ::readlink(exe.c_str(), target, sizeof(target) - 1);
    if (n < 0)
        return fail(Error::system(errno == ENOENT ? ESRCH : errno, exe));
    facts.executable.assign(target, static_cast<std::size_t>(n));
    // A replaced or removed image keeps its old path with this mark; it is not that file any more.
    constexpr std::string_view deleted = " (deleted)";
    // Example: "/usr/bin/x (deleted)" becomes "/usr/bin/x". The path must be strictly longer than
    // the mark, so a path that is exactly " (deleted)" is kept as it is.
    if (facts.executable.size() > deleted.size()
        && facts.executable.compare(
               facts.executable.size() - deleted.size(), deleted.size(), deleted)
            == 0)
        facts.executable.resize(facts.executable.size() - deleted.size());
    auto stat = readStat(pid);
    if (!stat)
        return fail(stat.error());
    facts.started = stat->first;
    facts.parent = stat->second;
    auto uid = readUid(pid);
    if (!uid)
        return fail(uid.error());
    facts.uid = *uid;
    facts.session = SessionOf(pid);
    return facts;
}

// In testing builds the process's environment is checked first. If the environment can't be read,
// has no session key, or its value is not a whole integer, the code falls through to the audit
// session file. Example: "…SESSION=12" gives 12, while "…SESSION=12x" is rejected. The environment
// read is capped at 1 << 20 = 1048576 bytes.
std::int64_t SessionOf(pid_t pid)
{
#ifdef HALCYRA_TESTING
    // The testing session switch of that process, as it would read it itself.
    if (auto environment = readSmallFile("/proc/" + std::to_string(pid) + "/environ", 1 << 20)) {
        // Another process's environment may hold secrets; the copy goes without a trace.
        struct Wipe
        {
            std::string &text;
            // Because this runs in a destructor, the wipe also happens on the early return of a
            // found session.
            ~Wipe() { ::explicit_bzero(text.data(), text.size()); }
        } wipe {*environment};
        constexpr std::string_view key = "HALCYRA_TEST_SESSION=";
        std::size_t start = 0;
        while (start < environment->size()) {
            // Entries are separated by NUL bytes. A last entry with no trailing NUL runs to the
            // end of the text.
            std::size_t end = environment->find('\0', start);
            if (end == std::string::npos)
                end = environment->size();
            const std::string_view entry(environment->data() + start, end - start);
            if (entry.substr(0, key.size()) == key) {
                const std::string_view value = entry.substr(key.size());
                std::int64_t session = 0;
                const auto [p, ec]
                    = std::from_chars(value.data(), value.data() + value.size(), session);
                if (ec == std::errc() && p == value.data() + value.size())
                    return session;
            }
            start = end + 1;
        }
    }
#endif
    auto text = readSmallFile("/proc/" + std::to_string(pid) + "/sessionid", 64);
    // A missing or unreadable sessionid file gives 0. Otherwise the text is handed to
    // ParseAuditSessionId.
    return text ? ParseAuditSessionId(*text) : 0;
}

// Splits the NUL-separated text into arguments. Example: "a\0b\0" gives {"a","b"}; the trailing
// NUL adds no empty argument because the loop stops once start reaches the size. "a\0\0b" gives an
// empty middle argument. Empty text fails with ENODATA, and text above 131072 bytes fails with
// E2BIG in readSmallFile.
base::Result<std::vector<std::string>> ReadCommandLine(pid_t pid)
{
    auto text = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline", kMaxCommandLine);
    if (!text)
        return fail(text.error());
    std::vector<std::string> args;
    if (!text->empty()) {
        std::size_t start = 0;
        while (start < text->size()) {
            std::size_t end = text->find('\0', start);
            if (end == std::string::npos)
                end = text->size();
            args.emplace_back(*text, start, end - start);
            start = end + 1;
        }
    }
    // Command lines may carry secrets; the copy goes without a trace.
    ::explicit_bzero(text->data(), text->size());
    if (args.empty())
        return fail(Error::system(ENODATA, "command line"));
    return args;
}

// Scans the numeric entries of /proc and compares the last path part of each exe link with
// fileName. Entries whose link cannot be read are skipped silently. Unlike ReadProcess, the "
// (deleted)" mark is kept here, so it is part of the compared name. The result is sorted in
// ascending order.
std::vector<pid_t> ProcessesNamed(const std::string &fileName)
{
    std::vector<pid_t> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent *entry = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name(entry->d_name);
        // The whole name must parse as a number, so entries such as "self" are skipped.
        const auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || p != name.data() + name.size())
            continue;
        char target[PATH_MAX];
        const std::string exe = "/proc/" + std::string(name) + "/exe";
        const ssize_t n = ::readlink(exe.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        std::string path(target, static_cast<std::size_t>(n));
        // With no slash, rfind returns npos, npos + 1 wraps to 0, and the whole path is compared.
        const auto slash = path.rfind('/');
        if (path.substr(slash + 1) == fileName)
            found.push_back(pid);
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

// A started value of 0 skips the start-time check, and any live process with that id is accepted.
base::Result<std::unique_ptr<ProcessHandle>> ProcessHandle::Open(pid_t pid, std::int64_t started)
{
    if (pid <= 0)
        return fail(Error::system(EINVAL, "process id"));
    UniqueFd fd(pidfdOpen(pid));
    if (!fd.valid())
        return fail(Error::system(errno, "pidfd_open"));
    // Opened first, checked second: a reuse after the check cannot change what the pidfd holds.
    if (started != 0) {
        auto stat = readStat(pid);
        // A stat read that fails is also reported as "process replaced" with ESRCH, because the
        // process is gone either way.
        if (!stat || stat->first != started)
            return fail(Error::system(ESRCH, "process replaced"));
    }
    return std::unique_ptr<ProcessHandle>(new ProcessHandle(pid, std::move(fd)));
}

// A zero limit makes the wait a poll that returns at once.
bool ProcessHandle::Exited() const
{
    return WaitForExit(std::chrono::milliseconds(0));
}

bool ProcessHandle::WaitForExit(std::chrono::milliseconds limit) const
{
    // A pidfd becomes readable when its process has ended.
    auto ended = WaitForEvents(m_fd.get(), POLLIN, limit);
    // A failed wait counts as "not ended", the same as a timeout.
    return ended && *ended;
}

base::Status ProcessHandle::Kill() const
{
    // pidfd_send_signal gives ESRCH once the process has ended, and that counts as success. Kill
    // does not wait for the process to end; WaitForExit does that.
    if (::syscall(SYS_pidfd_send_signal, m_fd.get(), SIGKILL, nullptr, 0) != 0) {
        if (errno == ESRCH)
            return {};
        return fail(Error::system(errno, "pidfd_send_signal"));
    }
    return {};
}

} // namespace platform
