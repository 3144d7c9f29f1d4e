/*
 * Paints the overlay's look with QPainter. roundedShape builds the outline of a rounded rectangle
 * as plain data, shapePath turns it into a QPainterPath, and themeCard fills that path twice to
 * get a border and an inset fill. Colour tables choose fills for the owner-drawn buttons, and
 * indicatorText and overlayFont handle single-line labels. The logo is rendered from an embedded
 * SVG at 512 pixels, flattened over kLogoBackground to 96 × 96 and kept in a function-local
 * static; appIcon keeps one icon per size in a mutex-guarded map.
 */
#include "internal/hostui/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <map>
#include <mutex>

namespace hostui {

RoundedShape roundedShape(int left, int top, int right, int bottom, int radius)
{
    // The radius is capped at half the shorter side so that opposite corners never overlap, and a
    // negative radius or an inverted rectangle clamps to 0. Example: radius 20 on a rectangle 30
    // high and 100 wide gives c = min(20, 15, 50) = 15.
    const int c = std::max(0, std::min({radius, (bottom - top) / 2, (right - left) / 2}));
    // This is the control-point offset from each corner's ends, and the +5000 rounds it to the
    // nearest integer. Example: c = 15 gives (82845 + 5000) / 10000 = 8.
    const int f = (c * 5523 + 5000) / 10000;
    RoundedShape shape;
    shape.start = {left + c, top};
    // The steps run clockwise from just right of the top-left corner: top edge, top-right corner,
    // right edge, and so on. The last curve ends back at start.
    shape.steps = {
        {false, {}, {}, {right - c, top}},
        {true, {right - c + f, top}, {right, top + c - f}, {right, top + c}},
        {false, {}, {}, {right, bottom - c}},
        {true, {right, bottom - c + f}, {right - c + f, bottom}, {right - c, bottom}},
        {false, {}, {}, {left + c, bottom}},
        {true, {left + c - f, bottom}, {left, bottom - c + f}, {left, bottom - c}},
        {false, {}, {}, {left, top + c}},
        {true, {left, top + c - f}, {left + c - f, top}, {left + c, top}},
    };
    return shape;
}

QPainterPath shapePath(const RoundedShape &shape)
{
    QPainterPath path(shape.start);
    for (const ShapeStep &step : shape.steps) {
        if (step.curve)
            path.cubicTo(step.c1, step.c2, step.end);
        else
            path.lineTo(step.end);
    }
    path.closeSubpath();
    return path;
}

void themeCard(QPainter &painter, int left, int top, int right, int bottom, QColor fill,
    QColor border, int corner)
{
    // An empty or inverted rectangle draws nothing.
    if (right <= left || bottom <= top)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    // corner is the ellipse's diameter, so the radius is half of it: corner 12 gives r = 6.
    const int r = corner / 2;
    // The border colour fills the whole outline first, and the fill then covers all but a
    // one-pixel rim.
    painter.fillPath(shapePath(roundedShape(left, top, right, bottom, r)), border);
    if (fill != border) {
        // The inner radius shrinks by one to follow the one-pixel inset, and below r = 2 it drops
        // to square corners. Example: r = 6 gives 5, and r = 1 gives 0.
        const int inner = r < 2 ? 0 : r - 1;
        painter.fillPath(
            shapePath(roundedShape(left + 1, top + 1, right - 1, bottom - 1, inner)), fill);
    }
    painter.restore();
}

ButtonColors buttonColors(bool primary, ButtonState state)
{
    // Disabled is checked before primary, so both kinds of button share one greyed look.
    if (state == ButtonState::Disabled)
        return {{234, 240, 245}, {225, 233, 239}, {145, 163, 177}};
    if (primary) {
        // For primary buttons, Hovered and Pressed share the darker fill, while the border keeps
        // the normal fill colour.
        const QColor fill
            = state == ButtonState::Normal ? QColor(72, 102, 125) : QColor(55, 85, 108);
        return {fill, {72, 102, 125}, {255, 255, 255}};
    }
    switch (state) {
    case ButtonState::Hovered:
        return {{237, 241, 244}, {166, 182, 195}, {40, 81, 109}};
    case ButtonState::Pressed:
        return {{231, 237, 241}, {217, 230, 239}, {40, 81, 109}};
    // Only Normal reaches this case, since Disabled has already returned.
    default:
        return {{255, 255, 255}, {217, 230, 239}, {40, 81, 109}};
    }
}

ButtonColors barButtonColors(bool disconnect, bool pressed)
{
    QColor fill;
    if (disconnect)
        fill = pressed ? QColor(170, 48, 58) : QColor(198, 65, 73);
    else
        fill = pressed ? QColor(55, 85, 108) : QColor(72, 102, 125);
    // Fill and border are the same colour, so themeCard skips the separate border for bar buttons.
    return {fill, fill, {239, 250, 246}};
}

void indicatorText(QPainter &painter, const QString &text, const QRect &rect, const QFont &font,
    QColor color, bool centre)
{
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    const QFontMetrics metrics(font);
    // Without Qt::TextShowMnemonic an ampersand stays an ampersand.
    const QString shown
        = metrics.elidedText(text, Qt::ElideRight, rect.width(), Qt::TextSingleLine);
    painter.drawText(rect,
        Qt::TextSingleLine | Qt::AlignVCenter | (centre ? Qt::AlignHCenter : Qt::AlignLeft), shown);
    painter.restore();
}

QFont overlayFont(int weight, int dpi)
{
    QFont font = QApplication::font();
    // The pixel size scales with dpi using integer division: dpi 144 gives 15 × 144 / 96 = 22.
    font.setPixelSize(15 * dpi / 96);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

QImage reduceLogo(const QImage &source)
{
    // Converting to 16-bit premultiplied lets the loop read QRgba64 values directly, whatever the
    // source format.
    const QImage src = source.convertToFormat(QImage::Format_RGBA64_Premultiplied);
    QImage out(96, 96, QImage::Format_RGB32);
    const int w = src.width();
    const int h = src.height();
    const int bg[3] = {kLogoBackground.red(), kLogoBackground.green(), kLogoBackground.blue()};
    for (int i = 0; i < 96; ++i) {
        // Sampling is nearest-neighbour: output row i reads source row h × i / 96, and column j
        // reads w × j / 96.
        const QRgba64 *row = reinterpret_cast<const QRgba64 *>(src.constScanLine(h * i / 96));
        QRgb *line = reinterpret_cast<QRgb *>(out.scanLine(i));
        for (int j = 0; j < 96; ++j) {
            const QRgba64 p = row[w * j / 96];
            const quint32 alpha = p.alpha();
            const quint32 channel[3] = {p.red(), p.green(), p.blue()};
            int value[3];
            for (int k = 0; k < 3; ++k)
                value[k] = static_cast<int>(
                    (channel[k] + (65535 - alpha) * static_cast<quint32>(bg[k]) / 255) >> 8);
            line[j] = qRgb(value[0], value[1], value[2]);
        }
    }
    return out;
}

namespace {

QImage renderLogo(int size, QImage::Format format)
{
    QSvgRenderer renderer(QStringLiteral(":/hostui/halcyra.svg"));
    // A missing or unparsable resource yields a null image, which both callers check.
    if (!renderer.isValid())
        return {};
    QImage image(size, size, format);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return image;
}

} // namespace

QImage logoBitmap()
{
    // Drawn on the GUI thread only; a failed drawing is tried again on the next paint.
    static QImage logo;
    // Only a successful reduction is stored, so after a failure logo stays null and the next call
    // renders again.
    if (logo.isNull()) {
        const QImage full = renderLogo(512, QImage::Format_RGBA64_Premultiplied);
        if (!full.isNull())
            logo = reduceLogo(full);
    }
    return logo;
}

void themeLogo(QPainter &painter, const QRect &target)
{
    const QImage logo = logoBitmap();
    if (logo.isNull())
        return;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(target, logo);
    painter.restore();
}

QIcon appIcon(int size)
{
    static std::mutex mutex;
    static std::map<int, QIcon> icons;
    // The lock covers lookup, rendering and insertion, so concurrent callers asking for the same
    // size render it only once.
    std::lock_guard lock(mutex);
    if (auto it = icons.find(size); it != icons.end())
        return it->second;
    const QImage image = renderLogo(size, QImage::Format_ARGB32_Premultiplied);
    // A failed render is not cached, so the next call for that size tries again.
    if (image.isNull())
        return {};
    return icons[size] = QIcon(QPixmap::fromImage(image));
}

} // namespace hostui
