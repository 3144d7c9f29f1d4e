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
std::optional<std::string> readSmallFile(const std::string &path)
{
    struct stat st
    {
    };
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

} // namespace

std::string UserDirectory(std::string_view origin)
{
    const auto digest = base::Sha256(origin);
    const std::string name
        = base::HexEncode(std::string_view(reinterpret_cast<const char *>(digest.data()), 16));
    return platform::dataHome() + "/HalcyraRemote/diagnostics-auto/" + name;
}

Queue::Queue(std::string directory, const base::Clock &clock)
    : m_directory(std::move(directory))
    , m_clock(clock)
{ }

std::vector<Queue::Stored> Queue::listLocked(std::size_t limit)
{
    std::vector<Stored> kept;
    std::unique_ptr<DIR, DirClose> dir(::opendir(m_directory.c_str()));
    if (!dir)
        return kept;
    const std::int64_t now
        = std::chrono::duration_cast<std::chrono::seconds>(m_clock.now().time_since_epoch())
              .count();
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (!isEventFileName(name))
            continue;
        const std::string path = m_directory + "/" + std::string(name);
        const auto text = readSmallFile(path);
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
        kept.push_back({std::move(*event), path, lastTime});
    }
    std::sort(kept.begin(), kept.end(),
        [](const Stored &a, const Stored &b) { return olderFirst(a.event, b.event); });
    if (limit != 0 && kept.size() > limit)
        kept.resize(limit);
    return kept;
}

bool Queue::writeLocked(const Event &event, std::int64_t lastTime)
{
    const std::string text = encodeStoredEvent(event, lastTime);
    // A file the listing would never read back would stay forever.
    if (text.size() > kMaxEventBytes)
        return false;
    return static_cast<bool>(
        base::WritePrivateFile(m_directory + "/" + event.id + ".json", text, 0600));
}

void Queue::removeLocked(const std::string &id)
{
    if (isIdText(id))
        ::unlink((m_directory + "/" + id + ".json").c_str());
}

void Queue::Record(const Event &event)
{
    if (!Valid(event))
        return;
    std::lock_guard lock(m_mutex);
    if (!base::EnsurePrivateDir(m_directory))
        return;
    // The whole folder is listed, so the cap holds however many files other writers added.
    std::vector<Stored> stored = listLocked(0);

    // A repeat of a stored failure only raises that event's count. Events of a batch being
    // uploaded are left alone: their files go as soon as the server has them.
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
        Event &same = it->event;
        if (!sameFailure(same, event) || m_inFlight.contains(same.id)
            || same.count > kMaxCount - event.count)
            continue;
        same.count += event.count;
        writeLocked(same, std::max({it->lastTime, same.time, event.time}));
        return;
    }

    // Room for one more: delete the oldest until fewer than the cap remain.
    std::size_t oldest = 0;
    while (stored.size() - oldest >= kMaxEvents)
        ::unlink(stored[oldest++].path.c_str());
    writeLocked(event);
}

std::vector<Event> Queue::Pending()
{
    std::lock_guard lock(m_mutex);
    std::vector<Event> out;
    for (auto &s : listLocked(kBatch))
        out.push_back(std::move(s.event));
    return out;
}

void Queue::Acknowledge(const std::vector<std::string> &ids)
{
    std::lock_guard lock(m_mutex);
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
    for (const std::string &id : ids) {
        m_inFlight.erase(id);
        if (sent)
            removeLocked(id);
    }
    co_return sent;
}

} // namespace clientdiag
