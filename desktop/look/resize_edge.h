#pragma once

// Which edge or corner of a borderless window a point lies on: a band of 6 pixels along each
// edge resizes the window. The main window and the floating windows share this test.

#include <QPointF>
#include <QSizeF>

#include <Qt>

#include <optional>

namespace desktop {

// The window system's edge codes 0 to 7 in this order.
enum class WindowEdge { NorthWest, North, NorthEast, West, East, SouthWest, South, SouthEast };

std::optional<WindowEdge> ResizeEdge(QPointF position, QSizeF size);

// The edges Qt's resize drag takes for an edge or corner.
Qt::Edges ToQtEdges(WindowEdge edge);
// The cursor that shows the resize of an edge or corner.
Qt::CursorShape ResizeCursor(WindowEdge edge);

} // namespace desktop
