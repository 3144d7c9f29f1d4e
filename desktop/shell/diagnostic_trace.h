#pragma once

// The application's diagnostics: the sealed local log, one sealed line per event in
// "tester.zrlog", rotated to "tester.previous.zrlog" beyond 131072 bytes, and the report the
// core's diagnostics upload accepts. Local diagnostic data holds no free text: components,
// events and codes are sanitised and codes pass an allow-list. Every record is first offered
// to the automatic failure records the object owns.
//
// One object per process, made by Program once the start-up values are known and handed to
// App, the main window and the windows it opens; tests make their own.
//
// Threads: any. All file work happens under the object's lock; write failures are swallowed
// (the event is lost, the caller goes on).

#include "desktop/shell/automatic_diagnostics.h"
#include "desktop/shell/failure.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base {
class Clock;
}

namespace desktop {

class DiagnosticTrace
{
public:
    struct Options
    {
        // The log folder; "diagnostics" in "HalcyraRemote" under the local application-data
        // folder when empty.
        std::string folder;
        // Time for "time" and "uptime_ms", and for the automatic records unless they name their
        // own; the system clock when null. Must outlive the object.
        base::Clock *clock = nullptr;
        AutomaticDiagnostics::Options automatic;
    };

    explicit DiagnosticTrace(Options options);
    DiagnosticTrace(const DiagnosticTrace &) = delete;
    DiagnosticTrace &operator=(const DiagnosticTrace &) = delete;

    // The log folder.
    const std::string &DirectoryPath() const { return m_folder; }
    AutomaticDiagnostics &Automatic() { return m_automatic; }

    // Three numbers: the application version.
    static std::string Version();
    static std::int64_t Build();

    // Appends one sealed event line.
    void Record(std::string_view component, std::string_view event, std::string_view code,
        const desktop::Failure *failure = nullptr);
    // Records a failure with the code taken from it: the public code of a core failure, else
    // the short name of its kind.
    void Failure(
        std::string_view component, std::string_view event, const desktop::Failure &failure);
    static std::string CodeOf(const desktop::Failure &failure);

    // The report "HALCYRA-DIAGNOSTICS-2": a sealed header and the newest sealed lines.
    Outcome<std::string> Snapshot(bool hostOnline, bool hostConnected, bool installedService);
    // Seals and removes the unsealed logs of older builds.
    void MigrateLegacy();

    // What the log keeps of a code and of a component or event.
    static std::string AllowedCode(std::string_view code);
    static std::string Sanitize(std::string_view value);

private:
    // Milliseconds since the object was first used.
    std::int64_t uptimeMs();

    const std::string m_folder;
    base::Clock &m_clock;
    AutomaticDiagnostics m_automatic;
    std::mutex m_lock; // every read, write, rotation and migration of the log files
    std::mutex m_uptimeLock; // m_started
    std::optional<std::chrono::steady_clock::time_point> m_started;
};

} // namespace desktop
