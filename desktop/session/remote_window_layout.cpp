// The session view's controls: the toolbar card, the Viewport with the remote image and its
// status, the Android bar and the connections rail beside a splitter.

#include "desktop/session/remote_window.h"

#include "desktop/look/app_icon.h"
#include "desktop/look/appearance.h"
#include "desktop/look/icons.h"
#include "desktop/session/session_styles.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/ui_text.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace desktop {

namespace {

// Builds the session view's widget tree and keeps its floating rail toggle in place. buildLayout
// puts a horizontal splitter inside the view, with a column holding the toolbar card above the
// Viewport, and the connections rail beside it; it calls buildToolbar, buildViewport and buildRail
// in that order because each step parents its widgets on members the earlier steps created. The
// Viewport stacks the scrolling remote image, the owner-cursor canvas, the status box and the
// Android bar in one grid cell. initializeSessionControls and initializeAndroidControls fill the
// built controls, installHandlers wires mouse tracking and event filters, and placeRailToggle,
// called from resizeEvent and on splitter moves, pins the toggle beside the rail.
QPushButton *toolbarButton(QWidget *parent, const char *name, const QString &icon, const char *text,
    std::function<void()> click)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QString::fromUtf8(name));
    // The session sheet selects on the dynamic "class" property; "icon" gives the plain
    // icon-button look, which callers may overwrite afterwards.
    button->setProperty("class", QStringLiteral("icon"));
    button->setIcon(Icons::Icon(icon, false));
    button->setIconSize(QSize(20, 20));
    button->setToolTip(t(text));
    button->setAccessibleName(t(text));
    // With NoFocus, a click on a toolbar button does not take keyboard focus from the widget that
    // holds it.
    button->setFocusPolicy(Qt::NoFocus);
    // The callback is moved into the lambda, and the connection uses parent as its context, so it
    // is dropped when parent is destroyed.
    QObject::connect(
        button, &QPushButton::clicked, parent, [click = std::move(click)] { click(); });
    return button;
}

} // namespace

// Must run before any other method here, since they all use the members it creates.
void RemoteWindow::buildLayout()
{
    setObjectName(QStringLiteral("RemoteWindow"));
    // Backgrounds come from the view's sheet, which follows the theme.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(SessionStyles::Sheet());
    // Re-applies the sheet on each appearance change; the view is the context, so the hook ends
    // with the view.
    Appearance::OnChanged(this, [this] { setStyleSheet(SessionStyles::Sheet()); });
    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    // m_layout is the splitter, not a QLayout; the column becomes its child 0 and the rail its
    // child 1.
    m_layout = new QSplitter(Qt::Horizontal, this);
    m_layout->setObjectName(QStringLiteral("SessionLayout"));
    m_layout->setHandleWidth(5);
    // With collapsing off, dragging the handle cannot shrink either the column or the rail to zero
    // width.
    m_layout->setChildrenCollapsible(false);
    root->addWidget(m_layout);
    m_column = new QWidget(m_layout);
    m_column->setObjectName(QStringLiteral("SessionColumn"));
    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // buildToolbar parents the card on m_column, so the column must exist before this call.
    buildToolbar();
    m_toolbarRow = new QHBoxLayout;
    // Centred at the top, the card takes its own width instead of stretching across the column.
    m_toolbarRow->addWidget(m_toolbarBorder, 0, Qt::AlignHCenter | Qt::AlignTop);
    column->addLayout(m_toolbarRow);
    buildViewport();
    // Stretch 1 gives the Viewport all of the column's spare height below the toolbar.
    column->addWidget(m_viewport, 1);
    m_layout->addWidget(m_column);
    // Runs last so that the rail is added to the splitter after the column and gets index 1, which
    // buildRail's stretch factors and handle(1) rely on.
    buildRail();
}

// The card holds a ToolbarScroll whose content row is the logo, the collapse toggle and m_toolbar.
// initializeSessionControls sets only m_toolbar's visibility from the saved preference, so the
// logo and the toggle stay in view either way.
void RemoteWindow::buildToolbar()
{
    m_toolbarBorder = new QFrame(m_column);
    m_toolbarBorder->setObjectName(QStringLiteral("ToolbarBorder"));
    auto *card = new QHBoxLayout(m_toolbarBorder);
    auto *scroll = new ToolbarScroll(m_toolbarBorder);
    scroll->setObjectName(QStringLiteral("ToolbarScroll"));
    card->addWidget(scroll);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("ToolbarContent"));
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    m_logo = new QLabel(content);
    m_logo->setObjectName(QStringLiteral("SessionLogo"));
    m_logo->setPixmap(AppIcon().pixmap(28, 28));
    m_logo->setAccessibleName(QStringLiteral("Halcyra Remote"));
    row->addWidget(m_logo);
    m_collapse = new QPushButton(content);
    m_collapse->setObjectName(QStringLiteral("CollapseToolbar"));
    m_collapse->setProperty("class", QStringLiteral("session-tab session-toggle"));
    m_collapse->setToolTip(t("Zwiń / rozwiń pasek"));
    m_collapse->setFocusPolicy(Qt::NoFocus);
    connect(m_collapse, &QPushButton::clicked, this, [this] { CollapseToolbarClick(); });
    row->addWidget(m_collapse);
    m_toolbar = new QWidget(content);
    m_toolbar->setObjectName(QStringLiteral("SessionToolbar"));
    auto *items = new QHBoxLayout(m_toolbar);
    items->setContentsMargins(0, 0, 0, 0);
    items->setSpacing(5);
    m_nameBox = new QWidget(m_toolbar);
    auto *nameRow = new QHBoxLayout(m_nameBox);
    nameRow->setContentsMargins(4, 0, 4, 0);
    m_remoteName = new QLabel(m_nameBox);
    m_remoteName->setObjectName(QStringLiteral("RemoteName"));
    // PlainText keeps a remote name that contains markup from being shown as rich text; the width
    // cap stops a long name from widening the card.
    m_remoteName->setTextFormat(Qt::PlainText);
    m_remoteName->setMaximumWidth(200);
    nameRow->addWidget(m_remoteName);
    items->addWidget(m_nameBox);
    m_settingsButton = toolbarButton(m_toolbar, "SessionSettingsButton", QStringLiteral("settings"),
        "Ustawienia sesji", [this] { SessionSettingsClick(); });
    m_actionsButton = toolbarButton(m_toolbar, "SessionActionsButton", QStringLiteral("actions"),
        "Akcje", [this] { ActionsClick(); });
    m_fullButton = toolbarButton(m_toolbar, "SessionFullButton", QStringLiteral("fullscreen"),
        "Powiększ obszar sterowania", [this] { FullWindowClick(); });
    m_chatButton = toolbarButton(m_toolbar, "SessionChatButton", QStringLiteral("session-chat"),
        "Czat", [this] { ChatClick(); });
    m_filesButton = toolbarButton(m_toolbar, "SessionFilesButton", QStringLiteral("files"), "Pliki",
        [this] { FilesClick(); });
    m_infoButton = toolbarButton(m_toolbar, "SessionInfoButton", QStringLiteral("info"),
        "Informacje o połączeniu", [this] { SessionInfoClick(); });
    // The buttons are added in this order; the overflow and disconnect buttons follow, so
    // disconnect ends the row.
    for (QPushButton *b : {m_settingsButton, m_actionsButton, m_fullButton, m_chatButton,
             m_filesButton, m_infoButton})
        items->addWidget(b);
    m_overflowButton = new QPushButton(QStringLiteral("⋯"), m_toolbar);
    m_overflowButton->setObjectName(QStringLiteral("SessionOverflowButton"));
    m_overflowButton->setProperty("class", QStringLiteral("roundMore"));
    m_overflowButton->setFixedWidth(36);
    m_overflowButton->setFocusPolicy(Qt::NoFocus);
    QFont font = m_overflowButton->font();
    font.setPixelSize(24);
    m_overflowButton->setFont(font);
    // Starts hidden; RefreshSessionOverflow runs at initialisation and on every resize.
    m_overflowButton->hide();
    connect(m_overflowButton, &QPushButton::clicked, this, [this] { SessionOverflowClick(); });
    items->addWidget(m_overflowButton);
    m_disconnectButton = toolbarButton(m_toolbar, "SessionDisconnectButton",
        QStringLiteral("disconnect"), "Rozłącz", [this] { DisconnectClick(); });
    // Replaces the "icon" class that toolbarButton set, so the sheet can style disconnect on its
    // own.
    m_disconnectButton->setProperty("class", QStringLiteral("neutralDisconnect"));
    items->addWidget(m_disconnectButton);
    row->addWidget(m_toolbar);
    // Called only after the content's layout is filled, because a scroll area sizes its widget
    // when it receives it.
    scroll->setWidget(content);
}

// All four overlays share grid cell (0, 0). Sibling widgets created later paint above earlier
// ones, so the order is image, cursor canvas, status, then the Android bar.
void RemoteWindow::buildViewport()
{
    m_viewport = new SessionViewport(*this, m_column);
    m_viewport->setObjectName(QStringLiteral("Viewport"));
    m_viewport->setAttribute(Qt::WA_StyledBackground);
    auto *grid = new QGridLayout(m_viewport);
    grid->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(m_viewport);
    m_scroll->setObjectName(QStringLiteral("DesktopScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Centres the screen when the picture is smaller than the scroll area.
    m_scroll->setAlignment(Qt::AlignCenter);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // Turning off fill here and on the screen lets the Viewport's styled background show through.
    m_scroll->viewport()->setAutoFillBackground(false);
    m_screen = new SessionScreen(m_scroll);
    m_screen->setObjectName(QStringLiteral("Screen"));
    m_scroll->setWidget(m_screen);
    // The scroll area fills its widget; the Viewport's background shows around the picture.
    m_screen->setAutoFillBackground(false);
    grid->addWidget(m_scroll, 0, 0);
    m_ownerCanvas = new QWidget(m_viewport);
    m_ownerCanvas->setObjectName(QStringLiteral("OwnerCursorCanvas"));
    // The canvas covers the whole image, so it must pass mouse events through to the screen
    // beneath it.
    m_ownerCanvas->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_ownerImage = new QLabel(m_ownerCanvas);
    m_ownerImage->setObjectName(QStringLiteral("OwnerCursorImage"));
    // Scaled contents stretch the cursor pixmap to whatever size the label is given.
    m_ownerImage->setScaledContents(true);
    m_ownerImage->hide();
    grid->addWidget(m_ownerCanvas, 0, 0);
    auto *statusBox = new QWidget(m_viewport);
    auto *stack = new QVBoxLayout(statusBox);
    stack->setSpacing(14);
    // The status starts with the connecting text; the box is centred in the cell, so it covers
    // only its own area.
    m_status = new QLabel(t("Łączenie…"), statusBox);
    m_status->setObjectName(QStringLiteral("ConnectionStatus"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setAlignment(Qt::AlignCenter);
    stack->addWidget(m_status, 0, Qt::AlignCenter);
    m_reconnectButton = new QPushButton(QStringLiteral("Połącz ponownie"), statusBox);
    m_reconnectButton->setObjectName(QStringLiteral("ReconnectButton"));
    // Hidden until ConnectionLost shows it, which happens only when a ReconnectFunction is set.
    m_reconnectButton->hide();
    connect(m_reconnectButton, &QPushButton::clicked, this, [this] { ReconnectClick(); });
    stack->addWidget(m_reconnectButton, 0, Qt::AlignCenter);
    grid->addWidget(statusBox, 0, 0, Qt::AlignCenter);
    m_androidNavigation = new QFrame(m_viewport);
    m_androidNavigation->setObjectName(QStringLiteral("AndroidNavigation"));
    m_androidButtons = new QWidget(m_androidNavigation);
    m_androidButtons->setObjectName(QStringLiteral("AndroidButtons"));
    auto *navigation = new QVBoxLayout(m_androidNavigation);
    navigation->addWidget(m_androidButtons);
    // androidButton appends to m_androidButtons->layout(), so this layout must exist before
    // initializeAndroidControls runs.
    auto *buttons = new QVBoxLayout(m_androidButtons);
    buttons->setSpacing(5);
    // Hidden at first; when it is shown, it sits at the right edge, vertically centred.
    m_androidNavigation->hide();
    grid->addWidget(m_androidNavigation, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    // Runs after m_scroll and m_screen exist, since sizing the image uses them.
    UpdateImageSize();
}

// The rail is splitter child 1. Stretch factor 0 makes extra width go to the column, and
// handle(1), the handle between the two, is hidden together with the rail at start.
void RemoteWindow::buildRail()
{
    m_rail = new QFrame(m_layout);
    m_rail->setObjectName(QStringLiteral("ConnectionsRail"));
    m_rail->setAutoFillBackground(true);
    // The layout installs itself on m_rail, so it is reached later through m_rail->layout().
    new QVBoxLayout(m_rail);
    m_rail->layout()->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_rail);
    m_layout->setStretchFactor(0, 1);
    m_layout->setStretchFactor(1, 0);
    m_layout->handle(1)->setObjectName(QStringLiteral("RailSplitter"));
    m_layout->handle(1)->hide();
    m_rail->hide();
    // The toggle is a direct child of the view and is not in any layout: it floats over the
    // content and only placeRailToggle positions it.
    m_railToggle = new QPushButton(this);
    m_railToggle->setObjectName(QStringLiteral("RailToggle"));
    m_railToggle->setProperty("class", QStringLiteral("session-tab rail-toggle"));
    m_railToggle->setToolTip(t("Twoje komputery"));
    m_railToggle->setAccessibleName(QStringLiteral("Panel sesji"));
    // The 56-pixel height matches the constant that placeRailToggle uses to centre it.
    m_railToggle->setFixedSize(40, 56);
    m_railToggle->setFocusPolicy(Qt::NoFocus);
    connect(m_railToggle, &QPushButton::clicked, this, [this] { ToggleRailClick(); });
}

// Needs buildLayout to have run and m_name to be set; it applies the saved toolbar state before
// refreshing the overflow and the rail.
void RemoteWindow::initializeSessionControls()
{
    m_remoteName->setText(m_name);
    m_toolbar->setVisible(DesktopPreferences::Current().ToolbarOpen);
    updateCollapseIcon();
    RefreshSessionOverflow();
    UpdateRail();
}

// Each call appends one 44×44 button to the end of the Android bar, so the call order is the bar's
// order top to bottom.
QPushButton *RemoteWindow::androidButton(
    const QString &icon, const QString &label, std::function<void()> handler)
{
    auto *button = new QPushButton(m_androidButtons);
    button->setIcon(Icons::Icon(icon, true));
    button->setIconSize(QSize(20, 20));
    button->setToolTip(UiText::Get(label));
    button->setAccessibleName(UiText::Get(label));
    button->setFixedSize(44, 44);
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QPushButton::clicked, this, [handler = std::move(handler)] { handler(); });
    m_androidButtons->layout()->addWidget(button);
    return button;
}

// Builds the bar as three navigation buttons, a divider, then three edit buttons. Object names are
// "Android-" plus the action for navigation and plus the icon for edits, for example
// "Android-back" and "Android-copy".
void RemoteWindow::initializeAndroidControls()
{
    struct Nav
    {
        const char *action, *icon, *label;
    };
    for (const Nav &n :
        {Nav {"back", "chevron-left", "Wstecz"}, Nav {"home", "android-home", "Ekran główny"},
            Nav {"recents", "maximize", "Ostatnie aplikacje"}}) {
        // The action is copied into a QString and captured by value, because n belongs to the loop
        // and is gone when the button is clicked.
        const QString action = QString::fromLatin1(n.action);
        androidButton(QString::fromLatin1(n.icon), QString::fromUtf8(n.label), [this, action] {
            androidNavigate(action);
        })->setObjectName(QStringLiteral("Android-") + action);
    }
    // A 1-pixel line with margins of 2 and 3 pixels.
    auto *dividerBox = new QWidget(m_androidButtons);
    auto *dividerMargins = new QVBoxLayout(dividerBox);
    dividerMargins->setContentsMargins(2, 3, 2, 3);
    auto *divider = new QFrame(dividerBox);
    divider->setObjectName(QStringLiteral("AndroidDivider"));
    divider->setFixedHeight(1);
    dividerMargins->addWidget(divider);
    m_androidButtons->layout()->addWidget(dividerBox);
    struct Edit
    {
        const char *icon, *label;
        Key key;
    };
    for (const Edit &e : {Edit {"copy", "Kopiuj", Key::C}, Edit {"cut", "Wytnij", Key::X},
             Edit {"paste", "Wklej", Key::V}}) {
        // The key is copied out and captured by value for the same reason as the navigation
        // action.
        const Key key = e.key;
        androidButton(QString::fromLatin1(e.icon), QString::fromUtf8(e.label), [this, key] {
            androidEdit(key);
        })->setObjectName(QStringLiteral("Android-") + QString::fromLatin1(e.icon));
    }
}

void RemoteWindow::installHandlers()
{
    // Tracking on all three widgets delivers mouse moves without a held button; the filters below
    // route these widgets' events to this view.
    m_viewport->setMouseTracking(true);
    m_screen->setMouseTracking(true);
    m_scroll->viewport()->setMouseTracking(true);
    m_viewport->installEventFilter(this);
    m_screen->installEventFilter(this);
    m_scroll->viewport()->installEventFilter(this);
    // Dragging the splitter changes the rail's width, so the toggle is re-placed to stay at the
    // rail's edge.
    connect(m_layout, &QSplitter::splitterMoved, this, [this] { placeRailToggle(); });
}

// Example: a 1000×600 view with a 300-pixel open rail gives right = 305, which includes the
// 5-pixel handle, so the toggle goes to x = 1000 − 40 − 305 = 655 and y = (600 − 56) / 2 = 272.
// With the rail closed, x is 960.
void RemoteWindow::placeRailToggle()
{
    const int right = m_railOpen ? m_rail->width() + 5 : 0;
    m_railToggle->move(width() - m_railToggle->width() - right, (height() - 56) / 2);
    // Raising keeps the toggle above the splitter it overlaps.
    m_railToggle->raise();
}

// The base handler runs first so that width() and height() are current for the overflow check and
// the toggle placement.
void RemoteWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    RefreshSessionOverflow();
    placeRailToggle();
    if (m_ownerPointer)
        updateOwnerPointer();
}

} // namespace desktop
