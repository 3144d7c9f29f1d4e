#pragma once

// The overlay's drawing: rounded cards, the owner-drawn button look, single-line text, the
// product logo and the application icon. Everything paints with QPainter on the thread of the
// window being painted (the GUI thread). Text is always drawn as it stands: an ampersand in a
// controller's name is shown, never taken for a mnemonic.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QRect>
#include <QString>

#include <vector>

class QPainter;

namespace hostui {

inline constexpr QColor kBarColor {32, 55, 71};
inline constexpr QColor kLogoBackground {7, 59, 99};
inline constexpr QColor kChatBackground {244, 245, 247};
inline constexpr QColor kChatText {33, 59, 82};

// One step of the rounded shape: a line to `end`, or a cubic Bézier to `end` through c1 and c2.
struct ShapeStep
{
    bool curve = false;
    QPoint c1;
    QPoint c2;
    QPoint end;
    bool operator==(const ShapeStep &) const = default;
};
struct RoundedShape
{
    QPoint start;
    std::vector<ShapeStep> steps; // eight: line, curve, line, curve, ...
};
// The closed figure of a rectangle (left, top, right edge, bottom edge) with corner radius r:
// c = min(r, height / 2, width / 2), at least 0; f = (c × 5523 + 5000) / 10000.
RoundedShape roundedShape(int left, int top, int right, int bottom, int radius);
QPainterPath shapePath(const RoundedShape &shape);

// A filled rounded rectangle with a one-pixel border of another colour (none when both are the
// same); corner is the width and height of the corner ellipse.
void themeCard(QPainter &painter, int left, int top, int right, int bottom, QColor fill,
    QColor border, int corner);

enum class ButtonState {
    Normal,
    Hovered,
    Pressed,
    Disabled,
};
struct ButtonColors
{
    QColor fill;
    QColor border;
    QColor text;
    bool operator==(const ButtonColors &) const = default;
};
// The chat window's buttons: primary ("Wyślij") or secondary ("Wyczyść").
ButtonColors buttonColors(bool primary, ButtonState state);
// The bar's buttons, which hovering does not change.
ButtonColors barButtonColors(bool disconnect, bool pressed);

// One line of text in the rectangle, vertically centred, cut with an ellipsis at the end.
void indicatorText(QPainter &painter, const QString &text, const QRect &rect, const QFont &font,
    QColor color, bool centre);

// The overlay's font: the system's UI family, 15 pixels high, at this weight.
QFont overlayFont(int weight, int dpi = 96);

// The logo reduced to 96 × 96 over its background from a 16-bit premultiplied picture; the
// rendered logo is made once per process (null when the picture cannot be drawn).
QImage reduceLogo(const QImage &source);
QImage logoBitmap();
void themeLogo(QPainter &painter, const QRect &target);

// The application icon at size × size, made once per size (null when it cannot be drawn).
QIcon appIcon(int size);

} // namespace hostui
