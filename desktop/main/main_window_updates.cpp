// Updates: the settings, the badge and its flyout of earlier versions, the checks of the poll
// cycle, and the two ways a build is installed: through the installed service (which updates
// the whole installation and starts the application again) or by the core's own downloader and
// the downloaded setup, which waits for this process to end.

#include "desktop/look/app_styles.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/event_hook.h"
#include "desktop/main/main_window.h"
#include "desktop/main/update_offers.h"
#include "desktop/session/remote_window.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/clock.h"

#include <QActionEvent>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

namespace desktop {

namespace {

using Value = base::json::Value;
using base::json::FlagOf;

// Upper bound on how long serviceUpdateAsync waits for the host to report that the service update
// is "ready" or has hit an "error". Past it, the update fails with a timeout.
constexpr auto kServiceUpdateLimit = std::chrono::minutes(36);

// Builds a word-wrapped message for the version flyout, capped at 290 pixels so long texts wrap
// instead of widening the menu. Its parent is UpdateHistoryItems, so showUpdateHistory finds it as
// a direct child and deletes it when the contents are replaced.
QLabel *flyoutText(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setMaximumWidth(290);
    return label;
}

} // namespace

// The stored preference passes through updates::EffectiveInterval, so CanAutomaticallyUpdate works
// with the effective interval rather than the raw stored value.
std::int32_t MainWindow::UpdateIntervalHours() const
{
    return updates::EffectiveInterval(DesktopPreferences::Current().UpdateIntervalHours);
}

bool MainWindow::ServiceUpdatesSupported() const
{
    return updates::ServiceUpdatesSupported(m_host);
}

bool MainWindow::HostUpdateReconnectSupported() const
{
    return updates::HostUpdateReconnectSupported(m_host);
}

// Migrates the stored update policy, fills the settings texts and values, and wires the flyout and
// signals. The connections are made after setChecked and setCurrentIndex, and the handlers also
// ignore signals until m_updateSettingsReady is set at the end.
void MainWindow::InitializeUpdatePreferences()
{
    auto &prefs = DesktopPreferences::Current();
    // Saves only when the migration reported a change.
    if (prefs.MigrateUpdatePolicy())
        DesktopPreferences::Save();
    AppBehaviorTitle->setText(t("Uruchamianie i aktualizacje"));
    AutoUpdateBox->setText(t("Automatyczne aktualizacje"));
    AutoUpdateHint->setText(t("Instalacja po zakończeniu aktywnych połączeń."));
    AutoUpdateHint->show();
    AutoUpdateInterval->show();
    AutoUpdateBox->show();
    AutoUpdateBox->setChecked(prefs.AutomaticUpdates);
    AutoUpdateInterval->setCurrentIndex(updates::IntervalIndex(prefs.UpdateIntervalHours));
    // The interval only matters while automatic updates are on, so the combo box is disabled
    // otherwise.
    AutoUpdateInterval->setEnabled(AutoUpdateBox->isChecked());

    // The flyout is the menu already attached to UpdateButton. A single widget action hosts
    // UpdateHistoryItems, whose children showUpdateHistory swaps. The action is kept so the menu
    // can later be told it changed.
    auto *history = UpdateButton->menu();
    auto *items = new QWidgetAction(history);
    items->setDefaultWidget(UpdateHistoryItems);
    history->addAction(items);
    m_updateHistoryEntry = items;
    // Each opening of the menu fetches the version list afresh.
    connect(history, &QMenu::aboutToShow, this, [this] { UpdateHistoryOpening(); });
    // On Show, placeUpdateHistory repositions the menu next to the button. Returning false lets
    // the menu handle the event as usual.
    history->installEventFilter(new EventHook(history, [this](QObject *, QEvent *event) {
        if (event->type() == QEvent::Show)
            placeUpdateHistory();
        return false;
    }));
    connect(UpdateButton, &QToolButton::clicked, this, [this] { UpdateClick(); });
    connect(AutoUpdateBox, &QCheckBox::toggled, this, [this] { AutoUpdateChanged(); });
    connect(AutoUpdateInterval, &QComboBox::currentIndexChanged, this,
        [this](int index) { AutoUpdateIntervalChanged(index); });
    m_updateSettingsReady = true;
}

void MainWindow::AutoUpdateIntervalChanged(int index)
{
    if (!m_updateSettingsReady)
        return;
    DesktopPreferences::Current().UpdateIntervalHours = updates::IntervalAt(index);
    DesktopPreferences::Save();
}

// Turning automatic updates on without service support first tries InstallDesktopAsync(false). If
// service updates are still unsupported afterwards, the box and preference are switched back off.
// Otherwise the preference follows the box, and switching it on starts an immediate non-manual
// check that may go on to install.
QCoro::Task<void> MainWindow::AutoUpdateChanged()
{
    if (!m_updateSettingsReady)
        co_return;
    // The window may be destroyed while a co_await is suspended; each resume checks self before
    // touching members.
    QPointer<MainWindow> self(this);
    auto &prefs = DesktopPreferences::Current();
    if (AutoUpdateBox->isChecked() && !ServiceUpdatesSupported()) {
        // Stored as on before the install attempt, and cleared below if the attempt did not make
        // service updates available.
        prefs.AutomaticUpdates = true;
        DesktopPreferences::Save();
        co_await InstallDesktopAsync(false);
        if (!self)
            co_return;
        if (!ServiceUpdatesSupported()) {
            // Blocking signals keeps setChecked(false) from re-entering this handler through
            // toggled.
            const QSignalBlocker quiet(AutoUpdateBox);
            AutoUpdateBox->setChecked(false);
            AutoUpdateInterval->setEnabled(false);
            prefs.AutomaticUpdates = false;
            DesktopPreferences::Save();
            co_return;
        }
    }
    prefs.AutomaticUpdates = AutoUpdateBox->isChecked();
    DesktopPreferences::Save();
    AutoUpdateInterval->setEnabled(AutoUpdateBox->isChecked());
    if (AutoUpdateBox->isChecked())
        co_await CheckUpdateAsync(false);
}

// Caches the status for UpdateClick and TryAutomaticUpdateAsync. Its "available" flag drives the
// badge, the tooltip (which then names the offered version) and the "selected" style class.
void MainWindow::ApplyUpdateStatus(const Value &status)
{
    m_updateStatus = status;
    const bool available = FlagOf(status, "available");
    UpdateBadge->setVisible(available);
    UpdateButton->setToolTip(available ? t("Dostępna aktualizacja") + QStringLiteral(": ")
                + QString::fromStdString(base::json::TextOf(status, "version"))
                                       : t("Sprawdź aktualizacje"));
    if (available)
        AppStyles::AddClass(UpdateButton, QStringLiteral("selected"));
    else
        AppStyles::RemoveClass(UpdateButton, QStringLiteral("selected"));
}

// A manual check reports a failed call and an up-to-date result to the user. A poll check stays
// silent and, when a result arrives, hands on to TryAutomaticUpdateAsync. m_lastUpdateCheck is
// stamped before the call, so a failed call still counts as a check.
QCoro::Task<void> MainWindow::CheckUpdateAsync(bool manual)
{
    if (m_updating)
        co_return;
    m_lastUpdateCheck = Now();
    QPointer<MainWindow> self(this);
    auto replyCall = m_bridge->CallAsync("update-check");
    auto reply = co_await std::move(replyCall);
    if (!self)
        co_return;
    if (!reply) {
        if (manual)
            ShowError(reply.error());
        co_return;
    }
    const Value result = ResultOf(*reply);
    // A reply whose result is not an object leaves the previous status and badge unchanged.
    if (!result.is_object())
        co_return;
    ApplyUpdateStatus(result);
    if (manual) {
        // ApplyUpdateStatus has just set the badge, so a hidden badge means no update is
        // available.
        if (UpdateBadge->isHidden())
            ShowNotice(t("Aplikacja jest aktualna."));
        co_return;
    }
    co_await TryAutomaticUpdateAsync();
}

// Collects the facts the decision depends on into AutomaticConditions and leaves the rule itself
// to updates::CanAutomaticallyUpdate. These are the preference, the current and last-attempt times
// in Unix seconds, the interval, the busy flags, window focus, open dialogs or sessions, and the
// host connection.
bool MainWindow::CanAutomaticallyUpdate() const
{
    const auto &prefs = DesktopPreferences::Current();
    updates::AutomaticConditions c;
    c.automaticUpdates = prefs.AutomaticUpdates;
    c.serviceUpdatesSupported = ServiceUpdatesSupported();
    c.nowUnix = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    c.lastAttemptUnix = prefs.LastAutomaticUpdateAttemptUnix;
    c.intervalHours = UpdateIntervalHours();
    c.updating = m_updating;
    c.installing = m_installing;
    c.quitting = m_quitting;
    c.connectBusy = m_connectBusy;
    c.windowActive = isActiveWindow();
    c.ownsOpenWindow = ownsOpenWindow();
    c.connectPending = !m_connecting.empty();
    c.hostConnected = FlagOf(m_host, "connected");
    c.sessionWindowOpen = openSessionWindow();
    return updates::CanAutomaticallyUpdate(c);
}

// A dialog, form or menu of this window is open.
bool MainWindow::ownsOpenWindow() const
{
    // Follows each visible top-level widget's parent chain. Any widget with this window as an
    // ancestor counts, including one parented to a dialog that is itself parented here.
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top == this || !top->isVisible())
            continue;
        for (QWidget *owner = top->parentWidget(); owner; owner = owner->parentWidget()) {
            if (owner == this)
                return true;
        }
    }
    return false;
}

// A session window whose session has not ended.
bool MainWindow::openSessionWindow() const
{
    // Null pointers and windows whose session has ended do not count.
    for (const auto &[connection, window] : m_sessions) {
        if (window && !window->Ended())
            return true;
    }
    return false;
}

QCoro::Task<void> MainWindow::TryAutomaticUpdateAsync()
{
    // Besides the conditions, this needs a cached status that says an update is available. Passing
    // no build sends it down the offered-update path.
    if (!CanAutomaticallyUpdate() || !m_updateStatus || !FlagOf(*m_updateStatus, "available"))
        co_return;
    co_await ApplyOfferedUpdateAsync(true, std::nullopt);
}

void MainWindow::endOpenSessions()
{
    for (auto &window : sessionWindows()) {
        if (window && !window->Ended())
            window->EndSession();
    }
}

// Without a known available update, a manual check runs first, and the click stops if none is
// found. The confirmation text depends on whether the host can reconnect after updating. After a
// yes, open sessions end; without reconnect support, a connected host is disconnected first, and a
// failed disconnect cancels the update.
QCoro::Task<void> MainWindow::UpdateClick()
{
    if (m_updating)
        co_return;
    QPointer<MainWindow> self(this);
    if (!m_updateStatus || !FlagOf(*m_updateStatus, "available")) {
        co_await CheckUpdateAsync(true);
        if (!self || UpdateBadge->isHidden())
            co_return;
    }
    const bool reconnect = HostUpdateReconnectSupported();
    auto askCall = Dialogs::ConfirmAsync(this,
        reconnect ? t("Zainstalować aktualizację? Aplikacja uruchomi się ponownie. Sterujące "
                      "komputery mogą wznowić połączenie automatycznie. Otwarte tutaj sesje "
                      "zostaną zakończone.")
                  : t("Zainstalować aktualizację? Aplikacja uruchomi się ponownie, a połączenia "
                      "zostaną zakończone."));
    const bool yes = co_await std::move(askCall);
    // m_updating is checked again because an automatic update may have started while the dialog
    // was open.
    if (!self || !yes || m_updating)
        co_return;
    endOpenSessions();
    if (!reconnect && FlagOf(m_host, "connected")) {
        const bool disconnected = co_await HostActionAsync("disconnect", "");
        if (!disconnected || !self)
            co_return;
    }
    co_await ApplyOfferedUpdateAsync(false, std::nullopt);
}

// Shows a loading message at once and replaces it with either an error text, or a heading plus one
// button per version from updates::EarlierVersions. A button hides the menu and passes its build
// to InstallVersionAsync.
QCoro::Task<void> MainWindow::UpdateHistoryOpening()
{
    showUpdateHistory({flyoutText(t("Pobieranie listy wersji…"), UpdateHistoryItems)});
    QPointer<MainWindow> self(this);
    auto replyCall = m_bridge->CallAsync("update-versions");
    auto reply = co_await std::move(replyCall);
    if (!self)
        co_return;
    if (!reply) {
        showUpdateHistory({flyoutText(
            t("Nie udało się pobrać listy wersji. Spróbuj ponownie."), UpdateHistoryItems)});
        co_return;
    }
    const Value result = ResultOf(*reply);
    // A result that is not an array counts as an empty list, which leads to the message that there
    // are no earlier versions.
    const Value list = result.is_array() ? result : Value::array();
    auto *heading = new QLabel(t("Wybierz wersję do instalacji"), UpdateHistoryItems);
    QFont font = heading->font();
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    heading->setContentsMargins(4, 2, 4, 8);
    std::vector<QWidget *> contents {heading};
    const auto offers = updates::EarlierVersions(list);
    for (const auto &offer : offers) {
        auto *button = new QPushButton(QString::fromStdString(offer.version) + QStringLiteral(" · ")
                + QString::number(offer.build),
            UpdateHistoryItems);
        button->setObjectName(QStringLiteral("UpdateVersionItem"));
        button->setStyleSheet(QStringLiteral("text-align: left;"));
        // Build and version are copied into the lambda, because the offers vector is gone once
        // this coroutine ends.
        const std::int64_t build = offer.build;
        const QString version = QString::fromStdString(offer.version);
        connect(button, &QPushButton::clicked, this, [this, build, version] {
            UpdateButton->menu()->hide();
            InstallVersionAsync(build, version);
        });
        contents.push_back(button);
    }
    if (offers.empty())
        contents.push_back(
            flyoutText(t("Brak wcześniejszych wersji dla tego systemu."), UpdateHistoryItems));
    showUpdateHistory(contents);
}

// Deletes each direct child of UpdateHistoryItems that is not in contents, so the previous message
// or buttons go away. A widget passed again is kept rather than deleted.
void MainWindow::showUpdateHistory(const std::vector<QWidget *> &contents)
{
    for (QWidget *old :
        UpdateHistoryItems->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (std::find(contents.begin(), contents.end(), old) == contents.end())
            delete old;
    }
    // Relies on UpdateHistoryItems having a QVBoxLayout.
    auto *items = static_cast<QVBoxLayout *>(UpdateHistoryItems->layout());
    for (QWidget *part : contents) {
        items->addWidget(part);
        // Shown now, not when the layout would show it later, so the size below counts it.
        part->show();
    }
    // The menu measures what it holds when it opens and when its entry changes; the answer
    // comes after it opened, so it is told of the change, and an open flyout takes its new size
    // at once.
    QMenu *history = UpdateButton->menu();
    QActionEvent changed(QEvent::ActionChanged, m_updateHistoryEntry);
    QCoreApplication::sendEvent(history, &changed);
    if (history->isVisible())
        placeUpdateHistory();
}

// Places the menu below the button, or above it when below would pass the screen's bottom and
// above fits. It is then clamped into the available area. For example, with the available area
// ending at 1079, a button spanning 950–1000 and a menu 200 tall: below would end at 1200, and 950
// − 200 ≥ 0, so the menu's bottom moves to 949.
void MainWindow::placeUpdateHistory()
{
    QMenu *history = UpdateButton->menu();
    const QSize size = history->sizeHint();
    const QRect button(UpdateButton->mapToGlobal(QPoint(0, 0)), UpdateButton->size());
    const QScreen *screen = UpdateButton->screen();
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    QRect at(QPoint(button.left(), button.bottom() + 1), size);
    if (at.bottom() > room.bottom() && button.top() - size.height() >= room.top())
        at.moveBottom(button.top() - 1);
    // Where neither fits, on the screen all the same.
    at.moveLeft(
        std::clamp(at.left(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
    at.moveTop(
        std::clamp(at.top(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
    // The geometry is set only when the spot differs, so repeated calls with the same result do
    // nothing.
    if (at != history->geometry())
        history->setGeometry(at);
}

// Refused while an update or an install is already running. The confirmation names the chosen
// version.
QCoro::Task<void> MainWindow::InstallVersionAsync(std::int64_t build, QString version)
{
    if (m_updating || m_installing)
        co_return;
    QPointer<MainWindow> self(this);
    auto askCall = Dialogs::ConfirmAsync(this,
        t("Zainstalować wybraną wersję?") + QLatin1Char(' ') + version + QStringLiteral(". ")
            + t("Aplikacja uruchomi się ponownie, a połączenia zostaną zakończone."));
    const bool yes = co_await std::move(askCall);
    if (!yes || !self)
        co_return;
    co_await ApplyOfferedUpdateAsync(false, build);
}

// The one install path for automatic, button and chosen-version updates. Automatic attempts are
// stamped and saved before starting, so the interval counts from the attempt even if it fails. The
// service is used only when supported and no build was chosen. A failure is recorded and restamps
// m_lastUpdateCheck, and only non-automatic attempts show a notice.
QCoro::Task<void> MainWindow::ApplyOfferedUpdateAsync(
    bool automatic, std::optional<std::int64_t> build)
{
    if (m_updating)
        co_return;
    QPointer<MainWindow> self(this);
    if (automatic) {
        DesktopPreferences::Current().LastAutomaticUpdateAttemptUnix
            = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
        DesktopPreferences::Save();
    }
    m_updating = true;
    UpdateButton->setEnabled(false);
    UpdateProgress->setRange(0, 100);
    UpdateProgress->setValue(0);
    UpdateProgress->show();
    Outcome<void> done;
    if (ServiceUpdatesSupported() && !build)
        done = co_await serviceUpdateAsync(automatic);
    else
        done = co_await ownUpdateAsync(build);
    // If the window is gone, none of the busy state below is reset.
    if (!self)
        co_return;
    if (!done) {
        recordFailure("update", "installation-failed", done.error());
        m_lastUpdateCheck = Now();
        if (!automatic)
            ShowNotice(t("Nie udało się zaktualizować aplikacji. Spróbuj ponownie."));
    }
    m_updating = false;
    UpdateButton->setEnabled(true);
    UpdateProgress->hide();
    // Restores a determinate range, because serviceUpdateAsync switched the bar to busy mode.
    UpdateProgress->setRange(0, 100);
}

// The service updates the installation; this window watches the host state until it reports
// the end, then leaves the field to the build the service starts.
QCoro::Task<Outcome<void>> MainWindow::serviceUpdateAsync(bool automatic)
{
    QPointer<MainWindow> self(this);
    // A 0–0 range makes the progress bar an indeterminate busy indicator while the service works.
    UpdateProgress->setRange(0, 0);
    auto startCall = m_bridge->CallAsync("host-action",
        Value {{"name", "update-start"}, {"value", updates::ServiceUpdateMode(m_host, automatic)}});
    auto started = co_await std::move(startCall);
    // When the window is gone this returns success; the caller stops on the same self check.
    if (!self)
        co_return Outcome<void> {};
    if (!started)
        co_return Fail(started.error());
    const auto deadline = Now() + kServiceUpdateLimit;
    // A clock injected through the options replaces the system clock for the one-second waits.
    base::Clock &clock = m_options.clock ? *m_options.clock : base::SystemClock();
    // Polls once a second, so the 36-minute limit allows about 2160 status calls. A failed call, a
    // result that is not an object, or an "error" state ends the wait with a failure.
    for (;;) {
        if (Now() >= deadline)
            co_return Fail(Failure(FailureKind::Timeout, "service update timed out"));
        co_await clock.sleep(std::chrono::milliseconds(1000));
        if (!self)
            co_return Outcome<void> {};
        auto statusCall = m_bridge->CallAsync("host-status");
        auto status = co_await std::move(statusCall);
        if (!self)
            co_return Outcome<void> {};
        if (!status)
            co_return Fail(status.error());
        const Value result = ResultOf(*status);
        if (!result.is_object())
            co_return Fail(Failure(FailureKind::InputOutput, "host status without result"));
        // The reply updates the shared host state first, and update_state is then read from
        // m_host.
        ApplyHostState(result);
        const std::string state = base::json::TextOf(m_host, "update_state");
        if (state == "error")
            co_return Fail(Failure(FailureKind::InputOutput, "Update failed"));
        if (state == "ready")
            break;
    }
    // Once the service reports ready, the window marks itself quitting, stops both timers and
    // disposes the bridge before closing, then exits with code 0.
    m_quitting = true;
    m_pollTimer->stop();
    m_previewTimer->stop();
    co_await m_bridge->DisposeAsync();
    if (!self)
        co_return Outcome<void> {};
    hide();
    close();
    shutdown(0);
    co_return Outcome<void> {};
}

// The core downloads and verifies the build, starts its setup, and this application quits.
QCoro::Task<Outcome<void>> MainWindow::ownUpdateAsync(std::optional<std::int64_t> build)
{
    QPointer<MainWindow> self(this);
    // Without a build, the core downloads the offered update; with one, the build number is sent
    // as a string value.
    auto downloadCall = build
        ? m_bridge->CallAsync("update-download", Value {{"value", std::to_string(*build)}})
        : m_bridge->CallAsync("update-download");
    auto downloaded = co_await std::move(downloadCall);
    if (!self)
        co_return Outcome<void> {};
    if (!downloaded)
        co_return Fail(downloaded.error());
    // For a chosen build, sessions end and the host disconnects only after the download succeeded.
    // A failed disconnect ends the attempt with success, so no failure is recorded or shown.
    if (build) {
        endOpenSessions();
        if (FlagOf(m_host, "connected")) {
            const bool disconnected = co_await HostActionAsync("disconnect", "");
            if (!disconnected || !self)
                co_return Outcome<void> {};
        }
    }
    // The process id goes to the core's update-launch call.
    auto launchCall = m_bridge->CallAsync(
        "update-launch", Value {{"value", std::to_string(QCoreApplication::applicationPid())}});
    auto launched = co_await std::move(launchCall);
    if (!self)
        co_return Outcome<void> {};
    if (!launched)
        co_return Fail(launched.error());
    // Exits only when QuitAsync agreed to quit and the window still exists.
    const bool quit = co_await QuitAsync(false);
    if (quit && self)
        shutdown(0);
    co_return Outcome<void> {};
}

// A shutdown hook in the options replaces the real exit; without one, the Qt event loop exits with
// the code.
void MainWindow::shutdown(int code)
{
    if (m_options.shutdown)
        m_options.shutdown(code);
    else
        QCoreApplication::exit(code);
}

} // namespace desktop
