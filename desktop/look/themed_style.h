#pragma once

// A widget's own style sheet that names theme colours. The shared brushes change colour in place
// on a theme switch, but a colour written into a style sheet's text does not: the sheet is built
// now and built again after every switch, for as long as the widget lives.
//
// Threads: the user-interface thread only.

#include "desktop/look/appearance.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

namespace desktop {

inline void SetThemedStyleSheet(QWidget *widget, std::function<QString()> sheet)
{
    widget->setStyleSheet(sheet());
    Appearance::OnChanged(
        widget, [widget, sheet = std::move(sheet)] { widget->setStyleSheet(sheet()); });
}

// The current colour of a light-theme colour text.
inline QColor ThemeColor(const char *lightText)
{
    return Appearance::Brush(QString::fromLatin1(lightText))->color();
}

// The same, as a style sheet writes it.
inline QString ThemeColorName(const char *lightText)
{
    return ThemeColor(lightText).name();
}

} // namespace desktop
