/*
 * Two clocks. The real clock's sleep() arms a Qt timer on a SleepWaker made for that sleep. The
 * coroutine frame owns a WakerGuard: the timer or a queued cancel resumes the coroutine through
 * SleepWaker::finish, and the guard's destructor unregisters the cancel callback, disarms the
 * waker and schedules its deletion. FakeClock keeps each sleep as a shared Sleeper under m_mutex;
 * advance() or a cancel calls wake(), which marks it done and resumes it outside the lock, and
 * forget(), run by the frame's Cleanup, removes it however the frame ends.
 */
#include "internal/base/clock.h"

#include <QMetaObject>
#include <QObject>
#include <QTimerEvent>

#include <algorithm>
#include <coroutine>
#include <utility>

namespace base {
namespace {

// Resumes one sleeping coroutine from a timer or from a cancellation. Lives on the sleeping
// thread; cancellation from other threads reaches it through a queued call, so resumption
// always happens on that thread. Deleted with deleteLater() because it is often still inside
// its own event handler when the coroutine finishes.
class SleepWaker final : public QObject
{
public:
    bool start(std::chrono::milliseconds d)
    {
        // startTimer gives 0 when it cannot start a timer, and start() turns that into false.
        m_timerId = startTimer(d, Qt::PreciseTimer);
        return m_timerId != 0;
    }

    void finish(bool result)
    {
        // The timer and a queued cancel may both arrive; only the first one sets the result and
        // resumes, and later calls do nothing.
        if (m_done)
            return;
        m_done = true;
        m_result = result;
        stopTimer();
        // The handle is cleared before resuming, so a finish() or disarm() reached while the
        // coroutine continues cannot resume it a second time.
        if (auto h = std::exchange(m_handle, {}))
            h.resume();
    }

    // The coroutine is gone: nothing may resume it any more.
    void disarm()
    {
        m_done = true;
        m_handle = {};
        stopTimer();
    }

    bool done() const { return m_done; }
    bool result() const { return m_result; }
    void setHandle(std::coroutine_handle<> h) { m_handle = h; }

protected:
    // The timer firing means the full duration passed, so the sleep reports true.
    void timerEvent(QTimerEvent *) override { finish(true); }

private:
    void stopTimer()
    {
        if (m_timerId != 0)
            killTimer(std::exchange(m_timerId, 0));
    }

    int m_timerId = 0;
    bool m_done = false;
    bool m_result = false;
    std::coroutine_handle<> m_handle;
};

struct WakerAwaiter
{
    SleepWaker *waker;
    bool await_ready() const { return waker->done(); }
    void await_suspend(std::coroutine_handle<> h) { waker->setHandle(h); }
    bool await_resume() const { return waker->result(); }
};

// Runs when the sleeping frame ends, normally or destroyed while suspended.
struct WakerGuard
{
    SleepWaker *waker;
    CancellationToken token;
    CancellationToken::CallbackId id = 0;
    ~WakerGuard()
    {
        // After removeCallback() returns no other thread can still post to the waker.
        token.removeCallback(id);
        // A queued finish() posted before the removal can still arrive, but it sees m_done and
        // returns. deleteLater defers destruction, so a finish() still on the stack returns first.
        waker->disarm();
        waker->deleteLater();
    }
};

class RealClock final : public Clock
{
public:
    std::chrono::system_clock::time_point now() const override
    {
        return std::chrono::system_clock::now();
    }
    std::chrono::steady_clock::time_point steadyNow() const override
    {
        return std::chrono::steady_clock::now();
    }

    QCoro::Task<bool> sleep(std::chrono::milliseconds d, CancellationToken token) override
    {
        if (token.isCanceled())
            co_return false;
        // The guard is built before any later co_return, so the waker is released on every path,
        // including a failed start.
        WakerGuard guard {new SleepWaker, token};
        SleepWaker *waker = guard.waker;
        // Without an event dispatcher on this thread no timer can ever fire.
        if (!waker->start(std::max(d, std::chrono::milliseconds(0))))
            co_return false;
        // The callback may run on another thread, so it only posts finish(false) to the waker's
        // thread. If the token is already canceled, the callback runs here at once, and the event
        // loop handles the posted call after the coroutine suspends.
        guard.id = token.onCancel([waker] {
            QMetaObject::invokeMethod(
                waker, [waker] { waker->finish(false); }, Qt::QueuedConnection);
        });
        WakerAwaiter awaiter {waker};
        // True when the timer fired, false when a cancel reached the waker first.
        const bool elapsed = co_await awaiter;
        co_return elapsed;
    }
};

} // namespace

Clock &SystemClock()
{
    static RealClock clock;
    return clock;
}

// One pending FakeClock sleep. done, result, handle and callbackId are accessed under the clock's
// m_mutex. sequence orders equal wake times by start order.
struct FakeClock::Sleeper
{
    std::chrono::steady_clock::time_point wakeAt;
    std::uint64_t sequence = 0;
    bool done = false;
    bool result = false;
    std::coroutine_handle<> handle;
    CancellationToken token;
    CancellationToken::CallbackId callbackId = 0;
};

namespace {

struct FakeSleepAwaiter
{
    std::mutex &mutex;
    bool &done;
    std::coroutine_handle<> &handle;

    bool await_ready() const
    {
        std::lock_guard lock(mutex);
        return done;
    }
    // Returns false (resume at once) when the sleeper was woken between await_ready and here.
    bool await_suspend(std::coroutine_handle<> h)
    {
        std::lock_guard lock(mutex);
        if (done)
            return false;
        // The handle is stored under the same lock that wake() takes, so a wake either sees the
        // handle or has already set done, which makes this return false.
        handle = h;
        return true;
    }
    void await_resume() const { }
};

} // namespace

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : m_system(start)
    , m_steady(std::chrono::hours(1000))
{ }

FakeClock::~FakeClock()
{
    // The list is swapped out under the lock and the callbacks are removed outside it. This
    // matters because removeCallback may wait for a running cancel callback that calls wake(), and
    // wake() takes m_mutex.
    std::vector<std::shared_ptr<Sleeper>> pending;
    {
        std::lock_guard lock(m_mutex);
        pending.swap(m_sleepers);
    }
    // Their callbacks point at this clock.
    for (const auto &s : pending)
        s->token.removeCallback(s->callbackId);
}

std::chrono::system_clock::time_point FakeClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_system;
}

std::chrono::steady_clock::time_point FakeClock::steadyNow() const
{
    std::lock_guard lock(m_mutex);
    return m_steady;
}

std::size_t FakeClock::sleeperCount() const
{
    std::lock_guard lock(m_mutex);
    return m_sleepers.size();
}

void FakeClock::set(std::chrono::system_clock::time_point t)
{
    std::lock_guard lock(m_mutex);
    m_system = t;
}

QCoro::Task<bool> FakeClock::sleep(std::chrono::milliseconds d, CancellationToken token)
{
    if (token.isCanceled())
        co_return false;
    // A zero or negative wait finishes without registering, so sleeperCount() never counts it.
    if (d <= std::chrono::milliseconds(0))
        co_return true;

    auto sleeper = std::make_shared<Sleeper>();
    sleeper->token = token;
    {
        std::lock_guard lock(m_mutex);
        // The wake time is fixed from the fake steady time at the start: with m_steady at T, a
        // 100ms sleep wakes at T+100ms, however advance() is later split.
        sleeper->wakeAt = m_steady + d;
        sleeper->sequence = m_nextSequence++;
        m_sleepers.push_back(sleeper);
    }
    std::weak_ptr<Sleeper> weak = sleeper;
    // The callback holds a weak_ptr, so it does nothing once the sleeper is gone. If the token is
    // canceled in between, the callback runs here at once and wakes the sleeper before it
    // suspends, which await_ready then sees.
    const auto id = token.onCancel([this, weak] {
        if (auto s = weak.lock())
            wake(s, false);
    });
    {
        std::lock_guard lock(m_mutex);
        sleeper->callbackId = id;
    }

    // Removes the registration however the frame ends.
    struct Cleanup
    {
        FakeClock *clock;
        std::shared_ptr<Sleeper> sleeper;
        // Also runs after a normal co_return, when wake() has already erased the sleeper; for a
        // frame destroyed while suspended it is the only cleanup.
        ~Cleanup() { clock->forget(sleeper); }
    } cleanup {this, sleeper};

    FakeSleepAwaiter awaiter {m_mutex, sleeper->done, sleeper->handle};
    co_await awaiter;
    bool result = false;
    {
        std::lock_guard lock(m_mutex);
        result = sleeper->result;
    }
    co_return result;
}

void FakeClock::wake(const std::shared_ptr<Sleeper> &sleeper, bool result)
{
    std::coroutine_handle<> handle;
    {
        std::lock_guard lock(m_mutex);
        if (sleeper->done)
            return;
        sleeper->done = true;
        sleeper->result = result;
        handle = std::exchange(sleeper->handle, {});
        std::erase(m_sleepers, sleeper);
    }
    // The coroutine is resumed after the lock is released, because it may sleep again or call
    // advance(), and both take m_mutex.
    if (handle)
        handle.resume();
}

void FakeClock::forget(const std::shared_ptr<Sleeper> &sleeper)
{
    CancellationToken::CallbackId id = 0;
    {
        std::lock_guard lock(m_mutex);
        sleeper->done = true;
        sleeper->handle = {};
        std::erase(m_sleepers, sleeper);
        id = std::exchange(sleeper->callbackId, 0);
    }
    // Removed outside the lock for the same reason as in the destructor. The id may be 0 when the
    // callback already ran at registration.
    sleeper->token.removeCallback(id);
}

void FakeClock::advance(std::chrono::milliseconds d)
{
    std::chrono::steady_clock::time_point target;
    {
        std::lock_guard lock(m_mutex);
        target = m_steady + d;
    }
    // Each round picks the earliest due sleeper by wake time, then by sequence, moves the clocks
    // to its wake time and wakes it; sleepers started by the woken coroutine are seen in the next
    // round. Example: advance(250ms) from 0 with sleepers at 100ms and 300ms. The first round
    // moves to 100ms and wakes one sleeper; the next finds none due, moves to 250ms and returns.
    for (;;) {
        std::shared_ptr<Sleeper> next;
        {
            std::lock_guard lock(m_mutex);
            for (const auto &s : m_sleepers) {
                if (s->wakeAt > target)
                    continue;
                if (!next
                    || std::pair(s->wakeAt, s->sequence) < std::pair(next->wakeAt, next->sequence))
                    next = s;
            }
            const auto to = next ? next->wakeAt : target;
            // A sleeper may already be overdue after a nested advance: never go backwards.
            if (to > m_steady) {
                // The wall clock moves by the same amount as the steady clock, converted to its
                // own duration type.
                m_system += std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    to - m_steady);
                m_steady = to;
            }
        }
        if (!next)
            return;
        wake(next, true);
    }
}

} // namespace base
