// The overlay in a process without a display: the core keeps its plain application object and
// every window fails with a clear error instead of aborting.

#include "internal/hostui/hostui.h"

#include "internal/base/clock.h"
#include "internal/hostui/monitor_test_support.h"
#include "internal/platform/identity_fake.h"

#include <gtest/gtest.h>

namespace hostui {
namespace {

TEST(HeadlessOverlayTest, WindowsFailWithNoDisplay)
{
    platform::FakeIdentity user;
    OverlayHooks hooks;
    hooks.identity = &user;
    SetOverlayHooks(hooks);

    auto shown = Show({}, [] {});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().describe(), "create owner indicator: no display");
    auto opened = OpenChatURL("http://127.0.0.1:9/#" + std::string(43, 'k'));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().describe(), "chat window: no display");
    auto none = Show({}, nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().describe(), "disconnect callback required");
    SetOverlayHooks({});
}

// The owner's core wired to the overlay as its main wires it: a session it cannot show is
// ended, at every status that says connected.
TEST(HeadlessOverlayTest, TheServiceMonitorDisconnectsWhatItCannotShow)
{
    platform::FakeIdentity user;
    OverlayHooks hooks;
    hooks.identity = &user;
    SetOverlayHooks(hooks);
    base::FakeClock clock;
    desktopcore::ownerfakes::FakePipe pipe;
    const desktopcore::ServiceControlOptions options = overlayMonitorOptions(pipe, clock, user);
    pipe.replies = {desktopcore::ownerfakes::answered(true)};
    base::CancellationToken context;
    QCoro::Task<> monitor = desktopcore::monitorOwnerService(context, options);
    EXPECT_EQ(pipe.count("disconnect"), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(pipe.count("disconnect"), 2u);
    pipe.replies = {desktopcore::ownerfakes::answered(false)};
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(pipe.count("disconnect"), 2u);
    context.cancel();
    QCoro::waitFor(std::move(monitor));
    SetOverlayHooks({});
}

} // namespace
} // namespace hostui
