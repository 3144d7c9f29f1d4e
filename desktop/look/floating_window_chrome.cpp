/*
 * Turns a frameless top-level widget into a resizable floating window with a rounded shape. Attach
 * makes the object the window's child, fills the window opaquely with the theme's background and
 * installs the object as an application-wide event filter. That filter keeps the mask and the
 * chrome's cornerRadius property in step with the window through refresh. It also watches mouse
 * events of the window's widgets: moves set the resize cursor, and a left press in the edge band
 * hands the drag to m_starter. The normal() test gates both the corners and the edges, so a
 * maximised, minimised or full-screen window is square and cannot be resized this way.
 */
#include "desktop/look/floating_window_chrome.h"

#include "desktop/look/appearance.h"
#include "desktop/look/resize_edge.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPalette>
#include <QRegion>
#include <QWidget>
#include <QWindow>

namespace desktop {
namespace {

constexpr int kRadius = 10;

} // namespace

FloatingWindowChrome::FloatingWindowChrome(QWidget *window, QWidget *chrome)
    : QObject(window)
    , m_window(window)
    , m_chrome(chrome)
    , m_starter([](QWindow *handle, Qt::Edges edges) {
        // With no native window handle, which is the case before the window is created, the
        // default starter returns false.
        return handle && handle->startSystemResize(edges);
    })
{ }

FloatingWindowChrome *FloatingWindowChrome::Attach(QWidget *window, QWidget *chrome)
{
    auto *attached = new FloatingWindowChrome(window, chrome);
    window->setWindowFlag(Qt::FramelessWindowHint, true);
    // Opaque on every platform: without a compositing manager the transparent pixels of a
    // translucent window show black.
    window->setAttribute(Qt::WA_TranslucentBackground, false);
    window->setAttribute(Qt::WA_NoSystemBackground, false);
    window->setAutoFillBackground(true);
    attached->paintBackground();
    Appearance::OnChanged(attached, [attached] { attached->paintBackground(); });
    // The edge cursor follows the pointer without a button held.
    window->setMouseTracking(true);
    chrome->setMouseTracking(true);
    // Presses are seen before any child of the window, or the chrome itself, sees them.
    qApp->installEventFilter(attached);
    // Sets the first mask and radius now; from then on only the window's Resize and
    // WindowStateChange events call refresh.
    attached->refresh();
    return attached;
}

void FloatingWindowChrome::DwmSetWindowAttribute(QWidget *, int, unsigned) { }

// The palette takes a copy of the theme's brush, so a theme change sets it again.
void FloatingWindowChrome::paintBackground()
{
    QPalette palette = m_window->palette();
    palette.setBrush(QPalette::Window, Appearance::Resolve(QStringLiteral("#F3F6FA")));
    m_window->setPalette(palette);
}

bool FloatingWindowChrome::normal() const
{
    return !(m_window->windowState()
        & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

void FloatingWindowChrome::refresh()
{
    // Example: a normal 800 x 600 window gets a mask of that rectangle with 10-pixel rounded
    // corners, flattened to a polygon because QRegion holds no curves; a maximised one gets no
    // mask at all.
    m_radius = normal() ? kRadius : 0;
    m_chrome->setProperty("cornerRadius", m_radius);
    if (m_radius > 0) {
        QPainterPath path;
        path.addRoundedRect(QRectF(m_window->rect()), m_radius, m_radius);
        m_window->setMask(QRegion(path.toFillPolygon().toPolygon()));
    } else {
        m_window->clearMask();
    }
}

bool FloatingWindowChrome::eventFilter(QObject *watched, QEvent *event)
{
    // Because the filter sits on the application it sees every object's events; the window's own
    // resizes and state changes recompute the shape but still pass on.
    if (watched == m_window
        && (event->type() == QEvent::Resize || event->type() == QEvent::WindowStateChange)) {
        refresh();
        return false;
    }
    auto *widget = qobject_cast<QWidget *>(watched);
    // Events of objects that are not widgets of this window pass untouched.
    if (!widget || widget->window() != m_window || !widget->isWidgetType())
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!normal() || mouse->button() != Qt::LeftButton)
            return false;
        const QPointF at = m_window->mapFromGlobal(mouse->globalPosition());
        const auto edge = ResizeEdge(at, QSizeF(m_window->size()));
        if (!edge)
            return false;
        // The press is consumed, so the widget under the edge does not also act on it.
        m_starter(m_window->windowHandle(), ToQtEdges(*edge));
        return true;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QPointF at = m_window->mapFromGlobal(mouse->globalPosition());
        // Moves over any widget of the window, with or without a button held, keep the window's
        // cursor in step with the band, and the event still reaches its widget.
        const auto edge = normal() ? ResizeEdge(at, QSizeF(m_window->size())) : std::nullopt;
        if (edge)
            m_window->setCursor(ResizeCursor(*edge));
        else
            m_window->unsetCursor();
        return false;
    }
    case QEvent::Leave:
        // Only leaving the window itself clears the cursor; leaving a child within it does not.
        if (watched == m_window)
            m_window->unsetCursor();
        return false;
    default:
        return false;
    }
}

} // namespace desktop
