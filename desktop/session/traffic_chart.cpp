/*
 * Paints a connection's traffic chart from a shared samples list. The widget keeps only a pointer
 * to the samples and passes them, with its current size, to TrafficChartGeometry, which returns
 * grid lines and paired per-interval segments that Render strokes over a rounded background.
 */
#include "desktop/session/traffic_chart.h"

#include "desktop/look/appearance.h"

#include <QPainter>
#include <QPen>

namespace desktop {

ConnectionTrafficChart::ConnectionTrafficChart(QWidget *parent)
    : QWidget(parent)
{
    // Appearance changes only schedule a repaint, because each paint looks its brushes up again.
    Appearance::OnChanged(this, [this] { update(); });
}

void ConnectionTrafficChart::SetSamples(std::shared_ptr<const TrafficSamples> samples)
{
    m_samples = std::move(samples);
}

void ConnectionTrafficChart::Render(QPainter &painter) const
{
    // Render can draw with a painter it did not create, so it saves that painter's pen, brush and
    // hints here and restores them at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(*Appearance::Brush(QStringLiteral("#F0F5F9")));
    painter.drawRoundedRect(QRectF(0, 0, width(), height()), TrafficChartGeometry::kCornerRadius,
        TrafficChartGeometry::kCornerRadius);
    // When no samples are set, the geometry is built from this empty list, so the background and
    // grid are still drawn.
    static const TrafficSamples kNone;
    const TrafficChartGeometry geometry
        = TrafficChartGeometry::Of(m_samples ? *m_samples : kNone, QSizeF(size()));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(*Appearance::Brush(QStringLiteral("#CFDCE7")), 0.5));
    painter.drawLines(geometry.grid.data(), int(geometry.grid.size()));
    // Each pair's download segment goes down before its upload one, so upload lies on top
    // where they meet.
    const QPen download(*Appearance::Brush(QStringLiteral("#0076C8")), 2);
    const QPen upload(*Appearance::Brush(QStringLiteral("#247044")), 2);
    // The pairs are counted by the download list's size, and the same index is used to read the
    // upload list.
    for (std::size_t i = 0; i < geometry.download.size(); ++i) {
        painter.setPen(download);
        painter.drawLine(geometry.download[i]);
        painter.setPen(upload);
        painter.drawLine(geometry.upload[i]);
    }
    painter.restore();
}

void ConnectionTrafficChart::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    Render(painter);
}

} // namespace desktop
