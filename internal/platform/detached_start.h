#pragma once

// Starts a program that outlives its starter: in a session of its own, not a child of the
// starter (nothing to reap), standard streams on /dev/null, no shell. Given an open descriptor
// of the image, the program is started from that very file, so what was checked through the
// descriptor is what runs even if the path is replaced meanwhile.

#include "internal/base/result.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct DetachedStart
{
    std::string program; // absolute path: argv[0], and the image when imageFd is -1
    int imageFd = -1; // an open descriptor of the image, or -1
    std::vector<std::string> args;
    std::string workingDir; // empty: the caller's
};

// The process id of the started program once it runs its image; the exec error otherwise.
base::Result<pid_t> StartDetached(const DetachedStart &start);

} // namespace platform
