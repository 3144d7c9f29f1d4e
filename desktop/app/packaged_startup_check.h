#pragma once

// Lets a packaged build prove, without a user and without a server, that HalcyraRemote starts
// and that its main window builds and renders: --startup-check <report> switches it on. The
// application then uses ephemeral preferences, Polish texts and a diagnostics folder beside the
// report, starts no core, shows the main window with a made-up host, renders the window into
// "<report>.png", writes a small JSON report and ends with a status that tells the result.
//
// Threads: the main thread (later the user-interface thread).

#include "desktop/shell/failure.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

class MainWindow;

class PackagedStartupCheck
{
public:
    // The report's full path, or none when the mode is off. Set once by Configure.
    static std::optional<std::string> Report;

    // Does nothing without --startup-check; fails with "STARTUP_CHECK_REPORT_REQUIRED" when the
    // option is the last argument.
    static Outcome<void> Configure(const std::vector<std::string> &args);
    // Replaces the report (keys ok, stage, exception_type, pid, core_started); nothing when the
    // mode is off. exceptionType none writes null.
    static void Write(bool ok, const std::string &stage,
        const std::optional<std::string> &exceptionType = std::nullopt);
    // Runs the check once, the first time the window opens; then shuts the application down
    // through shutdown with 0 (rendered) or 1 (failed).
    static void Attach(MainWindow *window, std::function<void(int)> shutdown);

#ifdef HALCYRA_TESTING
    static void ResetForTesting()
    {
        Report.reset();
    }
#endif
};

} // namespace desktop
