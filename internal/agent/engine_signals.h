#pragma once

// The bounded queue of signalling payloads the native host engine hands to its relay.

#include "internal/base/cancel.h"

#include <QCoroTask>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent {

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
