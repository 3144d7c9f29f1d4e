/*
 * Records when, and with what result, each coroutine sleeping on a FakeClock resumes, to check
 * wake order, cancellation, zero waits and how the wall clock moves. It also runs the system clock
 * on a real Qt event loop, including a cancel that comes from another thread.
 */
#include "internal/base/clock.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

struct Wake
{
    int tag;
    std::chrono::steady_clock::duration at; // since the clock's start
    bool elapsed;
    bool operator==(const Wake &) const = default;
};

struct Recorder
{
    FakeClock &clock;
    // Can read clock here because members are initialized in declaration order and clock comes
    // first.
    std::chrono::steady_clock::time_point start = clock.steadyNow();
    std::vector<Wake> log;

    QCoro::Task<> sleep(int tag, std::chrono::milliseconds d, CancellationToken token = {})
    {
        const bool elapsed = co_await clock.sleep(d, token);
        // The time is read right after resuming, so it shows the fake time at which advance() or
        // cancel() woke this sleeper.
        log.push_back(Wake {tag, clock.steadyNow() - start, elapsed});
    }
    // Sleeps twice in a row, as a retry loop would.
    QCoro::Task<> sleepTwice(int tag, std::chrono::milliseconds d)
    {
        co_await sleep(tag, d);
        co_await sleep(tag + 1, d);
    }
};

TEST(FakeClock, WakesSleepersInOrderAtTheirTime)
{
    FakeClock clock;
    Recorder r {clock};
    auto a = r.sleep(1, 300ms);
    auto b = r.sleepTwice(10, 100ms);
    auto c = r.sleep(2, 100ms); // same wake time as b's first: started later, wakes later
    EXPECT_EQ(clock.sleeperCount(), 3u);

    clock.advance(250ms);
    // b's second sleep starts at 100ms, so it wakes at 200ms within the same advance(250ms); a,
    // due at 300ms, stays pending.
    const std::vector<Wake> firstRound = {{10, 100ms, true}, {2, 100ms, true}, {11, 200ms, true}};
    EXPECT_EQ(r.log, firstRound);
    EXPECT_EQ(clock.steadyNow() - r.start, 250ms);
    EXPECT_FALSE(a.isReady());

    clock.advance(50ms);
    ASSERT_EQ(r.log.size(), 4u);
    EXPECT_EQ(r.log.back(), (Wake {1, 300ms, true}));
    EXPECT_TRUE(a.isReady() && b.isReady() && c.isReady());
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(FakeClock, CancelWakesWithFalse)
{
    FakeClock clock;
    Recorder r {clock};
    CancellationToken token;
    auto task = r.sleep(1, 1h, token);
    token.cancel();
    // The cancel resumes the sleeper inside cancel() itself, with no fake time passing.
    EXPECT_EQ(r.log, (std::vector<Wake> {{1, 0ms, false}}));
    EXPECT_EQ(clock.sleeperCount(), 0u);

    // Already canceled: no wait at all. A zero wait does not suspend either.
    auto again = r.sleep(2, 1h, token);
    auto zero = r.sleep(3, 0ms);
    EXPECT_EQ(r.log.size(), 3u);
    EXPECT_FALSE(r.log[1].elapsed);
    EXPECT_TRUE(r.log[2].elapsed);

    // A token canceled after the wake changes nothing.
    CancellationToken late;
    auto done = r.sleep(4, 10ms, late);
    clock.advance(10ms);
    // The sleeper is already done, so even a callback that was still registered would find wake()
    // returning early.
    late.cancel();
    EXPECT_EQ(r.log.back(), (Wake {4, 10ms, true}));
}

TEST(FakeClock, WallClockMovesWithAdvanceAndSet)
{
    FakeClock clock;
    EXPECT_EQ(clock.now(), FakeClock::kDefaultStart);
    const auto steady = clock.steadyNow();
    clock.advance(1500ms);
    EXPECT_EQ(clock.now(), FakeClock::kDefaultStart + 1500ms);
    EXPECT_EQ(clock.steadyNow(), steady + 1500ms);

    // set() moves only the wall clock, so the steady reading keeps the 1500ms from advance().
    clock.set(FakeClock::kDefaultStart - 24h);
    EXPECT_EQ(clock.now(), FakeClock::kDefaultStart - 24h);
    EXPECT_EQ(clock.steadyNow(), steady + 1500ms);
}

class SystemClockTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Only one QCoreApplication may exist per process. argc and argv are static because the
        // application keeps references to them for its whole lifetime.
        if (QCoreApplication::instance())
            return;
        static int argc = 1;
        static char name[] = "base_test";
        static char *argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
};

TEST_F(SystemClockTest, SleepsOnTheEventLoop)
{
    Clock &clock = SystemClock();
    const auto start = clock.steadyNow();
    // waitFor runs an event loop until the task finishes, which the precise timer needs in order
    // to fire.
    EXPECT_TRUE(QCoro::waitFor(clock.sleep(5ms)));
    EXPECT_GE(clock.steadyNow() - start, 5ms);
    EXPECT_LE(std::chrono::abs(clock.now() - std::chrono::system_clock::now()), 1min);
}

TEST_F(SystemClockTest, CancelFromAnotherThreadWakes)
{
    CancellationToken token;
    std::thread canceler;
    auto run = [&]() -> QCoro::Task<bool> {
        // Started once the sleep is registered, so the cancel reaches a sleeping coroutine.
        auto sleeping = SystemClock().sleep(1h, token);
        canceler = std::thread([token] { token.cancel(); });
        co_return co_await sleeping;
    };
    EXPECT_FALSE(QCoro::waitFor(run()));
    canceler.join();

    // A token that is already canceled makes sleep() return false without starting a timer.
    EXPECT_FALSE(QCoro::waitFor(SystemClock().sleep(1h, token)));
}

} // namespace
} // namespace base
