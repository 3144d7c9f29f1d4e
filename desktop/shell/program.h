#pragma once

// The entry of HalcyraRemote: reads the command line, handles the modes that end before any
// window exists, fills the start-up values the rest of the application reads, and runs the
// application until it is shut down.

#include <optional>
#include <string>
#include <vector>

namespace desktop {

class Program
{
public:
    // Written once by Main before the user interface starts; read afterwards.
    static std::optional<std::string> Server;
    static std::optional<std::string> OwnerUrl;
    static bool Background;
    static bool ApplyUpdate;
    // The report path of the packaged start-up check, or none.
    static std::optional<std::string> StartupCheckReport;
    // The event name given with --launcher-handoff-event, for the replacement notice.
    static std::optional<std::string> LauncherHandoffEvent;

    // Returns the process's exit status.
    static int Main(int argc, char **argv);

private:
    static int runSelfTest();
};

} // namespace desktop
