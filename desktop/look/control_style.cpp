#include "desktop/look/control_style.h"

#include "desktop/look/themed_style.h"

#include <QPainter>
#include <QSlider>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace desktop {
namespace {

// The groove's thickness across the slider, as Fusion's.
constexpr int kGrooveThickness = 7;

// The theme's colours of the controls drawn here: each stands at 3:1 or more against the
// window's, the cards' and the inputs' grounds in its theme, and the mark on the accent.
QColor edgeColour()
{
    return ThemeColor("#657A8D");
}
QColor accentColour(bool hovered)
{
    return ThemeColor(hovered ? "#005C9E" : "#0068AE");
}
QColor markColour()
{
    return ThemeColor("#FFFFFF");
}
QColor fieldColour(bool pressed)
{
    return ThemeColor(pressed ? "#E4F0F9" : "#FFFFFF");
}
// A disabled control stays faint: the border colour, with its mark in the muted text colour.
QColor disabledEdge()
{
    return ThemeColor("#CFDCE7");
}
QColor disabledField()
{
    return ThemeColor("#F4F7FB");
}

// How an indicator is drawn in the state an option gives.
struct Ink
{
    QColor edge, fill, mark;
    double edgeWidth = 1;
};

Ink indicatorInk(const QStyleOption *option)
{
    const QStyle::State state = option->state;
    const bool marked = state & (QStyle::State_On | QStyle::State_NoChange);
    if (!(state & QStyle::State_Enabled)) {
        return {disabledEdge(), marked ? disabledEdge() : disabledField(), edgeColour()};
    }
    const bool hovered = state & QStyle::State_MouseOver;
    const bool pressed = state & QStyle::State_Sunken;
    // Fusion shows the keyboard's focus alone, not a click's.
    const bool focused
        = (state & QStyle::State_HasFocus) && (state & QStyle::State_KeyboardFocusChange);
    Ink ink;
    ink.edgeWidth = focused ? 2 : 1;
    if (marked) {
        ink.fill = accentColour(hovered || pressed);
        // Focus rings the accent in the text colour.
        ink.edge = focused ? ThemeColor("#20364B") : ink.fill;
        ink.mark = markColour();
    } else {
        ink.fill = fieldColour(pressed);
        ink.edge = hovered || focused ? accentColour(false) : edgeColour();
    }
    return ink;
}

// The largest square of the rectangle, centred in it.
QRectF square(const QRect &rect)
{
    const int side = std::min(rect.width(), rect.height());
    QRectF out(0, 0, side, side);
    out.moveCenter(QRectF(rect).center());
    return out;
}

// The painter set for an indicator's edge and fill, smoothed.
QPainter &outline(QPainter *painter, const Ink &ink)
{
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(ink.edge, ink.edgeWidth));
    painter->setBrush(ink.fill);
    return *painter;
}

// The shape's rectangle with its edge drawn inside it.
QRectF inside(const QRectF &shape, const Ink &ink)
{
    const double half = ink.edgeWidth / 2;
    return shape.adjusted(half, half, -half, -half);
}

void drawCheckBox(const QStyleOption *option, QPainter *painter)
{
    const Ink ink = indicatorInk(option);
    const QRectF box = square(option->rect);
    painter->save();
    outline(painter, ink).drawRoundedRect(inside(box, ink), 3, 3);
    const double side = box.width();
    QPen mark(ink.mark, std::max(1.5, side / 7), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter->setPen(mark);
    painter->setBrush(Qt::NoBrush);
    const auto at
        = [&](double x, double y) { return QPointF(box.left() + x * side, box.top() + y * side); };
    if (option->state & QStyle::State_NoChange) {
        painter->drawLine(at(0.27, 0.5), at(0.73, 0.5));
    } else if (option->state & QStyle::State_On) {
        const QPointF tick[] = {at(0.24, 0.52), at(0.42, 0.70), at(0.76, 0.32)};
        painter->drawPolyline(tick, 3);
    }
    painter->restore();
}

void drawRadioButton(const QStyleOption *option, QPainter *painter)
{
    const Ink ink = indicatorInk(option);
    const QRectF circle = square(option->rect);
    painter->save();
    outline(painter, ink).drawEllipse(inside(circle, ink));
    if (option->state & QStyle::State_On) {
        const double inset = circle.width() * 0.3;
        painter->setPen(Qt::NoPen);
        painter->setBrush(ink.mark);
        painter->drawEllipse(circle.adjusted(inset, inset, -inset, -inset));
    }
    painter->restore();
}

// The band across a slider that its groove and handle take, the handle's thickness wide: the
// rest is the ticks' room, on the side or sides that have them.
QRect sliderBand(const QStyle *style, const QStyleOptionSlider *slider, const QWidget *widget)
{
    const bool horizontal = slider->orientation == Qt::Horizontal;
    const QRect &rect = slider->rect;
    const int across = horizontal ? rect.height() : rect.width();
    const int thickness
        = std::min(across, style->pixelMetric(QStyle::PM_SliderThickness, slider, widget));
    int start = (across - thickness) / 2;
    if (slider->tickPosition == QSlider::TicksAbove)
        start = across - thickness;
    else if (slider->tickPosition == QSlider::TicksBelow)
        start = 0;
    return horizontal ? QRect(rect.left(), rect.top() + start, rect.width(), thickness)
                      : QRect(rect.left() + start, rect.top(), thickness, rect.height());
}

// The tick marks where Fusion puts them along the slider, one for each interval from the
// minimum to the maximum, in the ticks' room beside the band.
void drawTicks(const QStyle *style, const QStyleOptionSlider *slider, QPainter *painter,
    const QWidget *widget, const QColor &colour)
{
    const bool horizontal = slider->orientation == Qt::Horizontal;
    const int length = style->pixelMetric(QStyle::PM_SliderLength, slider, widget);
    const QRect &rect = slider->rect;
    const QRect band = sliderBand(style, slider, widget);
    const int span = (horizontal ? rect.width() : rect.height()) - length;
    int interval = slider->tickInterval;
    if (interval <= 0) {
        interval = slider->singleStep;
        if (QStyle::sliderPositionFromValue(slider->minimum, slider->maximum, interval, span)
                - QStyle::sliderPositionFromValue(slider->minimum, slider->maximum, 0, span)
            < 3)
            interval = slider->pageStep;
    }
    interval = std::max(1, interval);
    // Three pixels long, a pixel away from the band.
    constexpr int kGap = 2, kTick = 3;
    painter->save();
    // Crisp one-pixel lines.
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(QPen(colour, 1));
    // The last tick at the maximum, whether or not the intervals end there.
    for (qint64 next = slider->minimum;; next += interval) {
        const int value = int(std::min<qint64>(next, slider->maximum));
        const int at = (horizontal ? rect.left() : rect.top())
            + QStyle::sliderPositionFromValue(
                slider->minimum, slider->maximum, value, span, slider->upsideDown)
            + length / 2;
        if (horizontal) {
            if (slider->tickPosition & QSlider::TicksAbove)
                painter->drawLine(at, band.top() - kGap, at, band.top() - kGap - kTick + 1);
            if (slider->tickPosition & QSlider::TicksBelow)
                painter->drawLine(at, band.bottom() + kGap, at, band.bottom() + kGap + kTick - 1);
        } else {
            if (slider->tickPosition & QSlider::TicksAbove)
                painter->drawLine(band.left() - kGap, at, band.left() - kGap - kTick + 1, at);
            if (slider->tickPosition & QSlider::TicksBelow)
                painter->drawLine(band.right() + kGap, at, band.right() + kGap + kTick - 1, at);
        }
        if (value == slider->maximum)
            break;
    }
    painter->restore();
}

} // namespace

ControlStyle::ControlStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{ }

void ControlStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option,
    QPainter *painter, const QWidget *widget) const
{
    switch (element) {
    case PE_IndicatorCheckBox:
    case PE_IndicatorRadioButton:
        // A sheet may give the indicator no room (the view segments): nothing to draw.
        if (option->rect.isEmpty())
            return;
        if (element == PE_IndicatorCheckBox)
            drawCheckBox(option, painter);
        else
            drawRadioButton(option, painter);
        return;
    default:
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

QRect ControlStyle::subControlRect(ComplexControl control, const QStyleOptionComplex *option,
    SubControl sub, const QWidget *widget) const
{
    QRect rect = QProxyStyle::subControlRect(control, option, sub, widget);
    const auto *slider = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_Slider || !slider || (sub != SC_SliderGroove && sub != SC_SliderHandle))
        return rect;
    // Fusion's place along the slider; across it, the groove in the band's middle and the
    // handle as wide as the band, so that neither is cut by the slider's edge.
    const QRect band = sliderBand(proxy(), slider, widget);
    const bool horizontal = slider->orientation == Qt::Horizontal;
    const int bandWidth = horizontal ? band.height() : band.width();
    const int across = sub == SC_SliderHandle ? bandWidth : std::min(kGrooveThickness, bandWidth);
    if (horizontal) {
        rect.setTop(band.top() + (band.height() - across) / 2);
        rect.setHeight(across);
    } else {
        rect.setLeft(band.left() + (band.width() - across) / 2);
        rect.setWidth(across);
    }
    return rect;
}

void ControlStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
    QPainter *painter, const QWidget *widget) const
{
    const auto *slider = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_Slider || !slider) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const bool enabled = slider->state & State_Enabled;
    const bool horizontal = slider->orientation == Qt::Horizontal;
    const QRect groove = proxy()->subControlRect(CC_Slider, slider, SC_SliderGroove, widget);
    const QRect handle = proxy()->subControlRect(CC_Slider, slider, SC_SliderHandle, widget);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if ((slider->subControls & SC_SliderGroove) && groove.isValid()) {
        // A 4-pixel track along the groove's middle; the part from the minimum's end to the
        // handle filled with the accent.
        constexpr double kTrack = 4;
        const QPointF middle = QRectF(groove).center();
        const QRectF track = horizontal
            ? QRectF(groove.left(), middle.y() - kTrack / 2, groove.width(), kTrack)
            : QRectF(middle.x() - kTrack / 2, groove.top(), kTrack, groove.height());
        painter->setPen(Qt::NoPen);
        painter->setBrush(enabled ? edgeColour() : disabledEdge());
        painter->drawRoundedRect(track, kTrack / 2, kTrack / 2);
        const QPointF centre = QRectF(handle).center();
        QRectF filled = track;
        if (horizontal) {
            if (slider->upsideDown)
                filled.setLeft(centre.x());
            else
                filled.setRight(centre.x());
        } else {
            if (slider->upsideDown)
                filled.setTop(centre.y());
            else
                filled.setBottom(centre.y());
        }
        painter->setBrush(enabled ? accentColour(false) : disabledEdge());
        painter->drawRoundedRect(filled, kTrack / 2, kTrack / 2);
    }
    if ((slider->subControls & SC_SliderTickmarks) && slider->tickPosition != QSlider::NoTicks)
        drawTicks(proxy(), slider, painter, widget, enabled ? edgeColour() : disabledEdge());
    if ((slider->subControls & SC_SliderHandle) && handle.isValid()) {
        // A round handle: the field's colour inside an accent ring, thicker on keyboard focus.
        const bool active = slider->activeSubControls & SC_SliderHandle;
        const bool hovered = active && (slider->state & State_MouseOver);
        const bool pressed = active && (slider->state & State_Sunken);
        const bool focused
            = (slider->state & State_HasFocus) && (slider->state & State_KeyboardFocusChange);
        const double ring = focused ? 3 : 2;
        const QRectF circle = square(handle).adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2);
        painter->setPen(QPen(enabled ? accentColour(hovered || pressed) : disabledEdge(), ring));
        painter->setBrush(enabled ? fieldColour(hovered || pressed) : disabledField());
        painter->drawEllipse(circle);
    }
    painter->restore();
}

} // namespace desktop
