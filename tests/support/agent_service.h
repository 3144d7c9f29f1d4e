#pragma once

// Fixtures for the agent service's tests: a root-owned installation under a private testing
// root, the testing seat file, and helpers to run code as another user.

#include "tests/support/private_env.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// The uid and gid of "nobody", and a uid that no account has.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;
inline constexpr uid_t kUnlistedUid = 47123;

// A testing root laid out like an installed agent: every folder from the temporary folder down
// 0755 and root's, the program folder with service.json and the engine bundle, the state folder
// 0700. The testing root is <folder>/root (HALCYRA_TEST_ROOT).
class InstallFixture
{
public:
    InstallFixture();
    InstallFixture(const InstallFixture &) = delete;
    InstallFixture &operator=(const InstallFixture &) = delete;

    const std::string &folder() const { return m_folder.path(); }
    const std::string &testRoot() const { return m_root; }
    std::string programDir() const { return m_root + "/opt/TovrinAgent"; }
    std::string stateDir() const { return m_root + "/var/lib/TovrinAgent"; }
    std::string configPath() const { return programDir() + "/service.json"; }
    // Where the engine bundle goes (copied by the test, which links the engine support).
    std::string enginePath() const { return programDir() + "/brisko_host"; }

    // Writes service.json (0644) with these fields; a field set to "-" is left out.
    void writeConfig(const std::map<std::string, std::string> &fields) const;
    // The fields of a valid configuration for this fixture.
    std::map<std::string, std::string> validConfig() const;
    // Makes a folder (0755, root's) and its parents under the testing root.
    std::string makeFolder(const std::string &relative, mode_t mode = 0755) const;
    // Copies tovrin-service and tovrin-ui into the program folder, and the testbed's stub as the
    // desktop application (desktop/HalcyraRemote and desktop/halcyra-core).
    void installPrograms() const;

private:
    TempFolder m_folder;
    std::string m_root;
};

// Puts the testbed's stub as the desktop application (desktop/HalcyraRemote and
// desktop/halcyra-core, root's, 0755) into an installed program folder.
void InstallDesktopStandIn(const std::string &programDir);

// The variables under which the stub records each start in record and stays up for 200 s: for
// the unit's environment, or the seat session's where the unit is the installer's.
std::map<std::string, std::string> DesktopStandInEnvironment(const std::string &record);

struct SeatSessionEntry
{
    std::int64_t id = 0;
    std::uint32_t uid = 0;
    std::string home;
    std::map<std::string, std::string> environment;
};

class TestbedServer;
class ServiceManagerDriver;

// The console user's home <testRoot>/home/nobody (0700, nobody's); empty (and the running test
// failed) when it cannot be handed to nobody.
std::string MakeNobodyHome(const InstallFixture &install);

// The installed tovrin-service as the driver's agent unit (stop time-out 10 s): the testing root,
// no discovery port, and the stand-in desktop application held open for 200 s, recording its
// starts in a new empty <testRoot>/shared/record that anyone may write. extra adds to the unit's
// environment. Returns the record's path.
std::string WriteAgentUnit(const ServiceManagerDriver &driver, const InstallFixture &install,
    const std::map<std::string, std::string> &extra = {});

// A device the server knows, saved as the installation's identity in stateDir (machine
// protection) with the unattended password "Unattended-1". Returns its device id; empty (and
// the running test failed) when the server or the save refused.
std::string EnrolInstalledDevice(const TestbedServer &server, const std::string &stateDir);

// Writes <testRoot>/run/halcyra-test/seat0.json through a rename, so a watcher never reads half
// a file.
void WriteSeatFile(const std::string &testRoot, std::int64_t active,
    const std::vector<SeatSessionEntry> &sessions);

// The processes running a program (any below a folder when the path ends with "/") whose
// command line holds the argument (any, when empty).
std::vector<pid_t> ProcessesOf(const std::string &program, const std::string &argument = {});

// Runs fn in a forked child as uid/gid and returns its exit code (fn's return value), or -1 when
// the child did not end within the time-out (it is then killed).
int RunAsUser(uid_t uid, gid_t gid, const std::function<int()> &fn, int timeoutMs = 20000);

} // namespace testsupport
