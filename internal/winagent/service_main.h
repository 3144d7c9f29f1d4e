#pragma once

// The command line of tovrin-service: options, the choice of mode and the exit codes. Options
// are "--name", "--name=value" and, for text options, "--name value". An unknown option, a
// value on a flag, a text option without value or a stray argument prints the usage and exits
// with 2; a mode that fails prints its error and exits with 1.

#include <iosfwd>
#include <string>
#include <vector>

namespace winagent {

struct ServiceOptions
{
    bool configureOwnerControl = false;
    bool service = false;
    bool worker = false;
    bool ui = false;
    bool background = false;
    bool prepareState = false;
    std::string fromState;
    std::string outState;
    std::string config;
    bool probe = false;
    bool checkConfig = false;
    std::string checkInstallDir;
    bool privateAccess = false;
    bool migrateServer = false;
    std::string fromServer;
    std::string toServer;
    std::string caFile;
};

// False (with the reason in error) for a command line that is not valid.
bool ParseServiceOptions(
    const std::vector<std::string> &args, ServiceOptions &options, std::string &error);
// The usage text with every option's help.
std::string ServiceUsage();

// Runs the chosen mode; returns the exit code. The probe needs a Qt application object.
int RunService(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace winagent
