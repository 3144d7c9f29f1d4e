#pragma once

// The diagnostic queue: one folder of small event files waiting for upload.
//
// The folder is the queue's only state, so several processes (the core, the desktop
// application, the installer) can record into one folder: each event is written to
// "event-<random>.tmp" and renamed to "<id>.json", so a reader never sees half an event, and a
// file that disappears between listing and reading is skipped. The queue writes and deletes
// nothing else in the folder. Files that are too large, not regular or unreadable are left
// alone for good.
//
// Bounds: at most kMaxEvents events, kMaxEventBytes per file, kMaxAgeSeconds of age, kBatch
// events per upload. A burst of one failure does not push the others out: an event equal to
// a stored one in everything but id, time and count adds its count to the stored one, which
// keeps its first time but is aged by the time of its newest repeat.
//
// Record, Pending and Acknowledge hold the queue's mutex for their whole run; Flush holds it
// only around its listing and its acknowledgement, never during the upload. Nothing here fails
// its caller except Flush, and Flush only with the upload's error.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/clientdiag/event.h"

#include <QCoroTask>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace clientdiag {

inline constexpr std::size_t kMaxEvents = 512;
inline constexpr std::size_t kMaxEventBytes = 2048;
inline constexpr std::int64_t kMaxAgeSeconds = 604800;
inline constexpr std::size_t kBatch = 32;

// The core's queue folder for an origin: <local data folder>/HalcyraRemote/diagnostics-auto/
// followed by the first 16 bytes of the SHA-256 of the origin text, exactly as given, in
// lower-case hex.
std::string UserDirectory(std::string_view origin);

// Sends one batch; success means the server has taken every event of it.
using UploadFunction
    = std::function<QCoro::Task<base::Status>(base::CancellationToken, std::vector<Event>)>;

class Queue
{
public:
    explicit Queue(std::string directory, const base::Clock &clock = base::SystemClock());
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;

    const std::string &directory() const { return m_directory; }

    // Stores a valid event; an invalid one, or one that cannot be stored, is dropped.
    void Record(const Event &event);
    // At most kBatch valid stored events, oldest first (equal times by id). Invalid, foreign
    // and expired files are deleted on the way.
    std::vector<Event> Pending();
    // Deletes the files of these ids; ids that are not 32 lower-case hex digits are ignored.
    void Acknowledge(const std::vector<std::string> &ids);
    // Uploads the oldest batch and deletes it once the upload succeeded; an empty queue
    // succeeds without calling upload. On failure every event stays for the next Flush.
    QCoro::Task<base::Status> Flush(base::CancellationToken cancel, UploadFunction upload);

private:
    struct Stored
    {
        Event event;
        std::string path;
        std::int64_t lastTime = 0; // of the newest repeat folded into it; 0 when none
    };
    std::vector<Stored> listLocked(std::size_t limit);
    bool writeLocked(const Event &event, std::int64_t lastTime = 0);
    void removeLocked(const std::string &id);

    std::string m_directory;
    const base::Clock &m_clock;
    std::mutex m_mutex;
    // Ids of the batch being uploaded: a repeat is not added to them, because their files are
    // deleted as soon as the upload succeeds.
    std::set<std::string> m_inFlight;
};

} // namespace clientdiag
