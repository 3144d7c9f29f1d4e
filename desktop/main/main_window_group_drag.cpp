// Dragging a saved computer onto a group of the computers page. A left press on a row or tile
// makes it a candidate; the window's own pointer events, seen before any widget gets them, turn
// the candidate into a drag once the pointer has moved 7 px (both axes added), follow it with a
// ghost and the group header under it, and drop it on release. Escape, the window losing focus
// or hiding, and a change of scope cancel it; the release that ends a drag never also clicks.

#include "desktop/main/main_window.h"

#include "desktop/look/appearance.h"
#include "desktop/look/event_hook.h"
#include "desktop/look/icons.h"
#include "desktop/main/computer_group_store.h"
#include "desktop/main/computers_directory.h"
#include "desktop/shell/ui_text.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace desktop {

namespace {

using base::json::TextOf;
using base::json::Value;

// A drag starts this far from the press, the two axis distances added.
constexpr int kDragDistance = 7;

// The header's rectangle in window coordinates holds the point, edges included.
bool covers(const QWidget *header, const QWidget *window, const QPoint &point)
{
    const QPoint at = window->mapFromGlobal(header->mapToGlobal(QPoint(0, 0)));
    return point.x() >= at.x() && point.x() <= at.x() + header->width() && point.y() >= at.y()
        && point.y() <= at.y() + header->height();
}

} // namespace

bool MainWindow::InteractiveContactSource(const QWidget *source, const QWidget *root)
{
    for (const QWidget *w = source; w && w != root; w = w->parentWidget()) {
        // The applications list's expander is a plain widget that takes its own clicks.
        if (qobject_cast<const QAbstractButton *>(w) || qobject_cast<const QLineEdit *>(w)
            || qobject_cast<const QTextEdit *>(w)
            || w->objectName() == QLatin1String("DeviceApplicationsMore"))
            return true;
    }
    return false;
}

void MainWindow::AttachComputerDrag(QWidget *element, const std::string &deviceId)
{
    element->setProperty("tag", QString::fromStdString(deviceId));
    element->installEventFilter(
        new EventHook(element, [this, element, deviceId](QObject *, QEvent *event) {
            if (event->type() != QEvent::MouseButtonPress)
                return false;
            auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() != Qt::LeftButton
                || InteractiveContactSource(element->childAt(mouse->position().toPoint()), element))
                return false;
            watchDragWindow();
            // Nothing is captured until the pointer has moved far enough.
            m_dragDevice = deviceId;
            m_dragSource = element;
            m_pressPoint = mapFromGlobal(mouse->globalPosition().toPoint());
            return false;
        }));

    // The menu is built at each opening, so it shows the presence and groups of that moment.
    element->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(element, &QWidget::customContextMenuRequested, this,
        [this, element, deviceId](const QPoint &at) {
            QMenu *menu = nullptr;
            for (const Value &contact : m_contacts) {
                if (contact.is_object() && TextOf(contact, "id") == deviceId) {
                    const directory::Presence p = directory::PresenceOf(m_presence, deviceId);
                    menu = DeviceMenu(contact, p.Active() && (!p.busy || SessionOf(deviceId)));
                    break;
                }
            }
            if (!menu) {
                menu = new QMenu(this);
                menu->addMenu(GroupMoveMenu(deviceId, menu));
            }
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(element->mapToGlobal(at));
        });
}

// The window's own events reach the hook before any widget: the pointer is followed wherever it
// is, and a drag's events never reach the controls under it.
void MainWindow::watchDragWindow()
{
    if (!m_dragHook) {
        m_dragHook = std::make_unique<EventHook>(nullptr,
            [this](QObject *watched, QEvent *event) { return computerDragEvent(watched, event); });
        installEventFilter(m_dragHook.get());
    }
    QWindow *handle = windowHandle();
    if (handle && handle != m_dragWindow) {
        if (m_dragWindow)
            m_dragWindow->removeEventFilter(m_dragHook.get());
        handle->installEventFilter(m_dragHook.get());
        m_dragWindow = handle;
    }
}

bool MainWindow::computerDragEvent(QObject *watched, QEvent *event)
{
    // A source deleted under the drag ends it.
    if (m_draggingComputer && !m_dragSource)
        CancelComputerDrag();
    if (watched == this) {
        if ((event->type() == QEvent::WindowDeactivate || event->type() == QEvent::Hide)
            && m_dragSource)
            CancelComputerDrag();
        return false;
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // A stale candidate goes before the press registers its own.
        if (!m_draggingComputer)
            m_swallowClick = false;
        if (m_dragSource && !m_draggingComputer)
            CancelComputerDrag();
        return false;
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        return dragPointerMove(mapFromGlobal(mouse->globalPosition().toPoint()), mouse->buttons());
    }
    case QEvent::MouseButtonRelease:
        return dragPointerRelease();
    case QEvent::KeyPress:
        if (m_draggingComputer && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            CancelComputerDrag();
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool MainWindow::dragPointerMove(const QPoint &point, Qt::MouseButtons buttons)
{
    if (!m_dragSource)
        return false;
    if (!buttons.testFlag(Qt::LeftButton)) {
        // The release went elsewhere: the capture was lost, and the drag with it.
        if (m_draggingComputer)
            CancelComputerDrag();
        return false;
    }
    if (!m_draggingComputer) {
        if ((point - m_pressPoint).manhattanLength() < kDragDistance)
            return false;
        startComputerDrag();
    }
    m_dropTarget = nullptr;
    std::string target;
    for (const auto &[header, id] : m_dropTargets) {
        if (header->isVisible() && covers(header, this, point)) {
            m_dropTarget = header;
            target = id;
            break;
        }
    }
    paintDropTargets();
    if (!m_dropTarget) {
        DragGhostTarget->setText(t("Upuść na grupę"));
    } else {
        const ComputerGroup *group = groupById(target);
        DragGhostTarget->setText(t("Przenieś do") + QStringLiteral(": ")
            + (target.empty() || !group ? t("Bez grupy")
                                        : QString::fromStdString(group->Name.value_or(""))));
    }
    const QPoint q = DragOverlay->mapFrom(this, point);
    DragGhost->adjustSize();
    DragGhost->move(std::clamp(q.x() + 16, 0, std::max(0, DragOverlay->width() - 310)),
        std::clamp(q.y() + 18, 0, std::max(0, DragOverlay->height() - 80)));
    const QCursor cursor(m_dropTarget ? Qt::DragMoveCursor : Qt::ForbiddenCursor);
    if (!std::exchange(m_dragCursor, true))
        QGuiApplication::setOverrideCursor(cursor);
    else
        QGuiApplication::changeOverrideCursor(cursor);
    return true;
}

void MainWindow::startComputerDrag()
{
    m_draggingComputer = true;
    m_dragSource->grabMouse();
    m_dragGrabbed = true;
    auto *fade = new QGraphicsOpacityEffect(m_dragSource);
    fade->setOpacity(0.45);
    m_dragSource->setGraphicsEffect(fade);

    if (!DragGhostIcon->layout()) {
        auto *holder = new QHBoxLayout(DragGhostIcon);
        holder->setContentsMargins(0, 0, 0, 0);
        holder->addWidget(Icons::MakeGlyph(QStringLiteral("monitor"), false, 20, DragGhostIcon));
    }
    QString name = QString::fromStdString(m_dragDevice);
    for (const Value &contact : m_contacts) {
        if (contact.is_object() && TextOf(contact, "id") == m_dragDevice
            && !TextOf(contact, "name").empty())
            name = QString::fromStdString(TextOf(contact, "name"));
    }
    DragGhostName->setToolTip(name);
    DragGhostName->setText(DragGhostName->fontMetrics().elidedText(
        name, Qt::ElideRight, DragGhost->maximumWidth() - 58));
    // Coloured at each drag, so the ghost follows the theme of the moment.
    DragGhost->setStyleSheet(
        QStringLiteral("QFrame#DragGhost { border-radius: 12px; border: 1px solid #7DBDE6; "
                       "background: %1; }")
            .arg(Appearance::Brush(QStringLiteral("#E9F2FA"))->color().name()));
    DragGhost->show();
    DragGhost->raise();
    DragOverlay->raise();
}

// Every header's border: thick and blue under the pointer, thin otherwise.
void MainWindow::paintDropTargets()
{
    for (const auto &[header, id] : m_dropTargets)
        styleGroupHeader(header, header == m_dropTarget);
}

bool MainWindow::dragPointerRelease()
{
    if (!m_dragSource) {
        // The release after Escape: it still must not click.
        if (m_swallowClick)
            QTimer::singleShot(0, this, [this] { m_swallowClick = false; });
        return false;
    }
    const std::string device = m_dragDevice;
    std::optional<std::string> target;
    for (const auto &[header, id] : m_dropTargets) {
        if (m_dropTarget && header == m_dropTarget)
            target = id;
    }
    const bool dragged = m_draggingComputer;
    CancelComputerDrag();
    if (!dragged)
        return false;
    m_swallowClick = true;
    if (target)
        (void)MoveComputerToGroup(device, *target); // a refused move has shown its notice
    // Cleared once this release has been delivered. The release goes on, so the toolkit ends
    // its own press; every click on the way skips it while swallow click is set.
    QTimer::singleShot(0, this, [this] { m_swallowClick = false; });
    return false;
}

void MainWindow::CancelComputerDrag()
{
    m_swallowClick = m_swallowClick || m_draggingComputer;
    if (m_dragSource) {
        if (qobject_cast<QGraphicsOpacityEffect *>(m_dragSource->graphicsEffect()))
            m_dragSource->setGraphicsEffect(nullptr);
        if (m_dragGrabbed && QWidget::mouseGrabber() == m_dragSource)
            m_dragSource->releaseMouse();
    }
    m_dragGrabbed = false;
    m_dragDevice.clear();
    m_dragSource = nullptr;
    m_dropTarget = nullptr;
    m_draggingComputer = false;
    paintDropTargets();
    DragGhost->hide();
    if (std::exchange(m_dragCursor, false))
        QGuiApplication::restoreOverrideCursor();
}

} // namespace desktop
