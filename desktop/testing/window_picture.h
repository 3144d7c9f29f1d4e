#pragma once

// Testing builds: a picture of a shown top-level window as the person at the screen sees it. On
// an X server it is the screen's own pixels where the window is, read back from the root window
// (what the server shows, with or without a compositing manager), with the parts outside the
// window's shape left transparent; on other platforms (offscreen) it is the window's own
// rendering. The README's pictures and the demo's are taken with it. Header only; the
// user-interface thread.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QWidget>

namespace desktop {

inline QImage WindowPicture(QWidget &window)
{
    QScreen *screen = window.screen();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !screen)
        return window.grab().toImage();
    // What is painted reaches the server before the screen is read: both go over the one
    // connection, in order.
    window.repaint();
    const QRect frame = window.frameGeometry();
    const QPoint at = frame.topLeft() - screen->geometry().topLeft();
    QImage image = screen->grabWindow(0, at.x(), at.y(), frame.width(), frame.height())
                       .toImage()
                       .convertToFormat(QImage::Format_ARGB32);
    if (!window.mask().isEmpty()) {
        const QRegion shape
            = window.mask().translated(window.geometry().topLeft() - frame.topLeft());
        QPainter painter(&image);
        painter.setClipRegion(QRegion(image.rect()).subtracted(shape));
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillRect(image.rect(), Qt::transparent);
    }
    return image;
}

} // namespace desktop
