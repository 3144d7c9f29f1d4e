/*
 * Keeps a table from query id to the completion its waiter awaits. QueryAsync registers the id,
 * sends the frame and waits. Complete, the caller's token and the timer all complete the same
 * Answer, with a frame or with none.
 */
#include "desktop/session/peer_queries.h"

#include "desktop/shell/completion.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"

#include <map>

namespace desktop {

using Answer = Completion<std::optional<base::json::Value>>;

struct PeerQueries::State
{
    std::map<std::string, std::shared_ptr<Answer>> pending;
};

namespace {

QCoro::Task<void> expireAfter(base::Clock &clock, std::chrono::milliseconds timeout,
    base::CancellationToken stop, std::shared_ptr<Answer> answer)
{
    co_await clock.sleep(timeout, stop);
    answer->Complete(std::nullopt);
}

} // namespace

PeerQueries::PeerQueries(base::Clock &clock)
    : m_state(std::make_shared<State>())
    , m_clock(clock)
{ }

PeerQueries::~PeerQueries() = default;

std::string PeerQueries::NewId()
{
    auto id = base::RandomHex(16);
    // A failing random source throws instead of returning an id.
    if (!id)
        throw std::runtime_error("random source failed");
    return std::move(*id);
}

QCoro::Task<std::optional<base::json::Value>> PeerQueries::QueryAsync(
    Send send, std::chrono::milliseconds timeout, base::CancellationToken token)
{
    // The shared state and the clock reference are copied into the coroutine before its first
    // wait, so the table outlives the PeerQueries object; the clock itself must outlive the query.
    std::shared_ptr<State> state = m_state;
    base::Clock &clock = m_clock;
    const std::string id = NewId();
    auto answer = std::make_shared<Answer>();
    state->pending[id] = answer;
    const auto cancelled = token.onCancel([answer] { answer->Complete(std::nullopt); });
    co_await send(id);
    // The timer gets a child of the caller's token and starts only once send has finished.
    base::CancellationToken timer = token.child();
    auto expiry = expireAfter(clock, timeout, timer, answer);
    std::optional<base::json::Value> result = co_await *answer;
    timer.cancel();
    token.removeCallback(cancelled);
    auto it = state->pending.find(id);
    // Erased only while the entry still holds this query's own Answer.
    if (it != state->pending.end() && it->second == answer)
        state->pending.erase(it);
    // Waiting here lets the timer coroutine, cancelled above, finish before the query returns.
    co_await std::move(expiry);
    co_return result;
}

bool PeerQueries::Complete(const std::string &id, const base::json::Value &frame)
{
    auto it = m_state->pending.find(id);
    if (it == m_state->pending.end())
        return false;
    return it->second->Complete(frame);
}

std::size_t PeerQueries::Pending() const
{
    return m_state->pending.size();
}

} // namespace desktop
