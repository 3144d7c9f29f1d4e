#pragma once

// Starts a program that outlives its starter: the update setup, which waits for the
// application to end and then replaces it.
//
// The program is given as an open descriptor, so what runs is exactly the file the caller
// opened and checked; a name is never looked up again. It runs with the caller's environment,
// standard input, output and error on /dev/null, no other open descriptor, its own session
// (so ending the starter's process group leaves it alone) and is not the starter's child (so
// nothing has to wait for it). Thread-safe.

#include "internal/base/result.h"

#include <string>
#include <vector>

namespace platform {

// args[0] is the name the program sees as its own. Returns once the program runs; a failed
// start (the system's reason for refusing to run it) is the error.
base::Status StartDetached(int programFd, const std::vector<std::string> &args);

} // namespace platform
