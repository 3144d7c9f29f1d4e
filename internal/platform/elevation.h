#pragma once

// Running one fixed program as root on the user's behalf, after the system has asked an
// administrator (pkexec and its polkit action in production). The program gets the caller's
// standard input, output and error as given and learns the caller's uid from PKEXEC_UID; its
// environment is the system's, not the caller's.
//
// Testing builds with HALCYRA_TEST_SERVICE_MANAGER set ask the testbed's service manager
// instead, which plays pkexec's part without a prompt. Blocks until the program has ended, with
// no time limit: the administrator may take as long as they like. Thread-safe.

#include "internal/base/result.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ElevatedRun
{
    std::string program; // absolute
    std::vector<std::string> args;
    int stdinFd = -1; // the three descriptors the program gets; -1: /dev/null
    int stdoutFd = -1;
    int stderrFd = -1;
};

// pkexec's exit status when the prompt was dismissed, and when it could not run the program.
inline constexpr int kElevationDismissedStatus = 126;
inline constexpr int kElevationUnavailableStatus = 127;

// One program run to its end, without a shell: argv[0] absolute; env exactly (this process's
// environment when nullopt); in workingDir when given; the three descriptors as its standard
// streams (-1: /dev/null).
struct ProgramRun
{
    std::vector<std::string> argv;
    std::optional<std::map<std::string, std::string>> env;
    std::string workingDir;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
};
// The exit status (128 + the signal of a killed program). Error: it could not be started.
base::Result<int> RunToEnd(const ProgramRun &run);

// The program's exit status (126 and 127 as pkexec gives them, 128 + the signal for a killed
// program). Error: the elevation could not be started at all.
base::Result<int> RunElevated(const ElevatedRun &run);

} // namespace platform
