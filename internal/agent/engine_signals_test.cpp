#include "internal/agent/engine_signals.h"

#include "internal/net/test_support.h"

#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;
using net::testing::spinUntil;

// Runs a wait and notes how and where it ended.
struct WaitProbe
{
    std::optional<bool> result;
    QThread *resumedOn = nullptr;
};

QCoro::Task<> probeWait(WaitProbe &probe, base::Clock &clock,
    std::optional<std::chrono::milliseconds> limit, std::vector<base::CancellationToken> tokens)
{
    const bool elapsed = co_await waitAny(clock, limit, std::move(tokens));
    probe.resumedOn = QThread::currentThread();
    probe.result = elapsed;
}

TEST(WaitAny, EndsWithTheLimitOrTheFirstToken)
{
    base::FakeClock clock;
    base::CancellationToken a, b;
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

QCoro::Task<> popInto(PayloadQueue &queue, base::CancellationToken stop,
    std::optional<std::optional<std::string>> &out)
{
    out = co_await queue.next(stop);
}

QCoro::Task<> pushInto(PayloadQueue &queue, std::string payload, base::CancellationToken stop,
    std::optional<bool> &out)
{
    out = co_await queue.push(std::move(payload), stop);
}

TEST(PayloadQueue, HoldsAtMostItsCapacity)
{
    PayloadQueue queue(2);
    EXPECT_TRUE(queue.tryPush("<a/>"));
    EXPECT_TRUE(queue.tryPush("<b/>"));
    EXPECT_FALSE(queue.tryPush("<c/>"));
    EXPECT_EQ(queue.tryPop(), "<a/>");
    EXPECT_TRUE(queue.tryPush("<c/>"));
    EXPECT_EQ(queue.tryPop(), "<b/>");
    EXPECT_EQ(queue.tryPop(), "<c/>");
    EXPECT_EQ(queue.tryPop(), std::nullopt);
}

TEST(PayloadQueue, WaitsForPayloadsAndRoom)
{
    PayloadQueue queue(1);
    base::CancellationToken stop;

    std::optional<std::optional<std::string>> popped;
    popInto(queue, stop, popped);
    net::testing::spinFor(20ms);
    EXPECT_FALSE(popped);
    std::thread([&queue] { queue.tryPush("<from-another-thread/>"); }).join();
    ASSERT_TRUE(spinUntil([&] { return popped.has_value(); }));
    EXPECT_EQ(*popped, "<from-another-thread/>");

    ASSERT_TRUE(queue.tryPush("<first/>"));
    std::optional<bool> pushed;
    pushInto(queue, "<second/>", stop, pushed);
    net::testing::spinFor(20ms);
    EXPECT_FALSE(pushed);
    EXPECT_EQ(queue.tryPop(), "<first/>");
    ASSERT_TRUE(spinUntil([&] { return pushed.has_value(); }));
    EXPECT_EQ(pushed, true);
    EXPECT_EQ(queue.tryPop(), "<second/>");

    // Stop ends both waits.
    popped.reset();
    popInto(queue, stop, popped);
    ASSERT_TRUE(queue.tryPush("<fills/>"));
    ASSERT_TRUE(spinUntil([&] { return popped.has_value(); }));
    ASSERT_TRUE(queue.tryPush("<fills/>"));
    pushed.reset();
    pushInto(queue, "<dropped/>", stop, pushed);
    stop.cancel();
    ASSERT_TRUE(spinUntil([&] { return pushed.has_value(); }));
    EXPECT_EQ(pushed, false);
    popped.reset();
    queue.tryPop();
    popInto(queue, stop, popped);
    ASSERT_TRUE(spinUntil([&] { return popped.has_value(); }));
    EXPECT_EQ(*popped, std::nullopt);
}

} // namespace
} // namespace agent
