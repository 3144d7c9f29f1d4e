// The main window and the file window on a real X server without a compositing manager (a private
// Xvfb of this program's own, the xcb platform), read back from the X root window: what the
// screen shows in their content areas is the theme's window background, light and dark, and
// their corners are cut by the window's shape; and the main window's update flyout, a popup of
// its own, shows what it holds each time it opens. The desktop tests' shared application is
// offscreen, which shows none of these.

#include "desktop/files/files_window.h"
#include "desktop/look/appearance.h"
#include "desktop/main/main_window.h"
#include "desktop/main/main_window_test_support.h"
#include "desktop/test_support.h"
#include "desktop/testing/look_measures.h"
#include "desktop/xvfb_test_app.h"
#include "internal/base/json.h"
#include "internal/platform/test_env.h"
#include "internal/platform/x11_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>

namespace desktop {
namespace {

// The bare screen's colour, which no window has: a cut corner shows it.
constexpr QRgb kRoot = 0xFFFF00FF;

// The whole screen as the X server shows it.
QImage screenImage()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// Paints the root window in kRoot, as a desktop's wallpaper setter does.
bool paintRoot()
{
    platform::XWindows x;
    if (!x.connected())
        return false;
    const std::uint32_t pixel = kRoot & 0xFFFFFF;
    xcb_change_window_attributes(x.connection(), x.root(), XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(x.connection(), 0, x.root(), 0, 0, 0, 0);
    // A reply comes after the server has done both.
    std::free(
        xcb_get_input_focus_reply(x.connection(), xcb_get_input_focus(x.connection()), nullptr));
    return true;
}

QString colourName(QRgb rgb)
{
    return QColor(rgb).name();
}

class WindowLookXvfbTest : public testing::XvfbTest
{
protected:
    void SetUp() override
    {
        XvfbTest::SetUp();
        if (stopped())
            return;
        ASSERT_TRUE(paintRoot());
        testing::UsePolishTestPreferences();
        Appearance::Initialize(qobject_cast<QApplication *>(QCoreApplication::instance()),
            std::make_unique<FakeSystemTheme>());
    }
    void TearDown() override
    {
        Appearance::ResetForTesting();
        DesktopPreferences::ResetForTesting();
    }

    testing::PrivateHome m_home;
};

TEST_F(WindowLookXvfbTest, ContentShowsTheThemesBackgroundAndTheCornersAreCut)
{
    struct Window
    {
        const char *name;
        // Makes the window and shows it.
        std::function<std::unique_ptr<QWidget>()> open;
        // A point of its content area, in the window's coordinates, that no control covers.
        std::function<QPoint(QWidget &)> content;
    };
    const Window windows[] = {
        {"main window",
            [] { return std::make_unique<MainWindow>(testing::OfflineWindowOptions()); },
            [](QWidget &window) {
                // Inside the content column's left margin, half-way down.
                QWidget *column = static_cast<MainWindow &>(window).MainContent;
                return column->mapTo(&window, QPoint(10, column->height() / 2));
            }},
        {"file window",
            [] {
                auto window = std::make_unique<files::FilesWindow>(nullptr);
                window->show();
                return window;
            },
            // Inside the frame's 20-pixel margin, half-way down.
            [](QWidget &window) { return QPoint(10, window.height() / 2); }},
    };
    for (const char *theme : {"light", "dark"}) {
        Appearance::Select(QString::fromLatin1(theme));
        const QRgb background = Appearance::Resolve(QStringLiteral("#F3F6FA")).rgb();
        for (const Window &w : windows) {
            SCOPED_TRACE(std::string(w.name) + ", " + theme);
            std::unique_ptr<QWidget> window = w.open();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
            // The layouts settle at the shown size.
            QApplication::processEvents();
            const QPoint origin = window->mapToGlobal(QPoint(0, 0));
            const QPoint at = window->mapToGlobal(w.content(*window));
            QImage shown;
            const bool painted = testing::WaitUntil([&] {
                shown = screenImage();
                return shown.pixel(at) == background;
            });
            EXPECT_TRUE(painted) << "the content area shows "
                                 << colourName(shown.pixel(at)).toStdString() << ", not "
                                 << colourName(background).toStdString();
            // The corner pixels are outside the rounded shape: the bare screen shows there.
            const QPoint corners[] = {origin, origin + QPoint(window->width() - 1, 0),
                origin + QPoint(0, window->height() - 1),
                origin + QPoint(window->width() - 1, window->height() - 1)};
            for (const QPoint corner : corners) {
                EXPECT_EQ(colourName(shown.pixel(corner)), colourName(kRoot))
                    << "the corner at " << corner.x() << "," << corner.y() << " is not cut";
            }
            EXPECT_NE(colourName(shown.pixel(origin + QPoint(12, 12))), colourName(kRoot))
                << "inside the corner the window shows";
        }
    }
}

// What one opening of the update flyout showed once the core's answer was in.
struct FlyoutSeen
{
    bool opened = false; // the flyout showed the answer's text
    double contrast = 1; // the text's strongest pixel against its ground, on the screen
    bool whole = false; // every part of what it holds lies inside it
    int spare = -1; // the flyout's height beyond what it holds
    bool clear = false; // it leaves its button uncovered
    std::string what; // the sizes, for the failure message
};

// The update flyout, opened on its arrow three times in a row in each theme, with the core's
// list and with its failure: each time the screen shows its heading or its message in readable
// text, and once the answer has come the flyout is sized to what it then holds, beside its
// button (below it, or above it when the window stands at the screen's bottom).
TEST_F(WindowLookXvfbTest, TheUpdateFlyoutShowsItsAnswerEachTimeItOpens)
{
    using Value = base::json::Value;
    const Value versions = Value::array({Value {{"version", "2.0.3"}, {"build", 3}},
        Value {{"version", "2.0.2"}, {"build", 2}}, Value {{"version", "2.0.1"}, {"build", 1}}});
    struct Case
    {
        const char *theme;
        const char *name;
        Value reply; // every "update-versions" call's
        const char *text; // what the flyout then shows first
        bool low = false; // the window at the screen's bottom
    };
    const Value failure = {{"error", "SERVER_UNAVAILABLE"}};
    const char *heading = "Wybierz wersję do instalacji";
    const char *message = "Nie udało się pobrać listy wersji. Spróbuj ponownie.";
    const Case cases[] = {
        {"light", "a list", Value {{"result", versions}}, heading},
        {"light", "a failure", failure, message},
        {"dark", "a list", Value {{"result", versions}}, heading},
        {"dark", "a failure", failure, message},
        {"light", "a list above the button", Value {{"result", versions}}, heading, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.theme) + ", " + c.name);
        Appearance::Select(QString::fromLatin1(c.theme));
        QTemporaryDir base;
        ASSERT_EQ(::symlink((testing::BinDir() + "/fake-core").c_str(),
                      (base.path().toStdString() + "/halcyra-core").c_str()),
            0);
        platform::ScopedEnv env;
        const auto answer = [](Value reply) {
            return Value::array({Value {{"reply", std::move(reply)}}});
        };
        env.set("HALCYRA_FAKE_CORE",
            base::json::Encode(Value {{"default", "echo"},
                {"commands",
                    {{"account-restore", answer({{"result", nullptr}})},
                        {"update-versions", answer(c.reply)}}}}));
        MainWindow::Options options;
        options.server = "http://127.0.0.1:9";
        options.bridge.baseDir = base.path().toStdString();
        options.pollInterval = std::chrono::hours(1);
        MainWindow window(options);
        window.resize(1100, 760);
        window.ShowForUser();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        if (c.low) {
            const QRect screen = window.screen()->geometry();
            window.move(100, screen.bottom() + 1 - window.height());
        }
        ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
        QMenu *flyout = window.UpdateButton->menu();
        ASSERT_NE(flyout, nullptr);
        const QString text = QString::fromUtf8(c.text);

        for (int opening = 1; opening <= 3; ++opening) {
            SCOPED_TRACE("opening " + std::to_string(opening));
            // The flyout runs its own loop until it closes: what it shows is looked at from
            // inside that loop, and Escape closes it as a user would.
            FlyoutSeen seen;
            bool looked = false;
            QTimer::singleShot(0, &window, [&] {
                QLabel *shown = nullptr;
                seen.opened = testing::WaitUntil([&] {
                    shown = nullptr;
                    for (auto *label : window.UpdateHistoryItems->findChildren<QLabel *>()) {
                        if (label->text() == text && label->isVisible())
                            shown = label;
                    }
                    return flyout->isVisible() && shown;
                });
                if (seen.opened) {
                    // The screen catches up with the popup's last paint.
                    const QRect on(shown->mapToGlobal(QPoint(0, 0)), shown->size());
                    testing::WaitUntil(
                        [&] {
                            const QImage screen = screenImage();
                            seen.contrast
                                = testing::ContrastRatio(testing::StrongestColour(screen, on),
                                    testing::MostCommonColour(screen, on));
                            return seen.contrast >= 4.5;
                        },
                        std::chrono::seconds(2));
                    // The menu takes its new size from a queued layout request once the answer
                    // has replaced the waiting line: measured until it has, for a while.
                    const auto measure = [&] {
                        const QRect frame = flyout->geometry();
                        seen.whole = true;
                        int bottom = frame.top();
                        for (auto *part : window.UpdateHistoryItems->findChildren<QWidget *>(
                                 QString(), Qt::FindDirectChildrenOnly)) {
                            if (!part->isVisible())
                                continue;
                            // Where the part would be at the height it needs for its width.
                            const int needed = part->hasHeightForWidth()
                                ? part->heightForWidth(part->width())
                                : part->sizeHint().height();
                            const QRect at(
                                part->mapToGlobal(QPoint(0, 0)), QSize(part->width(), needed));
                            seen.whole = seen.whole && frame.contains(at);
                            bottom = std::max(bottom, at.bottom());
                        }
                        seen.spare = frame.bottom() - bottom;
                        seen.clear = !frame.intersects(
                            QRect(window.UpdateButton->mapToGlobal(QPoint(0, 0)),
                                window.UpdateButton->size()));
                        seen.what = "flyout " + std::to_string(frame.width()) + "x"
                            + std::to_string(frame.height()) + ", its items want "
                            + std::to_string(window.UpdateHistoryItems->sizeHint().width()) + "x"
                            + std::to_string(window.UpdateHistoryItems->sizeHint().height())
                            + " at " + std::to_string(frame.y()) + ", spare "
                            + std::to_string(seen.spare);
                        return seen.whole && seen.spare >= 0 && seen.spare <= 20 && seen.clear;
                    };
                    testing::WaitUntil(measure, std::chrono::seconds(2));
                }
                looked = true;
                if (flyout->isVisible())
                    QTest::keyClick(flyout, Qt::Key_Escape);
            });
            const QPoint arrow(window.UpdateButton->width() - 6, window.UpdateButton->height() / 2);
            QTest::mouseClick(window.UpdateButton, Qt::LeftButton, Qt::NoModifier, arrow);
            ASSERT_TRUE(testing::WaitUntil([&] { return looked; }));
            ASSERT_TRUE(testing::WaitUntil([&] { return !flyout->isVisible(); }));
            EXPECT_TRUE(seen.opened) << "the flyout did not show " << c.text;
            EXPECT_GE(seen.contrast, 4.5) << c.text;
            EXPECT_TRUE(seen.whole) << seen.what;
            // Its own margins, no empty band.
            EXPECT_GE(seen.spare, 0) << seen.what;
            EXPECT_LE(seen.spare, 20) << seen.what;
            EXPECT_TRUE(seen.clear) << seen.what;
        }
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

} // namespace
} // namespace desktop
