/*
 * Computes the rectangles of the overlay bar and of the owner chat window as pure integer
 * arithmetic. Bar measures are 96-dpi values scaled through px, which truncates. The chat window's
 * measures are fixed pixel offsets from its client area's right and bottom edges, with floors that
 * keep the controls on screen in a tiny window.
 */
#include "internal/hostui/geometry.h"

#include <algorithm>

namespace hostui {

int px(int value, int dpi)
{
    // Truncates: px(15, 120) is 1800 / 96 = 18.
    return value * dpi / kBaseDpi;
}

BarSize barSize(int areaWidth, int dpi)
{
    return {std::min(areaWidth, px(440, dpi)), px(42, dpi)};
}

int constrainBar(int left, const QRect &area, int width)
{
    // The right bound is applied first and the left second, so in an area narrower than the bar
    // the result is the area's left.
    left = std::min(left, area.x() + area.width() - width);
    return std::max(left, area.x());
}

int dragTop(int top, const QRect &area, int height)
{
    // Example: with area top 30, height 700 and a 42-pixel bar, top 700 becomes 688 and top 10
    // becomes 30.
    return std::max(area.y(), std::min(top, area.y() + area.height() - height));
}

QRect initialBar(const QRect &screen, const QRect &workArea, int dpi)
{
    BarSize size = barSize(screen.width(), dpi);
    // Centring uses the screen, not the work area: a 1920-wide screen at 96 dpi gives (1920 − 440)
    // / 2 = 740.
    const int centred
        = size.width < screen.width() ? screen.x() + (screen.width() - size.width) / 2 : screen.x();
    const int top = dragTop(screen.y() + px(12, dpi), workArea, size.height);
    // Narrowing comes after centring. For a 300-wide work area at x 700 on a 1000-wide screen, the
    // centred 280 is pushed to 700 with width 300.
    size.width = std::min(size.width, workArea.width());
    return {constrainBar(centred, workArea, size.width), top, size.width, size.height};
}

QRect rearrangedBar(const QRect &bar, const QRect &workArea, int dpi)
{
    const int top = dragTop(bar.y(), workArea, bar.height());
    // The width is recomputed from the area, so the bar widens again when the area grows back.
    const BarSize size = barSize(workArea.width(), dpi);
    return {constrainBar(bar.x(), workArea, size.width), top, size.width, size.height};
}

QRect draggedBar(int proposedLeft, const QRect &workArea, int heldTop, BarSize size)
{
    return {constrainBar(proposedLeft, workArea, size.width), heldTop, size.width, size.height};
}

QRect barLabelRect(BarSize size, int dpi)
{
    const int left = px(46, dpi);
    // The label runs from the logo's right to 194 scaled before the bar's right edge. At 96 dpi
    // and width 440 it spans 46 to 246, ending 10 pixels before the chat button at 256.
    return {left, 0, std::max(0, size.width - px(194, dpi) - left), size.height};
}

QRect barChatButton(BarSize size, int dpi)
{
    return {size.width - px(184, dpi), px(6, dpi), px(68, dpi), px(30, dpi)};
}

QRect barDisconnectButton(BarSize size, int dpi)
{
    return {size.width - px(110, dpi), px(6, dpi), px(98, dpi), px(30, dpi)};
}

QRect barLogoRect(int dpi)
{
    return {px(10, dpi), px(8, dpi), px(26, dpi), px(26, dpi)};
}

int barCornerEllipse(int dpi)
{
    return px(20, dpi);
}

BarHit barHit(QPoint point, BarSize size, int dpi, bool chatShown, bool passThrough)
{
    // Pass-through takes precedence over both buttons.
    if (passThrough)
        return BarHit::PassThrough;
    // QRect::contains takes right() and bottom() as the last pixel: left and top inclusive,
    // the right and bottom edges exclusive.
    if (barDisconnectButton(size, dpi).contains(point))
        return BarHit::Disconnect;
    // The chat button counts only when it is shown; otherwise its area drags the bar.
    if (chatShown && barChatButton(size, dpi).contains(point))
        return BarHit::Chat;
    return BarHit::Drag;
}

ChatLayout chatLayout(int right, int bottom)
{
    // The control row sits 78 above the bottom, never higher than y 80. For right 380 and bottom
    // 600, the input is at y 522 and 268 wide, and send is at x 294.
    const int lower = std::max(bottom - 78, 80);
    return {
        QRect(std::max(right - 122, 16), 10, 106, 32),
        QRect(16, lower, std::max(right - 112, 80), 54),
        QRect(std::max(right - 86, 96), lower, 70, 54),
    };
}

QPoint chatOrigin(int screenWidth)
{
    // A 396-wide window placed here leaves 16 pixels to the screen's right edge.
    return {std::max(screenWidth - 412, 0), 80};
}

int chatTextWidth(int right)
{
    return std::max(right - 84, 80);
}

int bubbleHeight(int textHeight)
{
    return std::max(textHeight + 38, 56);
}

int maxScroll(int total, int bottom)
{
    // The visible room is bottom − 160, at least 20. For bottom 600 and 1000 pixels of bubbles,
    // the offset goes up to 560.
    return std::max(0, total - std::max(bottom - 160, 20));
}

int clampScroll(int scroll, int total, int bottom)
{
    return std::clamp(scroll, 0, maxScroll(total, bottom));
}

QRect chatInputCard(int right, int bottom)
{
    const int top = std::max(bottom - 82, 80);
    // The − 1 turns the exclusive right and bottom edges into QRect's last pixel.
    return QRect(QPoint(12, top), QPoint(std::max(right - 108, 96) - 1, bottom - 20 - 1));
}

QRect chatMessageClip(int right, int bottom)
{
    return {0, 52, right, bottom - 106 - 52};
}

QRect chatStatusRect(int right, int bottom)
{
    return QRect(QPoint(16, bottom - 101), QPoint(right - 16 - 1, bottom - 80 - 1));
}

} // namespace hostui
