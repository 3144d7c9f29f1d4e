#pragma once

// The entry of HalcyraRemote: reads the command line, handles the modes that end before any
// window exists, fills the start-up values the rest of the application reads, and runs the
// application until it is shut down. main() owns the one Program; its start-up values, its
// diagnostics and the packaged start-up check go from there to App.

#include "desktop/app/packaged_startup_check.h"
#include "desktop/shell/diagnostic_trace.h"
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
    Program() = default;
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // Returns the process's exit status. Call once.
    int Main(int argc, char **argv);
    // Sets the launcher's event when this instance is about to be replaced.
    void NotifyReplacement() const;

private:
    int runSelfTest();
    int startupFailed(Failure failure);
    int fatal(Failure failure);
    // The diagnostics in the folder of the start-up check, if any; automatic records once the
    // server is known, never in the check.
    DiagnosticTrace::Options diagnosticsOptions(bool automatic) const;
    // The phases of Main; an exit status means that the program ends there.
    std::optional<int> takeStartValues(const StartupOptions &options);
    std::optional<int> becomePrimary(
        std::unique_ptr<SingleInstance> &instance, std::chrono::steady_clock::time_point deadline);
    int runApplication(int argc, char **argv, SingleInstance *instance);

    // Written by Main before the user interface starts; read afterwards.
    std::optional<std::string> m_server;
    std::optional<std::string> m_ownerUrl;
    bool m_background = false;
    bool m_applyUpdate = false;
    PackagedStartupCheck m_startupCheck;
    // Made once the start-up values are known; an earlier failure is logged on its own.
    std::unique_ptr<DiagnosticTrace> m_diagnostics;
    // The event name given with --launcher-handoff-event, for the replacement notice.
    std::optional<std::string> m_launcherHandoffEvent;
};

} // namespace desktop
