#pragma once

// Anonymous failure records for the core to upload: one small JSON file per failure of the
// application's own, in the queue folder of the current server origin. The application only
// writes; the core validates, uploads and deletes. Owned and fed by the DiagnosticTrace, which
// offers it every line it records.
//
// Threads: any; pruning and writing happen under the object's lock, which is released before
// the log's lock is taken. File-system failures are swallowed.

#include "desktop/shell/failure.h"

#include <mutex>
#include <string>
#include <string_view>

namespace base {
class Clock;
}

namespace desktop {

class AutomaticDiagnostics
{
public:
    struct Options
    {
        // Whether records are written at all: on for an ordinary start, off for the packaged
        // start-up check and before the server is known.
        bool enabled = false;
        // The server origin the queue folder is named after (the start-up value).
        std::string server;
        // The folder holding one queue per origin; "diagnostics-auto" in "HalcyraRemote" under
        // the local application-data folder when empty.
        std::string root;
        // Time of the records; the system clock when null. Must outlive the object.
        base::Clock *clock = nullptr;
    };

    explicit AutomaticDiagnostics(Options options);
    AutomaticDiagnostics(const AutomaticDiagnostics &) = delete;
    AutomaticDiagnostics &operator=(const AutomaticDiagnostics &) = delete;

    // This computer's 12-digit ID as a host, set whenever the host state is applied.
    std::string DeviceId() const;
    void SetDeviceId(std::string id);

    // <root>/<32 hex of SHA-256 of the origin>; empty while no origin is known.
    std::string DirectoryPath() const;

    // Writes at most one record.
    void Record(std::string_view component, std::string_view event, std::string_view code,
        const Failure *failure);

private:
    const bool m_enabled;
    const std::string m_folder;
    base::Clock &m_clock;
    mutable std::mutex m_settings; // m_deviceId
    std::string m_deviceId;
    std::mutex m_records; // pruning and writing
};

} // namespace desktop
