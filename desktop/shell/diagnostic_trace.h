#pragma once

// The sealed local diagnostic log: one sealed line per event in "tester.zrlog", rotated to
// "tester.previous.zrlog" beyond 131072 bytes, and the report the core's diagnostics upload
// accepts. Local diagnostic data holds no free text: components, events and codes are
// sanitised and codes pass an allow-list. Every record is first offered to the automatic
// failure records.
//
// Threads: any. All file work happens under one process-wide lock; write failures are
// swallowed (the event is lost, the caller goes on).

#include "desktop/shell/failure.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace base {
class Clock;
}

namespace desktop {

class DiagnosticTrace
{
public:
    // The log folder: "diagnostics" in "HalcyraRemote" under the local application-data folder,
    // unless redirected.
    static std::string DirectoryPath();
    // Redirects the folder for the rest of the process (the packaged start-up check).
    static void RedirectDirectory(std::string path);

    // Three numbers: the application version.
    static std::string Version();
    static std::int64_t Build();

    // Appends one sealed event line.
    static void Record(std::string_view component, std::string_view event, std::string_view code,
        const desktop::Failure *failure = nullptr);
    // Records a failure with the code taken from it: the public code of a core failure, else
    // the short name of its kind.
    static void Failure(
        std::string_view component, std::string_view event, const desktop::Failure &failure);
    static std::string CodeOf(const desktop::Failure &failure);

    // The report "HALCYRA-DIAGNOSTICS-2": a sealed header and the newest sealed lines.
    static Outcome<std::string> Snapshot(
        bool hostOnline, bool hostConnected, bool installedService);
    // Seals and removes the unsealed logs of older builds.
    static void MigrateLegacy();

    // What the log keeps of a code and of a component or event.
    static std::string AllowedCode(std::string_view code);
    static std::string Sanitize(std::string_view value);

    // Time for "time" and "uptime_ms"; the system clock unless set.
    static void SetClock(base::Clock *clock);
};

} // namespace desktop
