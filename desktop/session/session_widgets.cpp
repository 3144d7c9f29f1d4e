#include "desktop/session/session_widgets.h"

#include "desktop/look/app_icon.h"
#include "desktop/look/appearance.h"
#include "desktop/session/session_geometry.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

namespace desktop {

void SessionBackground(QWidget *widget)
{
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
        keyPressEvent(static_cast<QKeyEvent *>(event));
        return true;
    }
    return QWidget::event(event);
}

void SessionViewport::keyPressEvent(QKeyEvent *event)
{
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
    return false;
}

SessionScreen::SessionScreen(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void SessionScreen::paintEvent(QPaintEvent *)
{
    ++m_paints;
    // Without a picture the Viewport's own background shows (black once the session ended).
    if (!m_image || m_image->isNull())
        return;
    QPainter painter(this);
    painter.fillRect(rect(), *Appearance::Brush(QStringLiteral("#101820")));
    if (m_actual) {
        painter.drawImage(QPoint(0, 0), *m_image);
        return;
    }
    const double s
        = std::min(double(width()) / m_image->width(), double(height()) / m_image->height());
    if (s <= 0)
        return;
    const QSizeF size(m_image->width() * s, m_image->height() * s);
    const QRectF target(
        QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, s < 1);
    painter.drawImage(target, *m_image);
}

SessionShell::SessionShell()
    : QWidget(nullptr)
{
    setObjectName(QStringLiteral("SessionShell"));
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
    if (m_content == view)
        return;
    if (m_content) {
        layout()->removeWidget(m_content);
        m_content->hide();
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
    if (m_sized)
        return;
    m_sized = true;
    if (QScreen *screen = this->screen()) {
        // Qt reports logical pixels; the physical area is that times the ratio.
        const double ratio = screen->devicePixelRatio();
        const QSize area = screen->availableGeometry().size() * ratio;
        resize(SessionGeometry::ShellSize(area, ratio));
    }
}

void SessionShell::closeEvent(QCloseEvent *event)
{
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
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && m_content)
        m_content->HostDeactivated();
}

} // namespace desktop
