/*
 * Builds a root-owned agent installation under a private temporary testing root and provides the
 * helpers its process tests use around it. The constructor lays down the folder skeleton through
 * makeFolder, which also fixes ownership and modes on every level up to the temporary folder.
 * installPrograms, writeConfig and WriteAgentUnit then fill that layout, and EnrolInstalledDevice
 * saves an identity into its state folder. WriteSeatFile, ProcessesOf and RunAsUser stand apart:
 * they work on the seat file, on /proc and on forked children.
 */
#include "tests/support/agent_service.h"

#include "internal/base/json.h"
#include "internal/identity/identity.h"
#include "internal/platform/service_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e_util.h"
#include "tests/support/read_file.h"
#include "tests/support/service_manager_driver.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;

InstallFixture::InstallFixture()
    : m_folder("halcyra-svc-")
{
    ::chmod(m_folder.path().c_str(), 0755);
    // m_root must be set before any makeFolder call, since makeFolder resolves every relative path
    // against it.
    m_root = m_folder.path() + "/root";
    // An empty relative path prepares the testing root itself, so it is root's and 0755 like every
    // level below it.
    makeFolder("");
    makeFolder("opt/TovrinAgent");
    // Only the last level gets 0700; opt's and var's intermediate folders stay 0755.
    makeFolder("var/lib/TovrinAgent", 0700);
    makeFolder("run");
}

std::string InstallFixture::makeFolder(const std::string &relative, mode_t mode) const
{
    // The empty case is handled apart so the path is exactly the testing root rather than the root
    // joined with an empty component.
    fs::path path = relative.empty() ? fs::path(m_root) : fs::path(m_root) / relative;
    fs::create_directories(path);
    // Walks from the new folder up to the temporary folder, making each level root's; only the new
    // folder takes mode, every ancestor gets 0755. Example: "var/lib/TovrinAgent" with 0700 gives
    // TovrinAgent 0700, then lib, var, root and the temporary folder 0755.
    for (fs::path p = path; p.string().size() >= m_folder.path().size(); p = p.parent_path()) {
        // chown to uid 0 and gid 0 needs root; any failure throws with the path that failed.
        if (::chown(p.c_str(), 0, 0) != 0 || ::chmod(p.c_str(), p == path ? mode : 0755) != 0)
            throw std::runtime_error("cannot prepare " + p.string());
        // The temporary folder is the last level touched, so the system folder that holds it is
        // never changed.
        if (p.string() == m_folder.path())
            break;
    }
    return path.string();
}

void InstallFixture::installPrograms() const
{
    // The desktop folder must exist before InstallDesktopStandIn renames its files into it.
    makeFolder("opt/TovrinAgent/desktop");
    const std::string program = programDir();
    // Both programs come from the build folder through ProgramPath; overwrite lets a second call
    // replace earlier copies.
    for (const char *name : {"tovrin-service", "tovrin-ui"})
        fs::copy_file(
            ProgramPath(name), program + "/" + name, fs::copy_options::overwrite_existing);
    InstallDesktopStandIn(program);
}

void InstallDesktopStandIn(const std::string &programDir)
{
    // The same testbed program is installed under both names.
    for (const char *name : {"HalcyraRemote", "halcyra-core"}) {
        const std::string target = programDir + "/desktop/" + name;
        // Beside the target, then renamed over it: a launcher never starts half a file.
        const std::string written = target + ".stand-in";
        fs::copy_file(
            ProgramPath("halcyra-testbed-desktop"), written, fs::copy_options::overwrite_existing);
        // Ownership and mode are set on the temporary name, so the final name never appears with
        // other permissions.
        if (::chown(written.c_str(), 0, 0) != 0 || ::chmod(written.c_str(), 0755) != 0)
            throw std::runtime_error("cannot prepare " + written);
        fs::rename(written, target);
    }
}

std::map<std::string, std::string> DesktopStandInEnvironment(const std::string &record)
{
    // The hold value is in milliseconds: 200000 ms is the 200 s the header gives.
    return {{"HALCYRA_TEST_DESKTOP_RECORD", record}, {"HALCYRA_TEST_DESKTOP_HOLD_MS", "200000"}};
}

std::map<std::string, std::string> InstallFixture::validConfig() const
{
    // The paths come from this fixture, so a configuration written from these fields points only
    // into the testing root.
    return {{"server", "https://127.0.0.1:1"}, {"engine", enginePath()}, {"state_dir", stateDir()},
        {"ca_file", ""}, {"owner_sid", "uid:1000"}};
}

void InstallFixture::writeConfig(const std::map<std::string, std::string> &fields) const
{
    base::json::Value object = base::json::Value::object();
    for (const auto &[key, value] : fields) {
        // "-" drops a field, so a test can take validConfig() and remove one key; any other value,
        // an empty one included, is written.
        if (value != "-")
            object[key] = value;
    }
    // trunc replaces any earlier configuration; the temporary stream is flushed and closed at the
    // end of this statement, before the chmod.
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
    // Ids and uids are stored as JSON numbers through a cast to double.
    seat["active"] = static_cast<double>(active);
    seat["sessions"] = base::json::Value::array();
    for (const SeatSessionEntry &s : sessions) {
        base::json::Value item = base::json::Value::object();
        item["id"] = static_cast<double>(s.id);
        item["uid"] = static_cast<double>(s.uid);
        item["home"] = s.home;
        // environment is always written as an object, empty when the session has no variables.
        item["environment"] = base::json::Value::object();
        for (const auto &[name, value] : s.environment)
            item["environment"][name] = value;
        seat["sessions"].push_back(item);
    }
    const fs::path file = folder / "seat0.json";
    const fs::path temporary = folder / "seat0.json.tmp";
    // Written beside the target and renamed in the same folder, so seat0.json is replaced in one
    // step.
    std::ofstream(temporary, std::ios::trunc) << base::json::Encode(seat);
    ::chmod(temporary.c_str(), 0644);
    fs::rename(temporary, file);
}

std::vector<pid_t> ProcessesOf(const std::string &program, const std::string &argument)
{
    std::vector<pid_t> found;
    DIR *proc = ::opendir("/proc");
    // If /proc cannot be opened the loop never runs and the result is empty.
    while (dirent *entry = proc ? ::readdir(proc) : nullptr) {
        std::error_code ec;
        const std::string base = std::string("/proc/") + entry->d_name;
        // Entries whose exe link cannot be read (non-process entries, or processes this user may
        // not inspect) set ec and are skipped.
        const std::string exe = fs::read_symlink(base + "/exe", ec).string();
        // A program ending in "/" is a prefix: "/opt/a/" matches every executable below that
        // folder; otherwise the path must match exactly.
        if (ec || !(program.ends_with('/') ? exe.starts_with(program) : exe == program))
            continue;
        std::string cmdline = ReadWholeFile(base + "/cmdline");
        // cmdline is NUL-separated; turning NULs into spaces and padding both sides matches whole
        // arguments only. Example: "prog\0--service\0" matches " --service " but not " --serv ".
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (argument.empty() || (cmdline + " ").find(" " + argument + " ") != std::string::npos)
            found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    if (proc)
        ::closedir(proc);
    return found;
}

int RunAsUser(uid_t uid, gid_t gid, const std::function<int()> &fn, int timeoutMs)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Groups are dropped and the gid set before setuid, because after setuid the child may no
        // longer change them; exit code 126 marks that failure.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        ::_exit(fn());
    }
    // A pidfd lets the wait carry a time-out without a polling loop.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Without a pidfd the waitpid below has no time-out.
    if (pidfd >= 0) {
        pollfd p {pidfd, POLLIN, 0};
        // poll returns 0 on the time-out; the child is killed and then reaped below.
        if (::poll(&p, 1, timeoutMs) == 0)
            ::kill(pid, SIGKILL);
        ::close(pidfd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended by a signal, one killed on the time-out included, yields -1; otherwise
    // fn's value or 126.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

std::string MakeNobodyHome(const InstallFixture &install)
{
    // makeFolder leaves the home root's; only this chown hands it to nobody.
    const std::string home = install.makeFolder("home/nobody", 0700);
    if (::chown(home.c_str(), kNobodyUid, kNobodyGid) != 0) {
        ADD_FAILURE() << "chown " << home << ": " << std::strerror(errno);
        return {};
    }
    return home;
}

std::string WriteAgentUnit(const ServiceManagerDriver &driver, const InstallFixture &install,
    const std::map<std::string, std::string> &extra)
{
    // The shared folder 0777 and the record 0666 let the desktop program append whatever user it
    // runs as.
    const std::string record = install.makeFolder("shared", 0777) + "/record";
    // Creates the record empty, or empties one left by an earlier call.
    std::ofstream(record).flush();
    ::chmod(record.c_str(), 0666);
    std::map<std::string, std::string> environment = DesktopStandInEnvironment(record);
    // std::map::insert keeps keys already present, so neither these nor extra can replace the
    // desktop variables, and extra cannot replace these.
    environment.insert(
        {{"HALCYRA_TEST_ROOT", install.testRoot()}, {"HALCYRA_TEST_DISCOVERY_PORT", "0"}});
    environment.insert(extra.begin(), extra.end());
    // "10" is the stop time-out in seconds.
    driver.writeUnit(platform::kAgentUnit,
        install.programDir() + "/tovrin-service --service --config " + install.configPath(),
        environment, "10");
    return record;
}

std::string EnrolInstalledDevice(const TestbedServer &server, const std::string &stateDir)
{
    // Enrolment posts an empty object; the reply body must be a JSON object carrying device_id and
    // device_secret.
    const BlockingResponse made = server.control("POST", "devices", base::json::Value::object());
    const auto device = base::json::Parse(made.body);
    // A non-200 status, an unparsable body or a non-object each fail the test and return an empty
    // id.
    if (made.status != 200 || !device || !device->is_object()) {
        ADD_FAILURE() << "enrolment refused: " << made.body;
        return {};
    }
    identity::Identity saved;
    saved.server = server.origin();
    saved.deviceId = TextOf(*device, "device_id");
    saved.secret = TextOf(*device, "device_secret");
    saved.unattendedPassword = "Unattended-1";
    // The permanent password is set to the same value as the unattended one.
    saved.permanentPassword = saved.unattendedPassword;
    const base::Status written
        = identity::saveIdentity(stateDir, platform::ProtectionScope::Machine, saved);
    if (!written) {
        ADD_FAILURE() << written.error().describe();
        return {};
    }
    return saved.deviceId;
}

} // namespace testsupport
