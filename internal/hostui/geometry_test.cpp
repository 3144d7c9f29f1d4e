/*
 * Checks the geometry functions and the theme helpers with exact numbers, without a display. The
 * cases cover scaled bar sizes and parts, and the bar's first, dragged and rearranged places.
 * Hit-test edges are checked at four scales, then the chat layout and scroll bounds. Rounded-card
 * outlines, button colours and logo reduction follow, and last come paintings into images whose
 * pixels are inspected.
 */
#include "internal/hostui/geometry.h"
#include "internal/hostui/theme.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace hostui {
namespace {

TEST(BarGeometryTest, SizesScaleWithIntegerDivision)
{
    // The expected values follow px truncation. At 120 dpi the chat button is at 550 − 230 = 320,
    // the disconnect button at 550 − 137 = 413, and the label ends at 57 + (550 − 242 − 57) = 308.
    const struct
    {
        int dpi, width, height, chatLeft, disconnectLeft, labelRight;
    } cases[] = {
        {96, 440, 42, 256, 330, 246},
        {120, 550, 52, 320, 413, 308},
        {144, 660, 63, 384, 495, 369},
        {192, 880, 84, 512, 660, 492},
    };
    for (const auto &c : cases) {
        // A 4000-wide area never limits the width, so these cases test the full scaled 440.
        const BarSize size = barSize(4000, c.dpi);
        EXPECT_EQ(size.width, c.width) << c.dpi;
        EXPECT_EQ(size.height, c.height) << c.dpi;
        EXPECT_EQ(barChatButton(size, c.dpi).x(), c.chatLeft) << c.dpi;
        EXPECT_EQ(barDisconnectButton(size, c.dpi).x(), c.disconnectLeft) << c.dpi;
        const QRect label = barLabelRect(size, c.dpi);
        EXPECT_EQ(label.x() + label.width(), c.labelRight) << c.dpi;
    }
    EXPECT_EQ(px(15, 120), 18); // 18.75 rounds down
}

TEST(BarGeometryTest, FirstPlaceFollowsScreenAndWorkArea)
{
    // The taskbar cases move the top down to the work area's top. In the narrow-work-area case the
    // bar is centred on the screen at 280, narrowed to 300 and pushed to the area's left at 700.
    // In the too-low case the top falls back to the area's top, 0.
    const struct
    {
        const char *name;
        int dpi;
        QRect screen, area, expected;
    } cases[] = {
        {"centred", 96, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, {740, 12, 440, 42}},
        {"centred 144", 144, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, {630, 18, 660, 63}},
        {"narrow screen", 96, {0, 0, 400, 600}, {0, 0, 400, 560}, {0, 12, 400, 42}},
        {"narrow at 192", 192, {0, 0, 800, 600}, {0, 0, 800, 600}, {0, 24, 800, 84}},
        {"taskbar on top", 96, {0, 0, 1920, 1080}, {0, 40, 1920, 1040}, {740, 40, 440, 42}},
        {"taskbar on top 120", 120, {0, 0, 1920, 1080}, {0, 48, 1920, 1032}, {685, 48, 550, 52}},
        {"work area narrower than bar", 96, {0, 0, 1000, 800}, {700, 0, 300, 800},
            {700, 12, 300, 42}},
        {"work area too low", 96, {0, 0, 1000, 800}, {0, 0, 1000, 30}, {280, 0, 440, 42}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(initialBar(c.screen, c.area, c.dpi), c.expected) << c.name;
}

TEST(BarGeometryTest, DragMovesSidewaysWithinTheWorkArea)
{
    const QRect area(100, 30, 1000, 700);
    // In an area from 100 to 1100 with a 440-wide bar, the left edge can go from 100 to 660.
    const BarSize size = barSize(area.width(), 96);
    const struct
    {
        int proposed, expectedLeft;
    } cases[] = {{300, 300}, {99, 100}, {-500, 100}, {660, 660}, {661, 660}, {5000, 660}};
    for (const auto &c : cases) {
        const QRect place = draggedBar(c.proposed, area, 77, size);
        EXPECT_EQ(place.x(), c.expectedLeft) << c.proposed;
        EXPECT_EQ(place.y(), 77) << c.proposed; // the held top never changes
        EXPECT_EQ(place.width(), 440);
    }
    // The held top comes from where the drag began, kept inside the area.
    EXPECT_EQ(dragTop(10, area, 42), 30);
    // 700 + 42 would pass the area's bottom edge at 730, so the top becomes 730 − 42 = 688.
    EXPECT_EQ(dragTop(700, area, 42), 688);
    EXPECT_EQ(dragTop(50, area, 42), 50);
    // The bottom edge 60 less 42 gives 18, which is above the area's top 40, so 40 is kept.
    EXPECT_EQ(dragTop(50, QRect(0, 40, 100, 20), 42), 40); // too low: the top wins
}

TEST(BarGeometryTest, ChangedWorkAreaNarrowsAndKeepsTheBar)
{
    // Left 900 is pulled back to 1024 − 440 = 584.
    EXPECT_EQ(rearrangedBar({900, 12, 440, 42}, {0, 0, 1024, 768}, 96), QRect(584, 12, 440, 42));
    // A 300-wide area narrows the bar to 300, which forces left 0.
    EXPECT_EQ(rearrangedBar({100, 12, 440, 42}, {0, 0, 300, 768}, 96), QRect(0, 12, 300, 42));
    // At 144 dpi the width stays 660 and only the top moves into the area.
    EXPECT_EQ(rearrangedBar({100, 0, 660, 63}, {0, 50, 1024, 700}, 144), QRect(100, 50, 660, 63));
}

TEST(BarGeometryTest, HitTestEdgesAtEveryScale)
{
    // Each case probes one pixel inside and one past an edge, since the right and bottom edges are
    // exclusive.
    for (int dpi : {96, 120, 144, 192}) {
        const BarSize size = barSize(4000, dpi);
        const QRect disconnect = barDisconnectButton(size, dpi);
        const QRect chat = barChatButton(size, dpi);
        const struct
        {
            QPoint point;
            bool chatShown;
            BarHit expected;
        } cases[] = {
            {disconnect.topLeft(), false, BarHit::Disconnect},
            {QPoint(disconnect.x() + disconnect.width() - 1, disconnect.y()), false,
                BarHit::Disconnect},
            {QPoint(disconnect.x() + disconnect.width(), disconnect.y()), false, BarHit::Drag},
            {QPoint(disconnect.x(), disconnect.y() + disconnect.height()), false, BarHit::Drag},
            {QPoint(disconnect.x() - 1, disconnect.y()), false, BarHit::Drag},
            {chat.topLeft(), true, BarHit::Chat},
            {chat.topLeft(), false, BarHit::Drag},
            {QPoint(chat.x() + chat.width() - 1, chat.y() + chat.height() - 1), true, BarHit::Chat},
            {QPoint(chat.x(), chat.y() - 1), true, BarHit::Drag},
            {QPoint(5, 5), true, BarHit::Drag},
        };
        for (const auto &c : cases)
            EXPECT_EQ(barHit(c.point, size, dpi, c.chatShown, false), c.expected)
                << dpi << " " << c.point.x() << "," << c.point.y();
        // Pass-through takes precedence even on a point of the disconnect button.
        EXPECT_EQ(barHit(disconnect.topLeft(), size, dpi, true, true), BarHit::PassThrough);
    }
}

TEST(ChatGeometryTest, LayoutBubblesAndScroll)
{
    // A 380 × 600 area gives an input 380 − 112 = 268 wide at y 600 − 78 = 522.
    const ChatLayout normal = chatLayout(380, 600);
    EXPECT_EQ(normal.clear, QRect(258, 10, 106, 32));
    EXPECT_EQ(normal.input, QRect(16, 522, 268, 54));
    EXPECT_EQ(normal.send, QRect(294, 522, 70, 54));
    // In a 50 × 100 area every floor applies: clear at x 16, controls at y 80, input 80 wide and
    // send at x 96.
    const ChatLayout tiny = chatLayout(50, 100);
    EXPECT_EQ(tiny.clear, QRect(16, 10, 106, 32));
    EXPECT_EQ(tiny.input, QRect(16, 80, 80, 54));
    EXPECT_EQ(tiny.send, QRect(96, 80, 70, 54));

    EXPECT_EQ(chatOrigin(1920), QPoint(1508, 80));
    EXPECT_EQ(chatOrigin(300), QPoint(0, 80));
    EXPECT_EQ(chatTextWidth(380), 296);
    EXPECT_EQ(chatTextWidth(100), 80);
    // bubbleHeight adds 38 with a floor of 56, so any text up to 18 pixels high gives the minimum.
    EXPECT_EQ(bubbleHeight(10), 56);
    EXPECT_EQ(bubbleHeight(18), 56);
    EXPECT_EQ(bubbleHeight(19), 57);
    EXPECT_EQ(bubbleHeight(60), 98);

    // bottom 600: room for 440 pixels of bubbles.
    EXPECT_EQ(maxScroll(400, 600), 0);
    EXPECT_EQ(maxScroll(1000, 600), 560);
    // Bottom 100 gives a room of −60, raised to 20, so the maximum offset is 1000 − 20 = 980.
    EXPECT_EQ(maxScroll(1000, 100), 980); // at least 20 pixels of room
    EXPECT_EQ(clampScroll(-40, 1000, 600), 0);
    EXPECT_EQ(clampScroll(9999, 1000, 600), 560);
    EXPECT_EQ(clampScroll(200, 1000, 600), 200);
    // A total smaller than the room makes the maximum 0, so any offset clamps to 0.
    EXPECT_EQ(clampScroll(200, 100, 600), 0);
}

TEST(ThemeTest, RoundedShapePoints)
{
    const RoundedShape shape = roundedShape(0, 0, 100, 30, 12);
    // c = 12, f = (12 × 5523 + 5000) / 10000 = 7
    EXPECT_EQ(shape.start, QPoint(12, 0));
    // Straight steps alternate with corner curves whose control points lie f = 7 from each arc end
    // toward the corner, as 88 + 7 = 95 and 12 − 7 = 5. The outline ends back at its start.
    const std::vector<ShapeStep> expected = {
        {false, {}, {}, {88, 0}},
        {true, {95, 0}, {100, 5}, {100, 12}},
        {false, {}, {}, {100, 18}},
        {true, {100, 25}, {95, 30}, {88, 30}},
        {false, {}, {}, {12, 30}},
        {true, {5, 30}, {0, 25}, {0, 18}},
        {false, {}, {}, {0, 12}},
        {true, {0, 5}, {5, 0}, {12, 0}},
    };
    EXPECT_EQ(shape.steps, expected);

    // A corner larger than the card is limited to half its height (or width).
    const RoundedShape pill = roundedShape(10, 10, 110, 40, 99);
    EXPECT_EQ(pill.start, QPoint(25, 10));
    // Radius 99 on a 100 × 30 card is cut to 15, so f = (15 × 5523 + 5000) / 10000 = 8, and the
    // first curve runs from 95 through 103 to y 25.
    EXPECT_EQ(pill.steps[1], (ShapeStep {true, {103, 10}, {110, 17}, {110, 25}}));
    // A negative radius acts as 0, so every curve collapses onto its corner.
    const RoundedShape square = roundedShape(0, 0, 10, 10, -3);
    EXPECT_EQ(square.start, QPoint(0, 0));
    EXPECT_EQ(square.steps[1], (ShapeStep {true, {10, 0}, {10, 0}, {10, 0}}));
}

TEST(ThemeTest, ButtonColours)
{
    using S = ButtonState;
    const struct
    {
        bool primary;
        S state;
        ButtonColors colors;
    } cases[] = {
        {true, S::Normal, {{72, 102, 125}, {72, 102, 125}, {255, 255, 255}}},
        {true, S::Hovered, {{55, 85, 108}, {72, 102, 125}, {255, 255, 255}}},
        {true, S::Pressed, {{55, 85, 108}, {72, 102, 125}, {255, 255, 255}}},
        {true, S::Disabled, {{234, 240, 245}, {225, 233, 239}, {145, 163, 177}}},
        {false, S::Normal, {{255, 255, 255}, {217, 230, 239}, {40, 81, 109}}},
        {false, S::Hovered, {{237, 241, 244}, {166, 182, 195}, {40, 81, 109}}},
        {false, S::Pressed, {{231, 237, 241}, {217, 230, 239}, {40, 81, 109}}},
        {false, S::Disabled, {{234, 240, 245}, {225, 233, 239}, {145, 163, 177}}},
    };
    // Disabled looks the same for both kinds, and pressed primary matches hovered primary.
    for (const auto &c : cases)
        EXPECT_EQ(buttonColors(c.primary, c.state), c.colors)
            << c.primary << " " << static_cast<int>(c.state);
    EXPECT_EQ(barButtonColors(true, false).fill, QColor(198, 65, 73));
    EXPECT_EQ(barButtonColors(true, true).fill, QColor(170, 48, 58));
    // With the first flag false, the fills match the primary button's normal and hovered fills.
    EXPECT_EQ(barButtonColors(false, false).fill, QColor(72, 102, 125));
    EXPECT_EQ(barButtonColors(false, true).fill, QColor(55, 85, 108));
    EXPECT_EQ(barButtonColors(false, true).text, QColor(239, 250, 246));
}

TEST(ThemeTest, LogoOverItsBackground)
{
    QImage clear(512, 512, QImage::Format_RGBA64_Premultiplied);
    clear.fill(Qt::transparent);
    // A fully transparent 512-pixel source reduces to 96 × 96 showing only the expected background
    // colour, so transparency is composited onto it rather than kept.
    const QImage reduced = reduceLogo(clear);
    ASSERT_EQ(reduced.size(), QSize(96, 96));
    EXPECT_EQ(reduced.pixelColor(0, 0), QColor(7, 59, 99));
    EXPECT_EQ(reduced.pixelColor(95, 95), QColor(7, 59, 99));

    QImage white(512, 512, QImage::Format_RGBA64_Premultiplied);
    white.fill(Qt::white);
    // An opaque white source stays white.
    EXPECT_EQ(reduceLogo(white).pixelColor(40, 40), QColor(255, 255, 255));

    // Nearest sampling: output column j takes source column 512 × j / 96.
    QImage half(512, 512, QImage::Format_RGBA64_Premultiplied);
    half.fill(Qt::transparent);
    for (int y = 0; y < 512; ++y)
        for (int x = 256; x < 512; ++x)
            half.setPixelColor(x, y, QColor(255, 0, 0));
    const QImage split = reduceLogo(half);
    EXPECT_EQ(split.pixelColor(47, 0), QColor(7, 59, 99)); // source column 250
    EXPECT_EQ(split.pixelColor(48, 0), QColor(255, 0, 0)); // source column 256
}

TEST(ThemeTest, TextIsDrawnAsItStands)
{
    // An ampersand taken for a mnemonic would leave nothing drawn.
    QImage image(60, 30, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        QFont font;
        font.setPixelSize(20);
        indicatorText(painter, QStringLiteral("&"), image.rect(), font, Qt::white, true);
    }
    // More than 10 non-black pixels means the ampersand itself was drawn.
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ink += image.pixelColor(x, y) != QColor(Qt::black);
    EXPECT_GT(ink, 10);
}

TEST(ThemeTest, CardWithEqualColoursHasNoBorder)
{
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        themeCard(painter, 0, 0, 40, 20, QColor(10, 200, 10), QColor(10, 200, 10), 12);
        // The zero-sized card paints nothing, so every pixel checked comes from the green card.
        themeCard(painter, 0, 0, 0, 0, Qt::red, Qt::blue, 12); // nothing to fill
    }
    // Pixel (1, 10) next to the left edge already has the fill colour, so equal colours draw no
    // distinct border line.
    EXPECT_EQ(image.pixelColor(1, 10), QColor(10, 200, 10));
    EXPECT_EQ(image.pixelColor(20, 10), QColor(10, 200, 10));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black)); // outside the rounded corner

    QImage bordered(40, 20, QImage::Format_RGB32);
    bordered.fill(Qt::black);
    {
        QPainter painter(&bordered);
        themeCard(painter, 0, 0, 40, 20, QColor(255, 255, 255), QColor(0, 0, 255), 0);
    }
    // With radius 0, the left-edge pixel has the border colour and the centre has the fill.
    EXPECT_EQ(bordered.pixelColor(0, 10), QColor(0, 0, 255));
    EXPECT_EQ(bordered.pixelColor(20, 10), QColor(255, 255, 255));
}

} // namespace
} // namespace hostui
