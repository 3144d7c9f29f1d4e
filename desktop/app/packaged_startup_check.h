#pragma once

// Lets a packaged build prove, without a user and without a server, that HalcyraRemote starts
// and that its main window builds and renders: --startup-check <report> switches it on. The
// application then uses ephemeral preferences, Polish texts and a diagnostics folder beside the
// report, starts no core, shows the main window with a made-up host, renders the window into
// "<report>.png", writes a small JSON report and ends with a status that tells the result.
//
// One object per process, made by Program from the command line and handed to App; off unless
// --startup-check was given. Program makes the diagnostics in the folder the check names.
//
// Threads: the main thread (later the user-interface thread).

#include "desktop/shell/failure.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

class DiagnosticTrace;
class MainWindow;

class PackagedStartupCheck
{
public:
    // The mode off.
    PackagedStartupCheck() = default;
    // The mode on, writing the report at this full path; a report that cannot be written is
    // recorded in diagnostics unless that is null.
    explicit PackagedStartupCheck(std::string report, DiagnosticTrace *diagnostics = nullptr);

    // Off without --startup-check; fails with "STARTUP_CHECK_REPORT_REQUIRED" when the option
    // is the last argument. When on, also switches the process to the check's preferences.
    static Outcome<PackagedStartupCheck> Configure(const std::vector<std::string> &args);
    // The same check, recording in diagnostics.
    PackagedStartupCheck RecordingTo(DiagnosticTrace *diagnostics) const;

    bool On() const { return m_report.has_value(); }
    // The report's full path, or none when the mode is off.
    const std::optional<std::string> &Report() const { return m_report; }
    // The diagnostics folder beside the report; empty when the mode is off.
    std::string DiagnosticsFolder() const;

    // Replaces the report (keys ok, stage, exception_type, pid, core_started); nothing when the
    // mode is off. exceptionType none writes null.
    void Write(bool ok, const std::string &stage,
        const std::optional<std::string> &exceptionType = std::nullopt) const;
    // Runs the check once, the first time the window opens; then shuts the application down
    // through shutdown with 0 (rendered) or 1 (failed). Keeps a copy of the check.
    void Attach(MainWindow *window, std::function<void(int)> shutdown) const;

private:
    std::optional<std::string> m_report;
    DiagnosticTrace *m_diagnostics = nullptr;
};

} // namespace desktop
