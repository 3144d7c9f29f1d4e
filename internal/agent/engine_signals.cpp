#include "internal/agent/engine_signals.h"

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace agent {
namespace {

// With no limit the wait sleeps in slices, which timers can hold.
constexpr std::chrono::hours kSlice {1};

// Registers the relays from the tokens to the waiter's own wake token, and removes them
// however the waiting frame ends. After removeCallback() returns no relay can post any more;
// queued posts to the anchor are dropped with it.
struct Relays
{
    QObject *anchor = new QObject;
    std::vector<std::pair<base::CancellationToken, base::CancellationToken::CallbackId>> ids;

    ~Relays()
    {
        for (auto &[token, id] : ids)
            token.removeCallback(id);
        anchor->deleteLater();
    }
};

} // namespace

QCoro::Task<bool> waitAny(base::Clock &clock, std::optional<std::chrono::milliseconds> limit,
    std::vector<base::CancellationToken> tokens)
{
    for (const auto &token : tokens) {
        if (token.isCanceled())
            co_return false;
    }
    base::CancellationToken wake;
    Relays relays;
    QObject *anchor = relays.anchor;
    for (const auto &token : tokens) {
        const auto id = token.onCancel([anchor, wake] {
            QMetaObject::invokeMethod(
                anchor, [wake] { wake.cancel(); }, Qt::QueuedConnection);
        });
        relays.ids.emplace_back(token, id);
    }
    if (limit)
        co_return co_await clock.sleep(*limit, wake);
    for (;;) {
        if (!co_await base::SystemClock().sleep(kSlice, wake))
            co_return false;
    }
}

QCoro::Task<bool> waitAny(base::Clock &clock, std::optional<std::chrono::milliseconds> limit,
    base::CancellationToken a, std::optional<base::CancellationToken> b,
    std::optional<base::CancellationToken> c)
{
    std::vector<base::CancellationToken> tokens;
    tokens.push_back(std::move(a));
    if (b)
        tokens.push_back(std::move(*b));
    if (c)
        tokens.push_back(std::move(*c));
    co_return co_await waitAny(clock, limit, std::move(tokens));
}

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
        const base::CancellationToken changed = this->changed();
        if (auto payload = tryPop())
            co_return payload;
        if (stop.isCanceled())
            co_return std::nullopt;
        std::vector<base::CancellationToken> tokens {changed, stop};
        co_await waitAny(base::SystemClock(), std::nullopt, std::move(tokens));
    }
}

QCoro::Task<bool> PayloadQueue::push(std::string payload, base::CancellationToken stop)
{
    for (;;) {
        const base::CancellationToken changed = this->changed();
        if (stop.isCanceled())
            co_return false;
        if (tryPush(payload))
            co_return true;
        std::vector<base::CancellationToken> tokens {changed, stop};
        co_await waitAny(base::SystemClock(), std::nullopt, std::move(tokens));
    }
}

} // namespace agent
