/*
 * Builds and runs the owner's session indicator bar and the buttons it paints. create hides the
 * wallpaper on the wallpaper worker, sizes and masks a frameless on-top window, enters it in the
 * bar registry, marks it for capture, adds the disconnect and chat buttons, starts the pointer
 * source and the label timer, and shows the bar last. IndicatorShared ties the bar to the code
 * that started it: requestDisconnect queues its disconnect callback, and finish undoes the setup,
 * restoring the wallpaper on the worker before it signals raiseDone. showPointerMenu offers the
 * two pointer-block toggles from the bar's context menu.
 */
#include "internal/hostui/hostui.h"
#include "internal/hostui/theme.h"
#include "internal/hostui/wallpaper.h"
#include "internal/hostui/widgets.h"
#include "internal/platform/identity.h"
#include "internal/platform/pointer_source.h"
#include "internal/platform/wallpaper.h"
#include "internal/pointercontrol/manager.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWidgetAction>

namespace hostui {

inline constexpr char kBlockedText[] = "Mysz zablokowana (Esc)";

// Bar buttons are set to take no keyboard focus, so clicking them does not pull focus into the
// bar, whose window is itself created not to accept focus.
OverlayButton::OverlayButton(Kind kind, const QString &text, const QFont &font, QWidget *parent)
    : QPushButton(text, parent)
    , m_kind(kind)
{
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    if (kind == Kind::BarDisconnect || kind == Kind::BarChat)
        setFocusPolicy(Qt::NoFocus);
}

// Bar buttons only know pressed or not and get a fully rounded corner, e.g. 14 for a 28-pixel-high
// button. Primary and Secondary pick their state in the order disabled, pressed, hovered, normal,
// so a disabled button is never drawn as pressed or hovered.
void OverlayButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const bool pressed = isDown();
    ButtonColors colors;
    QColor background = kChatBackground;
    int corner = 12;
    switch (m_kind) {
    case Kind::BarDisconnect:
    case Kind::BarChat:
        colors = barButtonColors(m_kind == Kind::BarDisconnect, pressed);
        background = kBarColor;
        corner = height() / 2;
        break;
    case Kind::Primary:
    case Kind::Secondary: {
        ButtonState state = ButtonState::Normal;
        if (!isEnabled())
            state = ButtonState::Disabled;
        else if (pressed)
            state = ButtonState::Pressed;
        else if (m_hovered)
            state = ButtonState::Hovered;
        colors = buttonColors(m_kind == Kind::Primary, state);
        break;
    }
    }
    // The whole rectangle is first filled with the surrounding colour, so the area outside the
    // rounded card matches the bar or chat window behind it.
    painter.fillRect(rect(), background);
    themeCard(painter, 0, 0, width(), height(), colors.fill, colors.border, corner);
    indicatorText(painter, text(), rect(), font(), colors.text, true);
    // Only dialog buttons draw the dotted focus frame, since bar buttons are set to take no focus.
    if (hasFocus() && m_kind != Kind::BarDisconnect && m_kind != Kind::BarChat) {
        painter.setPen(QPen(colors.text, 1, Qt::DotLine));
        painter.drawRect(rect().adjusted(4, 4, -5, -5));
    }
}

// A disabled button gets the plain arrow, so it does not look clickable; re-enabling brings the
// pointing hand back.
void OverlayButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange)
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QPushButton::changeEvent(event);
}

// m_hovered feeds the Hovered state that paintEvent reads, and update repaints with it.
void OverlayButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QPushButton::enterEvent(event);
}

void OverlayButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QPushButton::leaveEvent(event);
}

// Tool, frameless, on-top and no-focus flags let the bar float over the desktop without taking
// focus from the owner's applications. The shared state is given the bar as soon as it exists.
IndicatorBar::IndicatorBar(std::shared_ptr<IndicatorShared> shared,
    std::shared_ptr<const controllerlabel::ControllerLabel> label)
    : QWidget(nullptr,
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
            | Qt::WindowDoesNotAcceptFocus)
    , m_shared(std::move(shared))
    , m_label(std::move(label))
{
    m_shared->bar = this;
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Halcyra Remote session indicator"));
    setObjectName(QStringLiteral("ownerIndicator"));
}

// finish is guarded by m_finished, so deleting a bar that was already finished does nothing more.
IndicatorBar::~IndicatorBar()
{
    finish();
}

// Falls back to the primary screen and, with no screen at all, to a rectangle of the bar's own
// size at the origin, so drag and rearrange always have an area to clamp to.
QRect IndicatorBar::workArea() const
{
    QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, m_size.width, m_size.height);
}

// Must run on the GUI thread. A failure returns with part of the setup done; finish undoes only
// what was reached, checking m_registered and m_source.
base::Status IndicatorBar::create()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return base::fail("create owner indicator: no screen");

    // The wallpaper goes first, off this thread; a failure leaves it as it is.
    auto wallpaper = hooks().wallpaper ? hooks().wallpaper() : platform::GnomeWallpaper();
    const bool serviceAccount
        = (hooks().identity ? *hooks().identity : platform::SystemIdentity()).isSystem();
    const QString marker = hooks().wallpaperMarker.empty()
        ? wallpaperMarkerPath()
        : QString::fromStdString(hooks().wallpaperMarker);
    // The restore function is shared with the worker task. It stays empty when hideWallpaper
    // fails, and finish then only signals done without restoring anything.
    m_restoreWallpaper = std::make_shared<std::function<void()>>();
    WallpaperWorker::instance().post(
        [wallpaper, serviceAccount, marker, restore = m_restoreWallpaper] {
            if (auto hidden = hideWallpaper(wallpaper, serviceAccount, marker))
                *restore = std::move(*hidden);
        });
    // Sizes are logical pixels; Qt's device pixel ratio does the system's scaling.
    m_dpi = kBaseDpi;
    // m_dragTop starts at the initial top, so a later drag keeps the bar at that height.
    const QRect place = initialBar(screen->geometry(), screen->availableGeometry(), m_dpi);
    m_size = {place.width(), place.height()};
    m_dragTop = place.y();
    setGeometry(place);
    setFixedSize(m_size.width, m_size.height);
    m_font = overlayFont(600, m_dpi);
    // The mask makes the window a rounded rectangle whose radii are half of barCornerEllipse at
    // this DPI; rearrange builds the same mask again for each new size.
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, m_size.width + 1, m_size.height + 1),
        barCornerEllipse(m_dpi) / 2.0, barCornerEllipse(m_dpi) / 2.0);
    setMask(QRegion(path.toFillPolygon().toPolygon()));

    // winId makes the native window exist now, so markForCapture can give it its X11 class before
    // the bar is ever shown.
    winId();
    // The bar enters the registry before any later step can fail; m_registered tells finish to
    // remove it again.
    registry().bars.push_back(this);
    m_registered = true;
    if (auto status = markForCapture(this, kIndicatorClass); !status)
        return base::fail(
            base::Error("exclude owner indicator from capture: " + status.error().describe()));

    m_disconnect = new OverlayButton(
        OverlayButton::Kind::BarDisconnect, QStringLiteral("× Rozłącz"), m_font, this);
    m_disconnect->setObjectName(QStringLiteral("disconnectButton"));
    m_chat = new OverlayButton(OverlayButton::Kind::BarChat, QStringLiteral("Czat"), m_font, this);
    m_chat->setObjectName(QStringLiteral("chatButton"));
    m_chat->hide();
    placeButtons();
    connect(m_disconnect, &QPushButton::clicked, this, [this] { requestDisconnect(); });
    // A click while no address is published does nothing. The address is copied into the queued
    // call, so a SetChatURL arriving in between does not change which window opens.
    connect(m_chat, &QPushButton::clicked, this, [this] {
        if (m_chatURL.empty())
            return;
        // Queued, so that opening the window never runs inside the button's click.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [url = m_chatURL] { (void)OpenChatURL(url); },
            Qt::QueuedConnection);
    });

    m_source = hooks().pointerSource ? hooks().pointerSource() : platform::NewX11PointerSource();
    if (!m_source)
        return base::fail("owner indicator input routing: no pointer source");
    // The callback passes on only whether each pointer event was injected.
    if (auto status = m_source->start([](platform::PointerOrigin origin) {
            notePointerOrigin(origin == platform::PointerOrigin::Injected);
        });
        !status)
        return base::fail(
            base::Error("owner indicator input routing: " + status.error().describe()));

    if (screen)
        connect(screen, &QScreen::availableGeometryChanged, this, [this] { rearrange(); });
    // The label is refreshed once now and then every labelPeriod, 500 ms unless the hooks change
    // it.
    m_timer.setInterval(hooks().labelPeriod);
    connect(&m_timer, &QTimer::timeout, this, [this] { refreshLabel(); });
    m_timer.start();
    refreshLabel();
    setSkipTaskbar(this);
    // show comes last, so a bar that failed any earlier step is never put on screen by create.
    show();
    return {};
}

// Runs its body once, through m_finished. Stale QPointers are erased together with this bar.
// raiseDone is signalled only after the wallpaper restore has run on the worker, so a wait on it
// covers the restore; with no wallpaper step it is signalled at once. deleteLater defers the
// deletion to the event loop.
void IndicatorBar::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_timer.stop();
    if (m_source)
        m_source->stop();
    if (m_registered) {
        auto &bars = registry().bars;
        std::erase_if(
            bars, [this](const QPointer<IndicatorBar> &bar) { return !bar || bar == this; });
    }
    hide();
    if (m_restoreWallpaper) {
        WallpaperWorker::instance().post([restore = m_restoreWallpaper, shared = m_shared] {
            if (*restore)
                (*restore)();
            shared->raiseDone();
        });
    } else {
        m_shared->raiseDone();
    }
    deleteLater();
}

void IndicatorBar::placeButtons()
{
    if (m_disconnect)
        m_disconnect->setGeometry(barDisconnectButton(m_size, m_dpi));
    if (m_chat)
        m_chat->setGeometry(barChatButton(m_size, m_dpi));
}

// Recomputes size and place from the current geometry and the new work area, then redoes the fixed
// size, mask and button places as create does.
void IndicatorBar::rearrange()
{
    const QRect place = rearrangedBar(geometry(), workArea(), m_dpi);
    m_size = {place.width(), place.height()};
    m_dragTop = place.y();
    setFixedSize(m_size.width, m_size.height);
    move(place.topLeft());
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, m_size.width + 1, m_size.height + 1),
        barCornerEllipse(m_dpi) / 2.0, barCornerEllipse(m_dpi) / 2.0);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
    placeButtons();
}

// The chat button shows only while an address is set; the empty text hides it again.
void IndicatorBar::setChatURL(const std::string &url)
{
    m_chatURL = url;
    if (m_chat)
        m_chat->setVisible(!url.empty());
}

void IndicatorBar::setPassThrough(bool injected)
{
    // std::exchange stores the new flag and returns the old one, so pass-through is switched only
    // on a change: false then true switches once, and a second true does nothing.
    if (std::exchange(m_passThrough, injected) != injected)
        setInputPassThrough(this, injected);
}

// Polled by the timer. It repaints only when the block flags or the controller text changed, and
// then only the bar's width minus px(194, m_dpi) from the left.
void IndicatorBar::refreshLabel()
{
    const auto flags = pointercontrol::ActiveState();
    const bool blocked = flags.local || flags.remote;
    const QString text = m_label ? QString::fromStdString(m_label->Text()) : QString();
    if (blocked == m_pointerBlocked && text == m_controllerText)
        return;
    m_pointerBlocked = blocked;
    m_controllerText = text;
    update(0, 0, m_size.width - px(194, m_dpi), m_size.height);
}

QString IndicatorBar::shownText() const
{
    // While either pointer is blocked, the block notice replaces the controller's text.
    return m_pointerBlocked ? QString::fromUtf8(kBlockedText) : m_controllerText;
}

void IndicatorBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), kBarColor);
    themeLogo(painter, barLogoRect(m_dpi));
    indicatorText(painter, shownText(), barLabelRect(m_size, m_dpi), m_font, Qt::white, false);
}

void IndicatorBar::closeEvent(QCloseEvent *event)
{
    // A close request asks for the disconnect; the bar goes when its owner stops it.
    event->ignore();
    requestDisconnect();
}

void IndicatorBar::requestDisconnect()
{
    // disconnectStarted is atomic and shared, so only the first of any number of clicks or close
    // requests queues the callback. Queuing it on the application object keeps it out of the bar's
    // own event handling.
    if (m_shared->disconnectStarted.exchange(true))
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [shared = m_shared] { shared->disconnect(); },
        Qt::QueuedConnection);
}

void IndicatorBar::contextMenuEvent(QContextMenuEvent *event)
{
    showPointerMenu(this, event->globalPos());
}

// Only a left press that barHit classifies as Drag starts a drag; barHit also weighs whether the
// chat button shows and whether pass-through is on.
void IndicatorBar::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton
        || barHit(event->position().toPoint(), m_size, m_dpi, m_chat && m_chat->isVisible(),
               m_passThrough)
            != BarHit::Drag)
        return;
    // The drag keeps the top where it was when the drag began, inside the work area.
    m_dragging = true;
    // The offset is the pointer's distance from the bar's left edge. A press at x 700 on a bar at
    // 600 keeps 100, so a move to 750 asks draggedBar for a left edge of 650.
    m_dragOffset = event->globalPosition().toPoint().x() - x();
    m_dragTop = dragTop(y(), workArea(), m_size.height);
}

void IndicatorBar::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging)
        return;
    const QRect place = draggedBar(
        event->globalPosition().toPoint().x() - m_dragOffset, workArea(), m_dragTop, m_size);
    move(place.topLeft());
}

void IndicatorBar::mouseReleaseEvent(QMouseEvent *)
{
    m_dragging = false;
}

// Does nothing while pointer control is inactive. Each toggle flips one flag and keeps the other
// as it was when the menu opened.
void showPointerMenu(QWidget *bar, QPoint globalPos)
{
    const auto flags = pointercontrol::ActiveState();
    if (!flags.active)
        return;
    // On the heap and guarded, the bar too: the session may end while the menu is open, and the
    // bar's deletion, run inside the menu's own event loop, takes its child menu along.
    QPointer<QWidget> owner(bar);
    QPointer<QMenu> menu = new QMenu(bar);
    menu->setObjectName(QStringLiteral("pointerMenu"));
    QAction *local = menu->addAction(QStringLiteral("Blokuj mysz przy tym komputerze"));
    local->setCheckable(true);
    local->setChecked(flags.local);
    QAction *remote = menu->addAction(QStringLiteral("Blokuj mysz sterującego"));
    remote->setCheckable(true);
    remote->setChecked(flags.remote);
    // An explanation, not a command: a plain line that cannot be chosen.
    auto *line = new QWidgetAction(menu);
    auto *label = new QLabel(QStringLiteral("Esc odblokowuje obie myszy"));
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(8, 4, 8, 4);
    line->setDefaultWidget(label);
    menu->addAction(line);

    QAction *chosen = menu->exec(globalPos);
    // A menu that went with its bar answers nothing.
    if (!menu)
        return;
    if (chosen == local)
        pointercontrol::SetActive(!flags.local, flags.remote);
    else if (chosen == remote)
        pointercontrol::SetActive(flags.local, !flags.remote);
    // Deleted here rather than left to its parent, so repeated openings do not pile up menus under
    // the bar.
    delete menu.data();
    if (!owner)
        return;
    // Applies the new block flags to the text at once instead of waiting for the next timer tick.
    if (auto *indicator = dynamic_cast<IndicatorBar *>(bar))
        indicator->refreshLabel();
    bar->update();
}

} // namespace hostui
