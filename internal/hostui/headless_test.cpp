// The overlay in a process without a display: the core keeps its plain application object and
// every window fails with a clear error instead of aborting.

#include "internal/hostui/hostui.h"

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

} // namespace
} // namespace hostui
