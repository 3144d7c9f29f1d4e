#pragma once

// The core's command line: --server and --client, with one or two leading dashes, the value as
// the next argument or after "=". Arguments after the options are ignored.

#include <string>
#include <vector>

namespace desktopcore {

struct CommandLine
{
    std::string server;
    std::string client;
    bool help = false; // -h or -help: print the usage and end with 0
    std::string error; // not empty: print it with the usage and end with 2
};

CommandLine ParseCommandLine(
    const std::vector<std::string> &args, const std::string &defaultServer);
std::string Usage(const std::string &program);

} // namespace desktopcore
