#pragma once

// For tests: the system calls that finish a written file (fchmod, fsync, close) and the renames
// that put it in place, seen and made to fail for the files of one folder. The test executable
// that links system_call_faults.cpp has its own definitions of these calls; they forward to the
// C library's while no folder is watched, and for every other file.

#include <string>
#include <vector>

namespace desktop::testing {

class SystemCallFaults
{
public:
    // Watches the files directly in folder from now until the object goes.
    explicit SystemCallFaults(std::string folder);
    ~SystemCallFaults();
    SystemCallFaults(const SystemCallFaults &) = delete;
    SystemCallFaults &operator=(const SystemCallFaults &) = delete;

    // The next call of this name ("fchmod", "fsync", "close") on a watched file fails with
    // error; a failed close has still closed the descriptor, as Linux's does.
    void FailNext(const std::string &call, int error);
    // The watched calls so far, in order: "fchmod <name>", "fsync <name>", "close <name>",
    // "rename <name> <name>" (names without their folder).
    std::vector<std::string> Calls() const;
};

} // namespace desktop::testing
