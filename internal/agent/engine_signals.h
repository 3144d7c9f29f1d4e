#pragma once

// Small synchronisation helpers of the native host engine: one-shot signals that any thread may
// fire, a wait for the first of several signals or a time limit that resumes on the waiting
// thread, and the bounded queue of signalling payloads the engine hands to its relay.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"

#include <QCoroTask>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// Fires at most once; firing again does nothing. Thread-safe; copies share one signal.
class OneShot
{
public:
    void fire() const { m_token.cancel(); }
    bool fired() const { return m_token.isCanceled(); }
    // Canceled once fired: for waits and callbacks.
    const base::CancellationToken &token() const { return m_token; }

private:
    base::CancellationToken m_token;
};

// Resumes on the calling thread, which needs a Qt event loop, once any of the tokens is canceled
// (false) or the limit has passed on the clock (true). Without a limit only the tokens end the
// wait. A token canceled on another thread reaches the waiter through its event loop.
QCoro::Task<bool> waitAny(base::Clock &clock, std::optional<std::chrono::milliseconds> limit,
    std::vector<base::CancellationToken> tokens);
// The same for one to three tokens, so that callers need no braced list inside an await.
QCoro::Task<bool> waitAny(base::Clock &clock, std::optional<std::chrono::milliseconds> limit,
    base::CancellationToken a, std::optional<base::CancellationToken> b = std::nullopt,
    std::optional<base::CancellationToken> c = std::nullopt);

// Signalling payloads from the engine to the relay that passes them to the server. Bounded:
// tryPush fails while the queue is full. Thread-safe; waits resume on the waiting thread.
class PayloadQueue
{
public:
    explicit PayloadQueue(std::size_t capacity);
    PayloadQueue(const PayloadQueue &) = delete;
    PayloadQueue &operator=(const PayloadQueue &) = delete;

    bool tryPush(std::string payload);
    std::optional<std::string> tryPop();
    std::size_t size() const;
    std::size_t capacity() const { return m_capacity; }
    // Canceled at the next push or pop: lets a waiter notice room or a new payload.
    base::CancellationToken changed() const;

    // The next payload; nothing once stop is canceled first.
    QCoro::Task<std::optional<std::string>> next(base::CancellationToken stop);
    // Waits for room and queues the payload; false (payload dropped) when stop comes first.
    QCoro::Task<bool> push(std::string payload, base::CancellationToken stop);

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<std::string> m_items;
    base::CancellationToken m_changed;
};

} // namespace agent
