/*
 * Draws the bundled SVG onto a transparent square pixmap at each listed size and adds each pixmap
 * to one icon; an invalid SVG yields an empty icon.
 */
#include "desktop/look/app_icon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace desktop {

QIcon AppIcon()
{
    QSvgRenderer renderer(QStringLiteral(":/look/halcyra.svg"));
    QIcon icon;
    if (!renderer.isValid())
        return icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace desktop
