#include "tests/support/agent_service.h"

#include "internal/base/json.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;

InstallFixture::InstallFixture()
    : m_folder("halcyra-svc-")
{
    ::chmod(m_folder.path().c_str(), 0755);
    m_root = m_folder.path() + "/root";
    makeFolder("");
    makeFolder("opt/TovrinAgent");
    makeFolder("var/lib/TovrinAgent", 0700);
    makeFolder("run");
}

std::string InstallFixture::makeFolder(const std::string &relative, mode_t mode) const
{
    fs::path path = relative.empty() ? fs::path(m_root) : fs::path(m_root) / relative;
    fs::create_directories(path);
    for (fs::path p = path; p.string().size() >= m_folder.path().size(); p = p.parent_path()) {
        if (::chown(p.c_str(), 0, 0) != 0 || ::chmod(p.c_str(), p == path ? mode : 0755) != 0)
            throw std::runtime_error("cannot prepare " + p.string());
        if (p.string() == m_folder.path())
            break;
    }
    return path.string();
}

std::map<std::string, std::string> InstallFixture::validConfig() const
{
    return {{"server", "https://127.0.0.1:1"}, {"engine", enginePath()}, {"state_dir", stateDir()},
        {"ca_file", ""}, {"owner_sid", "uid:1000"}};
}

void InstallFixture::writeConfig(const std::map<std::string, std::string> &fields) const
{
    base::json::Value object = base::json::Value::object();
    for (const auto &[key, value] : fields) {
        if (value != "-")
            object[key] = value;
    }
    std::ofstream(configPath(), std::ios::trunc) << base::json::Encode(object);
    ::chmod(configPath().c_str(), 0644);
}

void WriteSeatFile(
    const std::string &testRoot, std::int64_t active, const std::vector<SeatSessionEntry> &sessions)
{
    const fs::path folder = fs::path(testRoot) / "run/halcyra-test";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    base::json::Value seat = base::json::Value::object();
    seat["active"] = static_cast<double>(active);
    seat["sessions"] = base::json::Value::array();
    for (const SeatSessionEntry &s : sessions) {
        base::json::Value item = base::json::Value::object();
        item["id"] = static_cast<double>(s.id);
        item["uid"] = static_cast<double>(s.uid);
        item["home"] = s.home;
        item["environment"] = base::json::Value::object();
        for (const auto &[name, value] : s.environment)
            item["environment"][name] = value;
        seat["sessions"].push_back(item);
    }
    const fs::path file = folder / "seat0.json";
    const fs::path temporary = folder / "seat0.json.tmp";
    std::ofstream(temporary, std::ios::trunc) << base::json::Encode(seat);
    ::chmod(temporary.c_str(), 0644);
    fs::rename(temporary, file);
}

int RunAsUser(uid_t uid, gid_t gid, const std::function<int()> &fn, int timeoutMs)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        ::_exit(fn());
    }
    // A pidfd lets the wait carry a time-out without a polling loop.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p {pidfd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) == 0)
            ::kill(pid, SIGKILL);
        ::close(pidfd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

} // namespace testsupport
