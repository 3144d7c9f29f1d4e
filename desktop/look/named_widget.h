#pragma once

// A new child widget carrying its object name, by which style sheets and tests find it.
//
// Threads: the user-interface thread only.

#include <QString>
#include <QWidget>

namespace desktop {

template<class T>
T *named(const char *name, QWidget *parent)
{
    auto *widget = new T(parent);
    widget->setObjectName(QString::fromUtf8(name));
    return widget;
}

} // namespace desktop
