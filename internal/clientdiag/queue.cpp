#include "internal/clientdiag/queue.h"

#include "internal/base/atomic_file.h"
#include "internal/base/crypto.h"
#include "internal/base/fd_io.h"
#include "internal/platform/folders.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace clientdiag {
namespace {

struct DirClose
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};

bool isIdText(std::string_view text)
{
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// "<32 lower-case hex digits>.json"
bool isEventFileName(std::string_view name)
{
    return name.size() == 37 && name.substr(32) == ".json" && isIdText(name.substr(0, 32));
}

// The whole file when it is a regular file of at most kMaxEventBytes; nothing otherwise.
std::optional<std::string> readSmallFile(const std::string &path, struct stat &st)
{
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_size > static_cast<off_t>(kMaxEventBytes))
        return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string out(kMaxEventBytes + 1, '\0');
    const ssize_t got = base::ReadFully(fd, out.data(), out.size());
    ::close(fd);
    // It may have grown since the size was read.
    if (got < 0 || static_cast<std::size_t>(got) > kMaxEventBytes)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(got));
    return out;
}

// Equal in everything that describes the failure, so that one may stand for both.
bool sameFailure(const Event &a, const Event &b)
{
    return a.version == b.version && a.build == b.build && a.platform == b.platform
        && a.component == b.component && a.operation == b.operation && a.code == b.code
        && a.kind == b.kind && a.stage == b.stage && a.exitCode == b.exitCode
        && a.systemCode == b.systemCode && a.deviceId == b.deviceId;
}

bool olderFirst(const Event &a, const Event &b)
{
    return a.time != b.time ? a.time < b.time : a.id < b.id;
}

std::int64_t secondsOf(const base::Clock &clock)
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

std::string UserDirectory(std::string_view origin)
{
    const auto digest = base::Sha256(origin);
    const std::string name
        = base::HexEncode(std::string_view(reinterpret_cast<const char *>(digest.data()), 16));
    return platform::dataHome() + "/HalcyraRemote/diagnostics-auto/" + name;
}

Queue::FileStamp Queue::FileStamp::of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool Queue::FileStamp::operator==(const FileStamp &o) const
{
    return device == o.device && inode == o.inode && size == o.size
        && sameTime(modified, o.modified) && sameTime(changed, o.changed);
}

Queue::Queue(std::string directory, const base::Clock &clock)
    : m_directory(std::move(directory))
    , m_clock(clock)
{ }

Queue::~Queue() = default;

std::vector<Queue::Stored> Queue::listLocked(std::size_t limit)
{
    std::vector<Stored> kept;
    std::unique_ptr<DIR, DirClose> dir(::opendir(m_directory.c_str()));
    if (!dir)
        return kept;
    const std::int64_t now = secondsOf(m_clock);
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (!isEventFileName(name))
            continue;
        const std::string path = m_directory + "/" + std::string(name);
        struct stat st
        {
        };
        const auto text = readSmallFile(path, st);
        if (!text)
            continue;
        std::int64_t lastTime = 0;
        auto event = decodeEvent(*text, &lastTime);
        // A folded event keeps its first time but lives as long as its newest repeat.
        if (!event || !Valid(*event) || event->id != name.substr(0, 32)
            || now - std::max(event->time, lastTime) > kMaxAgeSeconds) {
            ::unlink(path.c_str());
            continue;
        }
        kept.push_back({std::move(*event), path, lastTime, FileStamp::of(st)});
    }
    std::sort(kept.begin(), kept.end(),
        [](const Stored &a, const Stored &b) { return olderFirst(a.event, b.event); });
    if (limit != 0 && kept.size() > limit)
        kept.resize(limit);
    return kept;
}

// Writes the stored event's file, on disk before it is put in place, and notes the new file's
// identity.
bool Queue::writeLocked(Stored &stored)
{
    const std::string text = encodeStoredEvent(stored.event, stored.lastTime);
    // A file the listing would never read back would stay forever.
    if (text.size() > kMaxEventBytes)
        return false;
    if (!base::WritePrivateFile(stored.path, text, 0600))
        return false;
    struct stat st
    {
    };
    // Unknown identity only costs the next repeat a listing.
    stored.stamp = ::lstat(stored.path.c_str(), &st) == 0 ? FileStamp::of(st) : FileStamp();
    return true;
}

void Queue::removeLocked(const std::string &id)
{
    if (isIdText(id))
        ::unlink((m_directory + "/" + id + ".json").c_str());
}

bool Queue::foldableLocked(const Stored &stored, const Event &repeat) const
{
    return sameFailure(stored.event, repeat) && !m_inFlight.contains(stored.event.id)
        && stored.event.count <= kMaxCount - repeat.count;
}

// Folds a repeat into the remembered event a listing would pick, when that event's file is
// still the one the queue knows; false sends the record to a listing.
bool Queue::recordRepeatLocked(const Event &event)
{
    for (auto it = m_known.rbegin(); it != m_known.rend(); ++it) {
        if (!foldableLocked(*it, event))
            continue;
        // A listing would delete an expired event and start a new one.
        if (secondsOf(m_clock) - std::max(it->event.time, it->lastTime) > kMaxAgeSeconds)
            return false;
        struct stat st
        {
        };
        if (::lstat(it->path.c_str(), &st) != 0 || !(FileStamp::of(st) == it->stamp))
            return false;
        Stored folded = *it;
        folded.event.count += event.count;
        folded.lastTime = std::max({it->lastTime, it->event.time, event.time});
        if (!writeLocked(folded))
            return false;
        *it = std::move(folded);
        return true;
    }
    return false;
}

void Queue::Record(const Event &event)
{
    if (!Valid(event))
        return;
    std::lock_guard lock(m_mutex);
    if (m_knownValid && recordRepeatLocked(event))
        return;
    m_knownValid = false;
    if (!base::EnsurePrivateDir(m_directory))
        return;
    // The whole folder is listed, so the cap holds however many files other writers added.
    std::vector<Stored> stored = listLocked(0);

    // A repeat of a stored failure only raises that event's count. Events of a batch being
    // uploaded are left alone: their files go as soon as the server has them.
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
        if (!foldableLocked(*it, event))
            continue;
        it->event.count += event.count;
        it->lastTime = std::max({it->lastTime, it->event.time, event.time});
        m_knownValid = writeLocked(*it);
        m_known = std::move(stored);
        return;
    }

    // Room for one more: delete the oldest until fewer than the cap remain.
    std::size_t oldest = 0;
    while (stored.size() - oldest >= kMaxEvents)
        ::unlink(stored[oldest++].path.c_str());
    stored.erase(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(oldest));
    Stored added {event, m_directory + "/" + event.id + ".json"};
    if (!writeLocked(added))
        return;
    const auto at = std::upper_bound(stored.begin(), stored.end(), added,
        [](const Stored &a, const Stored &b) { return olderFirst(a.event, b.event); });
    stored.insert(at, std::move(added));
    m_known = std::move(stored);
    m_knownValid = true;
}

std::vector<Event> Queue::Pending()
{
    std::lock_guard lock(m_mutex);
    m_knownValid = false; // the listing may have deleted files
    std::vector<Event> out;
    for (auto &s : listLocked(kBatch))
        out.push_back(std::move(s.event));
    return out;
}

void Queue::Acknowledge(const std::vector<std::string> &ids)
{
    std::lock_guard lock(m_mutex);
    m_knownValid = false;
    for (const std::string &id : ids)
        removeLocked(id);
}

QCoro::Task<base::Status> Queue::Flush(base::CancellationToken cancel, UploadFunction upload)
{
    if (!upload)
        co_return base::fail("no diagnostic upload");
    std::vector<Event> batch;
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_mutex);
        m_knownValid = false;
        for (auto &s : listLocked(kBatch)) {
            ids.push_back(s.event.id);
            m_inFlight.insert(s.event.id);
            batch.push_back(std::move(s.event));
        }
    }
    if (batch.empty())
        co_return base::Status();

    base::Status sent = co_await upload(std::move(cancel), std::move(batch));

    std::lock_guard lock(m_mutex);
    m_knownValid = false;
    for (const std::string &id : ids) {
        m_inFlight.erase(id);
        if (sent)
            removeLocked(id);
    }
    co_return sent;
}

} // namespace clientdiag
