#pragma once

// The application's one main window: its own title bar, a sidebar with the account button and
// the page buttons, a notice bar, four pages in one cell (support, computers, statistics,
// settings) and a drag overlay. It owns the one CoreBridge: it starts the core when it first
// opens, restores the account, polls the core every 5 s, signs in, and connects to a device ID
// in two steps (check, then password), opening one session window per connection.
//
// Threads: the user-interface thread only; core events arrive on the bridge's reader thread and
// are posted here. A call's answer resumes its coroutine through the event loop, possibly after
// the window was deleted (a quit or a deletion ends the calls under way, and an answer may
// already be queued): every coroutine of the window checks that the window still exists after
// each wait before it touches it.

#include "desktop/look/elided_label.h"
#include "desktop/shell/completion.h"
#include "desktop/shell/core_bridge.h"
#include "internal/base/json.h"

#include <QDialog>
#include <QImage>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QSize>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QAbstractButton;
class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTabWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QWindow;

namespace base {
class Clock;
class SecureBytes;
} // namespace base

namespace desktop {

class ComputerGroupStore;
struct ComputerGroup;
struct ComputerGroupState;
class DiagnosticTrace;
class RecentIdPicker;
class RemoteWindow;
class FloatingWindowChrome;

class MainWindow : public QMainWindow
{
public:
    struct Options
    {
        // False in the packaged start-up check: no core.
        bool normalStartup = true;
        std::string server;
        bool background = false;
        // The owner panel's address from the start-up frame, or empty.
        std::string ownerUrl;
        // Started with --apply-update: install the service host after the first poll.
        bool applyUpdate = false;
        CoreBridge::Options bridge;
        // Time of the poll's "once per" rules; the system clock when null.
        base::Clock *clock = nullptr;
        // Where the window, its bridge (unless it has a recorder of its own) and the windows it
        // opens record diagnostics; nothing is recorded when null. Must outlive the window.
        DiagnosticTrace *diagnostics = nullptr;
        std::chrono::milliseconds pollInterval {5000};
        // Ends the application once an update has been handed over (exit code); the event
        // loop's exit when empty.
        std::function<void(int)> shutdown;
    };

    // The core's view of this computer as hosting (the fields the window shows).
    struct HostRecord
    {
        std::string id;
        std::string name;
        bool online = false;
        bool manage = false;
    };

    explicit MainWindow(Options options);
    ~MainWindow() override;

    // Show, restore and bring to the front; recorded as "window"/"show-request".
    void ShowForUser();
    // Shows the hosting state of this computer.
    void ApplyHost(const HostRecord &host);
    void ApplyHostState(const base::json::Value &state);
    // Runs every time the window opens (is shown after being hidden).
    void OnOpened(std::function<void()> opened) { m_opened.push_back(std::move(opened)); }
    // Shows the window on its settings page.
    void ShowSettings();
    // Ends the core and hides the window; once it has returned true, nothing the window started
    // resumes, so it may be deleted at once. True when this call carried out the quit, false when
    // a quit was already under way or failed, or the window was deleted meanwhile. quiet: on
    // behalf of another build; the hosting this window manages keeps running.
    QCoro::Task<bool> QuitAsync(bool quiet);
    // Hides the window into the tray, remembering its page and geometry.
    void HideToTray();

    // Starts the window system's move drag from the title bar; Qt's startSystemMove by default.
    using MoveStarter = std::function<bool(QWindow *)>;
    void SetMoveStarter(MoveStarter starter) { m_moveStarter = std::move(starter); }
    // The size of the normal state, its position (when known) and whether the window comes
    // back maximised, as they are followed while the window is shown.
    QSize NormalSize() const { return m_normalSize; }
    std::optional<QPoint> RememberedPosition() const { return m_rememberedPosition; }
    bool RememberedMaximized() const { return m_rememberedMaximized; }

    // Whether closing the window may only hide it (a tray icon can bring it back).
    void SetHideOnClose(bool hide) { m_hideOnClose = hide; }
    // Called when closing the window should end the application.
    void SetQuitRequest(std::function<void()> request) { m_quitRequest = std::move(request); }

    CoreBridge &Bridge() { return *m_bridge; }

    // Pages.
    void SelectPage(const QString &page, const QString &title);
    const QString &CurrentPage() const { return m_page; }
    QString PageScope() const;

    // Notices and errors.
    void ShowNotice(const QString &text);
    void ShowError(const Failure &failure);
    QCoro::Task<void> RunAsync(std::function<QCoro::Task<Outcome<void>>()> operation);

    // Whether the start-up finished and the 5 s poll runs.
    bool Polling() const;
    // One poll cycle; returns at once while another runs.
    QCoro::Task<void> PollAsync();

    // Account.
    void ApplyAccount(const std::optional<base::json::Value> &account);
    bool SignedIn() const { return m_accountName.has_value(); }
    const std::string &AccountId() const { return m_accountId; }
    const QString &RoleLabel() const { return m_roleLabel; }
    const std::string &Role() const { return m_role; }
    std::uint64_t Generation() const { return m_generation; }
    QCoro::Task<bool> LoginAsync();
    // The account button's menu while signed in (built on click).
    QMenu *AccountMenu() const { return m_accountMenu; }
    // The sign-in dialog while it is open.
    QDialog *OpenAuthDialog() const { return m_authDialog; }

    // Connect by ID.
    static QString NormalizeId(const QString &text);
    QCoro::Task<void> ConnectClick();
    // presenter: a session window in whose window a new desktop session should appear.
    QCoro::Task<void> ConnectAsync(std::string device, std::string password, QString name,
        QString mode, RemoteWindow *presenter = nullptr);
    const std::map<std::string, QPointer<RemoteWindow>> &SessionWindows() const
    {
        return m_sessions;
    }
    const std::vector<base::json::Value> &PendingSessionEvents() const { return m_pending; }

    // Session windows: previews of their frames, their connections rail and the window a new
    // desktop session appears in.
    void CacheFrame(const std::string &device, RemoteWindow *window);
    QImage Preview(const std::string &device) const;
    QWidget *BuildConnectionsRail(RemoteWindow *window);
    RemoteWindow *DesktopPresenter(const QString &mode, RemoteWindow *presenter) const;
    // One tick of the 15 s preview timer.
    void PreviewTick();

    // Applies one core event (on this thread).
    void OnCoreEvent(const base::json::Value &event);

    // --- Computers directory, device metrics and details (main_window_directory.cpp,
    // main_window_metrics.cpp).
    // Brings the computers list up to date, keeping every control whose contents did not change.
    void RenderContacts();
    // Makes the panel's layout hold exactly these widgets in this order, moving only those out
    // of place.
    static void Reconcile(QWidget *panel, const std::vector<QWidget *> &desired);
    // Forgets every built row and tile.
    void ResetDirectoryPresentation();
    bool IsDeviceActive(const std::string &id) const;
    // The computer's menu (built anew on each use).
    QMenu *DeviceMenu(const base::json::Value &contact, bool connectable);
    // The row or tile built for a device, while it is cached.
    QWidget *ContactWidget(const std::string &id) const;
    QWidget *EmptyDirectoryText() const { return m_emptyText; }
    QWidget *TilesPanel() const { return m_tilesPanel; }
    void DirectoryViewClick(QObject *sender);
    QCoro::Task<void> LoadDeviceMetricsAsync();
    QCoro::Task<void> DirectoryRefreshClick();
    QCoro::Task<void> ShowDeviceDetails(std::string id, QString name);
    const base::json::Value &DeviceMetrics() const { return m_deviceMetrics; }
    bool MetricsSupported() const { return m_metricsSupported; }
    // The open device information dialog, or null.
    QDialog *DeviceDetailsDialog() const { return m_deviceDetails; }
    // Computer groups (main_window_groups.cpp).
    bool EnsureComputerGroups();
    const ComputerGroupState &GroupState() const;
    bool ChangeComputerGroups(const std::function<void(ComputerGroupState &)> &change);
    bool CreateComputerGroup(QString name, const std::string &parentId);
    QCoro::Task<void> AddGroupClick();
    QCoro::Task<void> AddComputerGroup(std::string parentId);
    QCoro::Task<void> RenameComputerGroup(std::string id);
    QCoro::Task<void> DeleteComputerGroup(std::string id);
    void RemoveComputerGroup(const std::string &id);
    bool MoveComputerGroup(const std::string &id, const std::string &parentId);
    bool MoveComputerToGroup(const std::string &deviceId, const std::string &groupId);
    QString GroupPath(const ComputerGroup &group) const;
    QMenu *GroupMoveMenu(const std::string &deviceId, QWidget *parent);
    // The add and edit forms' choice of group: a labelled combo box and the chosen group's ID
    // (empty: no group), read while the form's combo box lives.
    struct GroupPicker
    {
        QWidget *panel = nullptr;
        std::function<std::string()> selected;
    };
    GroupPicker ComputerGroupPicker(
        const std::string &deviceId, const std::string &fallbackGroupId);
    // Dragging a computer onto a group (main_window_group_drag.cpp).
    void CancelComputerDrag();
    bool DraggingComputer() const { return m_draggingComputer; }
    // The group header under the pointer during a drag, or null.
    QWidget *DropTarget() const { return m_dropTarget; }
    // Whether a press on source began on one of root's own controls (a button, an expander, a
    // text box) rather than on root itself.
    static bool InteractiveContactSource(const QWidget *source, const QWidget *root);
    // The add form of AddComputerButton (main_window_forms.cpp).
    QCoro::Task<void> AddComputerClick();
    // Waits between the follow-up loads of a directory refresh (1250 ms; tests shorten it).
    std::chrono::milliseconds DirectoryRefreshSpacing {1250};

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void InitializeComponent();
    // Pieces of the constructor, in the order it runs them.
    void restoreWindowGeometry();
    void fillStaticContents();
    void connectHandlers();
    QWidget *buildTitlebar();
    QWidget *buildSidebar();
    QPushButton *buildAccountButton(QWidget *parent);
    QToolButton *buildThemeMenuButton(QWidget *parent);
    QToolButton *buildUpdateButton(QWidget *parent);
    QWidget *buildPageHeader();
    QWidget *buildNotices();
    QWidget *buildSupportPage();
    QFrame *buildHostStartupProblem(QWidget *parent);
    QFrame *buildSupportHostCard(QWidget *parent);
    QGridLayout *buildHostHeader();
    QWidget *buildHostIdBox();
    QWidget *buildHostPasswordBox();
    QFrame *buildSupportConnectCard(QWidget *parent);
    QWidget *buildComputersPage();
    QWidget *buildSettingsPage();
    QFrame *buildComputerSettingsCard(QWidget *parent);
    QFrame *buildAppearanceSettingsCard(QWidget *parent);
    QFrame *buildApplicationSettingsCard(QWidget *parent);

    // The settings' theme box and the sidebar's theme button show the theme in force.
    void SyncThemeControls();
    void SyncSidebarTheme();
    void SidebarThemeClick(const QString &tag);
    void ThemeChanged(int index);
    void LanguageChanged(int index);
    void RememberSelectedPage();
    void RestoreSelectedPage();
    void RefreshPageHeader();

    QCoro::Task<void> InitializeOnceAsync();
    QCoro::Task<Outcome<void>> InitializeCoreAsync();
    QCoro::Task<Outcome<void>> PollCycleAsync();
    // The pieces of a poll cycle, in the order it runs them.
    QCoro::Task<Outcome<void>> pollHostAsync();
    QCoro::Task<void> resumeManagedHostOnceAsync();
    QCoro::Task<Outcome<bool>> pollDirectoryAsync(std::uint64_t generation);
    // The "contacts" list of a "contacts" reply; an empty list when it has none.
    static base::json::Value contactsOf(const base::json::Value &reply);
    QCoro::Task<Outcome<base::json::Value>> presenceAsync(const base::json::Value &contacts);
    void pollUpdates();
    QCoro::Task<void> RefreshAccountSessionAsync();
    void UpdateAccountLabel();
    void closeOwnedWindows();
    QCoro::Task<void> AccountClick();
    QCoro::Task<void> EditProfileAsync();
    QCoro::Task<Outcome<void>> LoadWorkspacesAsync();
    // extra: shown below the fields, when given; owner: the window it is modal over (this one
    // when none).
    QCoro::Task<bool> FormAsync(QString title, std::vector<std::pair<QString, QWidget *>> fields,
        QString confirm, QWidget *extra = nullptr, QWidget *owner = nullptr);

    void ResetConnectionStep();
    bool ApplyDeviceLookup(const QString &device, std::uint64_t step);
    QCoro::Task<Outcome<void>> ConnectCoreAsync(std::string device, std::string password,
        QString name, QString mode, QPointer<RemoteWindow> presenter);
    QCoro::Task<Outcome<void>> StartSessionAsync(std::string device, std::string password,
        QString name, QString mode, QPointer<RemoteWindow> presenter = nullptr);
    void InitializePreviews();
    void WireSessionWindow(RemoteWindow *window, const std::string &device);
    // The session window's view of the device metrics, for the account of the session's start.
    void WireSessionMetrics(RemoteWindow *window, std::string device, std::uint64_t generation);
    QCoro::Task<Outcome<void>> RefreshSessionMetricsAsync(std::uint64_t generation);
    QWidget *railItem(RemoteWindow *window, const std::string &id, const QString &name);
    RemoteWindow *SessionOf(const std::string &device) const;
    // The session windows as they are now. A window that ends leaves the map at once, so a loop
    // that can end or close one walks this copy.
    std::vector<QPointer<RemoteWindow>> sessionWindows() const;
    // A session window's reconnect: "connect" again with the password of its start.
    QCoro::Task<Outcome<std::string>> ReconnectAsync(
        std::string device, std::shared_ptr<base::SecureBytes> secret);
    void ReplayPending(const std::string &connectionId);
    void DropSessionEvents(const std::string &connectionId);
    // A connect ended without a window: entries of windowless connections that ended go.
    void DropEndedWindowless();
    void Unregister(const QPointer<RemoteWindow> &window);
    QString KnownDeviceName(const QString &id) const;
    QString DeviceName() const;

    // --- Computers directory, device metrics and details.
    void InitializeDirectory();
    // The main window shows the computers page as tiles.
    bool tilesShown() const;
    void ForgetDeviceData();
    void PrepareContactPresentation();
    QWidget *RetainedContact(const base::json::Value &contact);
    QWidget *ContactControl(const base::json::Value &contact);
    QWidget *DirectoryRow(const base::json::Value &contact, bool online, bool paused, bool busy);
    QWidget *Tile(const base::json::Value &contact, bool online, bool paused, bool busy);
    QWidget *rowIdentity(
        const std::string &id, const QString &shown, bool connectable, QWidget *card);
    QWidget *rowStatistics(const std::string &id, QWidget *card);
    QWidget *tileFooter(const base::json::Value &contact, const std::string &id,
        const QString &shown, bool connectable, QWidget *card);
    QWidget *applicationsPanel(
        const std::string &id, const base::json::Value &list, QWidget *panel, QVBoxLayout *stack);
    QWidget *contactStatus(const std::string &id, bool paused, bool busy, bool online, bool tile,
        bool active, QWidget *parent);
    QPushButton *moreButton(
        const base::json::Value &contact, bool connectable, int size, QWidget *parent);
    void AttachContactClick(QWidget *card, std::string id, QString name, bool connectable);
    QWidget *ResourceGauge(const QString &label, double value, bool has, bool disk,
        const QString &tip, QWidget *parent);
    QWidget *DeviceMetricsPanel(const std::string &id, QWidget *parent);
    QString metricsTip(const base::json::Value *metrics) const;
    QWidget *DeviceTechnicalPanel(const std::string &id, QWidget *parent);
    void UpdateContactData(QWidget *control, const std::string &id);
    const base::json::Value *MetricsOf(const std::string &id) const;
    std::vector<std::int64_t> UsageValues(const std::string &id) const;
    QCoro::Task<Outcome<void>> LoadDeviceMetricsCoreAsync();
    QCoro::Task<Outcome<void>> DirectoryRefreshAsync();
    // Saved computer forms (main_window_forms.cpp).
    QCoro::Task<void> EditContactAsync(base::json::Value contact);
    QCoro::Task<void> RemoveContactAsync(std::string id, QString name);
    // regroup: a change of groups that renders the list in place of a plain render.
    QCoro::Task<Outcome<void>> reloadContactsAsync(
        std::uint64_t generation, std::function<void()> regroup = {});
    // Computer groups.
    struct TreeNode
    {
        QWidget *Section = nullptr;
        QFrame *Header = nullptr;
        QLabel *Title = nullptr;
        QPushButton *Toggle = nullptr;
        QWidget *Content = nullptr;
        QWidget *Rows = nullptr;
        QLabel *Empty = nullptr;
        std::optional<bool> ToggleShows;
    };
    void InitializeComputerGroups();
    const ComputerGroup *groupById(const std::string &id) const;
    std::vector<const ComputerGroup *> groupsByPath() const;
    std::vector<const ComputerGroup *> childGroups(const std::string &parent) const;
    TreeNode &TreeSection(const std::string &id);
    QFrame *groupHeader(const std::string &id, TreeNode &node, QWidget *parent);
    void toggleSection(const std::string &id);
    void showToggle(TreeNode &node, bool collapsed);
    QWidget *buildSection(const std::string &id, const std::vector<base::json::Value> &contacts);
    void RenderComputerGroups(const std::vector<base::json::Value> &contacts);
    void ForgetTreeNodes();
    // Dragging a computer: the element's press registers a candidate; the window's own events
    // (seen before any widget) start, follow, drop and cancel the drag.
    void AttachComputerDrag(QWidget *element, const std::string &deviceId);
    void watchDragWindow();
    bool computerDragEvent(QObject *watched, QEvent *event);
    bool dragPointerMove(const QPoint &point, Qt::MouseButtons buttons);
    bool dragPointerRelease();
    void startComputerDrag();
    void paintDropTargets();
    // A group header's border: 2 px blue while it is the drop target, else 1 px.
    static void styleGroupHeader(QWidget *header, bool target);
    // password: wiped once sent.
    QCoro::Task<Outcome<void>> addComputerAsync(std::uint64_t generation, std::string name,
        std::string device, std::shared_ptr<std::string> password, std::string group);

    std::chrono::system_clock::time_point Now() const;
    // Diagnostics of the window's own events, when it has somewhere to record them.
    void record(std::string_view component, std::string_view event);
    void recordFailure(std::string_view component, std::string_view event, const Failure &failure);
    bool statisticsAllowed() const;
    void settingsClick();
    void RestoreWindowPresentation();
    bool followsPresentation() const;
    // The support page's one or two columns, by the width it has.
    void ConfigureSupportLayout();
    void LayoutSupportColumns();

    Options m_options;
    std::unique_ptr<CoreBridge> m_bridge;
    std::vector<std::function<void()>> m_opened;
    bool m_hideOnClose = false;
    std::function<void()> m_quitRequest;

    // Pages.
    QString m_page = QStringLiteral("support");
    QString m_pageBeforeSettings = QStringLiteral("support");
    bool m_pageChosen = false;

    // Start-up and polling.
    bool m_coreStarted = false;
    bool m_quitting = false;
    bool m_shownForUser = false;
    bool m_startupBegun = false;
    bool m_polling = false;
    // Set while a quit waits for the poll under way to end.
    std::shared_ptr<Completion<bool>> m_pollEnded;
    bool m_installing = false;
    bool m_updating = false;
    bool m_hostSeen = false;
    bool m_resumedOnce = false;
    bool m_directoryLoaded = false;
    std::chrono::system_clock::time_point m_nextHostStart {};
    std::chrono::system_clock::time_point m_lastUsage {};
    std::chrono::system_clock::time_point m_lastAccountRefresh {};
    std::chrono::system_clock::time_point m_lastUpdateCheck {};
    std::optional<QPoint> m_rememberedPosition;
    bool m_rememberedMaximized = false;
    QSize m_normalSize;
    bool m_restoring = false;
    MoveStarter m_moveStarter;
    base::json::Value m_host = base::json::Value::object();
    base::json::Value m_contacts = base::json::Value::array();
    base::json::Value m_presence = base::json::Value::object();
    base::json::Value m_usage = base::json::Value::object();
    QTimer *m_pollTimer = nullptr;
    QTimer *m_previewTimer = nullptr;
    std::map<std::string, QImage> m_previews;
    std::map<std::string, std::chrono::system_clock::time_point> m_snapshotTimes;
    bool m_supportLayoutQueued = false;

    // Account.
    std::string m_accountId;
    std::optional<std::string> m_accountName;
    std::string m_role = "admin";
    bool m_serverAdmin = false;
    QString m_roleLabel;
    std::string m_workspaceId;
    std::uint64_t m_generation = 0;
    QString m_accountGlyph;
    QMenu *m_accountMenu = nullptr;
    QPointer<QDialog> m_authDialog;

    // Notices.
    std::uint64_t m_noticeGeneration = 0;

    // Connect.
    std::uint64_t m_connectStep = 0;
    std::optional<QString> m_awaitingPassword;
    bool m_connectBusy = false;
    std::set<std::string> m_connecting;
    std::map<std::string, QPointer<RemoteWindow>> m_sessions;
    std::vector<base::json::Value> m_pending;
    std::unique_ptr<RecentIdPicker> m_recentPicker;

    // Computers directory and device metrics.
    struct CachedContact
    {
        std::string signature;
        QPointer<QWidget> control;
    };
    std::map<std::string, CachedContact> m_rowCache;
    QWidget *m_tilesPanel = nullptr;
    QWidget *m_emptyText = nullptr;
    // Holds the cached controls that are not on the list at the moment.
    QWidget *m_directoryShelf = nullptr;
    bool m_presentationPrepared = false;
    bool m_presentedTiles = false;
    // Set while a computer is dragged onto a group, and for the release that ends the drag.
    bool m_draggingComputer = false;
    bool m_swallowClick = false;
    base::json::Value m_deviceMetrics = base::json::Value::object();
    bool m_metricsSupported = true;
    bool m_metricsLoading = false;
    std::set<std::string> m_expandedPanels;
    QPointer<QDialog> m_deviceDetails;
    std::unique_ptr<ComputerGroupStore> m_groupStore;
    std::unique_ptr<ComputerGroupState> m_groupState;
    std::optional<std::string> m_groupScope;
    bool m_groupsUnreadable = false;
    std::map<std::string, std::unique_ptr<TreeNode>> m_treeNodes;
    // Every group header shown now, with its group (empty: no group).
    std::vector<std::pair<QWidget *, std::string>> m_dropTargets;
    // The drag of a computer: a candidate while m_dragSource is set, a drag once
    // m_draggingComputer is.
    std::string m_dragDevice;
    QPointer<QWidget> m_dragSource;
    QPointer<QWidget> m_dropTarget;
    QPoint m_pressPoint;
    bool m_dragGrabbed = false;
    bool m_dragCursor = false;
    // Owned here, not by the window: it must be gone before the window's own destruction sends
    // its last events.
    std::unique_ptr<QObject> m_dragHook;
    QPointer<QObject> m_dragWindow;
    // ---- This computer as a host (main_window_card.cpp) ----
public:
    // A fresh 20-character access password; empty when the random generator failed.
    static QString GenerateAccessPassword();
    // Fills a saved-computer form with this computer when the host has a 12-digit ID.
    void FillThisComputer(QLineEdit *name, QLineEdit *id, QLineEdit *password) const;
    const base::json::Value &HostState() const { return m_host; }
    QCoro::Task<bool> HostActionAsync(std::string name, std::string value);
    QCoro::Task<void> InstallDesktopAsync(bool enableAutostart);

private:
    void connectHostHandlers();
    void applyHostIdentity(const std::string &id);
    void fitHostPassword();
    void applyHostPermissions(const std::string &id);
    void applyHostPresence();
    void RefreshInstallButton();
    void RefreshPermanentPasswordSettings();
    void MaskPermanentPassword();
    void RevealPermanentPasswordClick();
    void ChangePermanentPasswordClick();
    void GeneratePermanentPasswordClick();
    void PermanentPasswordChanged();
    bool PermanentPasswordKeyDown(QKeyEvent *key);
    QCoro::Task<void> PermanentPasswordClick();
    QCoro::Task<void> RemovePermanentPasswordClick();
    void clearPermanentPasswordFields();
    QCoro::Task<void> AutostartClick();
    QCoro::Task<Outcome<void>> installDesktopStepsAsync(bool enableAutostart);
    bool AnySessionWindowOpen() const;
    // The folder the application runs from (the core's folder).
    QString ApplicationFolder() const;
    bool DesktopInstalledForAllUsers() const;

    std::string m_hostTraceKey;
    // Set while ApplyHostState writes the controls, so their change handlers stay quiet.
    bool m_hostApplying = false;
    bool m_editingPermanentPassword = false;
    bool m_permanentMasked = false;

    // ---- Statistics (main_window_statistics.cpp) ----
public:
    // One refresh of the statistics page; returns at once while one runs or for an account
    // that may not see the page. A failed call is handed back.
    QCoro::Task<Outcome<void>> RefreshStatisticsAsync();

private:
    void InitializeManagement();
    void ResetStatistics();
    void showStatistics(const base::json::Value &result, bool global);
    QWidget *RetainedStatisticsRow(const base::json::Value &session, bool live, bool global);
    QWidget *StatisticsRow(const base::json::Value &session, bool live, bool global);
    QCoro::Task<void> EndStatisticsSessionAsync(std::string client, bool global);

    bool m_statisticsBusy = false;
    std::map<QString, QPointer<QWidget>> m_statisticsRows;
    std::set<QString> m_statisticsSeen;
    QWidget *m_statisticsCharts = nullptr;
    QLabel *m_noSessions = nullptr;

public:
    QLabel *StatisticsSummary = nullptr;
    QTabWidget *ManagementTabs = nullptr;
    QWidget *LiveSessions = nullptr;
    QWidget *SessionHistory = nullptr;
    QWidget *StatisticsChartHost = nullptr;

    // ---- Updates (main_window_updates.cpp) ----
public:
    std::int32_t UpdateIntervalHours() const;
    bool ServiceUpdatesSupported() const;
    bool HostUpdateReconnectSupported() const;
    bool CanAutomaticallyUpdate() const;
    QCoro::Task<void> CheckUpdateAsync(bool manual);
    QCoro::Task<void> TryAutomaticUpdateAsync();
    QCoro::Task<void> UpdateClick();
    QCoro::Task<void> UpdateHistoryOpening();
    QCoro::Task<void> InstallVersionAsync(std::int64_t build, QString version);
    QCoro::Task<void> ApplyOfferedUpdateAsync(bool automatic, std::optional<std::int64_t> build);
    void ApplyUpdateStatus(const base::json::Value &status);
    bool Updating() const { return m_updating; }

private:
    void InitializeUpdatePreferences();
    void AutoUpdateIntervalChanged(int index);
    QCoro::Task<void> AutoUpdateChanged();
    bool ownsOpenWindow() const;
    bool openSessionWindow() const;
    void endOpenSessions();
    QCoro::Task<Outcome<void>> serviceUpdateAsync(bool automatic);
    QCoro::Task<Outcome<void>> ownUpdateAsync(std::optional<std::int64_t> build);
    void shutdown(int code);
    // Puts new contents into the update flyout and fits the flyout to them.
    void showUpdateHistory(const std::vector<QWidget *> &contents);
    // The open flyout at its size beside its button: below it when it fits on the screen,
    // above it otherwise.
    void placeUpdateHistory();

    std::optional<base::json::Value> m_updateStatus;
    bool m_updateSettingsReady = false;
    // The flyout's one entry, which holds UpdateHistoryItems.
    QAction *m_updateHistoryEntry = nullptr;

public:
    // The named controls, one member per name.
    QFrame *WindowFrame = nullptr;
    QWidget *RootSurface = nullptr;
    QWidget *AppTitlebar = nullptr;
    QPushButton *MinimizeWindow = nullptr;
    QPushButton *MaximizeWindow = nullptr;
    QPushButton *CloseWindow = nullptr;
    QFrame *Sidebar = nullptr;
    QWidget *MainContent = nullptr;
    QWidget *DragOverlay = nullptr;
    QFrame *DragGhost = nullptr;
    QLabel *DragGhostName = nullptr;
    QLabel *DragGhostTarget = nullptr;
    QWidget *DragGhostIcon = nullptr;
    QPushButton *AccountButton = nullptr;
    QWidget *AccountIcon = nullptr;
    ElidedLabel *AccountName = nullptr;
    QLabel *AccountRole = nullptr;
    QPushButton *SupportNav = nullptr;
    QPushButton *ComputersNav = nullptr;
    QPushButton *StatisticsNav = nullptr;
    QWidget *SidebarFooter = nullptr;
    QToolButton *ThemeMenuButton = nullptr;
    QAction *DayThemeItem = nullptr;
    QAction *NightThemeItem = nullptr;
    QAction *AutoThemeItem = nullptr;
    QToolButton *UpdateButton = nullptr;
    QWidget *UpdateHistoryItems = nullptr;
    QLabel *VersionLabel = nullptr;
    QWidget *UpdateIcon = nullptr;
    QFrame *UpdateBadge = nullptr;
    QWidget *PageHeader = nullptr;
    QPushButton *BackButton = nullptr;
    QLabel *PageTitle = nullptr;
    QPushButton *StatisticsRefreshButton = nullptr;
    QWidget *DirectoryViewSwitch = nullptr;
    QRadioButton *ListViewButton = nullptr;
    QRadioButton *ViewButton = nullptr;
    QLabel *DirectoryCount = nullptr;
    QPushButton *SettingsButton = nullptr;
    QPushButton *PageOverflowButton = nullptr;
    QProgressBar *UpdateProgress = nullptr;
    QFrame *Notice = nullptr;
    QLabel *NoticeText = nullptr;
    QWidget *SupportPage = nullptr;
    QWidget *ComputersPage = nullptr;
    QWidget *StatisticsPage = nullptr;
    QScrollArea *SettingsPage = nullptr;
    QFrame *HostStartupProblem = nullptr;
    QLabel *HostStartupText = nullptr;
    QWidget *SupportColumns = nullptr;
    QFrame *SupportHostCard = nullptr;
    QLabel *HostName = nullptr;
    QFrame *HostBadge = nullptr;
    QLabel *HostOnline = nullptr;
    QPushButton *HostDisconnect = nullptr;
    QCheckBox *HostRemoteMouseBlock = nullptr;
    QLabel *HostId = nullptr;
    QPushButton *CopyIdButton = nullptr;
    QLabel *PasswordLabel = nullptr;
    QLabel *HostPassword = nullptr;
    QFrame *PasswordModeSwitch = nullptr;
    QPushButton *RandomModeButton = nullptr;
    QPushButton *PermanentModeButton = nullptr;
    QPushButton *CopyPasswordButton = nullptr;
    QPushButton *RandomPasswordButton = nullptr;
    QFrame *SupportConnectCard = nullptr;
    QLineEdit *ConnectId = nullptr;
    QFrame *RecentIdsPopup = nullptr;
    QPushButton *ConnectButton = nullptr;
    QWidget *ConnectPasswordPanel = nullptr;
    QLineEdit *ConnectPassword = nullptr;
    QCheckBox *AutostartBox = nullptr;
    QLineEdit *SearchBox = nullptr;
    QComboBox *ContactFilter = nullptr;
    QPushButton *DirectoryMenuButton = nullptr;
    QAction *DirectoryRefreshButton = nullptr;
    QWidget *ComputerList = nullptr;
    QPushButton *AddComputerButton = nullptr;
    QPushButton *AddGroupButton = nullptr;
    QWidget *SettingsCards = nullptr;
    QFrame *ComputerSettingsCard = nullptr;
    QLineEdit *HostNameInput = nullptr;
    QPushButton *SaveHostNameButton = nullptr;
    QLabel *PermanentPasswordStatus = nullptr;
    QWidget *PermanentPasswordActions = nullptr;
    QPushButton *ChangePermanentPassword = nullptr;
    QPushButton *RemovePermanentPassword = nullptr;
    QWidget *PermanentPasswordEditor = nullptr;
    QLineEdit *HostPermanentPassword = nullptr;
    QPushButton *RevealPermanentPasswordButton = nullptr;
    QPushButton *GeneratePermanentPasswordButton = nullptr;
    QWidget *PermanentPasswordConfirmation = nullptr;
    QLineEdit *HostPermanentConfirm = nullptr;
    QPushButton *SavePermanentPassword = nullptr;
    QLabel *PasswordModeHint = nullptr;
    QFrame *AppearanceSettingsCard = nullptr;
    QComboBox *ThemePicker = nullptr;
    QComboBox *LanguagePicker = nullptr;
    QLabel *AppBehaviorTitle = nullptr;
    QCheckBox *AutoUpdateBox = nullptr;
    QComboBox *AutoUpdateInterval = nullptr;
    QLabel *AutoUpdateHint = nullptr;
    QPushButton *InstallDesktopButton = nullptr;

private:
    FloatingWindowChrome *m_chrome = nullptr;
};

} // namespace desktop
