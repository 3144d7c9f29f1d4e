/*
 * Runs the application's main window over a CoreBridge. The constructor restores geometry, fills
 * fixed texts and connects handlers. Once the event loop runs, InitializeOnceAsync starts the
 * bridge, restores the account and starts the poll timer. Each poll checks the host, resumes a
 * paused managed host once, refreshes the account session, loads contacts and presence while the
 * window is visible, then looks at updates. Core events are posted from the bridge's thread to
 * OnCoreEvent, which hands session events to the RemoteWindow registered in m_sessions for that
 * connection, or keeps them in m_pending until a window registers. m_generation changes with each
 * account change, and awaited results from an older generation are dropped.
 */
#include "desktop/main/main_window.h"

#include "desktop/look/app_icon.h"
#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/copy_feedback.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/event_hook.h"
#include "desktop/look/floating_window_chrome.h"
#include "desktop/look/icons.h"
#include "desktop/main/auth_dialog.h"
#include "desktop/main/computer_group_store.h"
#include "desktop/main/recent_connections.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/device_id.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/ui_text.h"
#include "desktop/testing/first_paint.h"
#include "internal/base/clock.h"
#include "internal/base/secure_bytes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QSysInfo>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>
#include <utility>

namespace desktop {

namespace {

using Value = base::json::Value;
using base::json::FlagOf;
using base::json::TextOf;

// Points into the failure, so it is valid only while that failure lives; null when the failure did
// not come from the core.
const std::string *coreCode(const Failure &failure)
{
    return failure.Core() ? &failure.Core()->Code() : nullptr;
}

// The connection a session event belongs to: its own "connectionId" or its message's.
std::string connectionOf(const Value &event)
{
    std::string id = TextOf(event, "connectionId");
    if (id.empty() && event.is_object() && event.contains("message"))
        id = TextOf(event["message"], "connectionId");
    // Empty when neither place names a connection, which OnCoreEvent takes to mean the event
    // belongs to no session.
    return id;
}

// The bridge records into the window's diagnostics unless it was given a recorder of its own.
CoreBridge::Options bridgeOptions(const MainWindow::Options &options)
{
    CoreBridge::Options bridge = options.bridge;
    // A recorder already set in options.bridge wins; with neither a recorder nor diagnostics,
    // bridge.record stays empty.
    if (!bridge.record && options.diagnostics) {
        bridge.record = [diagnostics = options.diagnostics](std::string_view component,
                            std::string_view event, std::string_view code, const Failure *failure) {
            diagnostics->Record(component, event, code, failure);
        };
    }
    return bridge;
}

// The ID of each contact in its order; null for one without a text ID.
Value contactIds(const Value &contacts)
{
    // Keeps one slot per contact so positions line up: [{"id":"a"}, {"name":"x"}, 5] gives ["a",
    // null, null].
    Value ids = Value::array();
    for (const Value &contact : contacts) {
        auto id = contact.is_object() ? contact.find("id") : contact.end();
        ids.push_back(
            contact.is_object() && id != contact.end() && id->is_string() ? *id : Value());
    }
    return ids;
}

// Adds one batch's answer: lists of the same key are joined, objects merged, the rest replaced.
void mergePresence(Value &presence, const Value &part)
{
    // For presence {"devices":[1]} and part {"devices":[2], "busy":{"k":1}}, the result is
    // {"devices":[1,2], "busy":{"k":1}}; with update, the part's keys overwrite the object's.
    for (auto it = part.begin(); it != part.end(); ++it) {
        if (it->is_array() && presence.contains(it.key()) && presence[it.key()].is_array()) {
            for (const Value &v : *it)
                presence[it.key()].push_back(v);
        } else if (it->is_object() && presence.contains(it.key())
            && presence[it.key()].is_object()) {
            presence[it.key()].update(*it);
        } else {
            presence[it.key()] = *it;
        }
    }
}

// Session events held for windows not yet registered; at this count OnCoreEvent drops the oldest
// before adding.
constexpr std::size_t kPendingLimit = 32;
// IDs per presence call in presenceAsync.
constexpr std::size_t kPresenceBatch = 100;
// Remembered page scopes kept by RememberSelectedPage before one is removed to make room.
constexpr std::size_t kPageScopeLimit = 50;

} // namespace

MainWindow::MainWindow(Options options)
    : m_options(std::move(options))
    , m_bridge(std::make_unique<CoreBridge>(bridgeOptions(m_options)))
{
    // The interval comes from the options; the timer starts only after the first poll in
    // InitializeCoreAsync, or again when a quit request fails.
    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(int(m_options.pollInterval.count()));
    m_previewTimer = new QTimer(this);
    m_previewTimer->setInterval(15000);
    InitializePreviews();

    InitializeComponent();
    // The picker names each recent ID by looking it up in the contacts current at that moment.
    m_recentPicker = std::make_unique<RecentIdPicker>(
        ConnectId, RecentIdsPopup, [this](const QString &id) { return KnownDeviceName(id); });

    restoreWindowGeometry();
    fillStaticContents();
    connectHandlers();
    InitializeDirectory();
    InitializeManagement();
    InitializeUpdatePreferences();
    // Starts signed out: this bumps m_generation, clears account data and sets which navigation
    // and buttons show.
    ApplyAccount(std::nullopt);
    ReportFirstPaint(this);

    // Without a normal start-up the window shows at once, and the constructor does not schedule
    // InitializeOnceAsync.
    if (!m_options.normalStartup) {
        show();
        return;
    }
    // A background start keeps the window hidden until someone asks for it; the core starts
    // either way once the event loop runs.
    QTimer::singleShot(0, this, [this] { InitializeOnceAsync(); });
    if (!m_options.background)
        ShowForUser();
}

// The remembered size, position and state of the window, and its corners and resizing.
void MainWindow::restoreWindowGeometry()
{
    auto &prefs = DesktopPreferences::Current();
    // A non-finite stored size falls back to 1100 by 760, and each side is then clamped between
    // the window's minimum and 6000 by 4000; a stored width of 9000 becomes 6000.
    const double width = std::isfinite(prefs.WindowWidth) ? prefs.WindowWidth : 1100.0;
    const double height = std::isfinite(prefs.WindowHeight) ? prefs.WindowHeight : 760.0;
    resize(int(std::clamp(width, double(minimumWidth()), 6000.0)),
        int(std::clamp(height, double(minimumHeight()), 4000.0)));
    // The size restored by RestoreWindowPresentation when not maximised, and the size HideToTray
    // saves.
    m_normalSize = size();
    // A position is used only when both coordinates were saved.
    if (prefs.WindowLeft && prefs.WindowTop)
        m_rememberedPosition = QPoint(*prefs.WindowLeft, *prefs.WindowTop);
    m_rememberedMaximized = prefs.WindowMaximized;
    m_chrome = FloatingWindowChrome::Attach(this, WindowFrame);
    ConfigureSupportLayout();
}

// The texts, icons and choices that do not depend on the core.
void MainWindow::fillStaticContents()
{
    auto &prefs = DesktopPreferences::Current();
    auto glyphButton = [](QPushButton *button, const char *glyph, int size) {
        button->setIcon(Icons::Icon(QString::fromUtf8(glyph), false));
        button->setIconSize(QSize(size, size));
    };
    glyphButton(MinimizeWindow, "minimize", 16);
    glyphButton(MaximizeWindow, "maximize", 16);
    glyphButton(CloseWindow, "close", 16);
    VersionLabel->setText(QString::fromStdString(DiagnosticTrace::Version()));
    record("app", "started");
    GeneratePermanentPasswordButton->setToolTip(t("Wylosuj hasło"));
    GeneratePermanentPasswordButton->setAccessibleName(t("Wylosuj hasło"));
    AutostartBox->setText(t("Uruchamiaj wraz z systemem"));
    RefreshInstallButton();

    DayThemeItem->setText(t("Dzienny"));
    NightThemeItem->setText(t("Nocny"));
    AutoThemeItem->setText(t("Auto"));
    SyncThemeControls();
    // Whoever changes the theme, the settings' box and the sidebar's button show it.
    Appearance::OnChanged(this, [this] { SyncThemeControls(); });
    // fillStaticContents runs before connectHandlers, so setting the pickers here calls no change
    // handler. "pl" maps to 1, "en" to 2, and anything else, unset included, to 0, matching
    // LanguageChanged.
    const std::string language = prefs.Language.value_or("auto");
    LanguagePicker->setCurrentIndex(language == "pl" ? 1 : language == "en" ? 2 : 0);

    HostName->setText(DeviceName());
    HostNameInput->setText(DeviceName());
    CopyIdButton->setEnabled(false);
    CopyPasswordButton->hide();
    RandomPasswordButton->hide();
    AddComputerButton->setText(t("Dodaj komputer"));
    AddComputerButton->setIcon(Icons::Icon(QStringLiteral("plus"), false));
    // Puts the connect box at its ID step, with the password panel hidden.
    ResetConnectionStep();
}

// The controls' handlers.
void MainWindow::connectHandlers()
{
    connect(MinimizeWindow, &QPushButton::clicked, this, [this] { showMinimized(); });
    connect(MaximizeWindow, &QPushButton::clicked, this,
        [this] { isMaximized() ? showNormal() : showMaximized(); });
    connect(CloseWindow, &QPushButton::clicked, this, [this] { close(); });
    connect(SupportNav, &QPushButton::clicked, this,
        [this] { SelectPage(QStringLiteral("support"), t("Pomoc zdalna")); });
    connect(ComputersNav, &QPushButton::clicked, this,
        [this] { SelectPage(QStringLiteral("computers"), t("Moje urządzenia")); });
    connect(StatisticsNav, &QPushButton::clicked, this,
        [this] { SelectPage(QStringLiteral("statistics"), t("Sesje i statystyki")); });
    connect(SettingsButton, &QPushButton::clicked, this, [this] { settingsClick(); });
    // m_pageBeforeSettings holds the page left for settings; any value other than computers or
    // statistics goes back to support.
    connect(BackButton, &QPushButton::clicked, this, [this] {
        const QString page = m_pageBeforeSettings;
        SelectPage(page,
            page == "computers"        ? t("Moje urządzenia")
                : page == "statistics" ? t("Sesje i statystyki")
                                       : t("Pomoc zdalna"));
    });
    connect(ThemePicker, &QComboBox::currentIndexChanged, this, [this](int i) { ThemeChanged(i); });
    connect(LanguagePicker, &QComboBox::currentIndexChanged, this,
        [this](int i) { LanguageChanged(i); });
    connect(AccountButton, &QPushButton::clicked, this, [this] { AccountClick(); });
    // Any edit to the ID restarts the two-step connect and bumps m_connectStep, so a lookup still
    // under way can no longer show the password panel.
    connect(ConnectId, &QLineEdit::textChanged, this, [this] { ResetConnectionStep(); });
    connect(ConnectButton, &QPushButton::clicked, this, [this] { ConnectClick(); });
    connectHostHandlers();
    // eventFilter handles Enter in both boxes.
    ConnectId->installEventFilter(this);
    ConnectPassword->installEventFilter(this);
    // PollAsync returns at once while a cycle runs, so a slow cycle never overlaps the next tick.
    connect(m_pollTimer, &QTimer::timeout, this, [this] { PollAsync(); });
}

MainWindow::~MainWindow()
{
    // Closed is cleared before each delete because its handler calls Unregister, which erases from
    // m_sessions while this loop walks it.
    for (auto &[id, window] : m_sessions) {
        if (window) {
            window->Closed = nullptr;
            delete window.data();
        }
    }
    // Ends the reader thread before anything it posts to goes away.
    m_bridge.reset();
}

std::chrono::system_clock::time_point MainWindow::Now() const
{
    // Every timing decision here (host start, usage, account refresh, update checks) reads this,
    // so a clock given in the options controls them all.
    return (m_options.clock ? *m_options.clock : base::SystemClock()).now();
}

void MainWindow::record(std::string_view component, std::string_view event)
{
    if (m_options.diagnostics)
        m_options.diagnostics->Record(component, event, "");
}

void MainWindow::recordFailure(
    std::string_view component, std::string_view event, const Failure &failure)
{
    if (m_options.diagnostics)
        m_options.diagnostics->Failure(component, event, failure);
}

QString MainWindow::DeviceName() const
{
    const std::string name = TextOf(m_host, "name");
    // The host's own name when the core reported one, else the machine's host name.
    return name.empty() ? QSysInfo::machineHostName() : QString::fromStdString(name);
}

QString MainWindow::KnownDeviceName(const QString &id) const
{
    const std::string wanted = id.toStdString();
    // The first contact with that ID wins; an unknown ID gives an empty name.
    for (const Value &contact : m_contacts) {
        if (TextOf(contact, "id") == wanted)
            return QString::fromStdString(TextOf(contact, "name"));
    }
    return {};
}

// ---- Pages ----------------------------------------------------------------------------------

QString MainWindow::PageScope() const
{
    // Keyed by server and account, so each account on each server remembers its own page.
    return ComputerGroupStore::ScopeFor(QString::fromStdString(m_options.server),
        QString::fromStdString(m_accountId), QStringLiteral("window-page"));
}

bool MainWindow::statisticsAllowed() const
{
    // m_role defaults to "admin" when the account gives no role, so such a signed-in account may
    // see statistics.
    return SignedIn() && (m_role == "admin" || m_serverAdmin);
}

void MainWindow::SelectPage(const QString &requested, const QString &requestedTitle)
{
    CopyFeedback::Clear(this);
    QString page = requested;
    QString title = requestedTitle;
    // Statistics asked for without the right opens support instead, with the matching title.
    if (page == "statistics" && !statisticsAllowed()) {
        page = QStringLiteral("support");
        title = t("Pomoc zdalna");
    }
    m_page = page;
    m_pageChosen = true;
    // Saved on every selection, so the preferences always hold the last page for this scope.
    RememberSelectedPage();
    PageTitle->setText(title);
    SupportPage->setVisible(page == "support");
    ComputersPage->setVisible(page == "computers");
    StatisticsPage->setVisible(page == "statistics");
    SettingsPage->setVisible(page == "settings");
    BackButton->setVisible(page == "settings");
    // The settings page matches none of these, so no navigation button is marked selected there.
    const std::pair<QPushButton *, const char *> navs[]
        = {{SupportNav, "support"}, {ComputersNav, "computers"}, {StatisticsNav, "statistics"}};
    for (const auto &[button, name] : navs) {
        if (page == QLatin1String(name))
            AppStyles::AddClass(button, QStringLiteral("selected"));
        else
            AppStyles::RemoveClass(button, QStringLiteral("selected"));
    }
    RefreshPageHeader();
}

void MainWindow::RefreshPageHeader()
{
    DirectoryViewSwitch->setVisible(m_page == "computers");
    SettingsButton->setVisible(true);
    StatisticsRefreshButton->setVisible(m_page == "statistics");
    AddGroupButton->setVisible(true);
    PageOverflowButton->setVisible(false);
}

void MainWindow::settingsClick()
{
    // Entering settings from settings keeps the earlier page, so Back never returns to settings
    // itself.
    if (m_page != "settings")
        m_pageBeforeSettings = m_page;
    HostNameInput->setText(DeviceName());
    SelectPage(QStringLiteral("settings"), t("Ustawienia"));
}

void MainWindow::ShowSettings()
{
    ShowForUser();
    settingsClick();
}

void MainWindow::RememberSelectedPage()
{
    auto &prefs = DesktopPreferences::Current();
    if (!prefs.LastPages)
        prefs.LastPages.emplace();
    auto &pages = *prefs.LastPages;
    const std::string scope = PageScope().toStdString();
    // With 50 scopes stored and this one new, the entry at begin() is removed first, so the count
    // stays at 50.
    if (pages.size() >= kPageScopeLimit && !pages.Find(scope))
        pages.Remove(pages.begin()->first);
    pages.Set(scope, m_page.toStdString());
    DesktopPreferences::Save();
}

void MainWindow::RestoreSelectedPage()
{
    // Any page chosen since start-up, including one forced by ApplyAccount, wins over the
    // remembered one.
    if (m_pageChosen)
        return;
    const auto &pages = DesktopPreferences::Current().LastPages;
    const std::string *page = pages ? pages->Find(PageScope().toStdString()) : nullptr;
    if (!page)
        return;
    // A stored value that is none of these four leaves the current page.
    if (*page == "support")
        SelectPage(QStringLiteral("support"), t("Pomoc zdalna"));
    else if (*page == "computers")
        SelectPage(QStringLiteral("computers"), t("Moje urządzenia"));
    else if (*page == "statistics")
        SelectPage(QStringLiteral("statistics"), t("Sesje i statystyki"));
    else if (*page == "settings") {
        HostNameInput->setText(DeviceName());
        SelectPage(QStringLiteral("settings"), t("Ustawienia"));
    }
}

void MainWindow::ThemeChanged(int index)
{
    // Index 1 is light and 2 dark; anything else, -1 included, selects auto.
    Appearance::Select(index == 1 ? QStringLiteral("light")
            : index == 2          ? QStringLiteral("dark")
                                  : QStringLiteral("auto"));
    // Appearance tells the windows of a choice only once it has the application (Initialize).
    SyncThemeControls();
}

void MainWindow::SidebarThemeClick(const QString &tag)
{
    if (tag != "light" && tag != "dark" && tag != "auto")
        return;
    Appearance::Select(tag);
    SyncThemeControls();
}

void MainWindow::SyncThemeControls()
{
    {
        // The blocker keeps setCurrentIndex from calling ThemeChanged again; a choice the box does
        // not list gives -1, shown as the first entry.
        const QSignalBlocker quiet(ThemePicker);
        ThemePicker->setCurrentIndex(std::max(0, ThemePicker->findData(Appearance::Choice())));
    }
    SyncSidebarTheme();
}

void MainWindow::SyncSidebarTheme()
{
    // Without a sidebar theme button there is nothing to update.
    if (!ThemeMenuButton)
        return;
    const std::string theme = Appearance::Choice().toStdString();
    DayThemeItem->setChecked(theme == "light");
    NightThemeItem->setChecked(theme == "dark");
    AutoThemeItem->setChecked(theme == "auto");
    const char *glyph = theme == "light" ? "sun" : theme == "dark" ? "moon" : "theme-auto";
    ThemeMenuButton->setIcon(Icons::Icon(QString::fromUtf8(glyph), true));
    const QString name = theme == "light" ? t("Dzienny") : theme == "dark" ? t("Nocny") : t("Auto");
    const QString hint = t("Motyw") + QStringLiteral(": ") + name;
    ThemeMenuButton->setToolTip(hint);
    ThemeMenuButton->setAccessibleName(hint);
}

void MainWindow::LanguageChanged(int index)
{
    // -1 comes when the box has no selection and changes nothing.
    if (index < 0)
        return;
    const std::string value = index == 1 ? "pl" : index == 2 ? "en" : "auto";
    auto &prefs = DesktopPreferences::Current();
    // Choosing the stored language again neither saves nor shows the notice; the notice's own
    // language follows the effective language.
    if (prefs.Language.value_or("auto") == value)
        return;
    prefs.Language = value;
    DesktopPreferences::Save();
    ShowNotice(prefs.EffectiveLanguage() == "en"
            ? QStringLiteral("Restart the application to apply English to all windows.")
            : QStringLiteral(
                "Uruchom aplikację ponownie, aby zastosować język we wszystkich oknach."));
}

// ---- Showing, hiding, quitting ---------------------------------------------------------------

void MainWindow::RestoreWindowPresentation()
{
    // What this applies is no change of the user's to remember.
    const QScopedValueRollback restoring(m_restoring, true);
    // A window remembered on a monitor that is gone stays where the system puts it. The move
    // comes first, so a maximised window comes back on its own monitor.
    if (m_rememberedPosition) {
        // The remembered position is used only when the point 100 by 60 inside the window's corner
        // is on some screen; a position of (-2000, 0) with no screen there leaves the window where
        // the system puts it.
        const QPoint probe = *m_rememberedPosition + QPoint(100, 60);
        for (QScreen *screen : QGuiApplication::screens()) {
            if (screen->geometry().contains(probe)) {
                move(*m_rememberedPosition);
                break;
            }
        }
    }
    if (m_rememberedMaximized) {
        // Clears the minimised bit and keeps any others.
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
    } else {
        setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
        // The normal size is applied only when not maximised, so the maximised state keeps the
        // size remembered for later.
        resize(m_normalSize);
    }
}

// The window's state, normal size and position are followed while it is shown, so a move
// made before maximising is not lost.
bool MainWindow::followsPresentation() const
{
    // m_restoring is true only during RestoreWindowPresentation.
    return isVisible() && !m_restoring;
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !followsPresentation())
        return;
    const Qt::WindowStates state = windowState();
    // A minimise or full screen keeps the earlier maximised choice, so it comes back as it was.
    if (state & (Qt::WindowMinimized | Qt::WindowFullScreen))
        return;
    m_rememberedMaximized = bool(state & Qt::WindowMaximized);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    // Only a normal window updates the size and position, so a maximised geometry is never saved
    // as the normal one.
    if (followsPresentation() && windowState() == Qt::WindowNoState)
        m_normalSize = size();
}

void MainWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    if (followsPresentation() && windowState() == Qt::WindowNoState)
        m_rememberedPosition = pos();
}

void MainWindow::ShowForUser()
{
    // Once quitting, no request shows the window again.
    if (m_quitting)
        return;
    m_shownForUser = true;
    // The saved presentation applies only to a hidden or minimised window; a window already shown
    // stays where the user put it.
    if (!isVisible() || isMinimized())
        RestoreWindowPresentation();
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
    record("window", "show-request");
}

void MainWindow::HideToTray()
{
    // Hidden password boxes come back masked.
    HostPermanentPassword->setEchoMode(QLineEdit::Password);
    HostPermanentConfirm->setEchoMode(QLineEdit::Password);
    auto &prefs = DesktopPreferences::Current();
    // The maximised state is read only from a normal visible window; otherwise the remembered one
    // stands.
    if (isVisible() && !isMinimized() && !isFullScreen())
        m_rememberedMaximized = isMaximized();
    prefs.WindowWidth = m_normalSize.width();
    prefs.WindowHeight = m_normalSize.height();
    prefs.WindowLeft
        = m_rememberedPosition ? std::optional(m_rememberedPosition->x()) : std::nullopt;
    prefs.WindowTop
        = m_rememberedPosition ? std::optional(m_rememberedPosition->y()) : std::nullopt;
    prefs.WindowMaximized = m_rememberedMaximized;
    // RememberSelectedPage ends with DesktopPreferences::Save, after the window fields above are
    // set.
    RememberSelectedPage();
    hide();
}

QCoro::Task<bool> MainWindow::QuitAsync(bool quiet)
{
    // A second quit while one runs returns false at once.
    if (m_quitting)
        co_return false;
    if (quiet)
        HideToTray();
    m_quitting = true;
    m_pollTimer->stop();
    m_previewTimer->stop();
    // A window deleted during a wait has ended its core with it: there is nothing left to quit.
    QPointer<MainWindow> self(this);
    // Only a normal quit of a started core with a managed host asks the host to quit. If that
    // fails, quitting is undone, polling restarts, and the window shows with the error.
    if (!quiet && m_coreStarted && FlagOf(m_host, "manage")) {
        auto doneCall = m_bridge->CallAsync("host-action", Value {{"name", "quit"}});
        auto done = co_await std::move(doneCall);
        if (!self)
            co_return false;
        if (!done) {
            m_quitting = false;
            if (m_coreStarted)
                m_pollTimer->start();
            ShowForUser();
            ShowError(done.error());
            co_return false;
        }
    }
    // Each session ends before the bridge is disposed.
    for (auto &window : sessionWindows()) {
        if (window)
            window->EndSession();
    }
    hide();
    co_await m_bridge->DisposeAsync();
    if (!self)
        co_return false;
    // The poll under way ends with the core (its calls fail), but its continuation may still be
    // queued: wait for it, so it never resumes on a window deleted after this returns.
    if (m_polling) {
        // PollAsync completes this when its cycle ends, and clears it.
        auto ended = std::make_shared<Completion<bool>>();
        m_pollEnded = ended;
        co_await *ended;
    }
    co_return true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // During a quit, the close goes through.
    if (m_quitting) {
        event->accept();
        return;
    }
    // Otherwise the close is refused, and the window either hides or leaves the choice to
    // m_quitRequest.
    event->ignore();
    if (m_hideOnClose) {
        // The tray icon brings the window back; the application keeps running.
        HideToTray();
        return;
    }
    if (m_quitRequest)
        m_quitRequest();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Only shows the program asks for run the handlers; shows the system makes on its own, such as
    // restoring from the taskbar, do not.
    if (event->spontaneous())
        return;
    // A copy, so a handler may change m_opened while the loop runs.
    const auto opened = m_opened;
    for (const auto &handler : opened)
        handler();
}

void MainWindow::ConfigureSupportLayout()
{
    SupportColumns->installEventFilter(this);
}

void MainWindow::LayoutSupportColumns()
{
    m_supportLayoutQueued = false;
    auto *grid = static_cast<QGridLayout *>(SupportColumns->layout());
    // At 700 or wider the connect card sits beside the first column, with stretch, in row 0,
    // column 1; narrower, at 650 for example, it drops below in row 1, column 0.
    const bool wide = SupportColumns->width() >= 700;
    grid->removeWidget(SupportConnectCard);
    grid->addWidget(SupportConnectCard, wide ? 0 : 1, wide ? 1 : 0);
    grid->setColumnStretch(1, wide ? 1 : 0);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == SupportColumns && event->type() == QEvent::Resize) {
        // One re-layout at a time, after the resizing settles on this turn of the loop.
        if (!std::exchange(m_supportLayoutQueued, true))
            QTimer::singleShot(0, this, [this] { LayoutSupportColumns(); });
    } else if (watched == RootSurface && event->type() == QEvent::Resize) {
        // The overlay covers the whole root surface and stays above its siblings.
        DragOverlay->setGeometry(RootSurface->rect());
        DragOverlay->raise();
    } else if (watched == AppTitlebar
        && (event->type() == QEvent::MouseButtonPress
            || event->type() == QEvent::MouseButtonDblClick)) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        QWidget *under = AppTitlebar->childAt(mouse->position().toPoint());
        // A press on a titlebar button, or inside one, goes on to that button.
        for (QWidget *w = under; w && w != AppTitlebar; w = w->parentWidget()) {
            if (qobject_cast<QAbstractButton *>(w))
                return false;
        }
        // Only the left button drags or maximises.
        if (mouse->button() != Qt::LeftButton)
            return false;
        if (event->type() == QEvent::MouseButtonDblClick)
            isMaximized() ? showNormal() : showMaximized();
        else if (windowHandle())
            m_moveStarter ? m_moveStarter(windowHandle()) : windowHandle()->startSystemMove();
        return true;
    } else if ((watched == ConnectId || watched == ConnectPassword)
        && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // The recent-ID list, when it has a choice, takes Enter first.
            if (watched == ConnectId && m_recentPicker->IsOpen() && m_recentPicker->Selected() >= 0)
                return false;
            ConnectClick();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- Notices, errors and events ----------------------------------------------------------------

void MainWindow::ShowNotice(const QString &text)
{
    // Each notice gets a new token, and a timer hides only the notice it started with. Notice A
    // gets token 1, and notice B at 3 s gets token 2; A's timer at 6.5 s does nothing, and B hides
    // at 9.5 s.
    const std::uint64_t token = ++m_noticeGeneration;
    NoticeText->setText(text);
    Notice->show();
    QTimer::singleShot(6500, this, [this, token] {
        if (m_noticeGeneration == token)
            Notice->hide();
    });
}

void MainWindow::ShowError(const Failure &failure)
{
    recordFailure("ui", "operation-failed", failure);
    // A core failure shows its own message; any other failure shows the generic text.
    ShowNotice(failure.Core() ? failure.Core()->OperationMessage()
                              : t("Nie udało się wykonać operacji. Sprawdź połączenie."));
}

QCoro::Task<void> MainWindow::RunAsync(std::function<QCoro::Task<Outcome<void>>()> operation)
{
    QPointer<MainWindow> self(this);
    auto done = co_await operation();
    // The error shows only if the window outlived the operation.
    if (self && !done)
        ShowError(done.error());
}

void MainWindow::OnCoreEvent(const Value &event)
{
    const std::string type = TextOf(event, "type");
    if (type == "update-progress") {
        auto number = [&](const char *key, double fallback) {
            auto it = event.find(key);
            return it != event.end() && it->is_number() ? it->get<double>() : fallback;
        };
        const double total = number("total", 1);
        const double done = number("done", 0);
        // Percent is done * 100 / total, with total at least 1: done 30 and total 120 give 25. A
        // missing total counts as 1, and a missing done as 0.
        UpdateProgress->setValue(int(done * 100.0 / std::max(total, 1.0)));
        return;
    }
    if (type == "directory") {
        // Events for another account are ignored, and so are events for another workspace once a
        // workspace is set.
        if (TextOf(event, "account_id") != m_accountId
            || (!m_workspaceId.empty() && TextOf(event, "workspace_id") != m_workspaceId))
            return;
        auto contacts = event.find("contacts");
        // A missing or non-array list empties the contacts.
        m_contacts = contacts != event.end() && contacts->is_array() ? *contacts : Value::array();
        // Presence stays what the last poll found unless the event carries it.
        for (const char *key : {"devices", "paused", "busy"}) {
            if (event.contains(key))
                m_presence[key] = event[key];
        }
        RenderContacts();
        return;
    }
    if (type == "account-expired") {
        // Only an expiry of the signed-in account signs out.
        if (TextOf(event, "account_id") != m_accountId || !SignedIn())
            return;
        m_contacts = Value::array();
        ApplyAccount(std::nullopt);
        ShowNotice(t("Zaloguj się ponownie."));
        return;
    }
    const std::string connection = connectionOf(event);
    if (connection.empty())
        return;
    auto window = m_sessions.find(connection);
    // A registered, living window takes the event.
    if (window != m_sessions.end() && window->second) {
        window->second->Receive(event);
        return;
    }
    if (type == "connect-result") {
        // A connect whose reply came too late for its caller: nobody owns this session.
        const std::string late = TextOf(ResultOf(event), "connectionId");
        if (!late.empty()) {
            auto call = m_bridge->CallAsync("disconnect", Value {{"connection", late}});
            // The disconnect is sent and its outcome is not awaited.
            static_cast<void>(call);
        }
        return;
    }
    // Events for a session with no window yet wait here, up to kPendingLimit, oldest dropped
    // first; StartSessionAsync replays them once it registers the window.
    if (m_pending.size() >= kPendingLimit)
        m_pending.erase(m_pending.begin());
    m_pending.push_back(event);
}

void MainWindow::ReplayPending(const std::string &connectionId)
{
    // Events replay in arrival order. Each is copied before it is erased, and the window is looked
    // up again each time, because Receive may re-key or close it; once it is gone, the remaining
    // events stay.
    for (std::size_t i = 0; i < m_pending.size();) {
        if (connectionOf(m_pending[i]) != connectionId) {
            ++i;
            continue;
        }
        const Value event = m_pending[i];
        m_pending.erase(m_pending.begin() + std::ptrdiff_t(i));
        auto window = m_sessions.find(connectionId);
        if (window == m_sessions.end() || !window->second)
            return;
        window->second->Receive(event);
    }
}

void MainWindow::DropSessionEvents(const std::string &connectionId)
{
    std::erase_if(m_pending, [&](const Value &e) { return connectionOf(e) == connectionId; });
}

void MainWindow::DropEndedWindowless()
{
    // After a failed connect, every event of a connection that ended with no window is dropped,
    // not only its session-ended event.
    std::set<std::string> ended;
    for (const Value &event : m_pending) {
        const std::string connection = connectionOf(event);
        if (TextOf(event, "type") == "session-ended" && !m_sessions.contains(connection))
            ended.insert(connection);
    }
    std::erase_if(m_pending, [&](const Value &e) { return ended.contains(connectionOf(e)); });
}

void MainWindow::Unregister(const QPointer<RemoteWindow> &window)
{
    // Also removes entries whose window was deleted.
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second == window || !it->second)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

QCoro::Task<bool> MainWindow::FormAsync(QString title,
    std::vector<std::pair<QString, QWidget *>> fields, QString confirm, QWidget *extra,
    QWidget *owner)
{
    // The form goes over the owner's top-level window, or over this one.
    QWidget *over = owner ? owner->window() : this;
    QDialog *form = Dialogs::Modal(over, title, 420);
    if (over != this) {
        // A form over another window is cancelled when that window hides, as it is when that
        // window is deleted with the form.
        QPointer<QDialog> guard(form);
        over->installEventFilter(new EventHook(form, [guard](QObject *, QEvent *event) {
            if (guard && event->type() == QEvent::Hide && !event->spontaneous())
                guard->reject();
            return false;
        }));
    }
    auto *layout = new QVBoxLayout(form);
    layout->setContentsMargins(26, 26, 26, 26);
    layout->setSpacing(12);
    auto *heading = new QLabel(title, form);
    QFont font = heading->font();
    font.setPixelSize(23);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    // Its bottom margin comes on top of the form's spacing.
    heading->setContentsMargins(0, 0, 0, 10);
    layout->addWidget(heading);
    // Fields and the extra widget are reparented to the form, so they are deleted with it; callers
    // hold QPointer guards before reading them.
    for (auto &[label, control] : fields) {
        layout->addWidget(new QLabel(label, form));
        control->setParent(form);
        layout->addWidget(control);
    }
    if (extra) {
        extra->setParent(form);
        layout->addWidget(extra);
    }
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto *cancel = new QPushButton(t("Anuluj"), form);
    cancel->setObjectName(QStringLiteral("FormCancel"));
    auto *ok = new QPushButton(confirm, form);
    ok->setObjectName(QStringLiteral("FormConfirm"));
    AppStyles::SetClasses(ok, {QStringLiteral("primary")});
    ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, form, &QDialog::reject);
    connect(ok, &QPushButton::clicked, form, &QDialog::accept);
    const int result = co_await Dialogs::ShowAsync(form);
    // Cancel, Escape or a hide of the owner all give false.
    co_return result == QDialog::Accepted;
}

// ---- Start-up and polling --------------------------------------------------------------------

QCoro::Task<void> MainWindow::InitializeOnceAsync()
{
    // Start-up runs once, however often it is asked for.
    if (m_startupBegun)
        co_return;
    m_startupBegun = true;
    QPointer<MainWindow> self(this);
    auto done = co_await InitializeCoreAsync();
    if (self && !done && !m_quitting) {
        recordFailure("window", "startup-failed", done.error());
        // Nothing will poll a core that ended or never answered: the card stops saying
        // "Łączenie…" and keeps the reason after the notice is gone.
        const Failure &failure = done.error();
        HostOnline->setText(t("Brak połączenia"));
        // The core's public message comes first, then a non-empty input-output message, then the
        // generic text.
        HostStartupText->setText(failure.Core() ? failure.Core()->PublicMessage()
                : failure.Kind() == FailureKind::InputOutput && !failure.Message().empty()
                ? QString::fromStdString(failure.Message())
                : t("Nie udało się wykonać operacji. Sprawdź połączenie."));
        HostStartupProblem->show();
        ShowError(failure);
    }
}

QCoro::Task<Outcome<void>> MainWindow::InitializeCoreAsync()
{
    // During a quit nothing starts, and start-up counts as done.
    if (m_quitting)
        co_return Outcome<void> {};
    // Frames arrive on the bridge's reader thread; only post from there.
    QPointer<MainWindow> self(this);
    // The posted closure checks the pointer again, since the window may be deleted between posting
    // and running.
    m_bridge->Event([self](const Value &frame) {
        QMetaObject::invokeMethod(
            self,
            [self, frame] {
                if (self)
                    self->OnCoreEvent(frame);
            },
            Qt::QueuedConnection);
    });
    // A failed start leaves m_coreStarted false, so PollAsync never runs against this bridge.
    if (auto started = m_bridge->Start(m_options.server); !started)
        co_return Fail(started.error());
    m_coreStarted = true;
    if (!m_options.ownerUrl.empty()) {
        auto attachedCall
            = m_bridge->CallAsync("attach-owner", Value {{"value", m_options.ownerUrl}});
        auto attached = co_await std::move(attachedCall);
        if (!self)
            co_return Outcome<void> {};
        if (!attached)
            co_return Fail(attached.error());
    }
    auto restoredCall = m_bridge->CallAsync("account-restore");
    auto restored = co_await std::move(restoredCall);
    if (!self)
        co_return Outcome<void> {};
    // A restored object is applied. A core error is only recorded and start-up goes on signed out;
    // any other failure ends start-up.
    if (restored) {
        const Value account = ResultOf(*restored);
        if (account.is_object())
            ApplyAccount(account);
    } else if (restored.error().Core()) {
        recordFailure("account", "restore-failed", restored.error());
    } else {
        co_return Fail(restored.error());
    }
    // One full poll runs before the page is restored and the timer starts, so the page scope uses
    // the restored account.
    co_await PollAsync();
    if (!self || m_quitting)
        co_return Outcome<void> {};
    RestoreSelectedPage();
    m_pollTimer->start();
    // An update asked for on start-up installs only through a host with the service flag.
    if (m_options.applyUpdate && FlagOf(m_host, "service")) {
        co_await HostActionAsync("install", "");
        if (!self)
            co_return Outcome<void> {};
    }
    RenderContacts();
    co_return Outcome<void> {};
}

bool MainWindow::Polling() const
{
    // True while the timer runs, whether or not a cycle is in progress.
    return m_pollTimer->isActive();
}

QCoro::Task<void> MainWindow::PollAsync()
{
    // m_polling keeps cycles from overlapping, and installs or updates pause polling.
    if (m_polling || m_quitting || m_installing || m_updating || !m_coreStarted)
        co_return;
    m_polling = true;
    QPointer<MainWindow> self(this);
    auto done = co_await PollCycleAsync();
    if (!self)
        co_return;
    m_polling = false;
    // Completes QuitAsync's wait for this cycle.
    if (m_pollEnded)
        std::exchange(m_pollEnded, nullptr)->Complete(true);
    if (!done) {
        if (m_quitting)
            co_return;
        // After a failed cycle the directory counts as not loaded until a cycle succeeds.
        m_directoryLoaded = false;
        UpdateAccountLabel();
        ShowError(done.error());
    }
}

QCoro::Task<Outcome<void>> MainWindow::PollCycleAsync()
{
    // Captured before any wait, so pollDirectoryAsync can tell whether the account changed during
    // the cycle.
    const std::uint64_t generation = m_generation;
    QPointer<MainWindow> self(this);
    if (auto host = co_await pollHostAsync(); !host)
        co_return host;
    if (!self || m_quitting)
        co_return Outcome<void> {};
    co_await resumeManagedHostOnceAsync();
    if (!self)
        co_return Outcome<void> {};
    co_await RefreshAccountSessionAsync();
    if (!self)
        co_return Outcome<void> {};
    // Contacts and presence load only while the window is visible; a window hidden in the tray
    // skips them.
    if (isVisible()) {
        auto directory = co_await pollDirectoryAsync(generation);
        if (!self)
            co_return Outcome<void> {};
        if (!directory)
            co_return Fail(directory.error());
        // The account changed under the directory: this cycle belongs to the old one and ends.
        if (!*directory)
            co_return Outcome<void> {};
    }
    pollUpdates();
    co_return Outcome<void> {};
}

// This computer as a host; a host that is not there is started, at most every 15 s until it
// has been seen once.
QCoro::Task<Outcome<void>> MainWindow::pollHostAsync()
{
    QPointer<MainWindow> self(this);
    auto statusCall = m_bridge->CallAsync("host-status");
    auto status = co_await std::move(statusCall);
    if (!self)
        co_return Outcome<void> {};
    // Any answer counts as seen, which ends the automatic starts below.
    if (status) {
        ApplyHostState(ObjectResultOf(*status));
        m_hostSeen = true;
        HostStartupProblem->hide();
        co_return Outcome<void> {};
    }
    const std::string *code = coreCode(status.error());
    // A failure without a core code ends the cycle with that failure.
    if (!code)
        co_return Fail(status.error());
    const bool attachment = *code == "HOST_ATTACHMENT_UNAVAILABLE";
    HostOnline->setText(attachment ? t("Agent nie działa") : t("Brak połączenia"));
    HostStartupText->setText(status.error().Core()->PublicMessage());
    HostStartupProblem->show();
    recordFailure("host", "status-failed", status.error());
    // A host first missing at 0 s with HOST_ATTACHMENT_UNAVAILABLE is started, and the next start
    // may come at 15 s; a poll at 5 s only shows the problem. Once the host is seen, no automatic
    // start happens again.
    if ((attachment || *code == "EXISTING_SERVICE_UNAVAILABLE") && !m_hostSeen
        && Now() >= m_nextHostStart) {
        m_nextHostStart = Now() + std::chrono::seconds(15);
        // The reply is the started host's state: its ID and password show at once.
        const bool started = co_await HostActionAsync("start", "");
        if (!self)
            co_return Outcome<void> {};
        m_hostSeen = started;
        HostStartupProblem->setVisible(!m_hostSeen);
    }
    co_return Outcome<void> {};
}

// The one automatic resume of a managed host that was paused.
QCoro::Task<void> MainWindow::resumeManagedHostOnceAsync()
{
    // The flag is set on the first poll of a managed host even when it is not paused, so a later
    // pause is never undone automatically.
    if (m_resumedOnce || !FlagOf(m_host, "manage"))
        co_return;
    m_resumedOnce = true;
    if (!FlagOf(m_host, "paused"))
        co_return;
    co_await HostActionAsync("resume", "");
}

Value MainWindow::contactsOf(const Value &reply)
{
    const Value result = ResultOf(reply);
    // Anything but an object with a contacts array gives an empty list.
    return result.is_object() && result.contains("contacts") && result["contacts"].is_array()
        ? result["contacts"]
        : Value::array();
}

// The contacts with their presence, and what the open page shows of them. False, with nothing
// changed, when the account changed meanwhile.
QCoro::Task<Outcome<bool>> MainWindow::pollDirectoryAsync(std::uint64_t generation)
{
    QPointer<MainWindow> self(this);
    auto contactsCall = m_bridge->CallAsync("contacts");
    auto contacts = co_await std::move(contactsCall);
    if (!self)
        co_return false;
    if (!contacts)
        co_return Fail(contacts.error());
    Value list = contactsOf(*contacts);
    // Nothing is applied if the account changed during the wait.
    if (generation != m_generation)
        co_return false;
    auto presence = co_await presenceAsync(list);
    if (!self)
        co_return false;
    if (!presence)
        co_return Fail(presence.error());
    if (generation != m_generation)
        co_return false;
    m_contacts = std::move(list);
    m_presence = std::move(*presence);
    // Device metrics load only when the computers page is open.
    if (m_page == "computers") {
        co_await LoadDeviceMetricsAsync();
        if (!self)
            co_return false;
    }
    RenderContacts();
    m_directoryLoaded = true;
    UpdateAccountLabel();

    // Usage is fetched for admins at most every 30 s. A core error keeps the old usage, and any
    // other failure fails the cycle.
    if (SignedIn() && m_role == "admin" && Now() - m_lastUsage > std::chrono::seconds(30)) {
        m_lastUsage = Now();
        auto usageCall = m_bridge->CallAsync("usage");
        auto usage = co_await std::move(usageCall);
        if (!self)
            co_return false;
        if (usage && generation == m_generation)
            m_usage = ObjectResultOf(*usage);
        else if (!usage && !usage.error().Core())
            co_return Fail(usage.error());
    }
    if (m_page == "statistics") {
        if (auto statistics = co_await RefreshStatisticsAsync(); !statistics)
            co_return Fail(statistics.error());
    }
    co_return true;
}

// The presence of every contact. The core refuses more than 100 IDs at once: ask in batches
// and merge the answers.
QCoro::Task<Outcome<Value>> MainWindow::presenceAsync(const Value &contacts)
{
    const Value ids = contactIds(contacts);
    Value presence = Value::object();
    QPointer<MainWindow> self(this);
    // The start == 0 test makes one call even for no contacts. 250 IDs give three calls, for IDs 0
    // to 99, 100 to 199 and 200 to 249; an empty list sends [] once, then stops at the break.
    for (std::size_t start = 0; start < ids.size() || start == 0; start += kPresenceBatch) {
        Value batch = Value::array();
        for (std::size_t i = start; i < std::min(ids.size(), start + kPresenceBatch); ++i)
            batch.push_back(ids[i]);
        // Each batch is sent as encoded JSON text under "value".
        auto answerCall
            = m_bridge->CallAsync("presence", Value {{"value", base::json::Encode(batch)}});
        auto answer = co_await std::move(answerCall);
        // A deleted window returns what has been merged so far; the caller stops on its own check.
        if (!self)
            co_return presence;
        if (!answer)
            co_return Fail(answer.error());
        mergePresence(presence, ObjectResultOf(*answer));
        if (ids.empty())
            break;
    }
    co_return presence;
}

// The update check once per the chosen interval, else an automatic update when one waits.
void MainWindow::pollUpdates()
{
    // With a 24-hour interval and the last check 25 hours ago, the check runs; within the
    // interval, an automatic update is tried unless one is already running.
    if (Now() - m_lastUpdateCheck > std::chrono::hours(UpdateIntervalHours())) {
        CheckUpdateAsync(false);
    } else if (!m_updating) {
        TryAutomaticUpdateAsync();
    }
}

void MainWindow::ApplyHost(const HostRecord &host)
{
    // Only these four fields are passed to ApplyHostState.
    ApplyHostState(Value {
        {"id", host.id}, {"name", host.name}, {"online", host.online}, {"manage", host.manage}});
}

// ---- Account ----------------------------------------------------------------------------------

void MainWindow::ApplyAccount(const std::optional<Value> &account)
{
    const bool has = account && account->is_object();
    const std::string id = has ? TextOf(*account, "id") : std::string();
    // Signing out always counts as a change; an account with the same ID, as after a profile edit,
    // keeps the loaded state.
    const bool changed = !has || id != m_accountId;
    // Signed in exactly when the account has a name; an object without one is no account.
    m_accountName = has && account->contains("name") && (*account)["name"].is_string()
        ? std::optional(TextOf(*account, "name"))
        : std::nullopt;
    if (changed) {
        // Bumping the generation makes polls, lookups and directory loads still under way drop
        // their results.
        ++m_generation;
        for (auto &window : sessionWindows()) {
            if (window)
                window->EndSession();
        }
        closeOwnedWindows();
        // The pictures of the other account's computers go with it.
        m_previews.clear();
        m_snapshotTimes.clear();
        ForgetDeviceData();
        m_contacts = Value::array();
        m_presence = Value::object();
        m_usage = Value::object();
        m_lastUsage = {};
        m_workspaceId.clear();
        m_directoryLoaded = false;
        m_pageBeforeSettings = QStringLiteral("support");
        ResetStatistics();
    }
    m_accountId = id;
    m_serverAdmin = has && FlagOf(*account, "server_admin");
    const bool roleGiven = has && account->contains("role") && (*account)["role"].is_string();
    // A missing role counts as admin.
    m_role = roleGiven ? TextOf(*account, "role") : std::string("admin");
    if (m_serverAdmin)
        m_roleLabel = t("Operator");
    else if (roleGiven && m_role == "admin")
        m_roleLabel = t("Administrator");
    else if (roleGiven && m_role == "member")
        m_roleLabel = QStringLiteral("Member");
    else
        m_roleLabel = t("Konto Halcyra");
    ComputersNav->setVisible(true);
    StatisticsNav->setVisible(statisticsAllowed());
    AddComputerButton->setVisible(!SignedIn() || m_role == "admin");
    UpdateAccountLabel();
    ResetConnectionStep();
    // Statistics are left when signed out, since they are only allowed while signed in.
    if (!SignedIn() && m_page == "statistics")
        SelectPage(QStringLiteral("support"), t("Pomoc zdalna"));
    RenderContacts();
}

// The dialogs, forms and menus open over this window belong to the account they were opened
// for: closed, a question answers "no" and a form is cancelled, so nothing of theirs reaches the
// next account. A dialog that is busy with the core refuses to close and finishes on its own.
void MainWindow::closeOwnedWindows()
{
    std::vector<QPointer<QWidget>> open;
    // Windows are collected before any is closed, and each is checked again, since closing one may
    // close or delete another.
    for (QWidget *child : findChildren<QWidget *>()) {
        if (child->isWindow() && child->isVisible())
            open.emplace_back(child);
    }
    for (const QPointer<QWidget> &window : open) {
        if (window && window->isVisible())
            window->close();
    }
}

void MainWindow::UpdateAccountLabel()
{
    AccountName->setText(SignedIn() ? QString::fromStdString(*m_accountName) : t("Zaloguj się"));
    AccountRole->setVisible(SignedIn());
    AccountRole->setText(SignedIn() ? m_roleLabel : QString());
    const QString glyph = SignedIn() ? QStringLiteral("user") : QStringLiteral("login");
    // The glyph is rebuilt only when it changes, and the old glyph widgets are deleted first.
    if (glyph != m_accountGlyph) {
        m_accountGlyph = glyph;
        for (QWidget *old : AccountIcon->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            delete old;
        auto *icon = Icons::MakeGlyph(glyph, true, 20, AccountIcon);
        icon->setObjectName(QStringLiteral("AccountGlyph"));
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        icon->show();
    }
}

QCoro::Task<void> MainWindow::AccountClick()
{
    if (!SignedIn()) {
        co_await LoginAsync();
        co_return;
    }
    // The menu is built once and reused for each popup.
    if (!m_accountMenu) {
        m_accountMenu = new QMenu(AccountButton);
        m_accountMenu->setObjectName(QStringLiteral("AccountMenu"));
        QAction *settings = m_accountMenu->addAction(
            Icons::Icon(QStringLiteral("settings"), false), t("Ustawienia konta"));
        settings->setObjectName(QStringLiteral("AccountSettingsItem"));
        connect(settings, &QAction::triggered, this, [this] { EditProfileAsync(); });
        QAction *logout = m_accountMenu->addAction(t("Wyloguj"));
        logout->setObjectName(QStringLiteral("LogoutItem"));
        connect(logout, &QAction::triggered, this, [this] {
            // Contacts are cleared only after the core confirms the logout; a failure shows
            // through RunAsync.
            RunAsync([this]() -> QCoro::Task<Outcome<void>> {
                QPointer<MainWindow> self(this);
                auto doneCall = m_bridge->CallAsync("logout");
                auto done = co_await std::move(doneCall);
                if (!self)
                    co_return Outcome<void> {};
                if (!done)
                    co_return Fail(done.error());
                m_contacts = Value::array();
                ApplyAccount(std::nullopt);
                co_return Outcome<void> {};
            });
        });
    }
    m_accountMenu->popup(AccountButton->mapToGlobal(QPoint(0, AccountButton->height())));
}

QCoro::Task<bool> MainWindow::LoginAsync()
{
    if (SignedIn())
        co_return true;
    QPointer<MainWindow> self(this);
    // Mode 1 registers, mode 2 signs in and then changes the password, and any other mode only
    // signs in. Mode 2 applies the account before the change, so the window is signed in even if
    // the change fails. Both password copies are wiped on every path.
    auto submit = [self](const AuthInput &input) -> QCoro::Task<Outcome<Value>> {
        // The request texts hold passwords: wiped once sent.
        const int mode = input.Mode;
        std::string name = input.Username;
        std::string password = input.Password;
        std::string fresh = input.NewPassword;
        auto wipeAll = [&] {
            base::wipe(password);
            base::wipe(fresh);
        };
        if (!self) {
            wipeAll();
            co_return Fail(Failure(FailureKind::Canceled, "window closed"));
        }
        auto loginCall = self->m_bridge->CallAsync(
            "login", Value {{"name", name}, {"password", password}, {"register", mode == 1}});
        auto login = co_await std::move(loginCall);
        if (!login || !self) {
            wipeAll();
            // A login that succeeded after the window was deleted reports cancellation.
            co_return login ? Fail(Failure(FailureKind::Canceled, "window closed"))
                            : Fail(login.error());
        }
        if (mode != 2) {
            wipeAll();
            co_return ResultOf(*login);
        }
        self->ApplyAccount(ResultOf(*login));
        auto changedCall = self->m_bridge->CallAsync(
            "profile-change", Value {{"name", name}, {"password", password}, {"value", fresh}});
        auto changed = co_await std::move(changedCall);
        wipeAll();
        if (!changed)
            co_return Fail(changed.error());
        co_return ResultOf(*changed);
    };
    auto *dialog = new AuthDialog(this, submit, m_options.diagnostics);
    m_authDialog = dialog;
    // The dialog is gone once it closed: take its answer as it accepts.
    auto answer = std::make_shared<std::pair<std::optional<Value>, int>>();
    // Connected before the wait below, so it runs first when the dialog finishes.
    connect(dialog, &QDialog::finished, dialog, [dialog, answer] {
        *answer = {dialog->Result(), dialog->Mode()};
    });
    const int result = co_await Dialogs::ShowAsync(dialog);
    if (!self)
        co_return false;
    const std::optional<Value> account = answer->first;
    const int mode = answer->second;
    // Only an accepted dialog with an account object signs in; the workspace load and a poll then
    // run without being awaited.
    if (result == QDialog::Accepted && account && account->is_object()) {
        ApplyAccount(*account);
        RunAsync([this]() -> QCoro::Task<Outcome<void>> {
            QPointer<MainWindow> self(this);
            auto loaded = co_await LoadWorkspacesAsync();
            if (!self || !loaded)
                co_return loaded;
            co_await PollAsync();
            co_return Outcome<void> {};
        });
        if (mode == 2)
            ShowNotice(t("Zmieniono hasło."));
    }
    co_return SignedIn();
}

QCoro::Task<Outcome<void>> MainWindow::LoadWorkspacesAsync()
{
    if (!SignedIn())
        co_return Outcome<void> {};
    // The workspace is the account itself. The new generation makes directories already loading
    // drop their results.
    m_workspaceId = m_accountId;
    StatisticsNav->setVisible(statisticsAllowed());
    AddComputerButton->setVisible(!SignedIn() || m_role == "admin");
    const std::uint64_t generation = ++m_generation;
    QPointer<MainWindow> self(this);
    auto contactsCall = m_bridge->CallAsync("contacts");
    auto contacts = co_await std::move(contactsCall);
    if (!self)
        co_return Outcome<void> {};
    if (!contacts)
        co_return Fail(contacts.error());
    // A newer account change during the wait keeps its own contacts.
    if (generation == m_generation) {
        m_contacts = contactsOf(*contacts);
        RenderContacts();
    }
    co_return Outcome<void> {};
}

QCoro::Task<void> MainWindow::EditProfileAsync()
{
    auto *name = new QLineEdit(QString::fromStdString(m_accountName.value_or("")));
    auto *current = new QLineEdit;
    auto *fresh = new QLineEdit;
    auto *repeat = new QLineEdit;
    for (QLineEdit *box : {current, fresh, repeat})
        box->setEchoMode(QLineEdit::Password);
    // The fields are reparented into the form, which may be deleted during the wait; the guards
    // check each field before it is read.
    QPointer<QLineEdit> nameGuard(name), currentGuard(current), freshGuard(fresh),
        repeatGuard(repeat);
    auto form = FormAsync(t("Ustawienia konta"),
        {{t("Nazwa konta"), name}, {t("Obecne hasło (tylko przy zmianie hasła)"), current},
            {t("Nowe hasło (opcjonalnie)"), fresh}, {t("Powtórz nowe hasło"), repeat}},
        t("Zapisz"));
    const bool confirmed = co_await std::move(form);
    if (!confirmed || !nameGuard || !currentGuard || !freshGuard || !repeatGuard)
        co_return;
    std::string newName = name->text().toStdString();
    std::string password = current->text().toStdString();
    std::string value = fresh->text().toStdString();
    // Compared before the boxes are cleared.
    const bool same = fresh->text() == repeat->text();
    current->clear();
    fresh->clear();
    repeat->clear();
    if (!same) {
        base::wipe(password);
        base::wipe(value);
        ShowNotice(t("Hasła muszą być takie same."));
        co_return;
    }
    co_await RunAsync([&]() -> QCoro::Task<Outcome<void>> {
        // With the same name and no new password, nothing is sent, but the saved notice still
        // shows.
        if (newName != m_accountName.value_or("") || !value.empty()) {
            QPointer<MainWindow> self(this);
            auto changedCall = m_bridge->CallAsync("profile-change",
                Value {{"name", newName}, {"password", password}, {"value", value}});
            auto changed = co_await std::move(changedCall);
            base::wipe(password);
            base::wipe(value);
            if (!self)
                co_return Outcome<void> {};
            if (!changed)
                co_return Fail(changed.error());
            Value account = ObjectResultOf(*changed);
            // The current role is carried into the account so that ApplyAccount keeps it rather
            // than falling back to admin.
            account["role"] = m_role;
            ApplyAccount(account);
            auto loaded = co_await LoadWorkspacesAsync();
            if (!self || !loaded)
                co_return loaded;
        }
        ShowNotice(t("Zapisano ustawienia konta."));
        co_return Outcome<void> {};
    });
    // The copies are wiped again for the paths that sent nothing.
    base::wipe(password);
    base::wipe(value);
}

QCoro::Task<void> MainWindow::RefreshAccountSessionAsync()
{
    // The session is refreshed at most once an hour while signed in.
    if (!SignedIn() || Now() - m_lastAccountRefresh < std::chrono::hours(1))
        co_return;
    QPointer<MainWindow> self(this);
    auto doneCall = m_bridge->CallAsync("account-refresh");
    auto done = co_await std::move(doneCall);
    if (!self)
        co_return;
    if (done) {
        m_lastAccountRefresh = Now();
        co_return;
    }
    // Only AUTH_REQUIRED signs out.
    if (const std::string *code = coreCode(done.error()); code && *code == "AUTH_REQUIRED") {
        ApplyAccount(std::nullopt);
        ShowNotice(t("Sesja konta została zakończona. Zaloguj się ponownie."));
        co_return;
    }
    recordFailure("account", "refresh-failed", done.error());
    // Other failures retry after about a minute: the last refresh is set to 59 minutes ago, so the
    // hourly test passes one minute from now.
    m_lastAccountRefresh = Now() - std::chrono::hours(1) + std::chrono::minutes(1);
}

// ---- Connect by ID ------------------------------------------------------------------------------

QString MainWindow::NormalizeId(const QString &text)
{
    // "123 456 789 012 " becomes "123456789012": spaces are removed, then other whitespace is
    // trimmed from both ends.
    QString out = text;
    out.remove(QLatin1Char(' '));
    return out.trimmed();
}

void MainWindow::ResetConnectionStep()
{
    // The new step number makes ApplyDeviceLookup ignore lookups begun before this reset.
    ++m_connectStep;
    m_awaitingPassword.reset();
    ConnectPasswordPanel->hide();
    ConnectPassword->clear();
    ConnectButton->setText(t("Połącz"));
    ConnectButton->setIcon(Icons::Icon(QStringLiteral("arrow"), true));
    ConnectButton->setLayoutDirection(Qt::RightToLeft);
}

bool MainWindow::ApplyDeviceLookup(const QString &device, std::uint64_t step)
{
    // The panel opens only for the lookup of the current step and only if the box still holds that
    // ID.
    if (step != m_connectStep || NormalizeId(ConnectId->text()) != device)
        return false;
    m_awaitingPassword = device;
    ConnectPasswordPanel->show();
    ConnectPassword->setFocus();
    return true;
}

QCoro::Task<void> MainWindow::ConnectClick()
{
    if (m_connectBusy || m_updating)
        co_return;
    const QString id = NormalizeId(ConnectId->text());
    if (!RecentConnections::IsDeviceId(id)) {
        ShowNotice(QStringLiteral("Wpisz 12-cyfrowe ID komputera."));
        co_return;
    }
    m_connectBusy = true;
    ConnectButton->setEnabled(false);
    QPointer<MainWindow> self(this);
    Outcome<void> done;
    // The first click looks the device up and opens the password panel. A second click with the
    // same ID and a password starts the session.
    if (m_awaitingPassword && *m_awaitingPassword == id) {
        // An empty password leaves done successful, so no error is shown.
        if (ConnectPassword->text().isEmpty()) {
            ShowNotice(t("Wpisz hasło komputera."));
            ConnectPassword->setFocus();
        } else {
            std::string password = ConnectPassword->text().toStdString();
            done = co_await StartSessionAsync(
                id.toStdString(), password, FormatId(id), QStringLiteral("desktop"));
            base::wipe(password);
            // Only success resets the step, so after a failure the password panel stays open for
            // another try.
            if (self && done)
                ResetConnectionStep();
        }
    } else {
        const std::uint64_t step = m_connectStep;
        auto lookupCall
            = m_bridge->CallAsync("lookup-device", Value {{"device", id.toStdString()}});
        auto lookup = co_await std::move(lookupCall);
        if (!self)
            co_return;
        if (lookup)
            ApplyDeviceLookup(id, step);
        else
            done = Fail(lookup.error());
    }
    if (!self)
        co_return;
    if (!done)
        ShowError(done.error());
    m_connectBusy = false;
    ConnectButton->setEnabled(true);
}

QCoro::Task<void> MainWindow::ConnectAsync(
    std::string device, std::string password, QString name, QString mode, RemoteWindow *presenter)
{
    // One connect per device at a time.
    if (m_updating || m_connecting.contains(device))
        co_return;
    m_connecting.insert(device);
    QPointer<MainWindow> self(this);
    auto done = co_await ConnectCoreAsync(device, password, name, mode, presenter);
    base::wipe(password);
    if (!self)
        co_return;
    if (!done)
        ShowError(done.error());
    m_connecting.erase(device);
}

QCoro::Task<Outcome<void>> MainWindow::ConnectCoreAsync(std::string device, std::string password,
    QString name, QString mode, QPointer<RemoteWindow> presenter)
{
    presenter = DesktopPresenter(mode, presenter);
    std::vector<QPointer<RemoteWindow>> same;
    for (auto &entry : m_sessions) {
        if (entry.second && entry.second->Device() == device)
            same.push_back(entry.second);
    }
    // A window already open for the device is reused. Ended windows are closed and skipped, and
    // the first live one is shown in the requested mode.
    for (auto &window : same) {
        if (!window)
            continue;
        if (window->Ended()) {
            window->Close();
            continue;
        }
        if (presenter && mode == QLatin1String("desktop"))
            presenter->PresentInSameWindow(window);
        else
            window->OpenMode(mode);
        co_return Outcome<void> {};
    }
    QPointer<MainWindow> self(this);
    auto lookupCall = m_bridge->CallAsync("lookup-device", Value {{"device", device}});
    auto lookup = co_await std::move(lookupCall);
    if (!self)
        co_return Outcome<void> {};
    if (!lookup)
        co_return Fail(lookup.error());
    // A connect without a password is tried first. Only PASSWORD_REQUIRED asks for one; any other
    // result is returned as it is.
    if (password.empty()) {
        auto started = co_await StartSessionAsync(device, "", name, mode, presenter);
        if (!self || started)
            co_return started;
        const std::string *code = coreCode(started.error());
        if (!code || *code != "PASSWORD_REQUIRED")
            co_return started;
        auto *field = new QLineEdit;
        field->setObjectName(QStringLiteral("ComputerPassword"));
        field->setEchoMode(QLineEdit::Password);
        QPointer<QLineEdit> guard(field);
        // Over the session window the user works in: the main window may be in the tray.
        QWidget *owner = presenter ? static_cast<QWidget *>(presenter->HostWindow()) : this;
        auto form = FormAsync(name, {{t("Hasło komputera"), field}}, t("Połącz"), nullptr, owner);
        if (!co_await std::move(form) || !guard || !self)
            co_return Outcome<void> {};
        password = field->text().toStdString();
        field->clear();
    }
    // RunAsync shows any failure itself, so this returns success and the error is not shown twice.
    co_await RunAsync([&]() -> QCoro::Task<Outcome<void>> {
        co_return co_await StartSessionAsync(device, password, name, mode, presenter);
    });
    base::wipe(password);
    if (self)
        ConnectPassword->clear();
    co_return Outcome<void> {};
}

QCoro::Task<Outcome<std::string>> MainWindow::ReconnectAsync(
    std::string device, std::shared_ptr<base::SecureBytes> secret)
{
    // The password is wiped right after the request is built, before the wait.
    std::string password(secret->view());
    auto replyCall
        = m_bridge->CallAsync("connect", Value {{"device", device}, {"password", password}});
    base::wipe(password);
    auto reply = co_await std::move(replyCall);
    if (!reply)
        co_return Fail(reply.error());
    const std::string next = TextOf(ResultOf(*reply), "connectionId");
    if (next.empty())
        co_return Fail(Failure(FailureKind::InputOutput, "connect reply without connectionId"));
    co_return next;
}

QCoro::Task<Outcome<void>> MainWindow::StartSessionAsync(std::string device, std::string password,
    QString name, QString mode, QPointer<RemoteWindow> presenter)
{
    presenter = DesktopPresenter(mode, presenter);
    // A sign-out while the core connects leaves the new window without this account's metrics.
    const std::uint64_t generation = m_generation;
    ShowNotice(t("Łączenie…"));
    QPointer<MainWindow> self(this);
    auto replyCall
        = m_bridge->CallAsync("connect", Value {{"device", device}, {"password", password}});
    auto reply = co_await std::move(replyCall);
    // A protected copy is kept before the plain string is wiped.
    base::SecureBytes kept(password);
    base::wipe(password);
    if (!self)
        co_return Outcome<void> {};
    if (!reply) {
        DropEndedWindowless();
        co_return Fail(reply.error());
    }
    const std::string connection = TextOf(ResultOf(*reply), "connectionId");
    if (connection.empty()) {
        DropEndedWindowless();
        co_return Fail(Failure(FailureKind::InputOutput, "connect reply without connectionId"));
    }
    auto *window = new RemoteWindow(*m_bridge, connection, device, name, m_options.diagnostics);
    QPointer<RemoteWindow> guard(window);
    window->Authenticated
        = [device] { RecentConnections::Remember(QString::fromStdString(device)); };
    // The password of this start, kept for the window's reconnects until it closes.
    auto secret = std::make_shared<base::SecureBytes>(std::move(kept));
    window->ReconnectFunction = [this, device, secret] { return ReconnectAsync(device, secret); };
    // After a reconnect, the window is registered under its new connection and receives any events
    // that were waiting for it.
    window->ConnectionChanged = [this, guard](const std::string &next) {
        Unregister(guard);
        m_sessions[next] = guard;
        ReplayPending(next);
    };
    // On close, the kept password is cleared and the window and its waiting events are removed.
    window->Closed = [this, guard, connection, secret] {
        secret->clear();
        Unregister(guard);
        DropSessionEvents(connection);
    };
    m_sessions[connection] = window;
    WireSessionWindow(window, device);
    WireSessionMetrics(window, device, generation);
    window->LocalName = m_accountName && !m_accountName->empty()
        ? QString::fromStdString(*m_accountName)
        : DeviceName();
    if (presenter && mode == QLatin1String("desktop"))
        presenter->PresentInSameWindow(window);
    else
        window->OpenMode(mode);
    // Events that arrived before the window was registered are handed to it now.
    ReplayPending(connection);
    Notice->hide();
    co_return Outcome<void> {};
}

} // namespace desktop
