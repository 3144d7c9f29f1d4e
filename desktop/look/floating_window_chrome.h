#pragma once

// Makes a borderless window a floating one: resizable from a 6-pixel band along its edges, with
// rounded corners while it is in the normal state and square ones when maximised, minimised or
// full screen. The window is opaque on every platform, filled with the theme's window background
// ("#F3F6FA" in the light theme); the corners come from the window's shape (a mask), which every
// window system shows, with or without a compositing manager. The chrome is the window's outer
// frame widget.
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
    // The corner radius the window's shape has now (10 in the normal state, else 0).
    int CornerRadius() const { return m_radius; }

    // The window manager's attribute call of the other platform: nothing to do here.
    static void DwmSetWindowAttribute(QWidget *window, int attribute, unsigned value);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FloatingWindowChrome(QWidget *window, QWidget *chrome);
    void refresh();
    void paintBackground();
    bool normal() const;

    QWidget *m_window;
    QWidget *m_chrome;
    ResizeStarter m_starter;
    int m_radius = 0;
};

} // namespace desktop
