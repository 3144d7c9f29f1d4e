// halcyra-testbed-service-manager: a small service manager for tests, run as root.
//
//   halcyra-testbed-service-manager <socket>
//
// Units are the production files under the testing root (HALCYRA_TEST_ROOT): the unit file, its
// enable link and the owners' polkit rule. A started unit runs ExecStart with the unit's
// Environment, a NOTIFY_SOCKET of this manager and an INVOCATION_ID, in a cgroup of its own where
// the cgroup2 hierarchy is writable, and always in a process group of its own. A stop sends
// SIGTERM to all of it and SIGKILL after TimeoutStopSec. Exit codes, notify states and the
// datagrams units send to the "journal" socket beside <socket> are recorded. Callers are told
// apart by SO_PEERCRED: root may do everything, an owner of the unit may query, start and stop
// it, anyone else nothing.
//
// A unit's stop behaves as set by {"op":"behaviour","stop":...}: "normal", "fail" (refused),
// "hang" (never begins) or "slow" (the unit reports stopping, not running, for "ms"
// milliseconds, 3000 unless given, while its processes still run; then the normal stop).
//
// It also stands in for pkexec: "elevate" runs an absolute program as root with the caller's
// uid as PKEXEC_UID, the manager's own HALCYRA_TEST_* variables and the three descriptors the
// caller passed (SCM_RIGHTS) as its standard input, output and error, and answers its exit
// status; after {"op":"elevation","answer":"dismiss"} it answers 126 (the prompt dismissed)
// without running anything.
//
// One request per connection, one JSON object each way; replies to "stop", "wait-detached" and
// "elevate" come when the awaited process has ended.

#include "internal/base/atomic_file.h"
#include "internal/base/json.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = base::json::Value;

struct Unit
{
    pid_t pid = 0; // main process, also the process group
    bool running = false;
    int lastExit = 0;
    std::string cgroup; // empty when the unit has none
    std::vector<std::string> notify;
    std::optional<Clock::time_point> killAt;
    std::optional<Clock::time_point> slowUntil; // a slow stop's SIGTERM is due then
    std::vector<int> stopWaiters;
    std::vector<std::pair<int, std::string>> notifyWaiters; // replied when the state arrives
    std::string stopBehaviour = "normal"; // "fail", "hang", "slow"
    std::chrono::milliseconds slowStop {3000};
};

struct Detached
{
    pid_t pid = 0;
    std::optional<int> exit;
    std::vector<int> waiters;
};

std::string g_folder;
std::map<std::string, Unit> g_units;
std::map<std::string, Detached> g_detached;
std::vector<Json> g_journal;
std::string g_cgroupBase; // writable cgroup2 folder of this manager, or empty
bool g_dismissElevation = false;

int exitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void reply(int fd, const Json &value)
{
    const std::string text = base::json::Encode(value);
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::close(fd);
}

void replyError(int fd, const std::string &text)
{
    reply(fd, Json {{"error", text}});
}

base::UniqueFd bindSocket(const std::string &path, int type)
{
    ::unlink(path.c_str());
    base::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return {};
    ::chmod(path.c_str(), 0666);
    if (type == SOCK_SEQPACKET && ::listen(fd.get(), 16) != 0)
        return {};
    return fd;
}

// Where this manager may make cgroups: its own cgroup2 folder, when writable.
std::string findCgroupBase()
{
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    std::string mount;
    while (std::getline(mountinfo, line)) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line);
        std::string id, parent, devices, root;
        fields >> id >> parent >> devices >> root >> mount;
        break;
    }
    if (mount.empty())
        return {};
    std::ifstream self("/proc/self/cgroup");
    std::string own;
    while (std::getline(self, line)) {
        if (line.starts_with("0::"))
            own = line.substr(3);
    }
    const std::string base
        = mount + (own == "/" ? "" : own) + "/halcyra-testbed-" + std::to_string(::getpid());
    std::error_code ec;
    if (!fs::create_directory(base, ec) || ec)
        return {};
    return base;
}

bool groupAlive(const Unit &unit)
{
    if (unit.pid > 0 && ::kill(-unit.pid, 0) == 0)
        return true;
    if (!unit.cgroup.empty()) {
        std::ifstream procs(unit.cgroup + "/cgroup.procs");
        std::string pid;
        return static_cast<bool>(procs >> pid);
    }
    return false;
}

void signalAll(Unit &unit, int signal)
{
    // Each process once: a second SIGTERM could reach a unit after it restored the default.
    if (!unit.cgroup.empty()) {
        std::ifstream procs(unit.cgroup + "/cgroup.procs");
        pid_t pid = 0;
        bool any = false;
        while (procs >> pid) {
            ::kill(pid, signal);
            any = true;
        }
        if (any)
            return;
    }
    if (unit.pid > 0)
        ::kill(-unit.pid, signal);
}

void finishStop(const std::string &name, Unit &unit)
{
    if (unit.running || groupAlive(unit))
        return;
    unit.killAt.reset();
    unit.slowUntil.reset();
    if (!unit.cgroup.empty()) {
        ::rmdir(unit.cgroup.c_str());
        unit.cgroup.clear();
    }
    for (int fd : std::exchange(unit.stopWaiters, {}))
        reply(fd, Json {{"error", ""}, {"unit", name}});
}

std::string randomHex()
{
    std::random_device random;
    char text[33];
    for (int i = 0; i < 32; ++i)
        text[i] = "0123456789abcdef"[random() % 16];
    text[32] = '\0';
    return text;
}

// Forks and runs argv with exactly env, plus the sanitizer options this manager runs with (the
// tests give them to every program they start, so a report in a service fails its test too);
// inChild runs in the child before the program.
pid_t spawn(std::vector<std::string> words, std::map<std::string, std::string> env,
    const std::function<void()> &inChild)
{
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char *value = std::getenv(name); value && !env.contains(name))
            env[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto &[key, value] : env)
        envText.push_back(key + "=" + value);
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        inChild();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

std::string startUnit(const std::string &name, Unit &unit)
{
    if (unit.running)
        return {};
    std::ifstream in(platform::unitFilePath(name));
    if (!in)
        return "service not found";
    std::stringstream text;
    text << in.rdbuf();
    auto file = platform::ParseUnitFile(text.str());
    if (!file)
        return file.error().text();
    std::map<std::string, std::string> env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"NOTIFY_SOCKET", g_folder + "/notify"}, {"INVOCATION_ID", randomHex()},
        {"HALCYRA_TEST_SERVICE_MANAGER", g_folder + "/manager"}};
    for (const auto &[key, value] : file->environment)
        env[key] = value;
    std::string cgroup;
    if (!g_cgroupBase.empty()) {
        cgroup = g_cgroupBase + "/" + name + "-" + randomHex().substr(0, 8);
        std::error_code ec;
        if (!fs::create_directory(cgroup, ec) || ec)
            cgroup.clear();
    }
    const std::string procs = cgroup.empty() ? std::string() : cgroup + "/cgroup.procs";
    const pid_t pid = spawn(file->execStart, env, [&procs] {
        ::setpgid(0, 0);
        if (!procs.empty()) {
            const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)!::write(fd, "0", 1);
                ::close(fd);
            }
        }
    });
    if (pid < 0)
        return "fork failed";
    ::setpgid(pid, pid);
    unit.pid = pid;
    unit.running = true;
    unit.cgroup = cgroup;
    unit.notify.clear();
    return {};
}

bool isOwner(const std::string &name, uid_t uid)
{
    std::ifstream in(platform::ownerRulePath(name));
    std::stringstream text;
    text << in.rdbuf();
    for (std::uint32_t owner : platform::RuleOwners(text.str())) {
        if (owner == uid)
            return true;
    }
    return false;
}

// The unit of a process: its main process (also after it ended) or one of its group.
Unit *findUnitByProcess(pid_t pid)
{
    const pid_t group = ::getpgid(pid);
    for (auto &[name, unit] : g_units) {
        if (unit.pid > 0 && (unit.pid == pid || unit.pid == group))
            return &unit;
    }
    return nullptr;
}

std::string unitNameOf(const Unit *unit)
{
    for (const auto &[name, u] : g_units) {
        if (&u == unit)
            return name;
    }
    return {};
}

// One message with its control data (credentials, descriptors).
struct Message
{
    char buffer[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(3 * sizeof(int))];
    iovec io {buffer, sizeof buffer};
    msghdr header {};
    ssize_t size = -1;

    explicit Message(int fd, int flags)
    {
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        size = ::recvmsg(fd, &header, MSG_DONTWAIT | flags);
    }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
};

// A datagram with its sender's credentials.
std::optional<std::pair<pid_t, std::string>> receiveDatagram(int fd)
{
    Message received(fd, 0);
    msghdr &message = received.header;
    const ssize_t n = received.size;
    const char *buffer = received.buffer;
    if (n < 0)
        return std::nullopt;
    pid_t pid = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred {};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            pid = cred.pid;
        }
    }
    return std::make_pair(pid, std::string(buffer, static_cast<std::size_t>(n)));
}

int g_notifyFd = -1;
int g_journalFd = -1;

// Everything units have sent so far; a unit's last words are queued before its exit is seen.
void drainDatagrams()
{
    while (auto datagram = receiveDatagram(g_notifyFd)) {
        Unit *unit = findUnitByProcess(datagram->first);
        if (!unit)
            continue;
        std::istringstream lines(datagram->second);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty())
                continue;
            unit->notify.push_back(line);
            std::erase_if(unit->notifyWaiters, [&](const auto &waiter) {
                if (waiter.second != line)
                    return false;
                reply(waiter.first, Json {{"error", ""}});
                return true;
            });
        }
    }
    while (auto datagram = receiveDatagram(g_journalFd)) {
        Json entry = Json::object();
        std::istringstream lines(datagram->second);
        std::string line;
        while (std::getline(lines, line)) {
            const auto equals = line.find('=');
            if (equals != std::string::npos)
                entry[line.substr(0, equals)] = line.substr(equals + 1);
        }
        entry["_UNIT"] = unitNameOf(findUnitByProcess(datagram->first));
        g_journal.push_back(entry);
    }
}

// SIGTERM to all of the unit, SIGKILL after its stop time-out; a stop under way goes on.
void beginStop(const std::string &name, Unit &unit)
{
    if (!unit.killAt) {
        std::ifstream in(platform::unitFilePath(name));
        std::stringstream text;
        text << in.rdbuf();
        auto file = platform::ParseUnitFile(text.str());
        unit.killAt = Clock::now() + (file ? file->timeoutStop : std::chrono::seconds(90));
        signalAll(unit, SIGTERM);
    }
    finishStop(name, unit);
}

// A slow stop: the unit is stopping from now on, but its processes get SIGTERM only later.
void beginSlowStop(Unit &unit)
{
    if (unit.running && !unit.slowUntil && !unit.killAt)
        unit.slowUntil = Clock::now() + unit.slowStop;
}

// Stops a unit as its stop behaviour says; the answer comes once its processes are gone.
void stopUnit(int fd, const std::string &name, Unit &unit)
{
    if (unit.stopBehaviour == "fail")
        return replyError(fd, "stop failed");
    if (unit.stopBehaviour == "hang") {
        unit.stopWaiters.push_back(fd);
        unit.killAt.reset();
        return;
    }
    unit.stopWaiters.push_back(fd);
    if (unit.stopBehaviour == "slow")
        return beginSlowStop(unit);
    return beginStop(name, unit);
}

// Starts a unit's stop as its stop behaviour says and answers at once; "hang" starts none.
void requestStop(int fd, const std::string &name, Unit &unit)
{
    if (unit.stopBehaviour == "fail")
        return replyError(fd, "stop failed");
    reply(fd, Json {{"error", ""}});
    if (unit.stopBehaviour == "slow")
        beginSlowStop(unit);
    else if (unit.stopBehaviour != "hang")
        beginStop(name, unit);
}

// Lets one user control one unit.
void grantOwner(int fd, const std::string &name, bool known, const Json &request)
{
    if (!known)
        return replyError(fd, "service not found");
    const std::string path = platform::ownerRulePath(name);
    std::stringstream existing;
    existing << std::ifstream(path).rdbuf();
    const auto uid = static_cast<std::uint32_t>(request.value("uid", 0.0));
    const std::string rule = platform::MergeOwnerRule(name, existing.str(), uid);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    auto written = base::WritePrivateFile(path, rule, 0644);
    return reply(fd, Json {{"error", written ? "" : written.error().describe()}});
}

// Starts a program outside every unit.
void runDetached(int fd, const Json &request)
{
    std::vector<std::string> words = request.value("argv", std::vector<std::string> {});
    if (words.empty() || words.front().empty() || words.front().front() != '/')
        return replyError(fd, "absolute program required");
    std::map<std::string, std::string> env;
    if (const auto given = request.find("env"); given != request.end() && given->is_object()) {
        for (auto item = given->begin(); item != given->end(); ++item)
            env[item.key()] = item.value().get<std::string>();
    }
    // A session of its own: outside every unit's process group.
    const pid_t pid = spawn(words, env, [] { ::setsid(); });
    if (pid < 0)
        return replyError(fd, "fork failed");
    const std::string id = "detached-" + std::to_string(pid);
    g_detached[id].pid = pid;
    return reply(fd, Json {{"error", ""}, {"id", id}});
}

// pkexec's part: the program as root for the caller, with the caller's descriptors.
void elevate(int fd, uid_t caller, const Json &request, std::vector<base::UniqueFd> &passed)
{
    if (g_dismissElevation)
        return reply(fd, Json {{"error", ""}, {"exit_code", 126}});
    std::vector<std::string> words = request.value("argv", std::vector<std::string> {});
    if (words.empty() || words.front().empty() || words.front().front() != '/')
        return replyError(fd, "absolute program required");
    if (passed.size() != 3)
        return replyError(fd, "standard input, output and error required");
    std::map<std::string, std::string> env
        = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"PKEXEC_UID", std::to_string(caller)},
            {"HALCYRA_TEST_SERVICE_MANAGER", g_folder + "/manager"}};
    for (char **entry = environ; *entry; ++entry) {
        const std::string_view text = *entry;
        const auto equals = text.find('=');
        if (text.starts_with("HALCYRA_TEST_") && equals != std::string_view::npos
            && !env.contains(std::string(text.substr(0, equals))))
            env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    const int in = passed[0].get();
    const int out = passed[1].get();
    const int err = passed[2].get();
    const pid_t pid = spawn(words, env, [in, out, err] {
        ::setsid();
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
    });
    if (pid < 0)
        return replyError(fd, "fork failed");
    const std::string id = "elevated-" + std::to_string(pid);
    g_detached[id].pid = pid;
    g_detached[id].waiters.push_back(fd);
}

void handle(int fd, uid_t caller, const Json &request, std::vector<base::UniqueFd> &passed)
{
    drainDatagrams();
    const std::string op = request.value("op", "");
    const std::string name = request.value("unit", "");
    const bool root = caller == 0;
    // Anyone may elevate, as anyone may run pkexec, and ask whether a unit exists.
    if (op == "elevate")
        return elevate(fd, caller, request, passed);
    if (op == "exists" && !name.empty())
        return reply(
            fd, Json {{"error", ""}, {"exists", fs::exists(platform::unitFilePath(name))}});
    const bool unitOp = op == "exists" || op == "status" || op == "start" || op == "stop"
        || op == "request-stop" || op == "start-type";
    if (!root && !(unitOp && !name.empty() && isOwner(name, caller)))
        return replyError(fd, "access denied");
    const bool known = !name.empty() && fs::exists(platform::unitFilePath(name));
    if (op == "exists")
        return reply(fd, Json {{"error", ""}, {"exists", known}});
    if (unitOp && !known)
        return replyError(fd, "service not found");
    Unit &unit = g_units[name.empty() ? std::string("-") : name];
    if (op == "status") {
        return reply(fd,
            Json {{"error", ""}, {"running", unit.running && !unit.slowUntil},
                {"stopping", unit.slowUntil.has_value() || unit.killAt.has_value()},
                {"exit_code", unit.lastExit}, {"notify", unit.notify}, {"pid", unit.pid}});
    }
    if (op == "start") {
        const std::string error = startUnit(name, unit);
        return reply(fd, Json {{"error", error}});
    }
    if (op == "stop") {
        return stopUnit(fd, name, unit);
    }
    if (op == "request-stop") {
        return requestStop(fd, name, unit);
    }
    if (op == "start-type") {
        std::error_code ec;
        const bool enabled = fs::is_symlink(platform::enableLinkPath(name), ec);
        return reply(fd, Json {{"error", ""}, {"automatic", enabled}});
    }
    if (op == "set-start-type") {
        if (!known)
            return replyError(fd, "service not found");
        const std::string link = platform::enableLinkPath(name);
        std::error_code ec;
        fs::remove(link, ec);
        if (request.value("automatic", false)) {
            fs::create_directories(fs::path(link).parent_path(), ec);
            fs::create_symlink(platform::unitFilePath(name), link, ec);
        }
        return reply(fd, Json {{"error", ec ? ec.message() : ""}});
    }
    if (op == "grant-owner") {
        return grantOwner(fd, name, known, request);
    }
    if (op == "wait-notify") {
        const std::string state = request.value("state", "");
        if (std::find(unit.notify.begin(), unit.notify.end(), state) != unit.notify.end())
            return reply(fd, Json {{"error", ""}});
        if (!unit.running)
            return replyError(fd, "unit not running");
        unit.notifyWaiters.emplace_back(fd, state);
        return;
    }
    if (op == "elevation") {
        g_dismissElevation = request.value("answer", "") == "dismiss";
        return reply(fd, Json {{"error", ""}});
    }
    if (op == "behaviour") {
        unit.stopBehaviour = request.value("stop", "normal");
        unit.slowStop
            = std::chrono::milliseconds(static_cast<std::int64_t>(request.value("ms", 3000.0)));
        return reply(fd, Json {{"error", ""}});
    }
    if (op == "run-detached") {
        return runDetached(fd, request);
    }
    if (op == "wait-detached") {
        const auto found = g_detached.find(request.value("id", ""));
        if (found == g_detached.end())
            return replyError(fd, "unknown detached program");
        if (found->second.exit)
            return reply(fd, Json {{"error", ""}, {"exit_code", *found->second.exit}});
        found->second.waiters.push_back(fd);
        return;
    }
    if (op == "journal")
        return reply(fd, Json {{"error", ""}, {"entries", g_journal}});
    replyError(fd, "unknown operation");
}

void readClient(int fd)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    Message received(fd, MSG_CMSG_CLOEXEC);
    msghdr &message = received.header;
    const ssize_t n = received.size;
    const char *buffer = received.buffer;
    // Descriptors the caller passed; closed when this request is done with them.
    std::vector<base::UniqueFd> passed;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); n > 0 && c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passedFd = -1;
            std::memcpy(&passedFd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            passed.emplace_back(passedFd);
        }
    }
    if (n <= 0 || (message.msg_flags & MSG_CTRUNC)
        || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        ::close(fd);
        return;
    }
    auto request = base::json::ParseObject(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!request)
        return replyError(fd, "invalid request");
    try {
        handle(fd, peer.uid, *request, passed);
    } catch (const std::exception &e) {
        replyError(fd, e.what());
    }
}

void reap()
{
    drainDatagrams();
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto &[name, unit] : g_units) {
            if (unit.running && unit.pid == pid) {
                unit.running = false;
                unit.lastExit = exitCode(status);
                for (const auto &waiter : std::exchange(unit.notifyWaiters, {}))
                    replyError(waiter.first, "unit not running");
            }
        }
        for (auto &[id, detached] : g_detached) {
            if (detached.pid == pid && !detached.exit) {
                detached.exit = exitCode(status);
                for (int fd : std::exchange(detached.waiters, {}))
                    reply(fd, Json {{"error", ""}, {"exit_code", *detached.exit}});
            }
        }
    }
    for (auto &[name, unit] : g_units) {
        // A stop under way ends here, also one that nobody waits for.
        if (unit.killAt
            || (!unit.stopWaiters.empty()
                && (unit.stopBehaviour == "normal" || unit.stopBehaviour == "slow")))
            finishStop(name, unit);
    }
}

// Milliseconds until the next unit's stop time-out, or -1 (none) for poll.
int pollTimeout()
{
    int timeout = -1;
    const auto now = Clock::now();
    for (const auto &[name, unit] : g_units) {
        for (const auto &due : {unit.killAt, unit.slowUntil}) {
            if (!due)
                continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now);
            const int ms = static_cast<int>(std::max<std::int64_t>(0, left.count()) + 1);
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
    }
    return timeout;
}

// Begins the slow stops that are due and kills the units whose stop time-out has passed.
void killOverdue()
{
    const auto now = Clock::now();
    for (auto &[name, unit] : g_units) {
        if (unit.slowUntil && now >= *unit.slowUntil) {
            unit.slowUntil.reset();
            beginStop(name, unit);
        }
        if (unit.killAt && now >= *unit.killAt) {
            unit.killAt.reset();
            signalAll(unit, SIGKILL);
        }
    }
}

// Kills every unit and removes what the manager made: the control groups and its socket.
void shutDown(const std::string &socketPath)
{
    for (auto &[name, unit] : g_units)
        signalAll(unit, SIGKILL);
    if (!g_cgroupBase.empty()) {
        for (auto &[name, unit] : g_units) {
            if (!unit.cgroup.empty())
                ::rmdir(unit.cgroup.c_str());
        }
        ::rmdir(g_cgroupBase.c_str());
    }
    ::unlink(socketPath.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || ::geteuid() != 0) {
        std::cerr << "usage (as root): halcyra-testbed-service-manager <socket>\n";
        return 2;
    }
    const std::string socketPath = argv[1];
    g_folder = fs::path(socketPath).parent_path().string();
    // Children left behind by a unit come back to the manager, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    base::UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    base::UniqueFd notify = bindSocket(g_folder + "/notify", SOCK_DGRAM);
    base::UniqueFd journal = bindSocket(g_folder + "/journal", SOCK_DGRAM);
    const int on = 1;
    ::setsockopt(notify.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    ::setsockopt(journal.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    g_notifyFd = notify.get();
    g_journalFd = journal.get();
    g_cgroupBase = findCgroupBase();
    // The manager's socket appears last: once it exists, everything is ready.
    base::UniqueFd listener = bindSocket(socketPath + ".new", SOCK_SEQPACKET);
    if (!signalFd.valid() || !notify.valid() || !journal.valid() || !listener.valid()
        || ::rename((socketPath + ".new").c_str(), socketPath.c_str()) != 0) {
        std::cerr << "service manager: cannot listen at " << socketPath << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::vector<int> clients;
    for (;;) {
        std::vector<pollfd> fds = {{signalFd.get(), POLLIN, 0}, {listener.get(), POLLIN, 0},
            {notify.get(), POLLIN, 0}, {journal.get(), POLLIN, 0}};
        for (int fd : clients)
            fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), pollTimeout());
        // Datagrams first: what a unit sent before it ended belongs to it.
        drainDatagrams();
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info {};
            while (::read(signalFd.get(), &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    shutDown(socketPath);
                    return 0;
                }
            }
            reap();
        }
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                clients.push_back(client);
        }
        std::vector<int> ready;
        for (std::size_t i = 4; i < fds.size(); ++i) {
            if (fds[i].revents)
                ready.push_back(fds[i].fd);
        }
        for (int fd : ready) {
            std::erase(clients, fd);
            readClient(fd);
        }
        killOverdue();
        reap();
    }
}
