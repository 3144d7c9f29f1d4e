/*
 * Places items left to right and starts a new line when the next item would pass the right edge,
 * with m_gap pixels between items and between lines. arrange does the whole pass. heightForWidth
 * runs it without moving anything to get the height needed at a width, and setGeometry runs it
 * again to place each item. Items belong to m_items and are deleted with the layout.
 */
#include "desktop/main/flow_layout.h"

#include <QWidget>
#include <QWidgetItem>

#include <algorithm>

namespace desktop {

FlowLayout::FlowLayout(QWidget *parent, int spacing)
    : QLayout(parent)
    , m_gap(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::insertWidget(int index, QWidget *widget)
{
    addChildWidget(widget);
    // The index is clamped, so -1 inserts first and any index past the end appends; with 3 items,
    // index 10 lands at position 3.
    m_items.insert(std::clamp(index, 0, int(m_items.size())), new QWidgetItem(widget));
    invalidate();
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

QLayoutItem *FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem *item : m_items) {
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int line = 0;
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        QSize size
            = item->sizeHint().expandedTo(item->minimumSize()).boundedTo(item->maximumSize());
        if (item->hasHeightForWidth())
            size.setHeight(std::max(size.height(), item->heightForWidth(size.width())));
        // A line wraps only when it already holds an item, so an item wider than the area sits
        // alone on its line. With a 300-wide area, 100-wide items and gap 12, items start at x 0
        // and 112; a third would end at 324 > 300, so it moves to the next line at y = tallest +
        // 12.
        if (x > area.x() && x + size.width() > area.right() + 1) {
            x = area.x();
            y += line + m_gap;
            line = 0;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), size));
        x += size.width() + m_gap;
        line = std::max(line, size.height());
    }
    // Measured from the rectangle's top, so the height includes the top margin, every line with
    // its gap, and the bottom margin.
    return y + line - rect.y() + contentsMargins().bottom();
}

} // namespace desktop
