#pragma once

// Makes a borderless window a floating one: resizable from a 6-pixel band along its edges, with
// rounded corners while it is in the normal state where the window system can show them
// (translucent windows), square ones elsewhere. The chrome is the window's outer frame widget.
//
// The returned object is a child of the window and keeps its handlers for the window's life.

#include <QObject>

#include <functional>

class QWidget;
class QWindow;

namespace desktop {

class FloatingWindowChrome : public QObject
{
public:
    // Starts the window system's resize drag; Qt's startSystemResize by default.
    using ResizeStarter = std::function<bool(QWindow *, Qt::Edges)>;

    static FloatingWindowChrome *Attach(QWidget *window, QWidget *chrome);

    void SetResizeStarter(ResizeStarter starter) { m_starter = std::move(starter); }
    // The corner radius the chrome has now (10 normal and translucent, else 0).
    int CornerRadius() const { return m_radius; }
    // Whether rounded corners can show on this platform.
    bool Translucent() const { return m_translucent; }

    // The window manager's attribute call of the other platform: nothing to do here.
    static void DwmSetWindowAttribute(QWidget *window, int attribute, unsigned value);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FloatingWindowChrome(QWidget *window, QWidget *chrome);
    void refresh();
    bool normal() const;

    QWidget *m_window;
    QWidget *m_chrome;
    ResizeStarter m_starter;
    bool m_translucent = false;
    int m_radius = 0;
};

} // namespace desktop
