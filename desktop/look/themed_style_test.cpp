// A style sheet that names theme colours follows every theme switch, for as long as its widget
// lives.

#include "desktop/look/appearance.h"
#include "desktop/look/themed_style.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>

#include <memory>

namespace desktop {
namespace {

// Each test starts and ends by resetting preferences and appearance, so no theme carries over into
// another test.
class ThemedStyleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DesktopPreferences::ResetForTesting();
        Appearance::ResetForTesting();
        DesktopPreferences::Current().Theme = "light";
        Appearance::Initialize(qApp, std::make_unique<FakeSystemTheme>());
    }
    void TearDown() override
    {
        Appearance::ResetForTesting();
        DesktopPreferences::ResetForTesting();
    }

    testing::PrivateHome m_home;
};

TEST_F(ThemedStyleTest, TheColourFollowsEachSwitchUntilTheWidgetGoes)
{
    auto frame = std::make_unique<QFrame>();
    frame->setObjectName(QStringLiteral("Swatch"));
    frame->resize(40, 20);
    int built = 0;
    SetThemedStyleSheet(frame.get(), [&built] {
        ++built;
        return QStringLiteral("QFrame#Swatch { background: %1; }").arg(ThemeColorName("#F0F5F9"));
    });
    // (20, 10) is the centre of the 40 x 20 frame, and grab renders the frame with its current
    // style sheet.
    auto centre = [&] { return frame->grab().toImage().pixelColor(20, 10); };
    const QColor light = Appearance::Resolve(QStringLiteral("#F0F5F9"));
    EXPECT_EQ(centre(), light);

    Appearance::Select(QStringLiteral("dark"));
    const QColor dark = Appearance::Resolve(QStringLiteral("#F0F5F9"));
    // If both themes resolved this colour alike, the checks below would prove nothing, so the test
    // stops here.
    ASSERT_NE(dark, light);
    EXPECT_EQ(centre(), dark);
    // The sheet's text was rebuilt, not just the widget repainted.
    EXPECT_TRUE(frame->styleSheet().contains(dark.name()));

    Appearance::Select(QStringLiteral("light"));
    EXPECT_EQ(centre(), light);

    // A gone widget's sheet is built no more.
    frame.reset();
    // Once the frame is destroyed, a theme switch must not call the builder again.
    const int before = built;
    Appearance::Select(QStringLiteral("dark"));
    EXPECT_EQ(built, before);
}

} // namespace
} // namespace desktop
