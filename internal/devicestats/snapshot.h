#pragma once

// One sample of the host's state for the server: processor load, memory, system disk, uptime,
// the operating system and the hardware. The signalling loop adds the installed applications
// (applications.h) and sends it as host metrics.
//
// Everything is read from files whose paths can be replaced, so tests hand in a tree of their
// own: processor times and memory from /proc, the disk through statvfs, the system's name from
// os-release and the computer's from DMI. A name that is not good text (too long, invalid
// UTF-8, control characters) is left out rather than sent.

#include "internal/base/cancel.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {
class Clock;
}

namespace devicestats {

struct Application
{
    std::string name; // "name", always written
    std::string version; // "version", left out when empty
    std::int64_t date = 0; // "date", seconds since 1970 (midnight UTC), left out when 0
    std::string dateKind; // "date_kind", "installed" whenever date is set

    bool operator==(const Application &) const = default;
};

struct Snapshot
{
    std::int64_t at = 0; // "at", milliseconds since 1970
    double cpu = 0; // "cpu", percent over the sample
    std::uint64_t memoryUsed = 0; // "memory_used", bytes (total minus available)
    std::uint64_t memoryTotal = 0; // "memory_total"
    std::uint64_t diskFree = 0; // "disk_free", bytes this process may use
    std::uint64_t diskTotal = 0; // "disk_total"
    std::uint64_t uptime = 0; // "uptime", seconds
    std::string os; // "os", left out when empty
    std::string osVersion; // "os_version", left out when empty
    std::string architecture; // "architecture", left out when empty
    std::string cpuModel; // "cpu_model", left out when empty
    std::int64_t logicalCpus = 0; // "logical_cpus", left out when 0
    std::string model; // "model", left out when empty
    std::vector<Application> applications; // "applications", left out when empty
    std::int64_t applicationsAt = 0; // "applications_at", left out when 0
    bool applicationsTruncated = false; // "applications_truncated", left out when false
};

void WriteApplication(base::json::Writer &writer, const Application &application);
void WriteSnapshot(base::json::Writer &writer, const Snapshot &snapshot);
std::string EncodeSnapshot(const Snapshot &snapshot);

// Where Sample reads from. The defaults are the running system's.
struct SystemFiles
{
    std::string procStat = "/proc/stat";
    std::string procMeminfo = "/proc/meminfo";
    std::string procUptime = "/proc/uptime";
    std::string procCpuinfo = "/proc/cpuinfo";
    std::string kernelRelease = "/proc/sys/kernel/osrelease";
    std::string osRelease = "/etc/os-release";
    std::string osReleaseFallback = "/usr/lib/os-release";
    std::string dmiFolder = "/sys/class/dmi/id";
    std::string systemDisk = "/";
};

struct SampleOptions
{
    base::Clock *clock = nullptr; // the system clock when null
    SystemFiles files;
};

// Takes one sample: two readings of the processor times 250 ms apart, then the rest. Errors:
// the processor times, the memory status or the disk cannot be read; the token canceled
// during the wait (Error::canceled()). The names are best effort and never an error. With the
// system clock the wait needs a running Qt event loop on the calling thread.
QCoro::Task<base::Result<Snapshot>> Sample(base::CancellationToken ctx, SampleOptions options = {});

// At most 256 bytes, valid UTF-8, no control character (U+0000-U+001F, U+007F-U+009F).
bool validText(std::string_view text);
// Trims white space, drops control characters (an invalid byte counts as U+FFFD), stops before
// the character that would pass maxBytes, and trims again.
std::string cleanText(std::string_view text, std::size_t maxBytes);

} // namespace devicestats
