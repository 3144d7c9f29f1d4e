/*
 * A single Reaper, built on first use, owns a worker thread that takes handed-over threads off a
 * queue and joins them one at a time. JoinLater feeds it, and JoinOrHandOver joins directly unless
 * the caller is the thread itself. JoinHandedOver blocks until the joined count catches up with
 * the handed-over count. One mutex guards the queue, both counters and the stop flag, and each
 * change notifies all waiters on the single condition variable.
 */
#include "internal/base/thread_reaper.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace base {
namespace {

class Reaper
{
public:
    // The worker starts after the other members exist, because m_worker is declared last.
    Reaper()
        : m_worker([this] { run(); })
    { }

    ~Reaper()
    {
        {
            std::lock_guard lock(m_mutex);
            // Set under the lock, so the worker cannot check the flag and then miss the notify.
            m_stopping = true;
        }
        m_changed.notify_all();
        m_worker.join();
    }

    void adopt(std::thread thread)
    {
        std::lock_guard lock(m_mutex);
        m_waiting.push_back(std::move(thread));
        ++m_handedOver;
        m_changed.notify_all();
    }

    void waitAllJoined()
    {
        std::unique_lock lock(m_mutex);
        // Compares the counters rather than checking the queue, because a thread the worker has
        // popped but not yet joined is no longer in the queue.
        m_changed.wait(lock, [this] { return m_joined == m_handedOver; });
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
            // The worker returns only on an empty queue, so threads still queued at shutdown are
            // joined first.
            if (m_waiting.empty())
                return; // stopping, with nothing left
            std::thread next = std::move(m_waiting.front());
            m_waiting.pop_front();
            // The lock is released during the join, so that adopt() and waitAllJoined() are not
            // blocked for as long as the thread takes to end.
            lock.unlock();
            next.join(); // the thread is at its end: it handed itself over on its way out
            lock.lock();
            ++m_joined;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::thread> m_waiting;
    unsigned long long m_handedOver = 0;
    unsigned long long m_joined = 0;
    bool m_stopping = false;
    std::thread m_worker; // last: starts once the rest is ready
};

Reaper &reaper()
{
    static Reaper instance;
    return instance;
}

} // namespace

void JoinLater(std::thread thread)
{
    // A default-constructed or already-joined thread is simply dropped.
    if (thread.joinable())
        reaper().adopt(std::move(thread));
}

void JoinHandedOver()
{
    reaper().waitAllJoined();
}

void JoinOrHandOver(std::thread &thread)
{
    if (!thread.joinable())
        return;
    // std::thread::join on the calling thread itself raises resource_deadlock_would_occur, so that
    // case is handed over instead.
    if (thread.get_id() == std::this_thread::get_id())
        JoinLater(std::move(thread));
    else
        thread.join();
}

} // namespace base
