#pragma once

// The root helper's work (halcyra-install-helper, raised through pkexec by the installer): it
// trusts nothing the user prepared until its own copy has passed the pinned manifest, runs the
// payload's setup script there, checks what the script installed before it reports success,
// and hands the result back into the user's staging folder. `--uninstall` removes everything
// an installation made.
//
// Command line:
//   halcyra-install-helper --server <origin> --staging <user's staging folder> [--owner-state]
//   halcyra-install-helper --uninstall
// With --owner-state one native frame on standard input carries the owner's identity record,
// which the helper seals in machine scope (root cannot open the user's sealed copy).
// Exit status: 0 installed (or uninstalled), 1 failed (result.json in the user's folder says
// how, unless the script wrote none), 2 a command line it does not know. Never 126 or 127,
// which stand for the elevation's own failures.

#include "internal/base/io.h"
#include "internal/base/result.h"
#include "internal/desktopinstall/failure.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform {
class Identity;
class ServiceManager;
} // namespace platform

namespace desktopinstall {

struct HelperOptions
{
    std::string server;
    std::string staging;
    bool ownerState = false;
    bool uninstall = false;
};

// False for a command line that is none of the two forms above.
bool parseHelperOptions(const std::vector<std::string> &args, HelperOptions &options);

// Runs one program to its end: argv[0] absolute, in folder, with exactly env, standard input
// /dev/null, standard output and error on this process's standard error. The exit status
// (128 + the signal of a killed program), or an error when it could not be started.
using ScriptRunner = std::function<base::Result<int>(const std::vector<std::string> &argv,
    const std::string &folder, const std::map<std::string, std::string> &env)>;
base::Result<int> runProgram(const std::vector<std::string> &argv, const std::string &folder,
    const std::map<std::string, std::string> &env);

struct HelperContext
{
    std::string pin; // the manifest pin built into the helper
    platform::Identity *process = nullptr; // must be root; the system's when null
    platform::ServiceManager *manager = nullptr; // the system's when null
    std::string ownerUid; // PKEXEC_UID as given
    base::ByteReader *input = nullptr; // standard input, for --owner-state
    ScriptRunner run = runProgram;
    // Folders put first on the script's PATH (testing builds: the testbed's systemctl).
    std::string extraPath;
    // Variables the script and the service it registers carry along (testing builds).
    std::map<std::string, std::string> extraEnv;
};

// The installation through the helper's own copy of options.staging; the failure as a record.
// A fresh installation that fails VERIFY is removed again before the failure is answered.
tl::expected<void, Failure> helperInstall(
    const HelperContext &context, const HelperOptions &options);

// Stops and unregisters the service and removes the installation folder, the service's state,
// run and unit files, the owners' rule and the machine key. What is already gone is no error;
// the first other failure is returned after everything else was tried.
base::Status removeInstallation(platform::ServiceManager &manager);

// The whole helper: checks, installs or uninstalls, hands the result back; the exit status.
int runHelper(const HelperContext &context, const std::vector<std::string> &args);

} // namespace desktopinstall
