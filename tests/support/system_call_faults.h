#pragma once

// For tests: the system calls that finish a written file or folder (fchmod, fsync, syncfs, close)
// and the renames that put it in place, seen and made to fail for everything beneath one folder. A
// program that links the library system_call_faults has its own definitions of these calls; they
// forward to the C library's while no folder is watched, and for every other file.

#include <string>
#include <vector>

namespace testsupport {

class SystemCallFaults
{
public:
    // Watches the files and folders beneath folder (a path without links) from now until the
    // object goes.
    explicit SystemCallFaults(std::string folder);
    ~SystemCallFaults();
    SystemCallFaults(const SystemCallFaults &) = delete;
    SystemCallFaults &operator=(const SystemCallFaults &) = delete;

    // The next call of this name ("fchmod", "fsync", "syncfs", "close") on a watched file fails
    // with error; a failed close has still closed the descriptor, as Linux's does.
    void FailNext(const std::string &call, int error);
    // The watched calls so far, in order: "fchmod <name>", "fsync <name>", "syncfs <name>",
    // "close <name>", "rename <name> <name>", names relative to the watched folder ("sub/x.txt";
    // for syncfs, the file or folder whose descriptor it was given).
    std::vector<std::string> Calls() const;
};

} // namespace testsupport
