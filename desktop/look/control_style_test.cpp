// The check boxes, radio buttons and sliders the style draws stand out in every state and both
// themes, on the window and on a card: their edge, fill or handle at 3:1 at least against the
// ground, and a check mark or dot at 3:1 at least against the fill it is drawn on.

#include "desktop/look/control_style.h"
#include "desktop/look/look_test_support.h"
#include "desktop/test_support.h"
#include "desktop/testing/look_measures.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QHBoxLayout>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QStyleOption>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace desktop {
namespace {

// Each test runs between testing::StartLightLook() and testing::EndLook(); the loops below switch
// themes with Appearance::Select inside that span.
class ControlStyleTest : public ::testing::Test
{
protected:
    void SetUp() override { testing::StartLightLook(); }
    void TearDown() override { testing::EndLook(); }

    // A picture of the ground with one thing drawn on it.
    template<class Draw>
    static QImage drawn(const QColor &ground, const Draw &draw)
    {
        // A 240 by 40 canvas holds both the slider's rect at (10,10) with size 220x20, which ends
        // at x 229 and y 29, and the 14-pixel indicator at (20,13).
        QImage image(240, 40, QImage::Format_ARGB32);
        // Filling with the ground first means any pixel the style leaves untouched measures 1:1
        // and adds no contrast.
        image.fill(ground);
        QPainter painter(&image);
        draw(painter);
        return image;
    }
    // The highest contrast of any pixel of the rectangle against the ground.
    static double strongest(const QImage &image, const QRect &rect, const QColor &ground)
    {
        // Starts at 1, a colour's ratio against itself, so a rectangle of pure ground, or an empty
        // one where the inner loop never runs, reports 1 and fails any 3:1 check.
        double most = 1;
        // Both bounds are inclusive: a 14x14 rectangle at (20,13) visits x from 20 to 33 and y
        // from 13 to 26.
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            for (int x = rect.left(); x <= rect.right(); ++x)
                most = std::max(most, testing::ContrastRatio(image.pixelColor(x, y), ground));
        }
        return most;
    }

    testing::PrivateHome m_home;
    ControlStyle m_style;
};

::testing::AssertionResult nearColour(const QColor &got, const QColor &want)
{
    // Red, green and blue are each checked on their own and alpha is ignored: #203040 against
    // #2A3A4A passes with 10 on each channel, while #2D3040 fails on red with 13.
    constexpr int kTolerance = 12;
    if (std::abs(got.red() - want.red()) <= kTolerance
        && std::abs(got.green() - want.green()) <= kTolerance
        && std::abs(got.blue() - want.blue()) <= kTolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << got.name().toStdString() << " where " << want.name().toStdString() << " was wanted";
}

// Both carry State_Enabled; without it the indicator would be drawn disabled, in the faint border
// colour these 3:1 checks do not expect.
constexpr QStyle::State kOn = QStyle::State_Enabled | QStyle::State_On;
constexpr QStyle::State kOff = QStyle::State_Enabled | QStyle::State_Off;
// kFocus carries no State_Enabled of its own, so every case or-s it into kOn, kOff or
// State_Enabled.
constexpr QStyle::State kFocus = QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;

TEST_F(ControlStyleTest, IndicatorsStandOutInEveryState)
{
    struct Case
    {
        const char *name;
        QStyle::PrimitiveElement element;
        QStyle::State state;
    };
    // Eight check box states, counting the partly checked one that is neither on nor off, and four
    // radio button states; each is drawn in both themes on both grounds, 48 pictures in all.
    const Case cases[] = {
        {"check box", QStyle::PE_IndicatorCheckBox, kOff},
        {"check box hovered", QStyle::PE_IndicatorCheckBox, kOff | QStyle::State_MouseOver},
        {"check box focused", QStyle::PE_IndicatorCheckBox, kOff | kFocus},
        {"check box pressed", QStyle::PE_IndicatorCheckBox, kOff | QStyle::State_Sunken},
        {"check box checked", QStyle::PE_IndicatorCheckBox, kOn},
        {"check box checked, hovered", QStyle::PE_IndicatorCheckBox, kOn | QStyle::State_MouseOver},
        {"check box checked, focused", QStyle::PE_IndicatorCheckBox, kOn | kFocus},
        {"check box partly checked", QStyle::PE_IndicatorCheckBox,
            QStyle::State_Enabled | QStyle::State_NoChange},
        {"radio button", QStyle::PE_IndicatorRadioButton, kOff},
        {"radio button hovered", QStyle::PE_IndicatorRadioButton, kOff | QStyle::State_MouseOver},
        {"radio button checked", QStyle::PE_IndicatorRadioButton, kOn},
        {"radio button checked, focused", QStyle::PE_IndicatorRadioButton, kOn | kFocus},
    };
    for (const char *theme : {"light", "dark"}) {
        // The theme is selected before the grounds are looked up, so Appearance::Brush resolves
        // each key under that theme.
        Appearance::Select(QString::fromLatin1(theme));
        // The window and a card.
        for (const char *light : {"#F3F6FA", "#FFFFFF"}) {
            const QColor ground = Appearance::Brush(QString::fromLatin1(light))->color();
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(theme) + " on " + light + ": " + c.name);
                QStyleOptionButton option;
                // The 14-pixel square leaves room on every side within the 40-pixel-high canvas,
                // so the whole indicator is drawn and measured.
                option.rect = QRect(20, 13, 14, 14);
                option.state = c.state;
                const QImage image = drawn(ground, [&](QPainter &painter) {
                    m_style.drawPrimitive(c.element, &option, &painter);
                });
                EXPECT_GE(strongest(image, option.rect, ground), 3.0);
                // Only checked and partly checked states have a mark to measure; State_NoChange is
                // the partly checked box.
                if (c.state & (QStyle::State_On | QStyle::State_NoChange)) {
                    // The mark against the fill around it, inside the edge.
                    const QRect inside = option.rect.adjusted(2, 2, -2, -2);
                    const QColor fill = testing::MostCommonColour(image, inside);
                    EXPECT_GE(
                        testing::ContrastRatio(testing::StrongestColour(image, inside), fill), 3.0)
                        << "fill " << fill.name().toStdString();
                }
            }
        }
    }
}

TEST_F(ControlStyleTest, SlidersStandOutInEveryState)
{
    struct Case
    {
        const char *name;
        int value;
        QStyle::State state;
        QStyle::SubControl active;
    };
    // Values 0, 2 and 4 on a 0..4 range put the handle at both ends and in the middle; the hovered
    // and pressed cases name the handle as the active sub-control.
    const Case cases[] = {
        {"at the minimum", 0, QStyle::State_Enabled, QStyle::SC_None},
        {"in the middle", 2, QStyle::State_Enabled, QStyle::SC_None},
        {"at the maximum", 4, QStyle::State_Enabled, QStyle::SC_None},
        {"handle hovered", 2, QStyle::State_Enabled | QStyle::State_MouseOver,
            QStyle::SC_SliderHandle},
        {"handle pressed", 2, QStyle::State_Enabled | QStyle::State_Sunken,
            QStyle::SC_SliderHandle},
        {"focused", 2, QStyle::State_Enabled | kFocus, QStyle::SC_None},
    };
    for (const char *theme : {"light", "dark"}) {
        Appearance::Select(QString::fromLatin1(theme));
        for (const char *light : {"#F3F6FA", "#FFFFFF"}) {
            const QColor ground = Appearance::Brush(QString::fromLatin1(light))->color();
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(theme) + " on " + light + ": " + c.name);
                QStyleOptionSlider option;
                // The slider sits 10 pixels in from the canvas edges, so a handle reaching past it
                // would still be drawn, and the containment check below can catch it.
                option.rect = QRect(10, 10, 220, 20);
                option.state = c.state | QStyle::State_Horizontal;
                option.orientation = Qt::Horizontal;
                // SC_All asks for the groove, the handle and the tick marks in one call.
                option.subControls = QStyle::SC_All;
                option.activeSubControls = c.active;
                option.minimum = 0;
                option.maximum = 4;
                option.sliderPosition = option.sliderValue = c.value;
                // With ticks below and an interval of 1, one tick is drawn for each value from 0
                // to 4, under the handle's band.
                option.tickPosition = QSlider::TicksBelow;
                option.tickInterval = 1;
                const QImage image = drawn(ground, [&](QPainter &painter) {
                    m_style.drawComplexControl(QStyle::CC_Slider, &option, &painter);
                });
                // Asked of the same style instance that drew the picture, with the same option.
                const QRect handle
                    = m_style.subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle);
                const QRect groove
                    = m_style.subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove);
                // An ASSERT here ends the whole test at the first case whose handle leaves
                // option.rect, since the rectangles measured next are built from it.
                ASSERT_TRUE(option.rect.contains(handle)) << "the handle is not cut";
                EXPECT_GE(strongest(image, handle, ground), 3.0) << "handle";
                // The groove on the side of the handle that is not filled, and the other side.
                const QRect before(groove.left(), groove.top(), handle.left() - 2 - groove.left(),
                    groove.height());
                const QRect after(handle.right() + 2, groove.top(),
                    groove.right() - handle.right() - 2, groove.height());
                for (const QRect &part : {before, after}) {
                    // A side 4 pixels wide or less, as where the handle covers the groove's end at
                    // the minimum or maximum, is skipped; a negative width is skipped as well.
                    if (part.width() > 4) {
                        EXPECT_GE(strongest(image, part, ground), 3.0) << "groove";
                    }
                }
                // Everything below the handle down to the slider's bottom: a handle bottom of 21
                // and a slider bottom of 29 give rows 22 to 29.
                const QRect ticks(option.rect.left(), handle.bottom() + 1, option.rect.width(),
                    option.rect.bottom() - handle.bottom());
                EXPECT_GE(strongest(image, ticks, ground), 3.0) << "ticks";
            }
        }
    }
}

// A disabled button, tool button or menu entry shows its text in the theme's muted colour, as
// the toolkit's disabled state does, where its enabled twin shows the text colour; in a shown
// window with the application's sheet, in both themes.
TEST_F(ControlStyleTest, DisabledTextTakesTheMutedColour)
{
    enum class Kind { Button, ToolButton, MenuEntry };
    const std::pair<const char *, Kind> kinds[] = {{"button", Kind::Button},
        {"tool button", Kind::ToolButton}, {"menu entry", Kind::MenuEntry}};
    for (const char *theme : {"light", "dark"}) {
        Appearance::Select(QString::fromLatin1(theme));
        // Looked up after Select, like the grounds above, so both colours are the selected
        // theme's.
        const QColor text = Appearance::Brush(QStringLiteral("#20364B"))->color();
        const QColor muted = Appearance::Brush(QStringLiteral("#657A8D"))->color();
        for (const auto &[name, kind] : kinds) {
            SCOPED_TRACE(std::string(theme) + ", " + name);
            // The colour each twin's text is drawn in: its pixel that stands out most.
            QColor ink[2];
            if (kind == Kind::MenuEntry) {
                QMenu menu;
                QAction *twins[] = {menu.addAction(QStringLiteral("Pliki")),
                    menu.addAction(QStringLiteral("Pliki"))};
                twins[0]->setEnabled(false);
                menu.popup(QPoint(0, 0));
                // Pixels can only be captured once the menu shows; the ASSERT ends the test if it
                // never does.
                ASSERT_TRUE(testing::WaitUntil([&] { return menu.isVisible(); }));
                const testing::WindowLook look(menu);
                for (int i = 0; i < 2; ++i) {
                    ink[i] = testing::StrongestColour(
                        look.Picture(), look.Shown(&menu, menu.actionGeometry(twins[i])));
                }
            } else {
                QWidget window;
                // The layout and the buttons are all children of window, so they go with it at the
                // end of this branch.
                auto *row = new QHBoxLayout(&window);
                QAbstractButton *twins[2];
                for (QAbstractButton *&twin : twins) {
                    if (kind == Kind::Button) {
                        twin = new QPushButton(QStringLiteral("Pliki"), &window);
                    } else {
                        twin = new QToolButton(&window);
                        twin->setText(QStringLiteral("Pliki"));
                    }
                    row->addWidget(twin);
                }
                // Only the first twin is disabled, after both are laid out, so they differ in
                // nothing else.
                twins[0]->setEnabled(false);
                window.show();
                ASSERT_TRUE(testing::WaitUntil([&] { return window.isVisible(); }));
                const testing::WindowLook look(window);
                for (int i = 0; i < 2; ++i) {
                    ink[i] = testing::StrongestColour(
                        look.Picture(), look.Shown(twins[i], twins[i]->rect()));
                }
            }
            // Both checks run in every iteration, so a failure shows which twin drifted from its
            // colour.
            EXPECT_TRUE(nearColour(ink[0], muted)) << "disabled";
            EXPECT_TRUE(nearColour(ink[1], text)) << "enabled";
        }
    }
}

} // namespace
} // namespace desktop
