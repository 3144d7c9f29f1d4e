#pragma once

// Time and timers come from an injectable Clock, so time-outs, back-offs and keep-alives can be
// tested by advancing a FakeClock instead of waiting.

#include "internal/base/cancel.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

class Clock
{
public:
    virtual ~Clock() = default;

    // Wall-clock time, for timestamps shown or sent.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time, for measuring intervals and deadlines.
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
    // Resumes after d, or as soon as the token is canceled. Returns true when the time passed,
    // false when canceled. The system clock needs a running Qt event loop on the awaiting
    // thread; without one it returns false at once rather than never.
    virtual QCoro::Task<bool> sleep(std::chrono::milliseconds d, CancellationToken token = {}) = 0;
};

// The real clocks; sleep() uses a precise timer on the current thread's event loop.
Clock &SystemClock();

// A clock for tests: time stands still until advance() moves it. Sleepers are resumed inside
// advance() (or inside cancel() of their token), on that thread, without an event loop.
// Destroying the clock while coroutines sleep on it leaves them suspended for good.
class FakeClock : public Clock
{
public:
    // 2024-01-01T00:00:00Z: a fixed start keeps test output stable.
    static constexpr std::chrono::system_clock::time_point kDefaultStart {
        std::chrono::seconds(1704067200)};

    explicit FakeClock(std::chrono::system_clock::time_point start = kDefaultStart);
    ~FakeClock() override;
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point steadyNow() const override;
    QCoro::Task<bool> sleep(std::chrono::milliseconds d, CancellationToken token = {}) override;

    // Moves both clocks forward and resumes, in order of wake time, every sleeper due by the
    // new time, including ones that start sleeping while it runs. Each resumes seeing the
    // clocks at its own wake time.
    void advance(std::chrono::milliseconds d);
    // Sets the wall-clock time only (a system clock change); sleepers are not affected.
    void set(std::chrono::system_clock::time_point t);
    // Coroutines sleeping right now; lets tests see that a flow has reached its wait.
    std::size_t sleeperCount() const;

private:
    struct Sleeper;
    void wake(const std::shared_ptr<Sleeper> &sleeper, bool result);
    void forget(const std::shared_ptr<Sleeper> &sleeper);

    mutable std::mutex m_mutex;
    std::chrono::system_clock::time_point m_system;
    std::chrono::steady_clock::time_point m_steady;
    std::uint64_t m_nextSequence = 0;
    std::vector<std::shared_ptr<Sleeper>> m_sleepers;
};

} // namespace base
