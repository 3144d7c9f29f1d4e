/*
 * Tests for CancellationToken. Callbacks run once, in order, across shared copies. A late
 * registration runs at once and returns 0. A running callback may remove itself or register more.
 * Children follow their parent but not their siblings, and a dropped child releases its captures.
 * Concurrent cancels run a callback once, and removeCallback blocks while another thread runs the
 * callback.
 */
#include "internal/base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(CancellationToken, CallbacksRunOnceInOrder)
{
    CancellationToken token;
    CancellationToken copy = token;
    std::vector<int> log;
    token.onCancel([&] { log.push_back(1); });
    // Registered through the copy but removed through the original; this works because copies
    // share one state, and removing the same id a second time reports false.
    const auto removed = copy.onCancel([&] { log.push_back(2); });
    copy.onCancel([&] { log.push_back(3); });
    EXPECT_TRUE(token.removeCallback(removed));
    EXPECT_FALSE(token.removeCallback(removed));
    EXPECT_FALSE(token.isCanceled());

    copy.cancel();
    // A second cancel through another copy must not run the callbacks again, so the log holds 1
    // and 3 once each.
    token.cancel();
    EXPECT_TRUE(token.isCanceled());
    EXPECT_EQ(log, (std::vector<int> {1, 3}));

    // Too late to wait for: runs at once, on this thread.
    EXPECT_EQ(token.onCancel([&] { log.push_back(4); }), 0u);
    EXPECT_EQ(log, (std::vector<int> {1, 3, 4}));
}

TEST(CancellationToken, CallbackMayRemoveItselfOrRegisterMore)
{
    CancellationToken token;
    CancellationToken::CallbackId self = 0;
    int runs = 0;
    self = token.onCancel([&] {
        ++runs;
        // While its own callback runs, the id is already used up, so removal reports false. The
        // callback registered inside still runs within the same cancel(), which makes runs 2.
        EXPECT_FALSE(token.removeCallback(self));
        token.onCancel([&] { ++runs; });
    });
    token.cancel();
    EXPECT_EQ(runs, 2);
}

TEST(CancellationToken, ChildFollowsParentOnly)
{
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = parent.child();

    sibling.cancel();
    EXPECT_FALSE(parent.isCanceled());
    EXPECT_FALSE(child.isCanceled());

    bool grandchildCallback = false;
    grandchild.onCancel([&] { grandchildCallback = true; });
    parent.cancel();
    EXPECT_TRUE(child.isCanceled());
    EXPECT_TRUE(grandchild.isCanceled());
    EXPECT_TRUE(grandchildCallback);

    // A child made from a token that is already canceled starts canceled.
    EXPECT_TRUE(parent.child().isCanceled());
}

TEST(CancellationToken, DroppedChildIsReleased)
{
    CancellationToken parent;
    auto capture = std::make_shared<int>(0);
    {
        CancellationToken child = parent.child();
        child.onCancel([capture] {});
    }
    // Once the child token is gone, the parent no longer keeps the child's callback alive, so only
    // the local shared_ptr remains.
    EXPECT_EQ(capture.use_count(), 1);
    parent.cancel();
}

TEST(CancellationToken, ConcurrentCancelRunsCallbackOnce)
{
    CancellationToken token;
    std::atomic<int> runs {0};
    token.onCancel([&] { ++runs; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([token] { token.cancel(); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(runs.load(), 1);
}

TEST(CancellationToken, RemoveWaitsForRunningCallback)
{
    CancellationToken token;
    std::atomic<bool> entered {false};
    std::atomic<bool> release {false};
    std::atomic<bool> finished {false};
    const auto id = token.onCancel([&] {
        entered = true;
        while (!release)
            std::this_thread::yield();
        // Some work after the release, which remove must not overtake.
        for (int i = 0; i < 1000; ++i)
            std::this_thread::yield();
        finished = true;
    });
    std::thread canceler([token] { token.cancel(); });
    while (!entered)
        std::this_thread::yield();
    release = true;
    // Called after the canceler has entered the callback, so removal reports false and must block
    // until the callback has set finished.
    EXPECT_FALSE(token.removeCallback(id));
    EXPECT_TRUE(finished.load());
    canceler.join();
}

} // namespace
} // namespace base
