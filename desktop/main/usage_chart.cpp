/*
 * Draws the usage bars. SetValues stores the values and schedules a repaint only when they change;
 * paintEvent asks Bars for the geometry at the current size and colours each bar by its value.
 * Bars and paintEvent both pass the values through shown, which keeps only the last 14 when the
 * width is below 170 and there are more than 14, so rectangle i matches shown value i.
 */
#include "desktop/main/usage_chart.h"

#include "desktop/look/appearance.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace desktop {

namespace {

std::vector<std::int64_t> shown(const std::vector<std::int64_t> &values, double width)
{
    if (width < 170 && values.size() > 14)
        return std::vector<std::int64_t>(values.end() - 14, values.end());
    return values;
}

} // namespace

UsageChart::UsageChart(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("UsageChart"));
    // Bar colours come from Appearance brushes, so the chart is repainted whenever the appearance
    // changes.
    Appearance::OnChanged(this, [this] { update(); });
}

bool UsageChart::SetValues(std::vector<std::int64_t> values)
{
    if (values == m_values)
        return false;
    m_values = std::move(values);
    update();
    return true;
}

std::vector<QRectF> UsageChart::Bars(const std::vector<std::int64_t> &values, QSizeF size)
{
    const std::vector<std::int64_t> bars = shown(values, size.width());
    // Starting at 1 avoids a division by zero when every value is 0 or there are none.
    std::int64_t top = 1;
    for (const std::int64_t value : bars)
        top = std::max(top, value);
    const double slot = size.width() / double(std::max<std::size_t>(1, bars.size()));
    std::vector<QRectF> out;
    out.reserve(bars.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
        // Zero values still get a bar 2 high, drawn pale; each bar takes its slot minus a 3-wide
        // gap, but is never narrower than 1.
        const double height = std::max(2.0, double(bars[i]) * size.height() / double(top));
        out.emplace_back(
            double(i) * slot, size.height() - height, std::max(1.0, slot - 3.0), height);
    }
    return out;
}

void UsageChart::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const std::vector<std::int64_t> bars = shown(m_values, width());
    const std::vector<QRectF> rects = Bars(m_values, QSizeF(size()));
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const char *colour = bars[i] > 0 ? "#0076C8" : "#D6E4EF";
        painter.setBrush(*Appearance::Brush(QString::fromLatin1(colour)));
        painter.drawRoundedRect(rects[i], 2, 2);
    }
}

} // namespace desktop
