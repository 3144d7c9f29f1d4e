/*
 * Tests the X11 PointerSource against a private Xvfb server, skipping when Xvfb is missing. Three
 * cases are covered. start fails without DISPLAY. XTEST input arrives as Injected and stops
 * arriving after stop(). Two sources on one display each see the same event. Seen records reported
 * origins under a mutex and lets the test wait for a count, bounded at 10 s. Injector sends XTEST
 * motion and clicks on a connection of its own and checks each request.
 */
#include "internal/platform/pointer_source.h"

#include "internal/platform/test_env.h"
#include "internal/platform/x11_test_support.h"

#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Collects what a source reports, for a test thread to wait on.
struct Seen
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PointerOrigin> events;

    PointerSourceCallback callback()
    {
        // The callback captures a pointer to this Seen, not a copy, so events land in the object
        // the test waits on.
        return [this](PointerOrigin origin) {
            std::lock_guard lock(mutex);
            events.push_back(origin);
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count)
    {
        std::unique_lock lock(mutex);
        // On timeout the predicate is still false and false is returned, so the test fails instead
        // of hanging.
        return changed.wait_for(lock, 10s, [&] { return events.size() >= count; });
    }
    std::vector<PointerOrigin> copy()
    {
        std::lock_guard lock(mutex);
        // Copying under the lock keeps the reader thread from appending mid-read.
        return events;
    }
};

// Input a program injects, as the engine does: through XTEST on a connection of its own.
class Injector
{
public:
    Injector()
        : m_c(xcb_connect(nullptr, nullptr))
    {
        // The first screen's root is the window that faked motion is placed against, making x and
        // y root coordinates.
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~Injector() { xcb_disconnect(m_c); }
    bool ok() const { return !xcb_connection_has_error(m_c); }

    void motion(int x, int y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
    void click()
    {
        // Button 1 pressed and released gives two raw button events.
        fake(XCB_BUTTON_PRESS, 1, 0, 0);
        fake(XCB_BUTTON_RELEASE, 1, 0, 0);
    }

private:
    void fake(std::uint8_t type, std::uint8_t detail, int x, int y)
    {
        // A checked request lets the test see a refusal from the server. XCB_CURRENT_TIME requests
        // no delay. Only motion takes a window; button events use none.
        xcb_generic_error_t *error = xcb_request_check(m_c,
            xcb_test_fake_input_checked(m_c, type, detail, XCB_CURRENT_TIME,
                type == XCB_MOTION_NOTIFY ? m_root : XCB_NONE, static_cast<std::int16_t>(x),
                static_cast<std::int16_t>(y), 0));
        EXPECT_EQ(error, nullptr);
        std::free(error);
    }

    xcb_connection_t *m_c;
    xcb_window_t m_root = 0;
};

TEST(PointerSourceTest, WithoutADisplayStartFails)
{
    ScopedEnv env;
    // With DISPLAY removed and no name given, start fails before any connection is tried.
    env.set("DISPLAY", std::nullopt);
    auto source = NewX11PointerSource();
    Seen seen;
    auto status = source->start(seen.callback());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().describe(), "no display");
    // No thread was started, so stop() returns at once.
    source->stop(); // harmless after a failed start
}

TEST(PointerSourceTest, XTestInputIsReportedAsInjected)
{
    if (!PrivateXServer::available())
        GTEST_SKIP() << "Xvfb is not installed";
    PrivateXServer server;
    ASSERT_TRUE(server.up());

    auto source = NewX11PointerSource();
    Seen seen;
    ASSERT_TRUE(source->start(seen.callback()));

    Injector injector;
    ASSERT_TRUE(injector.ok());
    injector.motion(10, 20);
    ASSERT_TRUE(seen.waitFor(1));
    injector.click();
    injector.motion(30, 40);
    ASSERT_TRUE(seen.waitFor(4)); // motion, press, release, motion
    for (PointerOrigin origin : seen.copy())
        EXPECT_EQ(origin, PointerOrigin::Injected);

    // After stop nothing more arrives, and stopping again is harmless.
    source->stop();
    // The count taken after the first stop must not grow when more input is injected.
    const std::size_t before = seen.copy().size();
    injector.motion(50, 50);
    source->stop();
    EXPECT_EQ(seen.copy().size(), before);
}

TEST(PointerSourceTest, TwoSourcesSeeTheSameEvents)
{
    if (!PrivateXServer::available())
        GTEST_SKIP() << "Xvfb is not installed";
    PrivateXServer server;
    ASSERT_TRUE(server.up());

    Seen first, second;
    // Both sources name the server's display explicitly instead of relying on DISPLAY.
    auto a = NewX11PointerSource(server.display());
    auto b = NewX11PointerSource(server.display());
    ASSERT_TRUE(a->start(first.callback()));
    ASSERT_TRUE(b->start(second.callback()));
    Injector injector;
    injector.motion(5, 6);
    ASSERT_TRUE(first.waitFor(1));
    ASSERT_TRUE(second.waitFor(1));
    // Each source reports the single injected motion as Injected on its own connection.
    EXPECT_EQ(first.copy().front(), PointerOrigin::Injected);
    EXPECT_EQ(second.copy().front(), PointerOrigin::Injected);
}

} // namespace
} // namespace platform
