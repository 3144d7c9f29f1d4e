/*
 * Draws the text elided on the right to the contents width and keeps the tip owner's tool tip
 * equal to the whole text exactly while it is cut. Each paint, resize and font change checks the
 * tip again.
 */
#include "desktop/look/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

namespace desktop {

ElidedLabel::ElidedLabel(QWidget *parent)
    : ElidedLabel(QString(), parent)
{ }

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    // Plain text keeps Shown() and text() comparable character by character, so Cut() compares
    // like with like.
    setTextFormat(Qt::PlainText);
    // An ignored horizontal policy, together with minimumSizeHint's zero width, lets a layout give
    // the label less than its text needs.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QString ElidedLabel::Shown() const
{
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void ElidedLabel::SetTipOwner(QWidget *owner)
{
    m_tipOwner = owner;
    refreshTip();
}

QSize ElidedLabel::minimumSizeHint() const
{
    return QSize(0, QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    // A new text comes to the label as a repaint: the tip follows it here.
    refreshTip();
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    painter.drawText(contentsRect(), int(alignment()), Shown());
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refreshTip();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        refreshTip();
}

void ElidedLabel::refreshTip()
{
    if (!m_tipOwner)
        return;
    const QString tip = Cut() ? text() : QString();
    // Only a different tip is set, so repeated paints leave an unchanged tip alone.
    if (m_tipOwner->toolTip() != tip)
        m_tipOwner->setToolTip(tip);
}

} // namespace desktop
