#pragma once

// Anonymous failure records for the core to upload: one small JSON file per failure of the
// application's own, in the queue folder of the current server origin. The application only
// writes; the core validates, uploads and deletes. Fed by every DiagnosticTrace::Record.
//
// Threads: any; pruning and writing happen under one process-wide lock that is released before
// the log's lock is taken. File-system failures are swallowed.

#include "desktop/shell/failure.h"

#include <atomic>
#include <string>
#include <string_view>

namespace base {
class Clock;
}

namespace desktop {

class AutomaticDiagnostics
{
public:
    // Whether records are written at all: on for an ordinary start, off for the packaged
    // start-up check.
    static std::atomic<bool> Enabled;

    // This computer's 12-digit ID as a host, set whenever the host state is applied.
    static std::string DeviceId();
    static void SetDeviceId(std::string id);

    // The server origin the queue folder is named after (the start-up value).
    static void SetServer(std::string origin);
    static std::string Server();

    // diagnostics-auto/<32 hex of SHA-256 of the origin> under the local application-data
    // folder; empty while no origin is known.
    static std::string DirectoryPath();

    // Writes at most one record.
    static void Record(std::string_view component, std::string_view event, std::string_view code,
        const Failure *failure);

    static void SetClock(base::Clock *clock);
};

} // namespace desktop
