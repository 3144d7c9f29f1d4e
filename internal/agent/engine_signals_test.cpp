/*
 * Tests the payload queue's capacity bound and first-in, first-out order, then its coroutine
 * waits. A pop waiting on an empty queue is woken by a push from another thread, and a push
 * waiting on a full queue is woken by a pop. The stop token ends both kinds of wait.
 */
#include "internal/agent/engine_signals.h"

#include "internal/net/test_support.h"

#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;
using net::testing::spinUntil;

// Stores a wait's result. The outer optional stays empty while the wait is still pending, which
// the tests poll with spinUntil.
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
    // Runs the event loop for a while to show that the pop really waits rather than returning
    // nothing.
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
    // With capacity 1, the pop above took the first <fills/>, and this second one leaves the queue
    // full, so the next push must wait.
    ASSERT_TRUE(queue.tryPush("<fills/>"));
    pushed.reset();
    pushInto(queue, "<dropped/>", stop, pushed);
    // Canceling stop wakes the waiting push, which returns false without queuing <dropped/>.
    stop.cancel();
    ASSERT_TRUE(spinUntil([&] { return pushed.has_value(); }));
    EXPECT_EQ(pushed, false);
    popped.reset();
    queue.tryPop();
    // The queue is empty again and stop is already canceled, so next finds no payload and returns
    // nothing without waiting.
    popInto(queue, stop, popped);
    ASSERT_TRUE(spinUntil([&] { return popped.has_value(); }));
    EXPECT_EQ(*popped, std::nullopt);
}

} // namespace
} // namespace agent
