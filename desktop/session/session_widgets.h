#pragma once

// The widgets a session view is made of: the Viewport that takes every key and pointer event
// for the remote computer, the Screen that draws the remote frame, the SessionShell top-level
// window that hosts one view at a time, and the frame worker that reads frames off the
// user-interface thread.
//
// Threads: the user-interface thread, except the frame reads, which run on the global pool.

#include "desktop/session/remote_window.h"

#include <QImage>
#include <QScrollArea>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace desktop {

// The session's dark background (#101820, as the theme maps it) behind a widget.
void SessionBackground(QWidget *widget);

// Takes every key, Tab and Alt combinations included, and hands it to its view.
class SessionViewport : public QWidget
{
public:
    SessionViewport(RemoteWindow &view, QWidget *parent);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    RemoteWindow &m_view;
};

// Draws the frame: in "fit" uniformly scaled and centred in its whole area, in "actual" at its
// own size (the widget then has the frame's size inside the scroll area). It paints every pixel
// of what it updates (the bars beside the frame in the background colour), so nothing behind it
// is drawn again for a new frame, and a new frame updates only the frame's rectangle.
class SessionScreen : public QWidget
{
public:
    explicit SessionScreen(QWidget *parent);
    // The image stays the view's; it must live until it is replaced or cleared.
    void SetImage(const QImage *image);
    void SetActual(bool actual);
    // The image's pixels changed: draws it again.
    void FrameChanged();
    // Where the image is drawn, in widget pixels.
    QRect ImageRect() const;
    // Scheduled repaints, and those that showed pixels not shown before (for the benchmark).
    int Paints() const { return m_paints; }
    int FramesShown() const { return m_framesShown; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const QImage &scaledTo(QSize size);

    const QImage *m_image = nullptr;
    bool m_actual = false;
    int m_paints = 0;
    int m_framesShown = 0;
    // Counts image changes: a scaled copy is made once per frame and target size.
    std::uint64_t m_serial = 1;
    std::uint64_t m_shownSerial = 0;
    std::uint64_t m_scaledSerial = 0;
    QImage m_scaled;
};

// The toolbar card's row: as wide as its items where the card allows, scrolled sideways where
// it does not. Its height is the items' height and, while shown, the scroll bar's; it follows
// the items on its own.
class ToolbarScroll : public QScrollArea
{
public:
    explicit ToolbarScroll(QWidget *parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// Reads the newest announced section, one read and paint at a time: a wake-up during a read
// leaves one more read pending, which then takes the newest name. The picture buffer is
// reused between reads of one size.
class FrameWorker
{
public:
    FrameWorker(RemoteWindow &view, RemoteWindow::FrameReader reader);
    ~FrameWorker();
    FrameWorker(const FrameWorker &) = delete;
    FrameWorker &operator=(const FrameWorker &) = delete;

    void Wake();

private:
    struct Shared;
    void run();
    void finished(const std::string &section, Outcome<NativeFrames::Frame> frame,
        std::vector<std::uint8_t> buffer);

    RemoteWindow &m_view;
    RemoteWindow::FrameReader m_reader;
    std::shared_ptr<Shared> m_shared;
    std::vector<std::uint8_t> m_buffer;
    bool m_busy = false;
    bool m_pending = false;
};

// The top-level window of one or more sessions; shows one view at a time.
class SessionShell : public QWidget
{
public:
    SessionShell();
    ~SessionShell() override;

    RemoteWindow *Content() const { return m_content; }
    // Puts the view in (or takes the current one out with nullptr).
    void SetContent(RemoteWindow *view);
    void ToggleFullscreen();
    bool FullScreen() const { return isFullScreen(); }
    // Brings the window to the front.
    void Foreground();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QPointer<RemoteWindow> m_content;
    Qt::WindowStates m_savedState = Qt::WindowNoState;
    bool m_sized = false;
};

} // namespace desktop
