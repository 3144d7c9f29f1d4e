#pragma once

// The entry of HalcyraRemote: reads the command line, handles the modes that end before any
// window exists, fills the start-up values the rest of the application reads, and runs the
// application until it is shut down.

#include "desktop/shell/failure.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

class SingleInstance;
struct StartupOptions;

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

    // The primary instance while the user interface runs.
    static SingleInstance *Instance;

    // Returns the process's exit status.
    static int Main(int argc, char **argv);
    // Sets the launcher's event when this instance is about to be replaced.
    static void NotifyReplacement();

private:
    static int runSelfTest();
    static int startupFailed(Failure failure);
    // The phases of Main; an exit status means that the program ends there.
    static std::optional<int> takeStartValues(const StartupOptions &options);
    static std::optional<int> becomePrimary(
        std::unique_ptr<SingleInstance> &instance, std::chrono::steady_clock::time_point deadline);
    static int runApplication(int argc, char **argv, SingleInstance *instance);
};

} // namespace desktop
