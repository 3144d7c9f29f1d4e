// The main window's control tree, region by region. Every control code reaches carries its
// name as objectName and is kept in the member of that name.

#include "desktop/look/app_icon.h"
#include "desktop/look/app_styles.h"
#include "desktop/look/elided_label.h"
#include "desktop/look/icons.h"
#include "desktop/look/named_widget.h"
#include "desktop/main/main_window.h"
#include "desktop/shell/ui_text.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace desktop {

namespace {

// Builds a label with the given text. The font is copied and replaced only when a pixel size above
// zero or semibold is asked for, so text(value, parent) keeps the inherited font, while
// text(value, parent, 20, true) gives a 20 px DemiBold label.
QLabel *text(const QString &value, QWidget *parent, int size = 0, bool semibold = false)
{
    auto *label = new QLabel(value, parent);
    if (size > 0 || semibold) {
        QFont font = label->font();
        if (size > 0)
            font.setPixelSize(size);
        if (semibold)
            font.setWeight(QFont::DemiBold);
        label->setFont(font);
    }
    return label;
}

// A named control showing a table text, in one style class.
template<class T>
T *classedText(const char *name, const char *polish, const char *styleClass, QWidget *parent)
{
    // T must offer setText. Below, the helper serves QLabel, QRadioButton and QPushButton, each
    // getting its name, its text and exactly one style class in this order.
    auto *widget = named<T>(name, parent);
    widget->setText(t(polish));
    AppStyles::SetClasses(widget, {QString::fromLatin1(styleClass)});
    return widget;
}

// Unlike text(), the pixel size is always set. Passing false for semibold leaves the inherited
// weight as it is rather than forcing a normal weight.
void sizeFont(QWidget *widget, int size, bool semibold)
{
    QFont font = widget->font();
    font.setPixelSize(size);
    if (semibold)
        font.setWeight(QFont::DemiBold);
    widget->setFont(font);
}

// What the update flyout holds. The flyout takes this size; its wrapping texts are measured at
// the width they get there, so no empty band is left below them.
class FlyoutContents final : public QWidget
{
public:
    using QWidget::QWidget;
    // Without a layout, or with one that has no height-for-width, the plain hint stands. Otherwise
    // the width is the larger of the hint's width and minimumWidth, and the height is what the
    // layout needs at that width. A hint 200 px wide with a minimum of 240 gives width 240 and the
    // wrapped height at 240 px.
    QSize sizeHint() const override
    {
        const QSize hint = QWidget::sizeHint();
        if (!layout() || !layout()->hasHeightForWidth())
            return hint;
        const int width = std::max(hint.width(), minimumWidth());
        return QSize(width, layout()->totalHeightForWidth(width));
    }
};

// Sets one text as both tool tip and accessible name, so a screen reader announces what hovering
// shows.
void tip(QWidget *widget, const QString &value)
{
    widget->setToolTip(value);
    widget->setAccessibleName(value);
}

// The look the ID, password and remote-ID boxes share.
QFrame *box(QWidget *parent)
{
    // Every box carries the same object name, and the rule selects by that name. A rule on plain
    // QFrame would also reach the QLabels inside, since QLabel derives from QFrame; this way the
    // border and rounding land only on the box frame.
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("SupportBox"));
    frame->setStyleSheet(QStringLiteral("QFrame#SupportBox { border: 1px solid palette(mid);"
                                        " border-radius: 9px; }"));
    return frame;
}

// A null icon name leaves the button without an icon (the title bar buttons pass null), and an
// empty hint leaves it without a tool tip or accessible name. Icons are drawn at 19 × 19 unless a
// caller resizes them afterwards.
QPushButton *iconButton(const char *name, const char *icon, const QString &hint, QWidget *parent)
{
    auto *button = named<QPushButton>(name, parent);
    AppStyles::SetClasses(button, {QStringLiteral("icon")});
    if (icon) {
        button->setIcon(Icons::Icon(QString::fromUtf8(icon), false));
        button->setIconSize(QSize(19, 19));
    }
    if (!hint.isEmpty())
        tip(button, hint);
    return button;
}

QFrame *card(const char *name, QWidget *parent)
{
    // The card gets its name as objectName, so it carries its name like the controls made through
    // named().
    auto *frame = new Card(parent);
    frame->setObjectName(QString::fromUtf8(name));
    return frame;
}

QWidget *navContent(QPushButton *button, const char *icon, const QString &label)
{
    // The layout is installed on the nav button itself, with an icon and a caption inside. Both
    // children let mouse events pass, so a click anywhere on the row reaches the button. The glyph
    // is returned, but the calls in this file ignore it.
    auto *row = new QHBoxLayout(button);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(13);
    auto *glyph = Icons::MakeGlyph(QString::fromUtf8(icon), true, 23, button);
    glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(glyph);
    auto *caption = new QLabel(label, button);
    caption->setObjectName(QStringLiteral("NavText"));
    caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A caption longer than the sidebar (English "Sessions and statistics") takes two lines.
    caption->setWordWrap(true);
    row->addWidget(caption, 1);
    button->setMinimumHeight(44);
    return glyph;
}

// A scroll area whose page shows the window's background through it, in either theme.
void seeThrough(QScrollArea *scroll)
{
    // The selectors cover three layers: the scroll area, its viewport (found by the object name Qt
    // gives it) and the page placed directly in the viewport. Any layer left out would paint its
    // own background over the window.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QWidget#qt_scrollarea_viewport, "
                                         "QWidget#qt_scrollarea_viewport > QWidget "
                                         "{ background: transparent; }"));
}

} // namespace

// Builds the whole control tree once. The frame, root surface, title bar, sidebar, header, notices
// and the four pages are nested in that order, and the drag overlay is laid on top last.
void MainWindow::InitializeComponent()
{
    setWindowTitle(QStringLiteral("Halcyra Remote"));
    setWindowIcon(AppIcon());
    // Without the system frame there is no native title bar; AppTitlebar, with its own minimize,
    // maximize and close buttons, takes its place. The window opens at 1100 × 760 and cannot
    // shrink below 720 × 650.
    setWindowFlag(Qt::FramelessWindowHint);
    resize(1100, 760);
    setMinimumSize(720, 650);

    // WindowFrame becomes the central widget at the end. RootSurface fills it with zero margins
    // and stacks the title bar over the body.
    WindowFrame = named<QFrame>("WindowFrame", this);
    auto *frameLayout = new QVBoxLayout(WindowFrame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    RootSurface = named<QWidget>("RootSurface", WindowFrame);
    frameLayout->addWidget(RootSurface);
    auto *root = new QVBoxLayout(RootSurface);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    // RootSurface must already be set here, because buildTitlebar and buildSidebar parent their
    // controls to it.
    root->addWidget(buildTitlebar());

    auto *body = new QWidget(RootSurface);
    auto *columns = new QHBoxLayout(body);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    columns->addWidget(buildSidebar());
    // MainContent must be set before buildPageHeader, buildNotices and the page builders run,
    // since they parent their widgets to it.
    MainContent = named<QWidget>("MainContent", body);
    auto *content = new QVBoxLayout(MainContent);
    // These margins frame the header, notices and pages alike; zero spacing leaves the gaps to the
    // header's bottom margin and the notice strip's spacer.
    content->setContentsMargins(28, 22, 28, 22);
    content->setSpacing(0);
    content->addWidget(buildPageHeader());
    content->addWidget(buildNotices());
    auto *pages = new QWidget(MainContent);
    pages->setObjectName(QStringLiteral("PageHost"));
    auto *stack = new QStackedLayout(pages);
    // In StackAll mode the layout hides nothing as pages are added, and changing the current index
    // only raises a page. All four pages therefore share one area, and the visible one is chosen
    // by the explicit hide and show calls below.
    stack->setStackingMode(QStackedLayout::StackAll);
    ComputersPage = buildComputersPage();
    StatisticsPage = named<QWidget>("StatisticsPage", pages);
    SupportPage = buildSupportPage();
    // buildSettingsPage creates its page as a QScrollArea, so this cast holds.
    SettingsPage = static_cast<QScrollArea *>(buildSettingsPage());
    for (QWidget *page : {ComputersPage, StatisticsPage, static_cast<QWidget *>(SupportPage),
             static_cast<QWidget *>(SettingsPage)}) {
        // The builders parented each page to MainContent; here every page moves into PageHost and
        // joins the stack.
        page->setParent(pages);
        stack->addWidget(page);
    }
    // Only the support page starts visible. This matches SupportNav starting with the selected
    // class and the header title set in buildPageHeader.
    ComputersPage->hide();
    StatisticsPage->hide();
    SettingsPage->hide();
    SupportPage->show();
    // Stretch 1 gives the page host all the height left after the header and the notice strip.
    content->addWidget(pages, 1);
    columns->addWidget(MainContent, 1);
    root->addWidget(body, 1);

    // Over everything, taking no input: the ghost of a dragged computer or group.
    DragOverlay = named<QWidget>("DragOverlay", RootSurface);
    DragOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Qt does not fill the overlay's background, so the pages stay visible around the ghost.
    DragOverlay->setAttribute(Qt::WA_NoSystemBackground);
    DragGhost = named<QFrame>("DragGhost", DragOverlay);
    DragGhost->setMaximumWidth(300);
    // The icon spans both rows of column 0, with the name above the target in column 1: an icon
    // beside two lines of text, at most 300 px wide.
    auto *ghost = new QGridLayout(DragGhost);
    ghost->setContentsMargins(14, 10, 14, 10);
    ghost->setHorizontalSpacing(10);
    ghost->setVerticalSpacing(3);
    DragGhostIcon = named<QWidget>("DragGhostIcon", DragGhost);
    ghost->addWidget(DragGhostIcon, 0, 0, 2, 1, Qt::AlignVCenter);
    DragGhostName = named<QLabel>("DragGhostName", DragGhost);
    // Plain text, so a name containing markup characters shows exactly as typed.
    DragGhostName->setTextFormat(Qt::PlainText);
    sizeFont(DragGhostName, 14, true);
    ghost->addWidget(DragGhostName, 0, 1);
    DragGhostTarget = named<QLabel>("DragGhostTarget", DragGhost);
    AppStyles::SetClasses(DragGhostTarget, {QStringLiteral("muted")});
    sizeFont(DragGhostTarget, 11, false);
    ghost->addWidget(DragGhostTarget, 1, 1);
    auto *ghostShadow = new QGraphicsDropShadowEffect(DragGhost);
    ghostShadow->setOffset(0, 6);
    ghostShadow->setBlurRadius(20);
    // In the nine-character #AARRGGBB form, Qt reads the first pair as alpha, so the shadow is
    // translucent, blurred by 20 px and dropped 6 px downward.
    ghostShadow->setColor(QColor::fromString(QStringLiteral("#380A3655")));
    DragGhost->setGraphicsEffect(ghostShadow);
    DragGhost->hide();
    // Raising puts the overlay above every sibling in RootSurface, the title bar and the body
    // included; the ghost itself starts hidden.
    DragOverlay->raise();
    RootSurface->installEventFilter(this);

    // setCentralWidget takes ownership of WindowFrame and everything under it.
    setCentralWidget(WindowFrame);
}

QWidget *MainWindow::buildTitlebar()
{
    // Builds the custom title bar: the logo, a stretching title and three window buttons at the
    // right end, 42 px high.
    AppTitlebar = named<QWidget>("AppTitlebar", RootSurface);
    AppTitlebar->setFixedHeight(42);
    // Without this attribute a plain QWidget ignores style-sheet background rules.
    AppTitlebar->setAttribute(Qt::WA_StyledBackground);
    // The rules are scoped to buttons under AppTitlebar, so buttons elsewhere keep the application
    // style. The hover colours use the #AARRGGBB form and are therefore translucent.
    AppTitlebar->setStyleSheet(
        QStringLiteral("QWidget#AppTitlebar QPushButton { background: transparent; border: 0; }"
                       "QWidget#AppTitlebar QPushButton:hover { background: #6024648F; }"
                       "QPushButton#CloseWindow:hover { background: #B0C84F66; }"));
    auto *row = new QHBoxLayout(AppTitlebar);
    row->setContentsMargins(16, 0, 5, 0);
    row->setSpacing(12);
    auto *logo = new QLabel(AppTitlebar);
    logo->setPixmap(AppIcon().pixmap(30, 30));
    row->addWidget(logo);
    auto *title = new QLabel(QStringLiteral("Halcyra Remote"), AppTitlebar);
    title->setObjectName(QStringLiteral("TitlebarText"));
    // Stretch 1 on the title pushes the three window buttons to the right edge, 5 px from it.
    row->addWidget(title, 1);
    // No icon name is passed, so these three buttons get no icon here.
    MinimizeWindow = iconButton("MinimizeWindow", nullptr, t("Minimalizuj"), AppTitlebar);
    MaximizeWindow = iconButton("MaximizeWindow", nullptr, t("Maksymalizuj"), AppTitlebar);
    CloseWindow = iconButton("CloseWindow", nullptr, t("Ukryj w zasobniku"), AppTitlebar);
    for (QPushButton *button : {MinimizeWindow, MaximizeWindow, CloseWindow}) {
        AppStyles::SetClasses(button, {QStringLiteral("icon"), QStringLiteral("compact")});
        row->addWidget(button);
    }
    // The title bar's events also pass through this window's event filter.
    AppTitlebar->installEventFilter(this);
    return AppTitlebar;
}

// The account button at the top of the sidebar: a round icon, the name and the role.
QPushButton *MainWindow::buildAccountButton(QWidget *parent)
{
    // The layout lives inside the button, and each child is transparent to the mouse, so presses
    // anywhere on the row reach AccountButton.
    AccountButton = named<QPushButton>("AccountButton", parent);
    AppStyles::SetClasses(AccountButton, {QStringLiteral("account")});
    AccountButton->setMinimumHeight(52);
    auto *account = new QHBoxLayout(AccountButton);
    account->setContentsMargins(10, 6, 10, 6);
    account->setSpacing(10);
    auto *circle = new QFrame(AccountButton);
    circle->setObjectName(QStringLiteral("AccountCircle"));
    // A 32 px square with a 16 px radius makes the frame a circle; margins of 6 leave a 20 × 20
    // area for AccountIcon.
    circle->setFixedSize(32, 32);
    circle->setStyleSheet(
        QStringLiteral("QFrame#AccountCircle { background: #25618A; border-radius: 16px; }"));
    circle->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *circleLayout = new QVBoxLayout(circle);
    circleLayout->setContentsMargins(6, 6, 6, 6);
    AccountIcon = named<QWidget>("AccountIcon", circle);
    circleLayout->addWidget(AccountIcon);
    account->addWidget(circle);
    auto *names = new QVBoxLayout;
    names->setSpacing(3);
    AccountName = named<ElidedLabel>("AccountName", AccountButton);
    AccountName->setText(t("Zaloguj się"));
    sizeFont(AccountName, 15, true);
    // The pointer goes through to the button, which shows a cut name whole in its tool tip.
    AccountName->setAttribute(Qt::WA_TransparentForMouseEvents);
    AccountName->SetTipOwner(AccountButton);
    names->addWidget(AccountName);
    // The role line starts hidden and wraps once it is shown, so a long role grows the button's
    // height instead of its width.
    AccountRole = named<QLabel>("AccountRole", AccountButton);
    sizeFont(AccountRole, 11, false);
    AccountRole->setWordWrap(true);
    AccountRole->setAttribute(Qt::WA_TransparentForMouseEvents);
    AccountRole->hide();
    names->addWidget(AccountRole);
    // names is created without a parent; addLayout adopts it into the account row.
    account->addLayout(names, 1);
    return AccountButton;
}

// The theme menu of the sidebar's footer.
QToolButton *MainWindow::buildThemeMenuButton(QWidget *parent)
{
    ThemeMenuButton = named<QToolButton>("ThemeMenuButton", parent);
    ThemeMenuButton->setFixedSize(42, 42);
    ThemeMenuButton->setIconSize(QSize(20, 20));
    // With InstantPopup, a press anywhere on the button opens the menu; there is no separate
    // default action.
    ThemeMenuButton->setPopupMode(QToolButton::InstantPopup);
    auto *themeMenu = new QMenu(ThemeMenuButton);
    themeMenu->setObjectName(QStringLiteral("ThemeMenu"));
    // A QActionGroup is exclusive by default, so checking one theme unchecks the others; no item
    // is checked here.
    auto *themeGroup = new QActionGroup(themeMenu);
    // Each item stores its tag in its data, and the connection reads that data back on trigger, so
    // "light", "dark" or "auto" reaches SidebarThemeClick. The lambda captures the locals by
    // reference and runs only before this method returns.
    auto themeItem = [&](const char *name, const char *label, const char *tag) {
        QAction *item = themeMenu->addAction(QString::fromUtf8(label));
        item->setObjectName(QString::fromUtf8(name));
        item->setCheckable(true);
        item->setData(QString::fromUtf8(tag));
        themeGroup->addAction(item);
        connect(item, &QAction::triggered, this,
            [this, item] { SidebarThemeClick(item->data().toString()); });
        return item;
    };
    DayThemeItem = themeItem("DayThemeItem", "Dzienny", "light");
    NightThemeItem = themeItem("NightThemeItem", "Nocny", "dark");
    AutoThemeItem = themeItem("AutoThemeItem", "Auto", "auto");
    ThemeMenuButton->setMenu(themeMenu);
    return ThemeMenuButton;
}

// The update button of the sidebar's footer: the version, the download icon with its badge and
// the update history.
QToolButton *MainWindow::buildUpdateButton(QWidget *parent)
{
    UpdateButton = named<QToolButton>("UpdateButton", parent);
    UpdateButton->setFixedHeight(42);
    // MenuButtonPopup splits the button: pressing the main part clicks it, and pressing the arrow
    // part opens the history menu.
    UpdateButton->setPopupMode(QToolButton::MenuButtonPopup);
    UpdateButton->setAccessibleName(QStringLiteral("Aktualizacje"));
    UpdateButton->setToolTip(t("Sprawdź aktualizacje"));
    auto *updateRow = new QHBoxLayout(UpdateButton);
    // The right margin of 26 against 8 on the left keeps the version and icon clear of the right
    // end, where MenuButtonPopup places its arrow section.
    updateRow->setContentsMargins(8, 0, 26, 0);
    updateRow->setSpacing(10);
    VersionLabel = named<QLabel>("VersionLabel", UpdateButton);
    sizeFont(VersionLabel, 12, false);
    VersionLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    updateRow->addWidget(VersionLabel, 1);
    auto *iconCell = new QWidget(UpdateButton);
    // The 22 × 22 cell has no layout, so the badge is placed by fixed geometry over the glyph. At
    // (15, 0) the 9 × 9 badge sits on the glyph's top-right corner, and the 4 px radius rounds it
    // into a dot; it starts hidden.
    iconCell->setFixedSize(22, 22);
    iconCell->setAttribute(Qt::WA_TransparentForMouseEvents);
    UpdateIcon = Icons::MakeGlyph(QStringLiteral("download"), true, 20, iconCell);
    UpdateIcon->setObjectName(QStringLiteral("UpdateIcon"));
    UpdateBadge = named<QFrame>("UpdateBadge", iconCell);
    UpdateBadge->setGeometry(15, 0, 9, 9);
    UpdateBadge->setStyleSheet(
        QStringLiteral("QFrame#UpdateBadge { background: #60DC98; border-radius: 4px; }"));
    UpdateBadge->hide();
    updateRow->addWidget(iconCell);
    // The flyout is not the button's child: the button's labels are white on its fill, and the
    // rule that makes them so would reach the flyout's texts on the menu's own ground.
    auto *history = new QMenu(parent);
    history->setObjectName(QStringLiteral("UpdateHistory"));
    // Parented to the menu, UpdateHistoryItems measures its wrapped texts at no less than 240 px,
    // through FlyoutContents::sizeHint. Its layout is kept by no member and is reached through
    // layout().
    UpdateHistoryItems = named<FlyoutContents>("UpdateHistoryItems", history);
    UpdateHistoryItems->setMinimumWidth(240);
    new QVBoxLayout(UpdateHistoryItems);
    UpdateButton->setMenu(history);
    UpdateButton->setMinimumWidth(110);
    return UpdateButton;
}

QWidget *MainWindow::buildSidebar()
{
    // Builds the sidebar from top to bottom: the account button, the navigation entries and a
    // footer pinned to the bottom.
    Sidebar = named<QFrame>("Sidebar", RootSurface);
    // A fixed 238 px less 18 px margins on each side leaves 202 px for the account button, the nav
    // buttons and the footer.
    Sidebar->setFixedWidth(238);
    auto *layout = new QVBoxLayout(Sidebar);
    layout->setContentsMargins(18, 25, 18, 25);
    layout->setSpacing(0);

    layout->addWidget(buildAccountButton(Sidebar));
    layout->addSpacing(12);

    auto *nav = new QVBoxLayout;
    nav->setSpacing(5);
    SupportNav = named<QPushButton>("SupportNav", Sidebar);
    // SupportNav starts with the selected class, matching the support page shown first; the two
    // other entries start hidden.
    AppStyles::SetClasses(SupportNav, {QStringLiteral("nav"), QStringLiteral("selected")});
    navContent(SupportNav, "SupportIcon", t("Pomoc zdalna"));
    nav->addWidget(SupportNav);
    ComputersNav = named<QPushButton>("ComputersNav", Sidebar);
    AppStyles::SetClasses(ComputersNav, {QStringLiteral("nav")});
    navContent(ComputersNav, "MonitorIcon", t("Moje urządzenia"));
    ComputersNav->hide();
    nav->addWidget(ComputersNav);
    StatisticsNav = named<QPushButton>("StatisticsNav", Sidebar);
    AppStyles::SetClasses(StatisticsNav, {QStringLiteral("nav")});
    navContent(StatisticsNav, "stats", t("Sesje i statystyki"));
    StatisticsNav->hide();
    nav->addWidget(StatisticsNav);
    // The stretch at the end of nav, together with nav's own stretch factor, pushes the footer to
    // the bottom of the sidebar.
    nav->addStretch(1);
    layout->addLayout(nav, 1);

    SidebarFooter = named<QWidget>("SidebarFooter", Sidebar);
    auto *footer = new QHBoxLayout(SidebarFooter);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(8);
    footer->addWidget(buildThemeMenuButton(SidebarFooter));
    // The stretch keeps the theme button at the left and the update button at the right of the
    // footer.
    footer->addStretch(1);

    footer->addWidget(buildUpdateButton(SidebarFooter));
    layout->addWidget(SidebarFooter);
    return Sidebar;
}

QWidget *MainWindow::buildPageHeader()
{
    // The bottom margin of 20 separates the header from the notice strip below it.
    PageHeader = named<QWidget>("PageHeader", MainContent);
    auto *row = new QHBoxLayout(PageHeader);
    row->setContentsMargins(0, 0, 0, 20);
    row->setSpacing(12);
    BackButton = named<QPushButton>("BackButton", PageHeader);
    AppStyles::SetClasses(BackButton, {QStringLiteral("icon")});
    BackButton->setIcon(Icons::Icon(QStringLiteral("BackIcon"), false));
    BackButton->setIconSize(QSize(21, 21));
    tip(BackButton, t("Wstecz"));
    BackButton->hide();
    row->addWidget(BackButton);
    PageTitle = named<QLabel>("PageTitle", PageHeader);
    AppStyles::SetClasses(PageTitle, {QStringLiteral("title")});
    PageTitle->setText(t("Pomoc zdalna"));
    PageTitle->setMinimumWidth(0);
    row->addWidget(PageTitle, 1);
    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    // An empty hint means iconButton sets no tip. The tool tip comes from the table text, and the
    // accessible name is set from a fixed literal on the next lines.
    StatisticsRefreshButton = iconButton("StatisticsRefreshButton", "RefreshIcon", {}, PageHeader);
    StatisticsRefreshButton->setToolTip(t("Odśwież"));
    StatisticsRefreshButton->setAccessibleName(QStringLiteral("Odśwież"));
    StatisticsRefreshButton->hide();
    actions->addWidget(StatisticsRefreshButton);
    DirectoryViewSwitch = named<QWidget>("DirectoryViewSwitch", PageHeader);
    auto *viewRow = new QHBoxLayout(DirectoryViewSwitch);
    viewRow->setContentsMargins(0, 0, 0, 0);
    viewRow->setSpacing(8);
    // The two segments stand on one rounded pill.
    auto *pill = named<QFrame>("DirectoryViewPill", DirectoryViewSwitch);
    pill->setAttribute(Qt::WA_StyledBackground);
    auto *segments = new QHBoxLayout(pill);
    segments->setContentsMargins(3, 3, 3, 3);
    segments->setSpacing(0);
    // Both radio buttons share the pill as parent, and QRadioButton is auto-exclusive among
    // siblings, so at most one view is checked; neither is checked here.
    ListViewButton = classedText<QRadioButton>("ListViewButton", "Lista", "viewSegment", pill);
    ViewButton = classedText<QRadioButton>("ViewButton", "Kafelki", "viewSegment", pill);
    segments->addWidget(ListViewButton);
    segments->addWidget(ViewButton);
    viewRow->addWidget(pill);
    DirectoryCount = named<QLabel>("DirectoryCount", DirectoryViewSwitch);
    viewRow->addWidget(DirectoryCount);
    // The whole switch, with its count, starts hidden, as do the refresh and overflow buttons;
    // only SettingsButton shows at first.
    DirectoryViewSwitch->hide();
    actions->addWidget(DirectoryViewSwitch);
    SettingsButton = iconButton("SettingsButton", "SettingsIcon", t("Ustawienia"), PageHeader);
    SettingsButton->setIconSize(QSize(22, 22));
    actions->addWidget(SettingsButton);
    PageOverflowButton = named<QPushButton>("PageOverflowButton", PageHeader);
    AppStyles::SetClasses(
        PageOverflowButton, {QStringLiteral("icon"), QStringLiteral("roundMore")});
    // The button's text is a single midline ellipsis character rather than an icon.
    PageOverflowButton->setText(QString(QChar(0x22EF)));
    PageOverflowButton->setAccessibleName(QStringLiteral("Więcej opcji"));
    PageOverflowButton->hide();
    actions->addWidget(PageOverflowButton);
    row->addLayout(actions);
    return PageHeader;
}

QWidget *MainWindow::buildNotices()
{
    auto *strip = new QWidget(MainContent);
    auto *layout = new QVBoxLayout(strip);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    UpdateProgress = named<QProgressBar>("UpdateProgress", strip);
    // A 4 px bar with range 0 to 100 and no text forms a thin progress line above the notice.
    UpdateProgress->setFixedHeight(4);
    UpdateProgress->setMaximum(100);
    UpdateProgress->setTextVisible(false);
    UpdateProgress->hide();
    layout->addWidget(UpdateProgress);
    layout->addSpacing(0);
    Notice = named<QFrame>("Notice", strip);
    // The notice's colours are fixed in its own style sheet, so they stay the same in either
    // theme.
    Notice->setStyleSheet(QStringLiteral(
        "QFrame#Notice { border: 1px solid #B7D2E8; border-radius: 8px; background: #E9F2FA; }"
        "QFrame#Notice QLabel { color: #17364F; }"));
    auto *notice = new QVBoxLayout(Notice);
    notice->setContentsMargins(14, 11, 14, 11);
    NoticeText = named<QLabel>("NoticeText", Notice);
    NoticeText->setWordWrap(true);
    notice->addWidget(NoticeText);
    Notice->hide();
    layout->addWidget(Notice);
    // This 14 px spacer remains even when the bar and the notice are both hidden, so the pages
    // always start 14 px below the header.
    layout->addSpacing(14);
    return strip;
}

QWidget *MainWindow::buildSupportPage()
{
    // The problem notice and the two cards scroll together, while the autostart checkbox is added
    // to the page below the scroll area and so stays in view.
    auto *page = named<QWidget>("SupportPage", MainContent);
    auto *rows = new QVBoxLayout(page);
    rows->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(page);
    // With widgetResizable, the inner widget follows the viewport's width unless its minimum width
    // is larger, so usually only the height scrolls.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    seeThrough(scroll);
    auto *inner = new QWidget(scroll);
    auto *stack = new QVBoxLayout(inner);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(20);

    stack->addWidget(buildHostStartupProblem(inner));

    SupportColumns = named<QWidget>("SupportColumns", inner);
    auto *grid = new QGridLayout(SupportColumns);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(20);

    grid->addWidget(buildSupportHostCard(SupportColumns), 0, 0);
    grid->addWidget(buildSupportConnectCard(SupportColumns), 0, 1);
    // Equal stretch on both columns gives each card half the width.
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    stack->addWidget(SupportColumns);
    // The trailing stretch keeps the notice and the cards at the top when the viewport is taller
    // than they are.
    stack->addStretch(1);
    scroll->setWidget(inner);
    rows->addWidget(scroll, 1);

    AutostartBox = named<QCheckBox>("AutostartBox", page);
    AutostartBox->setText(t("Uruchamiaj agenta ze startem systemu"));
    AutostartBox->setCursor(Qt::PointingHandCursor);
    rows->addSpacing(18);
    rows->addWidget(AutostartBox, 0, Qt::AlignLeft);
    return page;
}

// The notice shown when the host part could not start, with its retry button.
QFrame *MainWindow::buildHostStartupProblem(QWidget *parent)
{
    // A notice framed in a red border, holding HostStartupText and the retry button; it starts
    // hidden and its text starts empty.
    HostStartupProblem = named<QFrame>("HostStartupProblem", parent);
    HostStartupProblem->setStyleSheet(QStringLiteral(
        "QFrame#HostStartupProblem { border: 1px solid #B73543; border-radius: 8px; }"));
    auto *problem = new QVBoxLayout(HostStartupProblem);
    problem->setContentsMargins(14, 14, 14, 14);
    problem->setSpacing(10);
    HostStartupText = named<QLabel>("HostStartupText", HostStartupProblem);
    HostStartupText->setWordWrap(true);
    problem->addWidget(HostStartupText);
    auto *retry = named<QPushButton>("RetryHostButton", HostStartupProblem);
    retry->setText(t("Spróbuj ponownie"));
    // Both members are reset before PollAsync is called, so the poll already works with the
    // cleared host state and a value-initialized next start time.
    connect(retry, &QPushButton::clicked, this, [this] {
        // Another automatic start is allowed at once.
        m_hostSeen = false;
        m_nextHostStart = {};
        PollAsync();
    });
    problem->addWidget(retry, 0, Qt::AlignLeft);
    HostStartupProblem->hide();
    return HostStartupProblem;
}

// This computer: its name, state, ID and password.
QFrame *MainWindow::buildSupportHostCard(QWidget *parent)
{
    // Both cards sit in one grid row and so get the same height. The final stretch keeps this
    // card's content at the top when the connect card is taller.
    SupportHostCard = card("SupportHostCard", parent);
    auto *host = new QVBoxLayout(SupportHostCard);
    host->setContentsMargins(18, 18, 18, 18);
    host->setSpacing(16);
    host->addLayout(buildHostHeader());
    auto *hostBoxes = new QVBoxLayout;
    hostBoxes->setSpacing(12);
    HostRemoteMouseBlock = named<QCheckBox>("HostRemoteMouseBlock", SupportHostCard);
    HostRemoteMouseBlock->setText(t("Zablokuj mysz sterującego"));
    HostRemoteMouseBlock->setToolTip(
        t("Opcja właściciela tego komputera. Fizyczny Esc odblokowuje mysz."));
    // The mouse-block option starts hidden, above the ID and password boxes.
    HostRemoteMouseBlock->hide();
    hostBoxes->addWidget(HostRemoteMouseBlock);
    hostBoxes->addWidget(buildHostIdBox());
    hostBoxes->addWidget(buildHostPasswordBox());
    host->addLayout(hostBoxes);
    host->addStretch(1);
    return SupportHostCard;
}

// The host card's title, name and state.
QGridLayout *MainWindow::buildHostHeader()
{
    // The grid holds the titles in column 0, which takes all the stretch, and the state at the
    // right in column 1.
    auto *hostHeader = new QGridLayout;
    hostHeader->setHorizontalSpacing(12);
    auto *titles = new QVBoxLayout;
    titles->addWidget(text(t("Ten komputer"), SupportHostCard, 20, true));
    HostName = named<QLabel>("HostName", SupportHostCard);
    HostName->hide();
    titles->addWidget(HostName);
    hostHeader->addLayout(titles, 0, 0);
    HostBadge = named<QFrame>("HostBadge", SupportHostCard);
    auto *badge = new QHBoxLayout(HostBadge);
    badge->setContentsMargins(12, 6, 12, 6);
    HostOnline = named<QLabel>("HostOnline", HostBadge);
    HostOnline->setText(t("Łączenie…"));
    sizeFont(HostOnline, 12, false);
    badge->addWidget(HostOnline);
    // HostBadge and HostDisconnect share cell (0, 1); with HostDisconnect hidden, the badge is
    // what shows at first.
    hostHeader->addWidget(HostBadge, 0, 1, Qt::AlignVCenter);
    HostDisconnect = Icons::Disconnect([]() -> QCoro::Task<void> { co_return; }, SupportHostCard);
    HostDisconnect->setObjectName(QStringLiteral("HostDisconnect"));
    HostDisconnect->hide();
    hostHeader->addWidget(HostDisconnect, 0, 1, Qt::AlignVCenter);
    hostHeader->setColumnStretch(0, 1);
    return hostHeader;
}

// This computer's ID with its copy button.
QWidget *MainWindow::buildHostIdBox()
{
    auto *idBox = box(SupportHostCard);
    auto *idGrid = new QGridLayout(idBox);
    idGrid->setContentsMargins(16, 13, 16, 13);
    idGrid->setSpacing(8);
    auto *idLabel = text(t("Twoje ID"), idBox);
    AppStyles::SetClasses(idLabel, {QStringLiteral("muted")});
    idGrid->addWidget(idLabel, 0, 0);
    HostId = named<QLabel>("HostId", idBox);
    // An em dash holds the ID's place until a real ID is set. The text can be selected with the
    // mouse but not edited.
    HostId->setText(QString(QChar(0x2014)));
    HostId->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sizeFont(HostId, 23, true);
    idGrid->addWidget(HostId, 1, 0);
    CopyIdButton = iconButton("CopyIdButton", "CopyIcon", t("Kopiuj ID"), idBox);
    // The copy button spans both rows of column 1, vertically centred, beside the label and the
    // ID.
    idGrid->addWidget(CopyIdButton, 0, 1, 2, 1, Qt::AlignVCenter);
    idGrid->setColumnStretch(0, 1);
    return idBox;
}

// The password to give out, its buttons and the random or permanent switch.
QWidget *MainWindow::buildHostPasswordBox()
{
    auto *passwordBox = box(SupportHostCard);
    // Row 0 holds the label and the copy and new-password buttons. Row 1 holds the password across
    // columns 0 and 1, with the mode switch under the new-password button in column 2.
    auto *passwordGrid = new QGridLayout(passwordBox);
    passwordGrid->setContentsMargins(16, 13, 16, 13);
    passwordGrid->setHorizontalSpacing(8);
    passwordGrid->setVerticalSpacing(6);
    PasswordLabel = classedText<QLabel>("PasswordLabel", "Hasło", "muted", passwordBox);
    passwordGrid->addWidget(PasswordLabel, 0, 0);
    CopyPasswordButton
        = iconButton("CopyPasswordButton", "CopyIcon", t("Kopiuj hasło"), passwordBox);
    passwordGrid->addWidget(CopyPasswordButton, 0, 1);
    RandomPasswordButton
        = iconButton("RandomPasswordButton", "RefreshIcon", t("Wylosuj nowe hasło"), passwordBox);
    passwordGrid->addWidget(RandomPasswordButton, 0, 2);
    HostPassword = named<QLabel>("HostPassword", passwordBox);
    HostPassword->setText(QString(QChar(0x2014)));
    HostPassword->setTextInteractionFlags(Qt::TextSelectableByMouse);
    sizeFont(HostPassword, 20, true);
    // The height is capped at 30 px, whatever the font needs.
    HostPassword->setMaximumHeight(30);
    // The box decides the width; a long password shrinks into it (see fitHostPassword).
    HostPassword->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    passwordGrid->addWidget(HostPassword, 1, 0, 1, 2);
    PasswordModeSwitch = named<QFrame>("PasswordModeSwitch", passwordBox);
    auto *modes = new QHBoxLayout(PasswordModeSwitch);
    modes->setContentsMargins(3, 3, 3, 3);
    modes->setSpacing(2);
    // Both modes are plain push buttons with the mode class; nothing here makes them checkable or
    // exclusive, and the switch starts hidden.
    RandomModeButton
        = classedText<QPushButton>("RandomModeButton", "Losowe", "mode", PasswordModeSwitch);
    PermanentModeButton
        = classedText<QPushButton>("PermanentModeButton", "Stałe", "mode", PasswordModeSwitch);
    modes->addWidget(RandomModeButton);
    modes->addWidget(PermanentModeButton);
    PasswordModeSwitch->hide();
    passwordGrid->addWidget(PasswordModeSwitch, 1, 2);
    passwordGrid->setColumnStretch(0, 1);
    return passwordBox;
}

// The remote computer to connect to.
QFrame *MainWindow::buildSupportConnectCard(QWidget *parent)
{
    SupportConnectCard = card("SupportConnectCard", parent);
    auto *connectLayout = new QVBoxLayout(SupportConnectCard);
    connectLayout->setContentsMargins(18, 18, 18, 18);
    connectLayout->setSpacing(15);
    auto *connectTitle = text(t("Połącz z"), SupportConnectCard, 20, true);
    connectTitle->setMinimumHeight(32);
    connectLayout->addWidget(connectTitle);
    auto *remoteBox = box(SupportConnectCard);
    auto *remote = new QVBoxLayout(remoteBox);
    remote->setContentsMargins(16, 13, 16, 13);
    remote->setSpacing(6);
    auto *remoteLabel = text(t("ID zdalnego urządzenia"), remoteBox, 12);
    AppStyles::SetClasses(remoteLabel, {QStringLiteral("muted")});
    remote->addWidget(remoteLabel);
    ConnectId = named<QLineEdit>("ConnectId", remoteBox);
    // The placeholder shows twelve digits in three groups of four.
    ConnectId->setPlaceholderText(QStringLiteral("1234 5678 9012"));
    ConnectId->setFrame(false);
    // The field's own frame, background and padding are removed, so it reads as large plain text
    // inside the box, whose border frames it.
    ConnectId->setStyleSheet(
        QStringLiteral("QLineEdit#ConnectId { background: transparent; border: 0; padding: 0; }"));
    sizeFont(ConnectId, 23, true);
    remote->addWidget(ConnectId);
    // The popup is a child of remoteBox but sits in no layout, so it takes no room; it starts
    // hidden.
    RecentIdsPopup = named<QFrame>("RecentIdsPopup", remoteBox);
    RecentIdsPopup->hide();
    connectLayout->addWidget(remoteBox);
    // ConnectButton gets no text here, only the primary class and a minimum of 125 × 40.
    ConnectButton = named<QPushButton>("ConnectButton", SupportConnectCard);
    AppStyles::SetClasses(ConnectButton, {QStringLiteral("primary")});
    ConnectButton->setMinimumWidth(125);
    ConnectButton->setMinimumHeight(40);
    connectLayout->addWidget(ConnectButton);
    ConnectPasswordPanel = named<QWidget>("ConnectPasswordPanel", SupportConnectCard);
    auto *passwordPanel = new QVBoxLayout(ConnectPasswordPanel);
    passwordPanel->setContentsMargins(0, 0, 0, 0);
    passwordPanel->setSpacing(8);
    auto *passwordLabel = text(t("Hasło komputera"), ConnectPasswordPanel);
    AppStyles::SetClasses(passwordLabel, {QStringLiteral("muted")});
    passwordPanel->addWidget(passwordLabel);
    ConnectPassword = named<QLineEdit>("ConnectPassword", ConnectPasswordPanel);
    ConnectPassword->setEchoMode(QLineEdit::Password);
    passwordPanel->addWidget(ConnectPassword);
    // The password panel starts hidden below the connect button.
    ConnectPasswordPanel->hide();
    connectLayout->addWidget(ConnectPasswordPanel);
    connectLayout->addStretch(1);
    return SupportConnectCard;
}

QWidget *MainWindow::buildComputersPage()
{
    auto *page = named<QWidget>("ComputersPage", MainContent);
    auto *rows = new QVBoxLayout(page);
    rows->setContentsMargins(0, 0, 0, 0);
    auto *search = new QHBoxLayout;
    search->setSpacing(10);
    SearchBox = named<QLineEdit>("SearchBox", page);
    SearchBox->setPlaceholderText(t("Szukaj komputera"));
    search->addWidget(SearchBox, 1);
    ContactFilter = named<QComboBox>("ContactFilter", page);
    // Three filter entries, with the first selected at the start.
    ContactFilter->addItems({t("Wszystkie"), t("Aktywne"), t("Nieaktywne")});
    ContactFilter->setCurrentIndex(0);
    ContactFilter->setFixedWidth(155);
    ContactFilter->setAccessibleName(QStringLiteral("Stan urządzeń"));
    search->addWidget(ContactFilter);
    DirectoryMenuButton = named<QPushButton>("DirectoryMenuButton", page);
    AppStyles::SetClasses(
        DirectoryMenuButton, {QStringLiteral("icon"), QStringLiteral("roundMore")});
    DirectoryMenuButton->setText(QString(QChar(0x22EF)));
    DirectoryMenuButton->setAccessibleName(QStringLiteral("Opcje urządzeń"));
    // The menu belongs to the button. DirectoryRefreshButton is the first QAction and is kept as a
    // member; the second action is not kept.
    auto *menu = new QMenu(DirectoryMenuButton);
    DirectoryRefreshButton = menu->addAction(QStringLiteral("Odśwież stan urządzeń"));
    DirectoryRefreshButton->setObjectName(QStringLiteral("DirectoryRefreshButton"));
    menu->addAction(QStringLiteral("Nowa grupa"));
    DirectoryMenuButton->setMenu(menu);
    search->addWidget(DirectoryMenuButton);
    rows->addLayout(search);
    rows->addSpacing(15);
    auto *scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    seeThrough(scroll);
    // ComputerList is the scroll area's page. Its layout ends in a stretch, so rows inserted ahead
    // of it stack at the top.
    ComputerList = named<QWidget>("ComputerList", scroll);
    auto *list = new QVBoxLayout(ComputerList);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(12);
    list->addStretch(1);
    scroll->setWidget(ComputerList);
    rows->addWidget(scroll, 1);
    // AddComputerButton takes the spare width and AddGroupButton keeps its own size; neither gets
    // text here.
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    AddComputerButton = named<QPushButton>("AddComputerButton", page);
    buttons->addWidget(AddComputerButton, 1);
    AddGroupButton = named<QPushButton>("AddGroupButton", page);
    buttons->addWidget(AddGroupButton);
    rows->addSpacing(18);
    rows->addLayout(buttons);
    return page;
}

// This computer's name and permanent password.
QFrame *MainWindow::buildComputerSettingsCard(QWidget *parent)
{
    // Rows from the top: title, name field with save button, password status, change and remove
    // actions, new-password editor, confirmation and mode hint. The actions, the confirmation and
    // the hint start hidden; the editor starts shown.
    ComputerSettingsCard = card("ComputerSettingsCard", parent);
    auto *computer = new QVBoxLayout(ComputerSettingsCard);
    computer->setContentsMargins(18, 18, 18, 18);
    computer->setSpacing(14);
    computer->addWidget(text(t("Ten komputer"), ComputerSettingsCard, 20, true));
    auto *nameLabel = text(t("Nazwa komputera"), ComputerSettingsCard);
    AppStyles::SetClasses(nameLabel, {QStringLiteral("muted")});
    computer->addWidget(nameLabel);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(12);
    HostNameInput = named<QLineEdit>("HostNameInput", ComputerSettingsCard);
    nameRow->addWidget(HostNameInput, 1);
    SaveHostNameButton = named<QPushButton>("SaveHostNameButton", ComputerSettingsCard);
    SaveHostNameButton->setText(t("Zapisz"));
    nameRow->addWidget(SaveHostNameButton);
    computer->addLayout(nameRow);
    PermanentPasswordStatus = named<QLabel>("PermanentPasswordStatus", ComputerSettingsCard);
    PermanentPasswordStatus->setWordWrap(true);
    computer->addWidget(PermanentPasswordStatus);
    PermanentPasswordActions = named<QWidget>("PermanentPasswordActions", ComputerSettingsCard);
    auto *actions = new QHBoxLayout(PermanentPasswordActions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(8);
    ChangePermanentPassword
        = named<QPushButton>("ChangePermanentPassword", PermanentPasswordActions);
    RemovePermanentPassword
        = named<QPushButton>("RemovePermanentPassword", PermanentPasswordActions);
    actions->addWidget(ChangePermanentPassword);
    actions->addWidget(RemovePermanentPassword);
    actions->addStretch(1);
    PermanentPasswordActions->hide();
    computer->addWidget(PermanentPasswordActions);
    PermanentPasswordEditor = named<QWidget>("PermanentPasswordEditor", ComputerSettingsCard);
    auto *editor = new QHBoxLayout(PermanentPasswordEditor);
    editor->setContentsMargins(0, 0, 0, 0);
    editor->setSpacing(8);
    HostPermanentPassword = named<QLineEdit>("HostPermanentPassword", PermanentPasswordEditor);
    HostPermanentPassword->setEchoMode(QLineEdit::Password);
    HostPermanentPassword->setPlaceholderText(t("Co najmniej 8 znaków"));
    editor->addWidget(HostPermanentPassword, 1);
    RevealPermanentPasswordButton
        = iconButton("RevealPermanentPasswordButton", "eye", {}, PermanentPasswordEditor);
    editor->addWidget(RevealPermanentPasswordButton);
    GeneratePermanentPasswordButton = iconButton(
        "GeneratePermanentPasswordButton", "dice", t("Wylosuj hasło"), PermanentPasswordEditor);
    editor->addWidget(GeneratePermanentPasswordButton);
    computer->addWidget(PermanentPasswordEditor);
    PermanentPasswordConfirmation
        = named<QWidget>("PermanentPasswordConfirmation", ComputerSettingsCard);
    auto *confirm = new QVBoxLayout(PermanentPasswordConfirmation);
    confirm->setContentsMargins(0, 0, 0, 0);
    confirm->setSpacing(12);
    HostPermanentConfirm = named<QLineEdit>("HostPermanentConfirm", PermanentPasswordConfirmation);
    HostPermanentConfirm->setEchoMode(QLineEdit::Password);
    HostPermanentConfirm->setPlaceholderText(t("Powtórz hasło"));
    confirm->addWidget(HostPermanentConfirm);
    SavePermanentPassword = classedText<QPushButton>(
        "SavePermanentPassword", "Ustaw hasło", "primary", PermanentPasswordConfirmation);
    confirm->addWidget(SavePermanentPassword, 0, Qt::AlignRight);
    PermanentPasswordConfirmation->hide();
    computer->addWidget(PermanentPasswordConfirmation);
    PasswordModeHint = classedText<QLabel>("PasswordModeHint",
        "Przełączanie haseł wymaga aktualizacji zainstalowanego agenta.", "muted",
        ComputerSettingsCard);
    PasswordModeHint->setWordWrap(true);
    PasswordModeHint->hide();
    computer->addWidget(PasswordModeHint);
    return ComputerSettingsCard;
}

// The theme and the language.
QFrame *MainWindow::buildAppearanceSettingsCard(QWidget *parent)
{
    AppearanceSettingsCard = card("AppearanceSettingsCard", parent);
    auto *appearance = new QVBoxLayout(AppearanceSettingsCard);
    appearance->setContentsMargins(18, 18, 18, 18);
    appearance->setSpacing(12);
    appearance->addWidget(text(t("Wygląd"), AppearanceSettingsCard, 20, true));
    ThemePicker = named<QComboBox>("ThemePicker", AppearanceSettingsCard);
    // Each choice carries its theme value.
    ThemePicker->addItem(t("Automatyczny (system)"), QStringLiteral("auto"));
    ThemePicker->addItem(t("Jasny"), QStringLiteral("light"));
    ThemePicker->addItem(t("Ciemny"), QStringLiteral("dark"));
    // An index of -1 leaves nothing selected. The data strings match the tags the sidebar's theme
    // items carry.
    ThemePicker->setCurrentIndex(-1);
    appearance->addWidget(ThemePicker);
    appearance->addWidget(text(QStringLiteral("PL / EN"), AppearanceSettingsCard));
    LanguagePicker = named<QComboBox>("LanguagePicker", AppearanceSettingsCard);
    // The language entries carry no data, so a choice can only be told apart by its index or text;
    // none is selected at first.
    LanguagePicker->addItems(
        {QStringLiteral("System"), QStringLiteral("Polski"), QStringLiteral("English")});
    LanguagePicker->setCurrentIndex(-1);
    appearance->addWidget(LanguagePicker);
    return AppearanceSettingsCard;
}

// Automatic updates and the installation of the application.
QFrame *MainWindow::buildApplicationSettingsCard(QWidget *parent)
{
    // This card is created directly, without card(), so it gets no object name, and no member
    // keeps it. AppBehaviorTitle, AutoUpdateBox and AutoUpdateHint get no text here.
    auto *application = new Card(parent);
    auto *app = new QVBoxLayout(application);
    app->setContentsMargins(18, 18, 18, 18);
    app->setSpacing(14);
    AppBehaviorTitle = named<QLabel>("AppBehaviorTitle", application);
    sizeFont(AppBehaviorTitle, 20, true);
    app->addWidget(AppBehaviorTitle);
    AutoUpdateBox = named<QCheckBox>("AutoUpdateBox", application);
    AutoUpdateBox->setCursor(Qt::PointingHandCursor);
    app->addWidget(AutoUpdateBox);
    AutoUpdateInterval = named<QComboBox>("AutoUpdateInterval", application);
    // Four intervals with no item data; -1 leaves none selected.
    AutoUpdateInterval->addItems({QStringLiteral("2 h"), QStringLiteral("6 h"),
        QStringLiteral("12 h"), QStringLiteral("24 h")});
    AutoUpdateInterval->setCurrentIndex(-1);
    app->addWidget(AutoUpdateInterval);
    AutoUpdateHint = named<QLabel>("AutoUpdateHint", application);
    AppStyles::SetClasses(AutoUpdateHint, {QStringLiteral("muted")});
    AutoUpdateHint->setWordWrap(true);
    app->addWidget(AutoUpdateHint);
    InstallDesktopButton = named<QPushButton>("InstallDesktopButton", application);
    InstallDesktopButton->setText(t("Zainstaluj aplikację"));
    app->addWidget(InstallDesktopButton, 0, Qt::AlignRight);
    return application;
}

QWidget *MainWindow::buildSettingsPage()
{
    // The settings page is the scroll area itself, unlike the support page, which wraps its scroll
    // area in a plain page with a checkbox below it.
    auto *page = named<QScrollArea>("SettingsPage", MainContent);
    page->setWidgetResizable(true);
    page->setFrameShape(QFrame::NoFrame);
    seeThrough(page);
    // SettingsCards becomes the scroll area's widget; with widgetResizable it follows the
    // viewport's width.
    SettingsCards = named<QWidget>("SettingsCards", page);
    auto *cards = new QVBoxLayout(SettingsCards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(18);

    // The cards stack from top to bottom: this computer, appearance, then application; the
    // trailing stretch keeps them at the top.
    cards->addWidget(buildComputerSettingsCard(SettingsCards));

    cards->addWidget(buildAppearanceSettingsCard(SettingsCards));

    cards->addWidget(buildApplicationSettingsCard(SettingsCards));
    cards->addStretch(1);
    page->setWidget(SettingsCards);
    return page;
}

} // namespace desktop
