// The owner's core watching the installed service, wired to the real overlay as the core's main
// wires it, on a private X server: the bar follows "connected", new messages open the owner chat
// once per address, and eight seconds without a status close the bar and the chat windows.

#include "internal/base/clock.h"
#include "internal/hostui/hostui.h"
#include "internal/hostui/monitor_test_support.h"
#include "internal/hostui/wallpaper.h"
#include "internal/hostui/widgets.h"
#include "internal/hostui/window_test_support.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/pointer_source_fake.h"
#include "internal/platform/wallpaper_fake.h"
#include "internal/sessionchat/local_endpoint.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace hostui {
namespace {

using testing::chatWindowsLeft;
using testing::waitFor;

using namespace std::chrono_literals;
using desktopcore::ownerfakes::answered;
using desktopcore::ownerfakes::silent;

// Only visible top-level widgets with the name count, so hidden or closed windows are left out.
std::vector<QWidget *> shown(const char *name)
{
    std::vector<QWidget *> found;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String(name) && widget->isVisible())
            found.push_back(widget);
    return found;
}

std::size_t bars()
{
    return shown("ownerIndicator").size();
}

// The addresses of the owner chat windows on screen.
std::vector<std::string> chats()
{
    std::vector<std::string> urls;
    for (QWidget *widget : shown("ownerChat"))
        if (auto *chat = dynamic_cast<ChatWindow *>(widget))
            urls.push_back(chat->url());
    return urls;
}

// Each test runs the real overlay with a fake pointer source, identity and wallpaper and 50 ms
// periods. The monitor's clock and pipe are fakes that the test steps by hand.
class MonitorOverlayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!HasDisplay()) {
            testing::noDisplay();
            GTEST_SKIP() << "no X server for the overlay (Xvfb is not installed on this machine)";
        }
        OverlayHooks hooks;
        hooks.pointerSource = [] { return std::make_unique<platform::FakePointerSource>(); };
        hooks.identity = &m_user;
        hooks.watchPeriod = 50ms;
        hooks.chatPollPeriod = 50ms;
        hooks.labelPeriod = 50ms;
        hooks.wallpaper = [this] { return m_wallpaper; };
        // The wallpaper marker lives in a temporary directory, so the user's own marker is never
        // touched.
        hooks.wallpaperMarker = m_settings.filePath("SessionWallpaper.ini").toStdString();
        SetOverlayHooks(hooks);

        m_options = overlayMonitorOptions(m_pipe, m_clock, m_user);
    }

    // The monitor is cancelled and awaited before the chat endpoints end. The hooks are reset only
    // once every bar and chat window is gone and a task posted after their wallpaper restores has
    // run.
    void TearDown() override
    {
        if (m_task) {
            m_context.cancel();
            QCoro::waitFor(std::move(*m_task));
        }
        m_chats.cancel();
        // Hidden chat windows too: each goes once its requests have ended.
        waitFor([] { return bars() == 0 && chatWindowsLeft() == 0; });
        std::atomic<bool> drained = false;
        WallpaperWorker::instance().post([&drained] { drained = true; });
        waitFor([&] { return drained.load(); });
        SetOverlayHooks({});
    }

    // A chat endpoint as the service's worker serves it.
    std::string serveChat()
    {
        // Both send callbacks accept everything. The session is kept in m_sessions for the length
        // of the test.
        auto session = sessionchat::New([](std::string_view) -> base::Status { return {}; },
            [](std::string_view) -> base::Status { return {}; });
        session->Participants("Owner", "Ala");
        session->Ready();
        m_sessions.push_back(session);
        auto url = sessionchat::ServeLocal(m_chats, session);
        EXPECT_TRUE(url);
        return url ? *url : std::string();
    }

    void start() { m_task.emplace(desktopcore::monitorOwnerService(m_context, m_options)); }
    // Steps one second at a time, so each periodic check in between runs rather than a single
    // jump.
    void tick(int seconds = 1)
    {
        for (int i = 0; i < seconds; ++i)
            m_clock.advance(1s);
    }

    QTemporaryDir m_settings;
    std::shared_ptr<platform::FakeWallpaper> m_wallpaper
        = std::make_shared<platform::FakeWallpaper>();
    platform::FakeIdentity m_user;
    base::FakeClock m_clock;
    desktopcore::ownerfakes::FakePipe m_pipe;
    desktopcore::ServiceControlOptions m_options;
    base::CancellationToken m_context;
    base::CancellationToken m_chats;
    std::vector<std::shared_ptr<sessionchat::Session>> m_sessions;
    std::optional<QCoro::Task<>> m_task;
};

TEST_F(MonitorOverlayTest, TheBarFollowsConnectedAndNewMessagesOpenTheChatOncePerAddress)
{
    const std::string first = serveChat();
    const std::string second = serveChat();
    // The first status says not connected, so starting the monitor shows no bar.
    m_pipe.replies = {answered(false)};
    start();
    // Connected with no new messages: a bar appears and no chat window opens.
    m_pipe.replies = {answered(true, first, 0)};
    tick();
    ASSERT_TRUE(waitFor([] { return bars() == 1; }));
    EXPECT_TRUE(chats().empty());

    // Three new messages open the chat once; closed by the owner, it stays closed.
    m_pipe.replies = {answered(true, first, 3)};
    tick();
    ASSERT_TRUE(waitFor([&] { return chats() == std::vector<std::string> {first}; }));
    tick(2);
    EXPECT_EQ(chats().size(), 1u);
    shown("ownerChat").front()->close();
    ASSERT_TRUE(waitFor([] { return chats().empty(); }));
    tick(2);
    EXPECT_TRUE(chats().empty());

    // A new address starts the count again.
    m_pipe.replies = {answered(true, second, 1)};
    tick();
    ASSERT_TRUE(waitFor([&] { return chats() == std::vector<std::string> {second}; }));

    // A disconnected status closes the bar without the monitor sending a disconnect to the
    // service.
    m_pipe.replies = {answered(false, second, 1)};
    tick();
    EXPECT_TRUE(waitFor([] { return bars() == 0; }));
    EXPECT_EQ(m_pipe.count("disconnect"), 0u);
}

TEST_F(MonitorOverlayTest, EightSecondsWithoutAStatusCloseTheBarAndTheChat)
{
    const std::string url = serveChat();
    m_pipe.replies = {answered(true, url, 0)};
    start();
    m_pipe.replies = {answered(true, url, 1)};
    tick();
    ASSERT_TRUE(waitFor([&] { return bars() == 1 && chats().size() == 1; }));

    m_pipe.replies = {silent()};
    // Eight silent seconds still leave the bar up; qWait lets the GUI thread handle what the ticks
    // queued before the count is taken.
    tick(8);
    QTest::qWait(100);
    EXPECT_EQ(bars(), 1u);
    // One more silent second closes both the bar and the chat window.
    tick();
    EXPECT_TRUE(waitFor([] { return bars() == 0 && chats().empty(); }));
}

} // namespace
} // namespace hostui
