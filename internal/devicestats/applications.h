#pragma once

// The installed applications of the host, read from the Debian package database and cached
// for the whole process.
//
// A reading takes at most 8 s; the list is read again only when forced or when the cached one
// is 15 minutes old. The list sent is sorted (newest installation first, then by name), holds
// each name and version once, at most 512 entries and at most 49152 bytes of JSON; entries
// that do not fit are left out and the list is marked truncated.
//
// ApplicationCache is thread-safe: one lock is held for a whole call, including the reading,
// so concurrent callers get the same result one after the other.

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/devicestats/snapshot.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace base {
class Clock;
}

namespace devicestats {

inline constexpr std::size_t kMaxApplications = 512;
inline constexpr std::size_t kMaxApplicationsJsonBytes = 49152;
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxVersionBytes = 64;
inline constexpr std::chrono::minutes kApplicationsFresh {15};
inline constexpr std::chrono::seconds kApplicationsReadLimit {8};

struct ApplicationList
{
    std::vector<Application> applications;
    std::int64_t at = 0; // when read, milliseconds since 1970; 0 when never read
    bool truncated = false;
};

// How long a reading may go on: until the token is canceled or the clock passes the deadline.
struct ReadLimit
{
    base::CancellationToken token;
    const base::Clock *clock = nullptr;
    std::chrono::steady_clock::time_point deadline;

    // Canceled or deadline-exceeded error once the reading must stop.
    base::Status check() const;
};

// Where the package database lies.
struct PackageFiles
{
    std::string status = "/var/lib/dpkg/status";
    std::string infoFolder = "/var/lib/dpkg/info";
};

// The installed packages, in the order of the database, unnormalised. Packages that are only
// configured or removed are not listed, nor essential or required ones, which are part of the
// system, nor libraries (sections libs, oldlibs and libdevel): they are not applications. The date
// is the day (midnight UTC) the package's file list was last written, that is when it was installed
// or upgraded. A missing database gives an empty list; the limit is checked before each package.
base::Result<std::vector<Application>> ReadPackages(
    const PackageFiles &files, const ReadLimit &limit);

// Sorts, cleans, de-duplicates and cuts the list to the limits above.
ApplicationList NormaliseApplications(std::vector<Application> applications);

using ApplicationReader
    = std::function<base::Result<std::vector<Application>>(const ReadLimit &limit)>;

class ApplicationCache
{
public:
    // reader: the package database when empty; clock: the system clock when null.
    explicit ApplicationCache(ApplicationReader reader = {}, base::Clock *clock = nullptr);

    // The cached list when fresh and not forced; else a new reading. A reading that fails or
    // runs out of time leaves the cache as it was and returns it (which may be empty, at 0).
    ApplicationList get(base::CancellationToken ctx, bool force);

private:
    std::mutex m_mutex;
    ApplicationReader m_reader;
    base::Clock *m_clock;
    ApplicationList m_list;
    std::optional<std::chrono::steady_clock::time_point> m_readAt;
};

// The process-wide cache over the system's package database.
ApplicationList InstalledApplications(base::CancellationToken ctx, bool force);

} // namespace devicestats
