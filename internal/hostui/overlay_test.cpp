/*
 * Tests the overlay against a real X server, checking its windows both through Qt and through
 * XView, a second X client that sees mapped windows, their _NET_WM_STATE atoms and input shapes as
 * other clients do. SetUp installs hooks with a fake identity, a fake wallpaper, a pointer source
 * mixing a fake physical mouse with real XTEST input, and 50 ms periods so polling settles fast;
 * tests skip without a display. Chat tests serve a ready session locally and drive its window with
 * QTest events. TearDown clears the chat address, waits for chat windows to go and drains the
 * wallpaper worker before resetting the hooks, so no test leaves windows or work behind.
 */
#include "internal/hostui/hostui.h"

#include "internal/hostui/wallpaper.h"
#include "internal/hostui/widgets.h"
#include "internal/hostui/window_test_support.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/pointer_hooks_fake.h"
#include "internal/platform/pointer_source.h"
#include "internal/platform/pointer_source_fake.h"
#include "internal/platform/wallpaper_fake.h"
#include "internal/platform/x11_test_support.h"
#include "internal/pointercontrol/manager.h"
#include "internal/sessionchat/local_endpoint.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QMenu>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QWidgetAction>

#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <string>

namespace hostui {
namespace {

using testing::chatWindowsLeft;
using testing::waitFor;

using namespace std::chrono_literals;

// The X server as another client sees it, with what the overlay's tests look at beyond the
// windows themselves.
class XView : public platform::XWindows
{
public:
    // The names of the window's _NET_WM_STATE atoms.
    std::vector<std::string> states(xcb_window_t window)
    {
        // The property is read as 32-bit atoms, at most 32; the value length is in bytes, so
        // dividing by four gives the atom count. Names the server cannot give are left out.
        xcb_connection_t *c = connection();
        std::vector<std::string> names;
        auto *reply = xcb_get_property_reply(c,
            xcb_get_property(c, 0, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32), nullptr);
        if (!reply)
            return names;
        const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) {
            auto *name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atoms[i]), nullptr);
            if (name)
                names.emplace_back(
                    xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
            std::free(name);
        }
        std::free(reply);
        return names;
    }

    // The rectangles of the window's input region (none: it lets every pointer event through).
    int inputRectangles(xcb_window_t window)
    {
        // -1 means the server gave no reply and 0 an empty input region, so a failed query differs
        // from a pass-through window.
        auto *reply = xcb_shape_get_rectangles_reply(connection(),
            xcb_shape_get_rectangles(connection(), window, XCB_SHAPE_SK_INPUT), nullptr);
        const int count = reply ? static_cast<int>(reply->rectangles_len) : -1;
        std::free(reply);
        return count;
    }

    // Pointer motion injected as the engine injects it.
    void injectMotion(int x, int y)
    {
        // Motion goes to the root at absolute coordinates and is flushed, so it reaches the server
        // before the test starts waiting.
        xcb_test_fake_input(connection(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(),
            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
        xcb_flush(connection());
    }
};

// Reads real XTEST input and lets the test play the owner's physical mouse.
class MixedSource : public platform::PointerSource
{
public:
    // The fake starts first, so a start error set on it fails Show before the real reader runs;
    // stop goes in reverse order.
    explicit MixedSource(std::shared_ptr<platform::FakePointerSource::Shared> physical)
        : m_fake(std::move(physical))
        , m_x11(platform::NewX11PointerSource())
    { }
    base::Status start(platform::PointerSourceCallback callback) override
    {
        if (auto status = m_fake.start(callback); !status)
            return status;
        return m_x11->start(callback);
    }
    void stop() override
    {
        m_x11->stop();
        m_fake.stop();
    }

private:
    platform::FakePointerSource m_fake;
    std::unique_ptr<platform::PointerSource> m_x11;
};

// Only visible top-level widgets of the exact name and type count, so a chat window closed by the
// owner, which only hides, is not listed.
template<typename W>
std::vector<W *> windows(const char *name)
{
    std::vector<W *> found;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String(name) && !widget->isHidden())
            if (auto *typed = dynamic_cast<W *>(widget))
                found.push_back(typed);
    return found;
}

// Null unless exactly one visible bar exists, so a bar left over from an earlier step also fails
// the test.
IndicatorBar *theBar()
{
    auto bars = windows<IndicatorBar>("ownerIndicator");
    return bars.size() == 1 ? bars.front() : nullptr;
}

// The pictures for the README, when HALCYRA_SCREENSHOT_DIR names a folder.
void saveScreenshot(QWidget *widget, const char *name)
{
    // The grab is checked every run, so the widget must paint, but a file is written only when the
    // variable names a folder.
    const QPixmap picture = widget->grab();
    EXPECT_FALSE(picture.isNull());
    const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    EXPECT_TRUE(picture.save(folder + "/" + name));
}

// The active pointer manager, on fake hooks, that the bar shows and its menu sets. Going, it
// stops the manager and waits for its threads, which use the hooks.
class ActivePointerManager
{
public:
    // The hooks are declared first, so they are built before the manager and destroyed after it;
    // the destructor cancels and waits until Done reports cancelled, so no manager thread still
    // uses them.
    ActivePointerManager()
        : m_manager(pointercontrol::Manager::New(
            m_context, [](const auto &) {}, m_hooks))
    { }
    ~ActivePointerManager()
    {
        m_context.cancel();
        if (m_manager) {
            EXPECT_TRUE(waitFor([&] { return (*m_manager)->Done().isCanceled(); }));
        }
    }
    bool running() const { return bool(m_manager); }

private:
    platform::FakePointerHooks m_hooks;
    base::CancellationToken m_context;
    base::Result<std::shared_ptr<pointercontrol::Manager>> m_manager;
};

class OverlayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!HasDisplay()) {
            testing::noDisplay();
            GTEST_SKIP() << "no X server for the overlay (Xvfb is not installed on this machine)";
        }
        // Every made pointer source shares physical, so the test can emit physical events and
        // count stops; the wallpaper hook returns the same fake each time, and its marker file
        // lives in the test's temporary folder.
        physical = std::make_shared<platform::FakePointerSource::Shared>();
        OverlayHooks hooks;
        hooks.pointerSource = [this] { return std::make_unique<MixedSource>(physical); };
        hooks.identity = &user;
        hooks.watchPeriod = 50ms;
        hooks.chatPollPeriod = 50ms;
        hooks.labelPeriod = 50ms;
        hooks.wallpaper = [this] { return wallpaper; };
        hooks.wallpaperMarker = settings.filePath("SessionWallpaper.ini").toStdString();
        SetOverlayHooks(hooks);
    }
    void TearDown() override
    {
        // Clearing the address closes every chat window the test left open.
        SetChatURL("");
        // A closed chat window goes once its requests have ended; none may outlive the test.
        waitFor([] { return chatWindowsLeft() == 0; });
        // The wallpaper thread runs its jobs in order: once this one ran, every restore of the
        // test's bars has, and the test's folders may go.
        std::atomic<bool> drained = false;
        WallpaperWorker::instance().post([&drained] { drained = true; });
        waitFor([&] { return drained.load(); });
        SetOverlayHooks({});
    }

    // Both send callbacks accept everything and do nothing; a given history is set before Ready,
    // so its messages count as the session's history.
    std::shared_ptr<sessionchat::Session> readySession(
        std::shared_ptr<sessionchat::History> history = nullptr)
    {
        auto session = sessionchat::New([](std::string_view) -> base::Status { return {}; },
            [](std::string_view) -> base::Status { return {}; });
        if (history) {
            EXPECT_TRUE(session->SetHistory(history));
        }
        session->Participants("Owner", "Ala & Ola");
        session->Ready();
        return session;
    }

    std::shared_ptr<platform::FakePointerSource::Shared> physical;
    std::shared_ptr<platform::FakeWallpaper> wallpaper
        = std::make_shared<platform::FakeWallpaper>();
    QTemporaryDir settings;
    platform::FakeIdentity user;
    XView x;
};

TEST_F(OverlayTest, ShowMapsTheBarAndStopClosesItOnce)
{
    auto label = std::make_shared<controllerlabel::ControllerLabel>();
    label->Set("Jan & Anna", "123");
    controllerlabel::Context ctx;
    ctx = controllerlabel::WithController(ctx, label);
    int disconnects = 0;
    auto stop = Show(ctx, [&] { ++disconnects; });
    ASSERT_TRUE(stop) << stop.error().describe();
    ASSERT_TRUE(waitFor([&] { return x.mapped("TovrinOwnerIndicator").size() == 1; }));
    IndicatorBar *bar = theBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->shownText(), QStringLiteral("Jan & Anna"));
    // The 440-wide bar is centred on the 1024-wide test screen, x = (1024 - 440) / 2 = 292, 12
    // pixels from the top, and it takes no focus.
    EXPECT_EQ(bar->width(), 440);
    EXPECT_EQ(bar->x(), (1024 - 440) / 2);
    EXPECT_EQ(bar->y(), 12);
    EXPECT_FALSE(bar->isActiveWindow());
    const auto states = x.states(x.mapped("TovrinOwnerIndicator").front());
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_TASKBAR"), states.end());
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
    saveScreenshot(bar, "owner-indicator.png");
    EXPECT_TRUE(waitFor([&] { return wallpaper->current() == "none"; }));

    (*stop)();
    EXPECT_TRUE(waitFor([&] { return x.mapped("TovrinOwnerIndicator").empty(); }));
    EXPECT_TRUE(waitFor([&] { return wallpaper->current() == "zoom"; }));
    (*stop)(); // nothing more to do
    // Stop never calls disconnect, and the physical reader stopped exactly once although stop ran
    // twice.
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(physical->stops, 1);
}

TEST_F(OverlayTest, WithoutACallbackNothingIsShown)
{
    auto stop = Show({}, nullptr);
    ASSERT_FALSE(stop);
    // The missing callback fails before any window is made.
    EXPECT_EQ(stop.error().describe(), "disconnect callback required");
    QTest::qWait(100);
    EXPECT_TRUE(x.mapped("TovrinOwnerIndicator").empty());
}

TEST_F(OverlayTest, AFailedInputReaderFailsShowAndLeavesNoWindow)
{
    // The reader's start error comes back wrapped in Show's error, and no bar stays behind.
    physical->startError = "XInput 2.2 unavailable";
    auto stop = Show({}, [] {});
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().describe(), "owner indicator input routing: XInput 2.2 unavailable");
    QTest::qWait(100);
    EXPECT_TRUE(x.mapped("TovrinOwnerIndicator").empty());
    EXPECT_EQ(theBar(), nullptr);
}

TEST_F(OverlayTest, CancelledContextClosesTheBar)
{
    controllerlabel::Context ctx;
    auto stop = Show(ctx, [] {});
    ASSERT_TRUE(stop);
    ASSERT_TRUE(waitFor([&] { return x.mapped("TovrinOwnerIndicator").size() == 1; }));
    // The token's cancel runs the stop function that Show registered on it.
    ctx.token.cancel();
    EXPECT_TRUE(waitFor([&] { return x.mapped("TovrinOwnerIndicator").empty(); }));
}

TEST_F(OverlayTest, ShowFromAnotherThreadWaitsForTheBar)
{
    base::Result<std::function<void()>> stop = base::fail("not run");
    std::atomic<bool> shown = false;
    // Show on a non-GUI thread returns only once the bar exists; stop on that thread then waits
    // for the bar to end, which the unmapping shows.
    std::thread caller([&] {
        stop = Show({}, [] {});
        shown = true;
        if (stop)
            (*stop)(); // waits for the bar to end
    });
    EXPECT_TRUE(waitFor([&] { return shown.load(); }));
    EXPECT_TRUE(waitFor([&] { return x.mapped("TovrinOwnerIndicator").empty(); }));
    caller.join();
    EXPECT_TRUE(stop);
}

TEST_F(OverlayTest, CloseRequestsAndTheButtonDisconnectOnce)
{
    std::atomic<int> disconnects = 0;
    auto stop = Show({}, [&] { ++disconnects; });
    ASSERT_TRUE(stop);
    ASSERT_TRUE(waitFor([&] { return x.mapped("TovrinOwnerIndicator").size() == 1; }));
    const xcb_window_t window = x.mapped("TovrinOwnerIndicator").front();
    // Two close requests and a click on the button still disconnect once; the bar stays mapped
    // because only stop removes it.
    x.askToClose(window);
    x.askToClose(window);
    IndicatorBar *bar = theBar();
    ASSERT_NE(bar, nullptr);
    auto *button = bar->findChild<QPushButton *>(QStringLiteral("disconnectButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(waitFor([&] { return disconnects.load() == 1; }));
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::qWait(100);
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_EQ(x.mapped("TovrinOwnerIndicator").size(), 1u); // the owner of the bar closes it
    (*stop)();
}

// The bar's buttons are cards whose corner ellipse is half their height, not pills.
TEST_F(OverlayTest, BarButtonsHaveRoundedCornersNotPillEnds)
{
    auto stop = Show({}, [] {});
    ASSERT_TRUE(stop);
    IndicatorBar *bar = theBar();
    ASSERT_NE(bar, nullptr);
    auto *button = bar->findChild<QPushButton *>(QStringLiteral("disconnectButton"));
    ASSERT_NE(button, nullptr);
    const QImage picture = button->grab().toImage();
    // With h = 30: in = 3 and the corner radius is 7.5, so (3, 3) lies 6.4 from the corner centre
    // (7.5, 7.5), inside the card; a pill's radius 15 would put it 17 from (15, 15), outside. h ≥
    // 24 keeps in at least 2.
    const int h = picture.height();
    ASSERT_GE(h, 24);
    const QColor buttonColour(198, 65, 73);
    const QColor barColour(32, 55, 71);
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green())
            + std::abs(a.blue() - b.blue())
            < 40;
    };
    // The very corner lies outside the card either way.
    EXPECT_TRUE(near(picture.pixelColor(0, 0), barColour));
    // A tenth of the height in from both edges lies inside a corner of radius h/4, but outside
    // the half circle that ends a pill.
    const int in = h / 10;
    for (const QPoint point : {QPoint(in, in), QPoint(picture.width() - 1 - in, h - 1 - in)}) {
        SCOPED_TRACE(point.x());
        EXPECT_TRUE(near(picture.pixelColor(point), buttonColour))
            << picture.pixelColor(point).name().toStdString();
    }
    (*stop)();
}

TEST_F(OverlayTest, LabelShowsTheBlockedPointer)
{
    ActivePointerManager manager;
    ASSERT_TRUE(manager.running());
    auto label = std::make_shared<controllerlabel::ControllerLabel>();
    label->Set("Ola", "1");
    auto stop = Show(controllerlabel::WithController({}, label), [] {});
    ASSERT_TRUE(stop);
    IndicatorBar *bar = theBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->shownText(), QStringLiteral("Ola"));

    // With the remote pointer blocked the blocked text replaces the name; clearing the block and
    // setting a new controller brings a name back. The 1000 ms wait spans many 50 ms label
    // periods.
    pointercontrol::SetActive(false, true);
    EXPECT_TRUE(waitFor(
        [&] { return bar->shownText() == QStringLiteral("Mysz zablokowana (Esc)"); }, 1000));
    pointercontrol::SetActive(false, false);
    label->Set("Ewa", "2");
    EXPECT_TRUE(waitFor([&] { return bar->shownText() == QStringLiteral("Ewa"); }, 1000));
    (*stop)();
}

TEST_F(OverlayTest, PointerMenuSetsTheFlagsOfTheActiveManager)
{
    auto stop = Show({}, [] {});
    ASSERT_TRUE(stop);
    IndicatorBar *bar = theBar();
    ASSERT_NE(bar, nullptr);
    const auto rightClick = [&] {
        QContextMenuEvent event(
            QContextMenuEvent::Mouse, QPoint(60, 20), bar->mapToGlobal(QPoint(60, 20)));
        QApplication::sendEvent(bar, &event);
    };

    // Without a manager no menu appears (a menu would block here until dismissed).
    rightClick();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    // Once a manager runs, the right-click opens a modal menu and sendEvent returns only when it
    // closes, so the checks run from a zero-delay timer that fires inside the menu's event loop.
    ActivePointerManager manager;
    ASSERT_TRUE(manager.running());
    pointercontrol::SetActive(false, true);

    QStringList seen;
    bool checkedRemote = false;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(waitFor([] { return QApplication::activePopupWidget() != nullptr; }));
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        // Widget actions are left out, so seen holds only the two choices; the second is checked
        // because the remote block was set just before.
        for (QAction *action : menu->actions())
            if (!qobject_cast<QWidgetAction *>(action))
                seen << action->text();
        checkedRemote = menu->actions().at(1)->isChecked();
        // Down then Return picks the first choice, the local block, as the flags below show; the
        // remote block stays.
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    rightClick();
    EXPECT_EQ(seen,
        (QStringList {QStringLiteral("Blokuj mysz przy tym komputerze"),
            QStringLiteral("Blokuj mysz sterującego")}));
    EXPECT_TRUE(checkedRemote);
    const auto flags = pointercontrol::ActiveState();
    EXPECT_TRUE(flags.local);
    EXPECT_TRUE(flags.remote); // kept
    EXPECT_EQ(bar->shownText(), QStringLiteral("Mysz zablokowana (Esc)"));

    // Dismissing the menu changes nothing.
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(waitFor([] { return QApplication::activePopupWidget() != nullptr; }));
        QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    });
    rightClick();
    EXPECT_TRUE(pointercontrol::ActiveState().local);
    (*stop)();
}

// The session ends while the pointer menu is open: the bar's deletion runs inside the menu's own
// event loop and takes the menu, its child, along. Nothing of either is touched once they are
// gone (the sanitizers see it), and nothing is chosen.
TEST_F(OverlayTest, TheBarStoppedWhileItsPointerMenuIsOpenTakesTheMenuAlong)
{
    auto stop = Show({}, [] {});
    ASSERT_TRUE(stop);
    QPointer<IndicatorBar> bar = theBar();
    ASSERT_TRUE(bar);
    ActivePointerManager manager;
    ASSERT_TRUE(manager.running());
    pointercontrol::SetActive(false, true);

    bool shown = false;
    // Stop runs inside the menu's event loop, where a session's end would also arrive.
    QTimer::singleShot(0, [&] {
        shown = waitFor([] {
            auto *menu = QApplication::activePopupWidget();
            return menu && menu->objectName() == QLatin1String("pointerMenu");
        });
        (*stop)();
    });
    QContextMenuEvent event(
        QContextMenuEvent::Mouse, QPoint(60, 20), bar->mapToGlobal(QPoint(60, 20)));
    QApplication::sendEvent(bar, &event);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(bar.isNull()) << "gone while the menu was open";
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    // The flags stay as set before the menu opened.
    const auto flags = pointercontrol::ActiveState();
    EXPECT_FALSE(flags.local);
    EXPECT_TRUE(flags.remote);
}

TEST_F(OverlayTest, DraggingMovesTheBarSidewaysWithinTheScreen)
{
    auto stop = Show({}, [] {});
    ASSERT_TRUE(stop);
    IndicatorBar *bar = theBar();
    ASSERT_NE(bar, nullptr);
    const QPoint start = bar->pos();
    // Pressing at (60, 20) and moving to (-40, 200) is a step of 100 to the left; the bar follows
    // only sideways, so y stays.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(60, 20));
    QTest::mouseMove(bar, QPoint(-40, 200)); // 100 to the left, far down
    EXPECT_TRUE(waitFor([&] { return bar->x() == start.x() - 100; }));
    EXPECT_EQ(bar->y(), start.y());
    // The bar is clamped at the right edge, 1024 minus its width.
    QTest::mouseMove(bar, QPoint(2000, 20)); // past the right edge
    EXPECT_TRUE(waitFor([&] { return bar->x() == 1024 - bar->width(); }));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(20, 20));
    (*stop)();
}

TEST_F(OverlayTest, ChatButtonFollowsThePublishedAddress)
{
    auto stop = Show({}, [] {});
    ASSERT_TRUE(stop);
    IndicatorBar *bar = theBar();
    ASSERT_NE(bar, nullptr);
    auto *chat = bar->findChild<QPushButton *>(QStringLiteral("chatButton"));
    ASSERT_NE(chat, nullptr);
    EXPECT_TRUE(chat->isHidden());
    // This address passes validation and shows the chat button; SetChatURL runs at once on the GUI
    // thread, so each check follows its call directly.
    const std::string url = "http://127.0.0.1:9/#" + std::string(43, 'k');
    SetChatURL(url);
    EXPECT_FALSE(chat->isHidden());
    EXPECT_EQ(bar->chatURL(), url);
    // This address is not taken, so the bar keeps the earlier one.
    SetChatURL("http://localhost:9/#" + std::string(43, 'k'));
    EXPECT_FALSE(chat->isHidden());
    EXPECT_EQ(bar->chatURL(), url);
    // An empty address hides the button again.
    SetChatURL("");
    EXPECT_TRUE(chat->isHidden());
    (*stop)();
}

TEST_F(OverlayTest, InjectedMotionLetsThePointerThroughUntilThePhysicalMouseMoves)
{
    auto stop = Show({}, [] {});
    ASSERT_TRUE(stop);
    auto session = readySession();
    base::CancellationToken ctx;
    auto url = sessionchat::ServeLocal(ctx, session);
    ASSERT_TRUE(url);
    ASSERT_TRUE(OpenChatURL(*url));
    ASSERT_TRUE(waitFor([&] {
        return x.mapped("TovrinOwnerIndicator").size() == 1
            && x.mapped("TovrinOwnerChat").size() == 1;
    }));
    const xcb_window_t bar = x.mapped("TovrinOwnerIndicator").front();
    const xcb_window_t chat = x.mapped("TovrinOwnerChat").front();
    // Both windows start with a non-empty input region.
    EXPECT_GT(x.inputRectangles(bar), 0);
    EXPECT_GT(x.inputRectangles(chat), 0);

    // Injected motion empties both regions; an event the fake source marks physical restores them.
    x.injectMotion(100, 100);
    EXPECT_TRUE(
        waitFor([&] { return x.inputRectangles(bar) == 0 && x.inputRectangles(chat) == 0; }));
    platform::FakePointerSource::emit(*physical, platform::PointerOrigin::Physical);
    EXPECT_TRUE(waitFor([&] { return x.inputRectangles(bar) > 0 && x.inputRectangles(chat) > 0; }));
    ASSERT_EQ(windows<ChatWindow>("ownerChat").size(), 1u);
    QPointer<ChatWindow> window(windows<ChatWindow>("ownerChat").front());
    (*stop)();
    // The endpoint's end closes the chat window; its reading ends before the test does.
    ctx.cancel();
    EXPECT_TRUE(waitFor([&] { return window.isNull(); }));
}

TEST_F(OverlayTest, ChatWindowOpensOnceAndRefusesTheServiceAccount)
{
    auto session = readySession();
    ASSERT_TRUE(session->Receive("Dzień dobry, tu pomoc techniczna."));
    base::CancellationToken ctx;
    auto url = sessionchat::ServeLocal(ctx, session);
    ASSERT_TRUE(url);

    user.setSystem(true);
    // The system identity is refused before any window exists; a rejected address fails with its
    // own message.
    auto refused = OpenChatURL(*url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().describe(), "chat UI must not run as SYSTEM");
    user.setSystem(false);
    auto invalid = OpenChatURL("http://127.0.0.1:1/#short");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().describe(), "invalid local chat address");

    ASSERT_TRUE(OpenChatURL(*url));
    // The second open raises the first window, so one window exists.
    ASSERT_TRUE(OpenChatURL(*url));
    ASSERT_EQ(windows<ChatWindow>("ownerChat").size(), 1u);
    ChatWindow *window = windows<ChatWindow>("ownerChat").front();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Halcyra Remote · Czat"));
    ASSERT_TRUE(waitFor([&] { return window->state().ready; }));
    EXPECT_TRUE(window->statusText().isEmpty());
    ASSERT_TRUE(session->Send("Dzień dobry! W czym mogę pomóc?"));
    ASSERT_TRUE(waitFor([&] { return window->state().messages.size() == 2; }));
    saveScreenshot(window, "owner-chat.png");

    // Hovering "Wyczyść" changes its look, and leaving it changes it back.
    auto *clear = window->findChild<QPushButton *>(QStringLiteral("clear"));
    ASSERT_NE(clear, nullptr);
    // The fill is sampled near the left edge at mid-height, inside the button's face.
    const auto fill = [&] { return clear->grab().toImage().pixelColor(4, clear->height() / 2); };
    EXPECT_EQ(fill(), QColor(255, 255, 255));
    EXPECT_EQ(clear->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(clear, QPoint(10, 10));
    EXPECT_TRUE(waitFor([&] { return fill() == QColor(237, 241, 244); }));
    QTest::mouseMove(window, QPoint(100, 300));
    EXPECT_TRUE(waitFor([&] { return fill() == QColor(255, 255, 255); }));

    // Closing only hides it; an incoming message leaves it hidden, an open shows it.
    window->close();
    EXPECT_TRUE(window->isHidden());
    // The hidden window is registered, so an incoming message leaves it hidden; OpenChatURL shows
    // and raises it.
    ASSERT_TRUE(EnsureIncomingChat(*url));
    EXPECT_TRUE(window->isHidden());
    ASSERT_TRUE(OpenChatURL(*url));
    EXPECT_FALSE(window->isHidden());
    EXPECT_EQ(windows<ChatWindow>("ownerChat").size(), 1u);

    // The endpoint's end closes it.
    QPointer<ChatWindow> guard(window);
    ctx.cancel();
    EXPECT_TRUE(waitFor([&] { return guard.isNull(); }));
}

TEST_F(OverlayTest, ChatWindowSendsAndLimitsTheInput)
{
    auto session = readySession();
    base::CancellationToken ctx;
    auto url = sessionchat::ServeLocal(ctx, session);
    ASSERT_TRUE(url);
    ASSERT_TRUE(OpenChatURL(*url));
    ChatWindow *window = windows<ChatWindow>("ownerChat").front();
    ASSERT_TRUE(waitFor([&] { return window->state().ready; }));
    ChatInput *input = window->input();

    // Enter with nothing typed: the send fails.
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_TRUE(waitFor(
        [&] { return window->statusText() == QStringLiteral("Nie wysłano. Spróbuj ponownie."); }));

    QTest::keyClicks(input, "hej");
    // Shift+Return puts a line break into the text; a plain Return sends it.
    QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(input, "ty");
    EXPECT_EQ(input->toPlainText(), QStringLiteral("hej\nty"));
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return session->Snapshot().messages.size() == 1; }));
    EXPECT_EQ(session->Snapshot().messages[0].text, "hej\nty");
    EXPECT_TRUE(
        waitFor([&] { return input->toPlainText().isEmpty() && window->statusText().isEmpty(); }));

    // The limit is the chat's: 2000 bytes of UTF-8.
    const struct
    {
        QString fill;
        QString extra;
    } cases[] = {
        {QString(1000, QChar(0x017C)), QStringLiteral("ż")},
        {QString(666, QChar(0x4E2D)), QStringLiteral("中")},
        {QString(2000, QLatin1Char('a')), QStringLiteral("b")},
    };
    // Each filler reaches the limit, so the extra character is refused; after one deletion it
    // fits. Two-byte: 1000 × 2 = 2000 full, 999 × 2 + 2 = 2000. Three-byte: 666 × 3 + 3 = 2001
    // refused, 665 × 3 + 3 = 1998. Single-byte: 2000 full.
    for (const auto &c : cases) {
        input->clear();
        input->insertPlainText(c.fill);
        EXPECT_EQ(input->toPlainText(), c.fill);
        QTest::sendKeyEvent(QTest::Click, input, Qt::Key_unknown, c.extra, Qt::NoModifier);
        EXPECT_EQ(input->toPlainText(), c.fill);
        input->textCursor().deletePreviousChar();
        QTest::sendKeyEvent(QTest::Click, input, Qt::Key_unknown, c.extra, Qt::NoModifier);
        EXPECT_EQ(input->toPlainText(), c.fill.chopped(1) + c.extra); // one taken away, one fits
    }
    // Counting before the send lets the check see exactly one more message.
    const int before = static_cast<int>(session->Snapshot().messages.size());
    QTest::qWait(150); // the chat takes one owner message per 100 ms
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] {
        return static_cast<int>(session->Snapshot().messages.size()) == before + 1;
    })) << window->statusText().toStdString();

    // "Wyczyść" empties the list.
    auto *clear = window->findChild<QPushButton *>(QStringLiteral("clear"));
    ASSERT_NE(clear, nullptr);
    // The click waits until the button is enabled, since a disabled button would ignore it.
    ASSERT_TRUE(waitFor([&] { return clear->isEnabled(); }));
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return window->state().messages.empty(); }));
    ctx.cancel();
}

// A conversation kept from an earlier session.
class KeptHistory : public sessionchat::History
{
public:
    // New messages get numbers from 3, after the two kept ones; Page returns the same two kept
    // messages whatever it is asked for, so the session reports historyThrough 2.
    base::Result<sessionchat::Message> Append(std::string_view from, std::string_view text) override
    {
        return sessionchat::Message {++m_next, std::string(from), std::string(text)};
    }
    base::Result<std::vector<sessionchat::Message>> Page(std::uint64_t) override
    {
        return std::vector<sessionchat::Message> {
            {1, "remote", "stara wiadomość"}, {2, "owner", "ok"}};
    }

private:
    std::uint64_t m_next = 2;
};

TEST_F(OverlayTest, WatchChatOpensForNewMessagesAndOpenRequestsOnly)
{
    auto session = readySession(std::make_shared<KeptHistory>());
    ASSERT_EQ(session->Snapshot().historyThrough, 2u);
    base::CancellationToken ctx;
    auto stop = Show({}, [] {});
    ASSERT_TRUE(stop);
    // The watch starts after the history was set, so the two kept messages count as handled and
    // open nothing.
    WatchChat(ctx, session);
    // What was there before the watch opens nothing, but the address reaches the bar.
    IndicatorBar *bar = theBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(waitFor([&] { return !bar->chatURL().empty(); }));
    // The pause spans several 50 ms watch ticks, so a window opened for old messages would have
    // shown by now.
    QTest::qWait(200);
    EXPECT_TRUE(windows<ChatWindow>("ownerChat").empty());

    ASSERT_TRUE(session->Receive("nowa"));
    ASSERT_TRUE(waitFor([&] { return windows<ChatWindow>("ownerChat").size() == 1; }));
    ChatWindow *window = windows<ChatWindow>("ownerChat").front();
    EXPECT_EQ(window->url(), bar->chatURL());
    window->close();
    // A window is registered, so this remote message is handled without showing the closed window.
    ASSERT_TRUE(session->Receive("jeszcze jedna"));
    QTest::qWait(200);
    EXPECT_TRUE(window->isHidden());

    // An open request counts up and raises the hidden window.
    ASSERT_TRUE(session->Open());
    EXPECT_TRUE(waitFor([&] { return !window->isHidden(); }));

    QPointer<ChatWindow> guard(window);
    ctx.cancel();
    EXPECT_TRUE(waitFor([&] { return guard.isNull(); }));
    (*stop)();
}

} // namespace
} // namespace hostui
