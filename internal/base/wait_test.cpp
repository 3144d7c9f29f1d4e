#include "internal/base/wait.h"

#include "internal/net/test_support.h"

#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;
using net::testing::spinUntil;

// Runs a wait and notes how and where it ended.
struct WaitProbe
{
    std::optional<bool> result;
    QThread *resumedOn = nullptr;
};

QCoro::Task<> probeWait(WaitProbe &probe, Clock &clock,
    std::optional<std::chrono::milliseconds> limit, std::vector<CancellationToken> tokens)
{
    const bool elapsed = co_await waitAny(clock, limit, std::move(tokens));
    probe.resumedOn = QThread::currentThread();
    probe.result = elapsed;
}

TEST(WaitAny, EndsWithTheLimitOrTheFirstToken)
{
    FakeClock clock;
    CancellationToken a, b;
    {
        WaitProbe probe;
        probeWait(probe, clock, 15s, {a, b});
        clock.advance(14999ms);
        EXPECT_FALSE(probe.result);
        clock.advance(1ms);
        EXPECT_EQ(probe.result, true);
    }
    {
        WaitProbe probe;
        probeWait(probe, clock, 15s, {a, b});
        std::thread([b] { b.cancel(); }).join(); // fired on another thread
        ASSERT_TRUE(spinUntil([&] { return probe.result.has_value(); }));
        EXPECT_EQ(probe.result, false);
        EXPECT_EQ(probe.resumedOn, QThread::currentThread());
    }
    {
        WaitProbe probe;
        probeWait(probe, clock, std::nullopt, {a, b}); // b is fired already
        EXPECT_EQ(probe.result, false);
    }
}

QCoro::Task<> probeWaitOrEnd(WaitProbe &probe, Clock &clock,
    std::optional<std::chrono::milliseconds> limit, CancellationToken end,
    std::vector<CancellationToken> tokens)
{
    const bool elapsed = co_await waitAnyOrEnd(clock, limit, std::move(end), std::move(tokens));
    probe.resumedOn = QThread::currentThread();
    probe.result = elapsed;
}

// The owner's end on the waiting thread finishes the wait before cancel() returns, without the
// event loop, on either clock, timer and all; the other tokens still go through the loop.
TEST(WaitAnyOrEnd, TheOwnersEndFinishesTheWaitOnTheSpot)
{
    FakeClock fake;
    const struct
    {
        const char *what;
        Clock &clock;
        std::optional<std::chrono::milliseconds> limit;
    } cases[] = {
        {"fake clock, limit", fake, 15s},
        {"fake clock, no limit", fake, std::nullopt},
        {"system clock, limit", SystemClock(), 15s},
        {"system clock, no limit", SystemClock(), std::nullopt},
    };
    for (const auto &c : cases) {
        CancellationToken end, other;
        WaitProbe probe;
        probeWaitOrEnd(probe, c.clock, c.limit, end, {other});
        EXPECT_FALSE(probe.result) << c.what;
        end.cancel();
        EXPECT_EQ(probe.result, false) << c.what;
        EXPECT_EQ(fake.sleeperCount(), 0u) << c.what;

        WaitProbe overtaken;
        CancellationToken end2, other2;
        probeWaitOrEnd(overtaken, c.clock, c.limit, end2, {other2});
        other2.cancel();
        EXPECT_FALSE(overtaken.result) << c.what << ": a token does not overtake its caller";
        ASSERT_TRUE(spinUntil([&] { return overtaken.result.has_value(); })) << c.what;
        EXPECT_EQ(overtaken.result, false) << c.what;
    }
}

TEST(WaitAnyOrEnd, EndsWithTheLimitOrAnEndFromAnotherThreadThroughTheLoop)
{
    FakeClock clock;
    CancellationToken end, other;
    {
        WaitProbe probe;
        probeWaitOrEnd(probe, clock, 15s, end, {other});
        clock.advance(15s);
        EXPECT_EQ(probe.result, true);
    }
    {
        WaitProbe probe;
        probeWaitOrEnd(probe, clock, 15s, end, {other});
        std::thread([end] { end.cancel(); }).join();
        EXPECT_FALSE(probe.result) << "resumed on the thread that ended it, not its own";
        ASSERT_TRUE(spinUntil([&] { return probe.result.has_value(); }));
        EXPECT_EQ(probe.result, false);
        EXPECT_EQ(probe.resumedOn, QThread::currentThread());
    }
    {
        WaitProbe probe;
        probeWaitOrEnd(probe, clock, 15s, end, {other}); // ended already
        EXPECT_EQ(probe.result, false);
    }
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

// An owner that ends its wait through the token it holds, and whose waiter, resumed inside that
// cancel(), deletes the owner: the token and its last copy go while cancel() is still running.
struct EndingOwner
{
    CancellationToken end;
};

QCoro::Task<> waitThenDeleteOwner(std::unique_ptr<EndingOwner> &owner, Clock &clock, bool &resumed)
{
    co_await waitAnyOrEnd(clock, 15s, owner->end);
    resumed = true;
    owner.reset();
}

TEST(WaitAnyOrEnd, AWaiterMayDropTheLastCopyOfTheTokenThatEndsIt)
{
    FakeClock fake;
    for (Clock *clock : {static_cast<Clock *>(&fake), &SystemClock()}) {
        auto owner = std::make_unique<EndingOwner>();
        bool resumed = false;
        waitThenDeleteOwner(owner, *clock, resumed);
        ASSERT_FALSE(resumed);
        // Through the owner's own member, as an owner ending its waits in its destructor does.
        owner->end.cancel();
        EXPECT_TRUE(resumed);
        EXPECT_EQ(owner, nullptr);
        EXPECT_EQ(fake.sleeperCount(), 0u);
    }
}

// A thread without an event loop could never see a queued wake: its waits end at once.
TEST(WaitAny, WithoutAnEventLoopAWaitEndsAtOnce)
{
    for (const std::optional<std::chrono::milliseconds> limit :
        {std::optional<std::chrono::milliseconds>(15s),
            std::optional<std::chrono::milliseconds>()}) {
        WaitProbe probe;
        CancellationToken token;
        std::thread([&] { probeWait(probe, SystemClock(), limit, {token}); }).join();
        EXPECT_EQ(probe.result, false);
    }
}

} // namespace
} // namespace base
