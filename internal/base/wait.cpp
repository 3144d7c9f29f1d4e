#include "internal/base/wait.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <memory>
#include <thread>
#include <utility>

namespace base {
namespace {

// How one wait ends; touched only on the waiting thread.
struct WaitState
{
    std::coroutine_handle<> waiter;
    bool done = false;
    bool elapsed = false;

    void finish(bool passed)
    {
        if (done)
            return;
        done = true;
        elapsed = passed;
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

struct WaitAwaiter
{
    WaitState &state;
    bool await_ready() const { return state.done; }
    void await_suspend(std::coroutine_handle<> h) { state.waiter = h; }
    bool await_resume() const { return state.elapsed; }
};

// Registers the relays from the tokens to the wait, and removes them however the waiting frame
// ends. After removeCallback() returns no relay can post any more; queued posts to the anchor
// are dropped with it.
struct Relays
{
    QObject *anchor = new QObject;
    std::vector<std::pair<CancellationToken, CancellationToken::CallbackId>> ids;

    ~Relays()
    {
        for (auto &[token, id] : ids)
            token.removeCallback(id);
        anchor->deleteLater();
    }
};

// Ends the wait when the limit has passed on the clock. Stopped by `stop` as the wait ends
// otherwise; a clock that cannot keep time (the real one on a thread without an event loop)
// ends the wait at once.
QCoro::Task<> keepTime(Clock &clock, std::chrono::milliseconds limit, CancellationToken stop,
    std::shared_ptr<WaitState> state)
{
    const bool passed = co_await clock.sleep(limit, stop);
    state->finish(passed);
}

QCoro::Task<bool> waitFor(Clock &clock, std::optional<std::chrono::milliseconds> limit,
    std::optional<CancellationToken> end, std::vector<CancellationToken> tokens)
{
    if (end && end->isCanceled())
        co_return false;
    for (const auto &token : tokens) {
        if (token.isCanceled())
            co_return false;
    }
    // Without a limit nothing but a queued call can end the wait; a thread without an event
    // loop would never see one.
    if (!limit && !QAbstractEventDispatcher::instance())
        co_return false;

    auto state = std::make_shared<WaitState>();
    const std::weak_ptr<WaitState> weak = state;
    Relays relays;
    QObject *anchor = relays.anchor;
    auto relay = [anchor, weak] {
        QMetaObject::invokeMethod(
            anchor,
            [weak] {
                if (auto s = weak.lock())
                    s->finish(false);
            },
            Qt::QueuedConnection);
    };
    for (const auto &token : tokens)
        relays.ids.emplace_back(token, token.onCancel(relay));
    if (end) {
        const std::thread::id home = std::this_thread::get_id();
        relays.ids.emplace_back(*end, end->onCancel([home, weak, relay] {
            if (std::this_thread::get_id() != home)
                return relay();
            if (auto s = weak.lock())
                s->finish(false);
        }));
    }

    // However the frame ends, the timer stops with it.
    struct Timer
    {
        CancellationToken stop;
        ~Timer() { stop.cancel(); }
    } timer;
    if (limit)
        keepTime(clock, *limit, timer.stop, state);
    WaitAwaiter awaiter {*state};
    const bool elapsed = co_await awaiter;
    co_return elapsed;
}

} // namespace

QCoro::Task<bool> waitAny(Clock &clock, std::optional<std::chrono::milliseconds> limit,
    std::vector<CancellationToken> tokens)
{
    return waitFor(clock, limit, std::nullopt, std::move(tokens));
}

QCoro::Task<bool> waitAny(Clock &clock, std::optional<std::chrono::milliseconds> limit,
    CancellationToken a, std::optional<CancellationToken> b, std::optional<CancellationToken> c)
{
    std::vector<CancellationToken> tokens;
    tokens.push_back(std::move(a));
    if (b)
        tokens.push_back(std::move(*b));
    if (c)
        tokens.push_back(std::move(*c));
    return waitFor(clock, limit, std::nullopt, std::move(tokens));
}

QCoro::Task<bool> waitAnyOrEnd(Clock &clock, std::optional<std::chrono::milliseconds> limit,
    CancellationToken end, std::vector<CancellationToken> tokens)
{
    return waitFor(clock, limit, std::move(end), std::move(tokens));
}

} // namespace base
