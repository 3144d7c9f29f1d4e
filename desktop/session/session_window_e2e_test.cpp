// A whole session through the session window: the real core, the testbed server and a portable
// host with its own X server. The application runs on a private X server of its own, so keys
// and clicks come through the X Test extension and reach Qt with their genuine keycodes.

#include "desktop/session/remote_window.h"
#include "desktop/session/session_e2e.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/core_bridge.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "internal/platform/x11_test_support.h"
#include "testbed/engine/video_frames.h"
#include "tests/support/host_core.h"
#include "tests/support/private_env.h"
#include "tests/support/sanitizer_reports.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <unistd.h>

namespace desktop {
namespace {

using Value = base::json::Value;
using namespace std::chrono_literals;

// Real input on the application's X server.
class XInput
{
public:
    XInput()
        : m_c(xcb_connect(nullptr, nullptr))
    { }
    ~XInput() { xcb_disconnect(m_c); }
    void key(std::uint8_t keycode, bool press)
    {
        fake(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, 0, 0);
    }
    void moveTo(int x, int y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
    void button(bool press) { fake(press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, 0, 0); }

private:
    void fake(std::uint8_t type, std::uint8_t detail, int x, int y)
    {
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        xcb_test_fake_input(
            m_c, type, detail, XCB_CURRENT_TIME, screen->root, std::int16_t(x), std::int16_t(y), 0);
        xcb_flush(m_c);
    }
    xcb_connection_t *m_c;
};

class SessionWindowE2eTest : public testing::SessionE2eTest
{
protected:
    void SetUp() override
    {
        m_inputLog = m_folder.sub("input") + "/input.jsonl";
        m_host.env()["BRISKO_HOST_INPUT_LOG"] = m_inputLog;
        SessionE2eTest::SetUp();
    }
    bool logged(const std::function<bool(const Value &)> &match, std::size_t from = 0)
    {
        return testing::WaitUntil([&] { return find(match, from).has_value(); }, 20s);
    }
    // The position of the first record from `from` on that matches.
    std::optional<std::size_t> find(
        const std::function<bool(const Value &)> &match, std::size_t from = 0) const
    {
        const std::vector<Value> log = testing::HostInputLog(m_inputLog);
        for (std::size_t i = from; i < log.size(); ++i) {
            if (match(log[i]))
                return i;
        }
        return std::nullopt;
    }
    // A session window on a new connection, shown and painting frames.
    void openSession()
    {
        connectWindow();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(
            testing::WaitUntil([&] { return !m_window->RemoteFrameSize().isEmpty(); }, 30s));
    }
    // The window in front with the keyboard on its Viewport.
    void focusViewport()
    {
        SessionShell *shell = m_window->HostWindow();
        shell->Foreground();
        ASSERT_TRUE(testing::WaitUntil([&] { return shell->isActiveWindow(); }));
        m_window->findChild<QWidget *>(QStringLiteral("Viewport"))->setFocus();
        QApplication::processEvents();
    }
    void screenshot(const char *name)
    {
        const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
        if (!folder.isEmpty()) {
            EXPECT_TRUE(m_window->HostWindow()->grab().save(
                folder + QLatin1Char('/') + QString::fromLatin1(name), "PNG"));
        }
    }
    QString status() const
    {
        return m_window->findChild<QLabel *>(QStringLiteral("ConnectionStatus"))->text();
    }

    std::string m_inputLog;
};

// A keyboard event of the host's log: the key's scan code pressed or released.
std::function<bool(const Value &)> keyRecord(int scanCode, const char *eventType)
{
    return [scanCode, eventType](const Value &e) {
        return e.value("type", "") == "keyboardEvent" && e.value("nativeScanCode", 0) == scanCode
            && e.value("eventType", "") == eventType;
    };
}

std::function<bool(const Value &)> clipboardRecord(const std::string &text)
{
    return [text](const Value &e) {
        return e.value("type", "") == "clipboardSync" && e.value("text", "") == text;
    };
}

// X keycodes of the evdev keymap.
constexpr std::uint8_t kXControl = 37, kXA = 38, kXV = 55;

TEST_F(SessionWindowE2eTest, ShowsTheHostsScreenAndSendsRealKeysAndClicks)
{
    openSession();
    if (HasFatalFailure())
        return;

    // The frame on screen is the host's picture of its index, converted.
    const QSize size = m_window->RemoteFrameSize();
    const auto picture
        = testbed::RenderSyntheticPicture(size.width(), size.height(), m_window->FrameIndex());
    NativeFrames::Layout layout;
    layout.Width = size.width();
    layout.Height = size.height();
    layout.Y = size.width();
    layout.U = layout.V = size.width() / 2;
    layout.Size = int(picture.y.size() + picture.u.size() + picture.v.size());
    layout.Index = m_window->FrameIndex();
    layout.Format = int(testbed::kFrameFormatBt601);
    const std::string planes = picture.y + picture.u + picture.v;
    auto expected = NativeFrames::ConvertI420(
        layout, std::span(reinterpret_cast<const std::uint8_t *>(planes.data()), planes.size()));
    ASSERT_TRUE(expected.has_value());
    const QImage &shown = m_window->FrameImage();
    ASSERT_EQ(shown.size(), size);
    const std::size_t row = std::size_t(size.width()) * 4;
    bool same = true;
    for (int y = 0; y < size.height() && same; ++y)
        same = std::memcmp(shown.constScanLine(y), expected->data() + row * y, row) == 0;
    EXPECT_TRUE(same);

    // A real "a" becomes scan code 0x1E on the host.
    focusViewport();
    XInput x;
    x.key(kXA, true);
    x.key(kXA, false);
    EXPECT_TRUE(logged(keyRecord(0x1E, "press")));

    // A click in the middle of the picture lands in the middle of the host's screen.
    auto *screen = m_window->findChild<QWidget *>(QStringLiteral("Screen"));
    const QPoint centre = screen->mapToGlobal(screen->rect().center());
    x.moveTo(centre.x(), centre.y());
    QTest::qWait(50);
    x.button(true);
    x.button(false);
    const auto mapped = m_window->Map(
        m_window->findChild<QWidget *>(QStringLiteral("Viewport"))->mapFromGlobal(QPointF(centre)),
        false);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_TRUE(logged([&](const Value &e) {
        return e.value("type", "") == "mouseEvent" && e.value("eventType", "") == "press"
            && e.value("x", -1) == mapped->x() && e.value("y", -1) == mapped->y();
    }));
    screenshot("session-window.png");

    // Ctrl+V of a text that the host's clipboard holds: the text goes over first, then the
    // host confirms it and the paste keys follow.
    ASSERT_TRUE(testing::WaitUntil([&] { return m_window->ClipboardReady(); }, 20s));
    const std::string held = "Zażółć gęślą jaźń 1";
    platform::ClipboardOwner hostClipboard(
        held, platform::ClipboardOwner::Mode::Utf8, m_hostDisplay->display().c_str());
    auto paste = [&](const std::string &text) {
        QApplication::clipboard()->setText(QString::fromStdString(text));
        focusViewport();
        x.key(kXControl, true);
        x.key(kXV, true);
        x.key(kXV, false);
        x.key(kXControl, false);
    };
    paste(held);
    ASSERT_TRUE(logged(clipboardRecord(held)));
    const std::size_t synced = *find(clipboardRecord(held));
    EXPECT_TRUE(logged(keyRecord(0x1D, "press"), synced));
    EXPECT_TRUE(logged(keyRecord(0x2F, "press"), synced));
    EXPECT_TRUE(logged(keyRecord(0x2F, "release"), synced));

    // Another text, which the host's clipboard does not hold: it goes over, the host never
    // confirms it, and no paste keys follow.
    const std::string other = "inny tekst 2";
    paste(other);
    ASSERT_TRUE(logged(clipboardRecord(other)));
    const std::size_t unconfirmed = *find(clipboardRecord(other));
    QTest::qWait(3500); // past the 2.4 s the window waits for the host's word
    EXPECT_FALSE(find(keyRecord(0x2F, "press"), unconfirmed).has_value());

    // The host stops and starts again: the window reconnects under a new ID and shows frames.
    const std::string first = m_window->ConnectionId();
    m_host.stop();
    ASSERT_TRUE(testing::WaitUntil([&] { return m_window->Ended(); }, 30s));
    EXPECT_TRUE(m_window->Reconnecting());
    ASSERT_TRUE(m_host.start(m_server.origin(), engine())) << m_host.error();
    ASSERT_TRUE(testing::WaitUntil([&] { return m_window->ConnectionId() != first; }, 60s));
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return m_window->Connected() && !m_window->RemoteFrameSize().isEmpty(); }, 30s));
    EXPECT_FALSE(m_window->Reconnecting()) << "cleared by the first frame";

    // The user's disconnect closes the window and ends the session at the core.
    bool closed = false;
    m_window->Closed = [&] { closed = true; };
    m_window->findChild<QPushButton *>(QStringLiteral("SessionDisconnectButton"))->click();
    EXPECT_TRUE(closed);
}

TEST_F(SessionWindowE2eTest, TheOwnersEndIsFinal)
{
    openSession();
    if (HasFatalFailure())
        return;
    const std::string connection = m_window->ConnectionId();
    const Value ended = m_host.action("disconnect");
    ASSERT_TRUE(ended.contains("result")) << ended.dump();
    ASSERT_TRUE(
        testing::WaitUntil([&] { return status() == QStringLiteral("Sesja zakończona"); }, 30s))
        << status().toStdString();
    // Past the first reconnection attempt's 1.5 s: none was made.
    QTest::qWait(4000);
    EXPECT_EQ(status(), QStringLiteral("Sesja zakończona"));
    EXPECT_EQ(m_window->ConnectionId(), connection);
    EXPECT_TRUE(m_window->Ended());
    EXPECT_FALSE(m_window->findChild<QPushButton *>(QStringLiteral("ReconnectButton"))
                     ->isVisibleTo(m_window));
    EXPECT_EQ(m_host.status().value("online", false), true) << "the host itself stays online";
    screenshot("session-window-ended.png");
}

} // namespace
} // namespace desktop

int main(int argc, char **argv)
{
    return desktop::testing::RunOnPrivateDisplay(argc, argv, [](QApplication &) {});
}
