/*
 * Classifies a point in window coordinates against a 6-pixel band along each edge, and maps the
 * result to Qt's resize edges and cursors. Corners win over sides, and the left test comes before
 * the right.
 */
#include "desktop/look/resize_edge.h"

namespace desktop {

namespace {
constexpr qreal kBand = 6;
}

std::optional<WindowEdge> ResizeEdge(QPointF p, QSizeF size)
{
    // A point outside the window gives no edge. The far edges count as inside, so (800, 600) in an
    // 800 x 600 window is SouthEast.
    if (p.x() < 0 || p.y() < 0 || p.x() > size.width() || p.y() > size.height())
        return std::nullopt;
    const bool left = p.x() < kBand;
    // Example with width 800: x = 797 is at or past 794, so the point lies in the right band.
    const bool right = p.x() >= size.width() - kBand;
    const bool top = p.y() < kBand;
    const bool bottom = p.y() >= size.height() - kBand;
    if (left)
        return top ? WindowEdge::NorthWest : bottom ? WindowEdge::SouthWest : WindowEdge::West;
    if (right)
        return top ? WindowEdge::NorthEast : bottom ? WindowEdge::SouthEast : WindowEdge::East;
    if (top)
        return WindowEdge::North;
    if (bottom)
        return WindowEdge::South;
    // An interior point such as (100, 100) falls in no band.
    return std::nullopt;
}

Qt::Edges ToQtEdges(WindowEdge edge)
{
    switch (edge) {
    case WindowEdge::NorthWest:
        return Qt::TopEdge | Qt::LeftEdge;
    case WindowEdge::North:
        return Qt::TopEdge;
    case WindowEdge::NorthEast:
        return Qt::TopEdge | Qt::RightEdge;
    case WindowEdge::West:
        return Qt::LeftEdge;
    case WindowEdge::East:
        return Qt::RightEdge;
    case WindowEdge::SouthWest:
        return Qt::BottomEdge | Qt::LeftEdge;
    case WindowEdge::South:
        return Qt::BottomEdge;
    case WindowEdge::SouthEast:
        return Qt::BottomEdge | Qt::RightEdge;
    }
    // Reached only for a value outside the enumerators; it gives no edges.
    return {};
}

Qt::CursorShape ResizeCursor(WindowEdge edge)
{
    switch (edge) {
    case WindowEdge::NorthWest:
    case WindowEdge::SouthEast:
        return Qt::SizeFDiagCursor;
    case WindowEdge::NorthEast:
    case WindowEdge::SouthWest:
        return Qt::SizeBDiagCursor;
    case WindowEdge::North:
    case WindowEdge::South:
        return Qt::SizeVerCursor;
    case WindowEdge::West:
    case WindowEdge::East:
        return Qt::SizeHorCursor;
    }
    return Qt::ArrowCursor;
}

} // namespace desktop
