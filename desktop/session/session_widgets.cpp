/*
 * Builds the widgets of a session view: a Viewport that sends every key to its RemoteWindow, a
 * Screen that paints the remote frame, a sideways-scrolling toolbar row, and the top-level shell
 * that holds one view. The view hands the Screen a frame pointer with SetImage and calls
 * FrameChanged for each new frame. Each of these calls raises m_serial. paintEvent then draws the
 * frame as is, stretches it up, or uses a box-filtered shrunk copy that is rebuilt only when the
 * serial or the target size changes. The shell sizes itself once, on its first show, and passes
 * close and deactivation to its content.
 */
#include "desktop/session/session_widgets.h"

#include "desktop/look/app_icon.h"
#include "desktop/look/appearance.h"
#include "desktop/session/session_geometry.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <libyuv.h>

#include <algorithm>
#include <cmath>

namespace desktop {

void SessionBackground(QWidget *widget)
{
    // Without auto-fill the palette's Window brush is never painted behind the widget.
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setBrush(QPalette::Window, *Appearance::Brush(QStringLiteral("#101820")));
    widget->setPalette(palette);
}

SessionViewport::SessionViewport(RemoteWindow &view, QWidget *parent)
    : QWidget(parent)
    , m_view(view)
{
    setFocusPolicy(Qt::StrongFocus);
    // With input methods off, presses arrive as plain key events and not as composed text.
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

bool SessionViewport::event(QEvent *event)
{
    // Every key belongs to the remote computer: no application shortcut takes it and Tab
    // does not move the focus.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        // Handled here before QWidget::event, which would otherwise turn Tab and Backtab into a
        // focus move.
        keyPressEvent(static_cast<QKeyEvent *>(event));
        return true;
    }
    return QWidget::event(event);
}

void SessionViewport::keyPressEvent(QKeyEvent *event)
{
    // The view gets first look at the key; a true result means it was used locally and is not
    // sent.
    if (m_view.sessionKeyDown(event))
        return;
    m_view.KeyDownRemote(event);
}

void SessionViewport::keyReleaseEvent(QKeyEvent *event)
{
    m_view.KeyUpRemote(event);
}

void SessionViewport::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    auto release = m_view.ReleaseInput();
    static_cast<void>(release);
}

bool SessionViewport::focusNextPrevChild(bool)
{
    // Refusing keeps the focus here when Tab reaches this widget by another path.
    return false;
}

SessionScreen::SessionScreen(QWidget *parent)
    : QWidget(parent)
{ }

void SessionScreen::SetImage(const QImage *image)
{
    m_image = image;
    // A new serial makes the cached scaled copy stale and lets the next paint count as a new
    // frame.
    ++m_serial;
    // Opaque only while a picture covers it; without one the Viewport behind must show.
    setAttribute(Qt::WA_OpaquePaintEvent, image != nullptr);
    if (!image)
        m_scaled = QImage();
    update();
}

void SessionScreen::SetActual(bool actual)
{
    m_actual = actual;
    update();
}

void SessionScreen::FrameChanged()
{
    ++m_serial;
    // Only the frame's rectangle is repainted; the bars beside it do not change between frames.
    update(ImageRect());
}

QRect SessionScreen::ImageRect() const
{
    if (!m_image || m_image->isNull())
        return {};
    const QSize image = m_image->size();
    if (m_actual)
        return QRect(QPoint(0, 0), image);
    // Example: widget 1000x600, image 1920x1080 gives s = min(0.5208, 0.5556) = 0.5208, so w =
    // 1000, h = lround(562.5) = 563, and the rectangle is (0, 18, 1000, 563).
    const double s = std::min(double(width()) / image.width(), double(height()) / image.height());
    // s is zero while the widget has no width or no height.
    if (s <= 0)
        return {};
    // The clamps keep the size at least 1 pixel and never wider or taller than the widget after
    // rounding.
    const int w = std::clamp(int(std::lround(image.width() * s)), 1, std::max(1, width()));
    const int h = std::clamp(int(std::lround(image.height() * s)), 1, std::max(1, height()));
    return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

const QImage &SessionScreen::scaledTo(QSize size)
{
    if (m_scaled.size() != size) {
        // A new size needs a new buffer; serial 0 forces a rescale, since m_serial starts at 1 and
        // only grows.
        m_scaled = QImage(size, QImage::Format_RGB32);
        m_scaledSerial = 0;
    }
    if (m_scaledSerial != m_serial) {
        // Averaged down in one pass into the kept image; the frame and the backing store share
        // the 32-bit layout, so drawing it is a plain copy.
        libyuv::ARGBScale(m_image->constBits(), int(m_image->bytesPerLine()), m_image->width(),
            m_image->height(), m_scaled.bits(), int(m_scaled.bytesPerLine()), size.width(),
            size.height(), libyuv::kFilterBox);
        m_scaledSerial = m_serial;
    }
    return m_scaled;
}

void SessionScreen::paintEvent(QPaintEvent *event)
{
    ++m_paints;
    // Without a picture the Viewport's own background shows (black once the session ended).
    if (!m_image || m_image->isNull())
        return;
    QPainter painter(this);
    const QRect target = ImageRect();
    // Opaque while it has a picture: the bars beside the frame are ours to fill.
    const QBrush &background = *Appearance::Brush(QStringLiteral("#101820"));
    // The repainted region minus the frame rectangle leaves just the side bars.
    for (const QRect &bar : event->region() - target)
        painter.fillRect(bar, background);
    // The update may have covered only bars, and then no frame pixels need drawing.
    if (target.isEmpty() || !event->region().intersects(target))
        return;
    // Repeated paints of one serial count as one frame shown.
    if (m_shownSerial != m_serial) {
        m_shownSerial = m_serial;
        ++m_framesShown;
    }
    // Scaling is uniform, so comparing widths alone tells shrinking from enlarging. Shrinking uses
    // the cached box-filtered copy, and enlarging lets QPainter stretch the frame.
    if (target.size() == m_image->size())
        painter.drawImage(target.topLeft(), *m_image);
    else if (target.width() < m_image->width())
        painter.drawImage(target.topLeft(), scaledTo(target.size()));
    else
        painter.drawImage(target, *m_image);
}

ToolbarScroll::ToolbarScroll(QWidget *parent)
    : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    // Lets the inner row grow to the viewport's width when the card is wider than its items.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::NoFocus);
    // Transparent, so the card behind shows through.
    viewport()->setAutoFillBackground(false);
    // The bar coming or going changes the height the row needs.
    horizontalScrollBar()->installEventFilter(this);
}

QSize ToolbarScroll::sizeHint() const
{
    QSize size = widget() ? widget()->sizeHint() : QSize(0, 0);
    if (horizontalScrollBar()->isVisibleTo(this))
        size.rheight() += horizontalScrollBar()->sizeHint().height();
    return size;
}

QSize ToolbarScroll::minimumSizeHint() const
{
    // Zero minimum width lets the row shrink and scroll, but its height is never cut below the
    // full hint.
    return QSize(0, sizeHint().height());
}

bool ToolbarScroll::eventFilter(QObject *watched, QEvent *event)
{
    // The items changed (shown, hidden, a new text), or the bar came or went: the width and
    // height the row needs changed with them.
    if ((watched == widget() && event->type() == QEvent::LayoutRequest)
        || (watched == horizontalScrollBar()
            && (event->type() == QEvent::Show || event->type() == QEvent::Hide)))
        updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

SessionShell::SessionShell()
    : QWidget(nullptr)
{
    setObjectName(QStringLiteral("SessionShell"));
    // An accepted close deletes the shell.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(AppIcon());
    setMinimumSize(640, 440);
    resize(1280, 850);
    SessionBackground(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

SessionShell::~SessionShell() = default;

void SessionShell::SetContent(RemoteWindow *view)
{
    // Setting the same view again would remove and re-add it for nothing.
    if (m_content == view)
        return;
    if (m_content) {
        layout()->removeWidget(m_content);
        m_content->hide();
        // Unparenting keeps the old view alive when the shell is destroyed.
        m_content->setParent(nullptr);
    }
    m_content = view;
    if (view) {
        view->setParent(this);
        layout()->addWidget(view);
        view->show();
    }
}

void SessionShell::ToggleFullscreen()
{
    if (isFullScreen()) {
        setWindowState(m_savedState);
        return;
    }
    // The full-screen bit is dropped from the saved state, so leaving full screen returns to a
    // maximized or normal window.
    m_savedState = windowState() & ~Qt::WindowFullScreen;
    setWindowState(windowState() | Qt::WindowFullScreen);
}

void SessionShell::Foreground()
{
    raise();
    activateWindow();
}

void SessionShell::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show sizes the window; later shows keep the user's size.
    if (m_sized)
        return;
    m_sized = true;
    if (QScreen *screen = this->screen()) {
        // Qt reports logical pixels; the physical area is that times the ratio.
        const double ratio = screen->devicePixelRatio();
        // Example: 1920x1040 logical pixels at ratio 1.5 give a physical area of 2880x1560.
        const QSize area = screen->availableGeometry().size() * ratio;
        resize(SessionGeometry::ShellSize(area, ratio));
    }
}

void SessionShell::closeEvent(QCloseEvent *event)
{
    // The content may refuse the close, and then the window stays open.
    if (m_content && !m_content->HostClosing()) {
        event->ignore();
        return;
    }
    event->accept();
    if (RemoteWindow *view = m_content)
        view->RaiseClosed();
}

void SessionShell::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Tells the content only when the shell has lost activation, not when it gains it.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && m_content)
        m_content->HostDeactivated();
}

} // namespace desktop
