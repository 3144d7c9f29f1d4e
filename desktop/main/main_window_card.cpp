// This computer as a host: the host card of the support page and the computer card of the
// settings page. The window never changes the host itself: every change is one host action to
// the core, whose reply is the whole new host state, applied with ApplyHostState.

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/copy_feedback.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/event_hook.h"
#include "desktop/look/icons.h"
#include "desktop/main/access_password.h"
#include "desktop/main/main_window.h"
#include "desktop/session/remote_window.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/device_id.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/secure_bytes.h"
#include "internal/platform/folders.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <functional>

namespace desktop {

namespace {

using Value = base::json::Value;
using base::json::FlagOf;
using base::json::TextOf;

std::int64_t showCounter(const Value &state)
{
    auto it = state.is_object() ? state.find("show") : state.end();
    return it != state.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

void setSelected(QWidget *widget, bool selected)
{
    if (selected)
        AppStyles::AddClass(widget, QStringLiteral("selected"));
    else
        AppStyles::RemoveClass(widget, QStringLiteral("selected"));
}

// The badge's text and background brushes, by their light-theme colours.
void paintBadge(QFrame *badge, QLabel *label, const char *foreground, const char *background)
{
    const QColor text = Appearance::Brush(QString::fromUtf8(foreground))->color();
    const QColor fill = Appearance::Brush(QString::fromUtf8(background))->color();
    badge->setStyleSheet(QStringLiteral("QFrame#HostBadge { background: %1; border-radius: 12px; }")
                             .arg(fill.name()));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(text.name()));
}

} // namespace

QString MainWindow::GenerateAccessPassword()
{
    // The generated text is copied into the returned QString and the std::string is wiped right
    // after, so this frame keeps no readable copy of it; callers treat an empty result as no
    // password.
    std::string password = AccessPassword::Generate();
    const QString text = QString::fromStdString(password);
    base::wipe(password);
    return text;
}

QString MainWindow::ApplicationFolder() const
{
    // An explicit bridge base folder wins; only when it is empty is the running executable's
    // folder used, and RefreshInstallButton looks for the installer under whichever folder this
    // returns.
    return m_options.bridge.baseDir.empty() ? QCoreApplication::applicationDirPath()
                                            : QString::fromStdString(m_options.bridge.baseDir);
}

bool MainWindow::DesktopInstalledForAllUsers() const
{
    // True only when a regular file exists at that fixed path under the platform's program files
    // folder; a folder of that name does not count.
    return QFileInfo(QString::fromStdString(platform::programFilesDir())
        + QStringLiteral("/TovrinAgent/desktop/HalcyraRemote"))
        .isFile();
}

void MainWindow::ApplyHostState(const Value &state)
{
    // The previous counter must be read before m_host is replaced, or the comparison below could
    // never see an increase.
    const std::int64_t previousShow = showCounter(m_host);
    // A non-object reply becomes an empty object, so every later TextOf and FlagOf lookup reads an
    // absent key instead of working on a non-object.
    m_host = state.is_object() ? state : Value::object();
    const std::string id = TextOf(m_host, "id");
    if (m_options.diagnostics)
        m_options.diagnostics->Automatic().SetDeviceId(id);
    // Three flags make a key such as "online-idle-portable"; it is recorded only when it differs
    // from the last one, so repeated polls with the same state add no trace entries.
    const std::string traceKey = std::string(FlagOf(m_host, "online") ? "online" : "offline") + "-"
        + (FlagOf(m_host, "connected") ? "connected" : "idle") + "-"
        + (FlagOf(m_host, "service") ? "service" : "portable");
    if (traceKey != m_hostTraceKey) {
        m_hostTraceKey = traceKey;
        record("host", traceKey);
    }
    // Only a rise of the counter brings the window forward: the settings page when the "settings"
    // flag is set, otherwise the user's view. An unchanged counter on every later poll shows
    // nothing again.
    if (showCounter(m_host) > previousShow) {
        if (FlagOf(m_host, "settings"))
            ShowSettings();
        else
            ShowForUser();
    }
    // The sub-steps read m_host, so they run after it is set; applyHostPermissions refreshes the
    // permanent password editor before applyHostPresence sets the checkboxes.
    applyHostIdentity(id);
    applyHostPermissions(id);
    applyHostPresence();
    RefreshInstallButton();
}

// Name, ID and the password to give out.
void MainWindow::applyHostIdentity(const std::string &id)
{
    HostName->setText(DeviceName());
    HostName->show();
    // With no ID yet an em dash stands in its place, so FormatId only ever sees a non-empty ID.
    HostId->setText(id.empty() ? QString(QChar(0x2014)) : FormatId(QString::fromStdString(id)));
    PasswordLabel->setText(t("Hasło"));
    const std::string password = TextOf(m_host, "random_password");
    // Without a random password, for example while a permanent one is in force, eight bullets are
    // shown, and fitHostPassword measures whichever text ends up set.
    HostPassword->setText(password.empty() ? QString(8, QChar(0x2022)) // ••••••••
                                           : QString::fromStdString(password));
    fitHostPassword();
}

// A password wider than its box is shown smaller, uniformly, until it fits; it never grows
// beyond its own size.
void MainWindow::fitHostPassword()
{
    // Every fit starts again from the 20-pixel size, so a box that grows lets a shrunk password
    // return to full size, never beyond it.
    constexpr int kNatural = 20;
    QFont font = HostPassword->font();
    font.setPixelSize(kNatural);
    const int room = HostPassword->contentsRect().width();
    const int natural = QFontMetrics(font).horizontalAdvance(HostPassword->text());
    // Example: 150 pixels of room and a 200-pixel wide text give 20*150/200 = 15 pixels as a first
    // guess, then the loop steps down one pixel at a time while the text still overflows, stopping
    // at 1. A zero-width box, before layout, skips the fit.
    if (room > 0 && natural > room) {
        font.setPixelSize(std::max(1, kNatural * room / natural));
        while (font.pixelSize() > 1
            && QFontMetrics(font).horizontalAdvance(HostPassword->text()) > room)
            font.setPixelSize(font.pixelSize() - 1);
    }
    // The font is set only when the result differs, so an unchanged fit leaves the label's font as
    // it is.
    if (font != HostPassword->font())
        HostPassword->setFont(font);
}

// What the owner may change here, and which password mode is in force.
void MainWindow::applyHostPermissions(const std::string &id)
{
    const bool manage = FlagOf(m_host, "manage");
    const bool has = FlagOf(m_host, "has_permanent_password");
    const bool modes = FlagOf(m_host, "password_modes_supported");
    const bool randomPresent = !TextOf(m_host, "random_password").empty();
    RefreshPermanentPasswordSettings();
    // The mode switch appears only for an owner who may manage, already has a permanent password
    // and whose host supports modes; a running service without mode support gets the hint instead.
    PasswordModeSwitch->setVisible(manage && has && modes);
    PasswordModeHint->setVisible(manage && FlagOf(m_host, "service") && !modes);
    // Random mode counts as selected exactly when the host sent a random password, so the two mode
    // buttons always show opposite states.
    setSelected(RandomModeButton, randomPresent);
    setSelected(PermanentModeButton, !randomPresent);
    CopyPasswordButton->setVisible(randomPresent && manage);
    RandomPasswordButton->setVisible(randomPresent && manage);
    SaveHostNameButton->setEnabled(manage);
    // Autostart stays disabled while an installation runs, even for an owner who may manage.
    AutostartBox->setEnabled(manage && !m_installing);
    // Copying the ID is offered only for an ID of exactly 12 characters, the same length
    // FillThisComputer insists on.
    CopyIdButton->setEnabled(id.size() == 12);
}

// Online, paused or offline; the disconnect button while someone controls this computer.
void MainWindow::applyHostPresence()
{
    const bool paused = FlagOf(m_host, "paused");
    const bool online = FlagOf(m_host, "online");
    // Paused wins over online: a paused host reads paused even while online, and gets the same
    // grey badge as an offline one.
    HostOnline->setText(paused ? t("Wstrzymany")
            : online           ? QStringLiteral("Online")
                               : QStringLiteral("Offline"));
    if (online && !paused)
        paintBadge(HostBadge, HostOnline, "#247044", "#E7F3EB");
    else
        paintBadge(HostBadge, HostOnline, "#657A8D", "#EAF0F5");
    const bool connected = FlagOf(m_host, "connected");
    // While someone is connected the disconnect button takes the badge's place.
    HostDisconnect->setVisible(connected);
    HostBadge->setVisible(!connected);
    // m_hostApplying marks these setChecked calls as coming from the host state: the pointer box's
    // toggled handler in connectHostHandlers ignores them, so mirroring the state never sends a
    // host action back.
    m_hostApplying = true;
    HostRemoteMouseBlock->setVisible(connected && FlagOf(m_host, "pointer_supported"));
    HostRemoteMouseBlock->setChecked(FlagOf(m_host, "pointer_remote_blocked"));
    AutostartBox->setChecked(FlagOf(m_host, "autostart"));
    m_hostApplying = false;
}

void MainWindow::FillThisComputer(QLineEdit *name, QLineEdit *id, QLineEdit *password) const
{
    const std::string device = TextOf(m_host, "id");
    // Only an ID of 12 ASCII digits fills the fields; any other ID, including an empty one, leaves
    // all three boxes untouched.
    if (device.size() != 12
        || !std::all_of(device.begin(), device.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return;
    name->setText(DeviceName());
    id->setText(FormatId(QString::fromStdString(device)));
    // With the permanent mode in force the password box is cleared rather than filled with the
    // random password.
    password->setText(TextOf(m_host, "password_mode") == "permanent"
            ? QString()
            : QString::fromStdString(TextOf(m_host, "random_password")));
}

QCoro::Task<bool> MainWindow::HostActionAsync(std::string name, std::string value)
{
    // The window may be deleted while the core call is pending; the guard is checked after the
    // await before any member is touched, and a deleted window reports false.
    QPointer<MainWindow> self(this);
    auto doneCall = m_bridge->CallAsync(
        "host-action", Value {{"name", std::move(name)}, {"value", std::move(value)}});
    auto done = co_await std::move(doneCall);
    if (!self)
        co_return false;
    if (done) {
        // The reply is the whole new host state, so a successful action needs no separate poll to
        // update the cards.
        ApplyHostState(ObjectResultOf(*done));
        co_return true;
    }
    recordFailure("host", "action-failed", done.error());
    // The core's public message is shown when the error came from the core; any other failure
    // shows the generic agent-start text. Both the startup problem panel and the error dialog are
    // shown, and false tells callers not to go on.
    HostStartupText->setText(done.error().Core()
            ? done.error().Core()->PublicMessage()
            : t("Nie udało się uruchomić agenta. Sprawdź sieć i spróbuj ponownie."));
    HostStartupProblem->show();
    ShowError(done.error());
    co_return false;
}

// ---- The permanent password editor ------------------------------------------------------------

void MainWindow::RefreshPermanentPasswordSettings()
{
    const bool has = FlagOf(m_host, "has_permanent_password");
    const bool manage = FlagOf(m_host, "manage");
    const bool editing = m_editingPermanentPassword;
    // The status line has three cases: a password set and being changed, set and not being
    // changed, or none yet.
    PermanentPasswordStatus->setText(has && editing ? t("Zmień własne hasło")
            : has                                   ? t("Własne hasło jest ustawione")
                                                    : t("Własne hasło"));
    PermanentPasswordActions->setVisible(has);
    ChangePermanentPassword->setText(editing ? t("Anuluj") : t("Zmień hasło"));
    RemovePermanentPassword->setText(t("Usuń hasło"));
    ChangePermanentPassword->setEnabled(manage);
    RemovePermanentPassword->setEnabled(manage);
    SavePermanentPassword->setText(has ? t("Zapisz nowe hasło") : t("Ustaw własne hasło"));
    // The entry field shows when no permanent password exists yet or the owner is changing it;
    // when it hides, the fields go back to masked so a later edit never starts revealed.
    const bool fieldShown = !has || editing;
    HostPermanentPassword->setVisible(fieldShown);
    HostPermanentPassword->setEnabled(manage);
    PermanentPasswordEditor->setVisible(fieldShown);
    GeneratePermanentPasswordButton->setEnabled(manage);
    RevealPermanentPasswordButton->setEnabled(manage);
    if (!fieldShown)
        MaskPermanentPassword();
    // The confirmation row appears only once the first field has text; PermanentPasswordChanged
    // keeps that rule while typing.
    PermanentPasswordConfirmation->setVisible(
        fieldShown && !HostPermanentPassword->text().isEmpty());
    HostPermanentPassword->setPlaceholderText(
        has ? t("Nowe hasło (8–128 znaków)") : t("8–128 znaków"));
}

void MainWindow::MaskPermanentPassword()
{
    // The icon check lets the first call, from connectHostHandlers, set the icon, tooltip and
    // accessible name even if the flag already reads masked; after that an already masked editor
    // returns early.
    if (m_permanentMasked && !RevealPermanentPasswordButton->icon().isNull())
        return;
    m_permanentMasked = true;
    HostPermanentPassword->setEchoMode(QLineEdit::Password);
    HostPermanentConfirm->setEchoMode(QLineEdit::Password);
    RevealPermanentPasswordButton->setIcon(Icons::Icon(QStringLiteral("eye"), false));
    RevealPermanentPasswordButton->setToolTip(t("Pokaż hasło"));
    RevealPermanentPasswordButton->setAccessibleName(t("Pokaż hasło"));
}

void MainWindow::RevealPermanentPasswordClick()
{
    // The one button toggles: a revealed editor is masked again, a masked one switches both fields
    // to plain text with the matching icon and texts.
    if (!m_permanentMasked) {
        MaskPermanentPassword();
        return;
    }
    m_permanentMasked = false;
    HostPermanentPassword->setEchoMode(QLineEdit::Normal);
    HostPermanentConfirm->setEchoMode(QLineEdit::Normal);
    RevealPermanentPasswordButton->setIcon(Icons::Icon(QStringLiteral("eye-off"), false));
    RevealPermanentPasswordButton->setToolTip(t("Ukryj hasło"));
    RevealPermanentPasswordButton->setAccessibleName(t("Ukryj hasło"));
}

// Both fields are emptied the way a password should be: nothing of it stays in the undo list.
void MainWindow::clearPermanentPasswordFields()
{
    HostPermanentPassword->clear();
    HostPermanentConfirm->clear();
}

void MainWindow::ChangePermanentPasswordClick()
{
    // The same button starts and cancels an edit; cancelling empties both fields before the editor
    // is refreshed, and starting puts the focus in the first field.
    m_editingPermanentPassword = !m_editingPermanentPassword;
    if (!m_editingPermanentPassword)
        clearPermanentPasswordFields();
    RefreshPermanentPasswordSettings();
    if (m_editingPermanentPassword)
        HostPermanentPassword->setFocus();
}

void MainWindow::GeneratePermanentPasswordClick()
{
    // A disabled field means the owner may not manage, so nothing is generated.
    if (!HostPermanentPassword->isEnabled())
        return;
    const QString password = GenerateAccessPassword();
    if (password.isEmpty())
        return;
    // Both fields get the same value, so the pair already matches and Enter or save can send it at
    // once; the refresh then shows the confirmation row.
    HostPermanentPassword->setText(password);
    HostPermanentConfirm->setText(password);
    RefreshPermanentPasswordSettings();
    HostPermanentPassword->setFocus();
}

void MainWindow::PermanentPasswordChanged()
{
    // The confirmation row shows only while the first field is itself visible, and emptying the
    // first field also empties the confirmation so no stale match remains.
    const bool shown = !HostPermanentPassword->text().isEmpty();
    PermanentPasswordConfirmation->setVisible(shown && HostPermanentPassword->isVisible());
    if (!shown)
        HostPermanentConfirm->clear();
}

// Enter in either field: save when both agree, else go on to the confirmation.
bool MainWindow::PermanentPasswordKeyDown(QKeyEvent *key)
{
    // Other keys return false and reach the field as usual.
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    const QString password = HostPermanentPassword->text();
    // The save task is started, not awaited; true is returned in both branches so the Enter press
    // never reaches the field.
    if (!password.isEmpty() && password == HostPermanentConfirm->text())
        PermanentPasswordClick();
    else
        HostPermanentConfirm->setFocus();
    return true;
}

QCoro::Task<void> MainWindow::PermanentPasswordClick()
{
    // An empty password is ignored without a notice; a mismatch shows a notice and sends nothing.
    if (HostPermanentPassword->text().isEmpty())
        co_return;
    if (HostPermanentPassword->text() != HostPermanentConfirm->text()) {
        ShowNotice(t("Hasła muszą być takie same."));
        co_return;
    }
    std::string password = HostPermanentPassword->text().toStdString();
    QPointer<MainWindow> self(this);
    const bool saved = co_await HostActionAsync("password", password);
    // The local copy is wiped once the action has finished, whether it succeeded or not and even
    // when the window is already gone.
    base::wipe(password);
    if (!self || !saved)
        co_return;
    // On success the editor closes and both fields are emptied; on failure they keep their text so
    // the owner can try again.
    m_editingPermanentPassword = false;
    clearPermanentPasswordFields();
    RefreshPermanentPasswordSettings();
    ShowNotice(t("Zapisano własne hasło."));
}

QCoro::Task<void> MainWindow::RemovePermanentPasswordClick()
{
    QPointer<MainWindow> self(this);
    auto askCall = Dialogs::ConfirmAsync(
        this, t("Usunąć własne hasło? Dostęp będzie chroniony losowym hasłem."));
    // Declining the dialog, or the window being deleted meanwhile, stops before any host action is
    // sent.
    const bool yes = co_await std::move(askCall);
    if (!self || !yes)
        co_return;
    // The removal carries an empty value; the host's reply, already applied by HostActionAsync,
    // reports the state with the random password in force.
    const bool removed = co_await HostActionAsync("password-remove", "");
    if (!removed || !self)
        co_return;
    m_editingPermanentPassword = false;
    clearPermanentPasswordFields();
    RefreshPermanentPasswordSettings();
    ShowNotice(t("Usunięto własne hasło. Aktywne jest hasło losowe."));
}

// ---- Start with the system and installation ---------------------------------------------------

void MainWindow::RefreshInstallButton()
{
    // The install button shows only for a host not running as a service, and only when the
    // installer file exists under the agent subfolder of ApplicationFolder.
    InstallDesktopButton->setVisible(!FlagOf(m_host, "service")
        && QFileInfo(ApplicationFolder() + QStringLiteral("/agent/halcyra-install")).isFile());
}

QCoro::Task<void> MainWindow::AutostartClick()
{
    // The box has already changed when its click arrives, so its new state is what gets requested.
    const bool checked = AutostartBox->isChecked();
    // With the service running and the desktop installed for all users, autostart is a plain host
    // action either way; otherwise checking the box installs first with autostart, while
    // unchecking only turns autostart off.
    if (FlagOf(m_host, "service") && DesktopInstalledForAllUsers()) {
        co_await HostActionAsync("autostart", checked ? "on" : "off");
        co_return;
    }
    if (checked)
        co_await InstallDesktopAsync(true);
    else
        co_await HostActionAsync("autostart", "off");
}

bool MainWindow::AnySessionWindowOpen() const
{
    // Entries whose window is gone read false, so only live session windows count.
    for (const auto &[connection, window] : m_sessions) {
        if (window)
            return true;
    }
    return false;
}

QCoro::Task<void> MainWindow::InstallDesktopAsync(bool enableAutostart)
{
    // A second install request while one is running is dropped.
    if (m_installing)
        co_return;
    QPointer<MainWindow> self(this);
    // Open session windows or a connection to this host need the owner's consent, since installing
    // ends them.
    if (AnySessionWindowOpen() || FlagOf(m_host, "connected")) {
        auto askCall = Dialogs::ConfirmAsync(
            this, QStringLiteral("Instalacja przerwie bieżące połączenia. Kontynuować?"));
        const bool yes = co_await std::move(askCall);
        if (!self || !yes) {
            if (self)
                ApplyHostState(m_host); // the box goes back to what the host says
            co_return;
        }
    }
    // While installing, both the button and the autostart box are disabled; applyHostPermissions
    // also keeps the box disabled if a host state arrives meanwhile.
    m_installing = true;
    InstallDesktopButton->setEnabled(false);
    AutostartBox->setEnabled(false);
    auto done = co_await installDesktopStepsAsync(enableAutostart);
    if (!self)
        co_return;
    // A failure is shown, but the controls are re-enabled and the host polled either way.
    if (!done)
        ShowError(done.error());
    m_installing = false;
    InstallDesktopButton->setEnabled(true);
    // The poll fetches the host state after installation before the box is re-enabled by the
    // manage flag.
    co_await PollAsync();
    if (self)
        AutostartBox->setEnabled(FlagOf(m_host, "manage"));
}

QCoro::Task<Outcome<void>> MainWindow::installDesktopStepsAsync(bool enableAutostart)
{
    // Every session window is ended before the install call is sent.
    for (auto &window : sessionWindows()) {
        if (window)
            window->EndSession();
    }
    // The answer may resume this after the window was deleted (its continuation was already
    // queued): then nothing of the window is touched.
    QPointer<MainWindow> self(this);
    auto installedCall = m_bridge->CallAsync("host-action", Value {{"name", "install"}});
    auto installed = co_await std::move(installedCall);
    // A deleted window yields an empty outcome; the caller checks its own guard and does nothing
    // more.
    if (!self)
        co_return Outcome<void> {};
    if (!installed)
        co_return Fail(installed.error());
    // The install reply is applied like any host action; a failed autostart step afterwards has
    // already been shown by HostActionAsync and does not turn the outcome into a failure.
    ApplyHostState(ObjectResultOf(*installed));
    if (enableAutostart) {
        co_await HostActionAsync("autostart", "on");
        if (!self)
            co_return Outcome<void> {};
    }
    ShowNotice(QStringLiteral("Aplikacja została zainstalowana. ID i hasło zostały zachowane."));
    co_return Outcome<void> {};
}

// ---- Handlers ---------------------------------------------------------------------------------

void MainWindow::connectHostHandlers()
{
    // Each resize of the password label refits its font; the hook returns false so the label still
    // handles the event itself.
    HostPassword->installEventFilter(new EventHook(HostPassword, [this](QObject *, QEvent *event) {
        if (event->type() == QEvent::Resize)
            fitHostPassword();
        return false;
    }));
    connect(CopyIdButton, &QPushButton::clicked, this, [this] {
        // The ID copied is read from the host state at click time, not when the handler is
        // connected.
        CopyFeedback::CopyAsync(this, QString::fromStdString(TextOf(m_host, "id")), CopyIdButton);
    });
    connect(CopyPasswordButton, &QPushButton::clicked, this, [this] {
        // Nothing is copied when the host sent no random password.
        const std::string password = TextOf(m_host, "random_password");
        if (!password.empty())
            CopyFeedback::CopyAsync(this, QString::fromStdString(password), CopyPasswordButton);
    });
    // The helper binds an action name and value into a click handler; the pointers are string
    // literals, which outlive every connection. The action's task is started without awaiting.
    auto action = [this](const char *name, const char *value) {
        return [this, name, value] { HostActionAsync(name, value); };
    };
    connect(RandomPasswordButton, &QPushButton::clicked, this, action("password-random", ""));
    connect(HostDisconnect, &QPushButton::clicked, this, action("disconnect", ""));
    connect(RandomModeButton, &QPushButton::clicked, this, action("password-mode", "random"));
    connect(PermanentModeButton, &QPushButton::clicked, this, action("password-mode", "permanent"));
    connect(HostRemoteMouseBlock, &QCheckBox::toggled, this, [this](bool checked) {
        // Toggles while the host state is being applied, or while the box is hidden, send nothing.
        if (m_hostApplying || HostRemoteMouseBlock->isHidden())
            return;
        HostActionAsync("pointer-remote", checked ? "on" : "off");
    });
    connect(SaveHostNameButton, &QPushButton::clicked, this,
        [this] { HostActionAsync("name", HostNameInput->text().toStdString()); });
    connect(AutostartBox, &QCheckBox::clicked, this, [this] { AutostartClick(); });
    connect(
        InstallDesktopButton, &QPushButton::clicked, this, [this] { InstallDesktopAsync(false); });
    connect(ChangePermanentPassword, &QPushButton::clicked, this,
        [this] { ChangePermanentPasswordClick(); });
    connect(RemovePermanentPassword, &QPushButton::clicked, this,
        [this] { RemovePermanentPasswordClick(); });
    connect(RevealPermanentPasswordButton, &QPushButton::clicked, this,
        [this] { RevealPermanentPasswordClick(); });
    connect(GeneratePermanentPasswordButton, &QPushButton::clicked, this,
        [this] { GeneratePermanentPasswordClick(); });
    connect(
        SavePermanentPassword, &QPushButton::clicked, this, [this] { PermanentPasswordClick(); });
    connect(HostPermanentPassword, &QLineEdit::textChanged, this,
        [this] { PermanentPasswordChanged(); });
    // The password boxes' key presses, which the handler may take.
    auto *keys = new EventHook(this, [this](QObject *, QEvent *event) {
        // Only key presses go to PermanentPasswordKeyDown; its true result stops the press from
        // reaching the field.
        return event->type() == QEvent::KeyPress
            && PermanentPasswordKeyDown(static_cast<QKeyEvent *>(event));
    });
    // One hook, owned by the window, serves both password fields.
    HostPermanentPassword->installEventFilter(keys);
    HostPermanentConfirm->installEventFilter(keys);
    // These two calls give the editor its first look before any host state has arrived.
    MaskPermanentPassword();
    RefreshPermanentPasswordSettings();
}

} // namespace desktop
