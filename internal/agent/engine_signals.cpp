/*
 * Implements the bounded, mutex-guarded payload queue with a change token. Every successful push
 * or pop swaps in a fresh m_changed and cancels the old one, and that is how the coroutine waits
 * learn that a payload or room has appeared. next and push retry the non-blocking tryPop and
 * tryPush in a loop, waiting on the change token and the caller's stop token between tries.
 */
#include "internal/agent/engine_signals.h"

#include "internal/base/wait.h"

#include <utility>

namespace agent {

PayloadQueue::PayloadQueue(std::size_t capacity)
    : m_capacity(capacity)
{ }

bool PayloadQueue::tryPush(std::string payload)
{
    base::CancellationToken fired;
    {
        std::lock_guard lock(m_mutex);
        if (m_items.size() >= m_capacity)
            return false;
        m_items.push_back(std::move(payload));
        fired = std::exchange(m_changed, base::CancellationToken());
    }
    // Waiters hold the old token; it fires after the swap, outside the lock.
    fired.cancel();
    return true;
}

std::optional<std::string> PayloadQueue::tryPop()
{
    base::CancellationToken fired;
    std::string payload;
    {
        std::lock_guard lock(m_mutex);
        if (m_items.empty())
            return std::nullopt;
        payload = std::move(m_items.front());
        m_items.pop_front();
        fired = std::exchange(m_changed, base::CancellationToken());
    }
    fired.cancel();
    return payload;
}

std::size_t PayloadQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

base::CancellationToken PayloadQueue::changed() const
{
    std::lock_guard lock(m_mutex);
    return m_changed;
}

QCoro::Task<std::optional<std::string>> PayloadQueue::next(base::CancellationToken stop)
{
    for (;;) {
        // The token is read before the attempt. A push landing between tryPop and the wait
        // therefore cancels this very token, and the wait returns at once instead of missing it.
        const base::CancellationToken changed = this->changed();
        if (auto payload = tryPop())
            co_return payload;
        if (stop.isCanceled())
            co_return std::nullopt;
        std::vector<base::CancellationToken> tokens {changed, stop};
        // The loop retries after either token fires. A wake-up caused by some other push or pop
        // just leads to another try.
        co_await base::waitAny(base::SystemClock(), std::nullopt, std::move(tokens));
    }
}

QCoro::Task<bool> PayloadQueue::push(std::string payload, base::CancellationToken stop)
{
    for (;;) {
        const base::CancellationToken changed = this->changed();
        // Stop is checked before each try, so once it is canceled the payload is dropped even if
        // there is room. Each try passes a copy of payload, so the payload survives a failed
        // attempt.
        if (stop.isCanceled())
            co_return false;
        if (tryPush(payload))
            co_return true;
        std::vector<base::CancellationToken> tokens {changed, stop};
        co_await base::waitAny(base::SystemClock(), std::nullopt, std::move(tokens));
    }
}

} // namespace agent
