#include "internal/base/wait.h"

#include "internal/net/test_support.h"

#include <QThread>

#include <gtest/gtest.h>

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

} // namespace
} // namespace base
