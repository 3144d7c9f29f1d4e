#include "desktop/look/floating_window_chrome.h"

#include "desktop/main/resize_edge.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>
#include <QWindow>

namespace desktop {
namespace {

constexpr int kRadius = 10;

// Rounded corners need a window whose corners can be transparent.
bool platformTranslucent()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("xcb") || platform == QLatin1String("wayland");
}

} // namespace

FloatingWindowChrome::FloatingWindowChrome(QWidget *window, QWidget *chrome)
    : QObject(window)
    , m_window(window)
    , m_chrome(chrome)
    , m_starter([](QWindow *handle, Qt::Edges edges) {
        return handle && handle->startSystemResize(edges);
    })
    , m_translucent(platformTranslucent())
{ }

FloatingWindowChrome *FloatingWindowChrome::Attach(QWidget *window, QWidget *chrome)
{
    auto *attached = new FloatingWindowChrome(window, chrome);
    window->setWindowFlag(Qt::FramelessWindowHint, true);
    // The edge cursor follows the pointer without a button held.
    window->setMouseTracking(true);
    chrome->setMouseTracking(true);
    if (attached->m_translucent) {
        window->setAttribute(Qt::WA_TranslucentBackground, true);
        window->setAutoFillBackground(false);
    }
    // Presses are seen before any child of the window sees them.
    qApp->installEventFilter(attached);
    chrome->installEventFilter(attached);
    attached->refresh();
    return attached;
}

void FloatingWindowChrome::DwmSetWindowAttribute(QWidget *, int, unsigned) { }

bool FloatingWindowChrome::normal() const
{
    return !(m_window->windowState()
        & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

void FloatingWindowChrome::refresh()
{
    const bool round = m_translucent && normal();
    m_radius = round ? kRadius : 0;
    m_chrome->setProperty("cornerRadius", m_radius);
    if (round) {
        QPainterPath path;
        path.addRoundedRect(QRectF(m_chrome->rect()), kRadius, kRadius);
        m_chrome->setMask(QRegion(path.toFillPolygon().toPolygon()));
    } else {
        m_chrome->clearMask();
    }
}

bool FloatingWindowChrome::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_chrome) {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
            refresh();
        return false;
    }
    if (watched == m_window && event->type() == QEvent::WindowStateChange) {
        refresh();
        return false;
    }
    auto *widget = qobject_cast<QWidget *>(watched);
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
        m_starter(m_window->windowHandle(), ToQtEdges(*edge));
        return true;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const QPointF at = m_window->mapFromGlobal(mouse->globalPosition());
        const auto edge = normal() ? ResizeEdge(at, QSizeF(m_window->size())) : std::nullopt;
        if (edge)
            m_window->setCursor(ResizeCursor(*edge));
        else
            m_window->unsetCursor();
        return false;
    }
    case QEvent::Leave:
        if (watched == m_window)
            m_window->unsetCursor();
        return false;
    default:
        return false;
    }
}

} // namespace desktop
