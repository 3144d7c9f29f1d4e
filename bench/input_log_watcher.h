#pragma once

// Watches an input log (one JSON object a line, appended by a host engine or by the last link
// of a reference chain) and notes when each record appeared. The time is taken as soon as
// inotify wakes the watcher, before the file is read, so that the benchmarks compare the
// arrival of records alike. Header only; used by the benchmarks.
//
// Threads: one watcher thread of its own, joined by the destructor; the other members may be
// called from any thread.

#include "internal/base/json.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

class InputLogWatcher
{
public:
    using Clock = std::chrono::steady_clock;
    using Match = std::function<bool(const base::json::Value &record)>;

    // woken runs on the watcher's thread after new records were noted (to wake an event loop).
    InputLogWatcher(
        const std::string &folder, const std::string &file, std::function<void()> woken = {})
        : m_path(folder + "/" + file)
        , m_woken(std::move(woken))
    {
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_inotify < 0
            || ::inotify_add_watch(m_inotify, folder.c_str(), IN_CREATE | IN_MODIFY) < 0)
            throw std::runtime_error("cannot watch the input log folder " + folder);
        m_thread = std::thread([this] { run(); });
    }

    ~InputLogWatcher()
    {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        ::close(m_inotify);
    }

    InputLogWatcher(const InputLogWatcher &) = delete;
    InputLogWatcher &operator=(const InputLogWatcher &) = delete;

    // How many records were noted so far.
    std::size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_records.size();
    }

    // When the first matching record at or after position from appeared; nothing yet.
    std::optional<Clock::time_point> find(const Match &match, std::size_t from = 0)
    {
        std::lock_guard lock(m_mutex);
        return findLocked(match, from);
    }

    // The same, waiting up to the limit.
    std::optional<Clock::time_point> waitFor(
        const Match &match, std::size_t from, Clock::duration limit)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Clock::time_point> found;
        m_changed.wait_for(
            lock, limit, [&] { return (found = findLocked(match, from)).has_value(); });
        return found;
    }

private:
    std::optional<Clock::time_point> findLocked(const Match &match, std::size_t from) const
    {
        for (std::size_t i = from; i < m_records.size(); ++i) {
            if (match(m_records[i].first))
                return m_records[i].second;
        }
        return std::nullopt;
    }

    void run()
    {
        char events[4096];
        while (!m_stop) {
            pollfd p {m_inotify, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const auto now = Clock::now();
            while (::read(m_inotify, events, sizeof events) > 0) { }
            readNewLines(now);
        }
    }

    void readNewLines(Clock::time_point now)
    {
        if (m_fd < 0)
            m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return;
        char buffer[16384];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            m_pending.append(buffer, std::size_t(n));
        std::vector<base::json::Value> found;
        for (std::size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
            auto record = base::json::Parse(m_pending.substr(0, end));
            m_pending.erase(0, end + 1);
            if (record && record->is_object())
                found.push_back(std::move(*record));
        }
        if (found.empty())
            return;
        {
            std::lock_guard lock(m_mutex);
            for (auto &record : found)
                m_records.emplace_back(std::move(record), now);
        }
        m_changed.notify_all();
        if (m_woken)
            m_woken();
    }

    std::string m_path;
    std::function<void()> m_woken;
    int m_inotify = -1;
    int m_fd = -1;
    std::string m_pending;
    std::atomic<bool> m_stop = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<base::json::Value, Clock::time_point>> m_records;
    std::thread m_thread;
};

} // namespace bench
