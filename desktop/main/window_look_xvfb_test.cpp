// The main window and the file window on a real X server without a compositing manager (a private
// Xvfb of this program's own, the xcb platform), read back from the X root window: what the
// screen shows in their content areas is the theme's window background, light and dark, and
// their corners are cut by the window's shape. The desktop tests' shared application is
// offscreen, which shows neither.

#include "desktop/files/files_window.h"
#include "desktop/look/appearance.h"
#include "desktop/main/main_window.h"
#include "desktop/main/main_window_test_support.h"
#include "desktop/test_support.h"
#include "desktop/xvfb_test_app.h"
#include "internal/platform/x11_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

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

} // namespace
} // namespace desktop
