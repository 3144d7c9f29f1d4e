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
// A repeat is cheap: the queue remembers the events of its last listing with the identity of
// their files, and folds a repeat into the remembered event without listing the folder again
// as long as that event's file is still the one it knows (another writer that replaced or
// removed it sends the record back to a listing). Every write, a repeat's as a new event's, is
// on disk before it is put in place, and in place when Record returns.
//
// Record, Pending and Acknowledge hold the queue's mutex for their whole run; Flush holds it
// only around its listing and its acknowledgement, never during the upload. Nothing here fails
// its caller except Flush, and Flush only with the upload's error.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"
#include "internal/clientdiag/event.h"

#include <QCoroTask>

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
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
    ~Queue();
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
    // Tells whether a file is still the one the queue read or wrote.
    struct FileStamp
    {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified {};
        timespec changed {};
        static FileStamp of(const struct stat &st);
        bool operator==(const FileStamp &) const;
    };
    struct Stored
    {
        Event event;
        std::string path;
        std::int64_t lastTime = 0; // of the newest repeat folded into it; 0 when none
        FileStamp stamp;
    };
    std::vector<Stored> listLocked(std::size_t limit);
    bool foldableLocked(const Stored &stored, const Event &repeat) const;
    bool recordRepeatLocked(const Event &event);
    bool writeLocked(Stored &stored);
    void removeLocked(const std::string &id);

    std::string m_directory;
    const base::Clock &m_clock;
    std::mutex m_mutex;
    // Ids of the batch being uploaded: a repeat is not added to them, because their files are
    // deleted as soon as the upload succeeds.
    std::set<std::string> m_inFlight;
    // The folder's events as the last listing and the writes since left them, oldest first;
    // only while m_knownValid. Under m_mutex.
    std::vector<Stored> m_known;
    bool m_knownValid = false;
};

} // namespace clientdiag
