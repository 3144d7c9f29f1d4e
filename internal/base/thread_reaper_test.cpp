#include "internal/base/thread_reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace base {
namespace {

// An object whose last reference is held by its own thread.
struct SelfOwned
{
    std::thread thread;
    std::promise<void> gone;
    ~SelfOwned()
    {
        JoinOrHandOver(thread); // joining here would be joining itself
        gone.set_value();
    }
};

TEST(ThreadReaper, AThreadThatEndsItsOwnerIsJoinedAfterItEnds)
{
    for (int i = 0; i < 20; ++i) {
        auto owner = std::make_shared<SelfOwned>();
        std::future<void> gone = owner->gone.get_future();
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        SelfOwned *raw = owner.get();
        // The thread takes the last reference and drops it on its way out.
        raw->thread = std::thread([keep = owner, started]() mutable {
            started.wait();
            keep.reset();
        });
        owner.reset();
        go.set_value();
        gone.wait();
        JoinHandedOver();
    }
}

TEST(ThreadReaper, AnotherThreadJoinsAtOnce)
{
    std::atomic<bool> ran = false;
    std::thread t([&] { ran = true; });
    JoinOrHandOver(t);
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(ran);
}

} // namespace
} // namespace base
