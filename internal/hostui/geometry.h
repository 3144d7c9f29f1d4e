#pragma once

// Where the overlay's windows and their parts go. Pure functions, so that every rule is tested
// without a display. Rectangles are QRects (right() is the last pixel column); "right edge" in
// the comments below means one past it, as left + width.
//
// The bar's sizes are given for 96 dots per inch and scaled with px(); the chat window's are
// plain pixels.

#include <QPoint>
#include <QRect>

namespace hostui {

inline constexpr int kBaseDpi = 96;

// value × dpi / 96, with integer division.
int px(int value, int dpi);

struct BarSize
{
    int width = 0;
    int height = 0;
};

// The bar's size on a screen (or work area) this wide: 440 scaled, or less when narrower.
BarSize barSize(int areaWidth, int dpi);
// The left edge that keeps a bar of this width inside the area: first at most the area's right
// edge less the width, then at least the area's left, so the left edge wins in a narrow area.
int constrainBar(int left, const QRect &area, int width);
// The top at which the bar is held: its top clamped between the area's top and its bottom edge
// less the height, the top winning when the area is too low.
int dragTop(int top, const QRect &area, int height);

// The bar's first place: centred on the screen (at its left when the bar is not narrower), 12
// scaled from the top, then kept inside the work area, narrowed to it when needed.
QRect initialBar(const QRect &screen, const QRect &workArea, int dpi);
// The bar's place after the screen or work area changed: the width follows the area again and
// the present left edge is kept inside it.
QRect rearrangedBar(const QRect &bar, const QRect &workArea, int dpi);
// Where a sideways drag to this left edge puts the bar.
QRect draggedBar(int proposedLeft, const QRect &workArea, int heldTop, BarSize size);

// The bar's parts, in the bar's own coordinates.
QRect barLabelRect(BarSize size, int dpi);
QRect barChatButton(BarSize size, int dpi);
QRect barDisconnectButton(BarSize size, int dpi);
QRect barLogoRect(int dpi);
int barCornerEllipse(int dpi);

enum class BarHit {
    PassThrough, // the pointer belongs to the windows beneath
    Disconnect,
    Chat,
    Drag, // anywhere else: the bar moves
};
// What a point of the bar (its own coordinates) lands on: the disconnect button, then the chat
// button when it is shown (left and top inclusive, right and bottom exclusive), else the bar.
BarHit barHit(QPoint point, BarSize size, int dpi, bool chatShown, bool passThrough);

// The chat window's controls for a client area with this right and bottom edge.
struct ChatLayout
{
    QRect clear;
    QRect input;
    QRect send;
};
ChatLayout chatLayout(int right, int bottom);
inline constexpr int kChatWidth = 396;
inline constexpr int kChatHeight = 639;
// The chat window's first place on a screen this wide.
QPoint chatOrigin(int screenWidth);
// The width in which a message's text is laid out.
int chatTextWidth(int right);
// A bubble around text of this height.
int bubbleHeight(int textHeight);
// The largest scroll offset for bubbles of this total height (each with its gap).
int maxScroll(int total, int bottom);
int clampScroll(int scroll, int total, int bottom);
// The input card behind the edit control: left, top, right edge, bottom edge.
QRect chatInputCard(int right, int bottom);
QRect chatMessageClip(int right, int bottom);
QRect chatStatusRect(int right, int bottom);

} // namespace hostui
