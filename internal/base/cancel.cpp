#include "internal/base/cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

struct CancellationToken::State
{
    ~State()
    {
        // A dropped child must not leave its callback in a long-lived parent.
        if (auto p = parent.lock())
            p->remove(parentRegistration);
    }

    void cancel()
    {
        std::unique_lock lock(mutex);
        if (canceled.exchange(true))
            return;
        while (!callbacks.empty()) {
            auto it = callbacks.begin();
            running = it->first;
            runningThread = std::this_thread::get_id();
            auto callback = std::move(it->second);
            callbacks.erase(it);
            lock.unlock();
            callback();
            // Destroy the captures before anyone waiting in remove() is told it is done.
            callback = nullptr;
            lock.lock();
            running = 0;
            finished.notify_all();
        }
    }

    CallbackId add(std::function<void()> callback)
    {
        {
            std::lock_guard lock(mutex);
            if (!canceled) {
                const CallbackId id = nextId++;
                callbacks.emplace(id, std::move(callback));
                return id;
            }
        }
        callback();
        return 0;
    }

    bool remove(CallbackId id)
    {
        if (id == 0)
            return false;
        std::unique_lock lock(mutex);
        if (callbacks.erase(id) > 0)
            return true;
        // Waiting on our own thread would deadlock: a callback removing itself.
        if (running == id && runningThread != std::this_thread::get_id())
            finished.wait(lock, [&] { return running != id; });
        return false;
    }

    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<bool> canceled {false};
    std::map<CallbackId, std::function<void()>> callbacks;
    CallbackId nextId = 1;
    CallbackId running = 0;
    std::thread::id runningThread;

    std::weak_ptr<State> parent;
    CallbackId parentRegistration = 0;
};

CancellationToken::CancellationToken()
    : m_state(std::make_shared<State>())
{ }

void CancellationToken::cancel() const
{
    // A callback may drop the last copy of the token, this one included (a waiter resumed here
    // that deletes the object holding it): the state lives until its cancel() has returned, and
    // nothing of this object is touched after the callbacks have run.
    const std::shared_ptr<State> state = m_state;
    state->cancel();
}

bool CancellationToken::isCanceled() const
{
    return m_state->canceled.load();
}

CancellationToken::CallbackId CancellationToken::onCancel(std::function<void()> callback) const
{
    return m_state->add(std::move(callback));
}

bool CancellationToken::removeCallback(CallbackId id) const
{
    return m_state->remove(id);
}

CancellationToken CancellationToken::child() const
{
    CancellationToken c;
    // The parent's callback holds the child weakly: a child nobody uses any more is not kept
    // alive by its parent.
    std::weak_ptr<State> weakChild = c.m_state;
    c.m_state->parent = m_state;
    c.m_state->parentRegistration = m_state->add([weakChild] {
        if (auto s = weakChild.lock())
            s->cancel();
    });
    return c;
}

} // namespace base
