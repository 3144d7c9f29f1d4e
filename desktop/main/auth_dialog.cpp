/*
 * Builds a fixed-width modal account dialog whose one set of widgets serves three modes: 0 sign
 * in, 1 register, 2 change password. SetMode shows or hides the tab bar, the new-password and
 * confirm groups and the reset and back buttons, and relabels the heading, the password label and
 * the submit button. Each mode change clears every password box and hides the error line.
 * SubmitAsync checks the fields, packs them into an AuthInput and awaits the submit function;
 * success stores the JSON value in m_result and accepts, failure shows a message. While that await
 * runs, m_busy disables the controls and makes reject, done, Escape and close requests do nothing.
 */
#include "desktop/main/auth_dialog.h"

#include "desktop/look/app_styles.h"
#include "desktop/look/dialogs.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/secure_bytes.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

namespace desktop {

namespace {

// Creates a line edit that masks its text; the object name lets callers find it with findChild, as
// the tests do.
QLineEdit *masked(QWidget *parent, const char *name)
{
    auto *box = new QLineEdit(parent);
    box->setObjectName(QString::fromUtf8(name));
    box->setEchoMode(QLineEdit::Password);
    return box;
}

// Stacks a label over its box in a margin-free column and reparents both into the new widget, so
// hiding the returned widget hides label and box together; SetMode relies on this for the
// new-password and confirm groups.
QWidget *group(QWidget *parent, QLabel *label, QLineEdit *box)
{
    auto *widget = new QWidget(parent);
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    label->setParent(widget);
    layout->addWidget(label);
    box->setParent(widget);
    layout->addWidget(box);
    return widget;
}

} // namespace

// Both password strings go through base::wipe when an input is destroyed; Username is left as it
// is.
AuthInput::~AuthInput()
{
    base::wipe(Password);
    base::wipe(NewPassword);
}

// The parent is the owner's top-level window rather than the owner itself; a null owner leaves the
// dialog without a parent.
AuthDialog::AuthDialog(QWidget *owner, Submit submit, DiagnosticTrace *diagnostics)
    : QDialog(owner ? owner->window() : nullptr)
    , m_submit(std::move(submit))
    , m_diagnostics(diagnostics)
{
    setObjectName(QStringLiteral("AuthDialog"));
    setWindowTitle(QStringLiteral("Halcyra Remote"));
    setFixedWidth(440);
    Dialogs::ConfigureModal(this, owner);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(26, 26, 26, 26);
    layout->setSpacing(14);
    m_tabs = new QTabBar(this);
    m_tabs->setObjectName(QStringLiteral("AuthTabs"));
    m_tabs->addTab(t("Logowanie"));
    m_tabs->addTab(t("Rejestracja"));
    layout->addWidget(m_tabs);
    m_heading = new QLabel(this);
    m_heading->setObjectName(QStringLiteral("AuthHeading"));
    QFont font = m_heading->font();
    font.setPixelSize(23);
    font.setBold(true);
    m_heading->setFont(font);
    layout->addWidget(m_heading);

    m_username = new QLineEdit(this);
    m_username->setObjectName(QStringLiteral("Username"));
    // The label is created without a parent; group reparents it into its column.
    layout->addWidget(group(this, new QLabel(t("Nazwa konta")), m_username));
    // Kept as a member so SetMode can switch its caption to the current-password text in mode 2.
    m_passwordLabel = new QLabel(t("Hasło"));
    m_password = masked(this, "Password");
    layout->addWidget(group(this, m_passwordLabel, m_password));
    m_newPassword = masked(this, "NewPassword");
    m_newGroup = group(this, new QLabel(t("Nowe hasło")), m_newPassword);
    layout->addWidget(m_newGroup);
    m_confirm = masked(this, "ConfirmPassword");
    m_confirmGroup = group(this, new QLabel(t("Powtórz hasło")), m_confirm);
    layout->addWidget(m_confirmGroup);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("AuthError"));
    m_error->setWordWrap(true);
    m_error->hide();
    layout->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_reset = new QPushButton(t("Zresetuj hasło"), this);
    m_reset->setObjectName(QStringLiteral("AuthReset"));
    m_reset->setFlat(true);
    m_back = new QPushButton(t("Powrót do logowania"), this);
    m_back->setObjectName(QStringLiteral("AuthBack"));
    m_back->setFlat(true);
    m_submitButton = new QPushButton(this);
    m_submitButton->setObjectName(QStringLiteral("AuthSubmit"));
    m_submitButton->setDefault(true);
    AppStyles::SetClasses(m_submitButton, {QStringLiteral("primary")});
    buttons->addWidget(m_reset);
    buttons->addWidget(m_back);
    buttons->addStretch(1);
    buttons->addWidget(m_submitButton);
    layout->addLayout(buttons);

    // Tab index 1 maps to register and anything else to sign in; tab changes during a submit are
    // ignored.
    connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) {
        if (!m_busy)
            SetMode(index == 1 ? 1 : 0);
    });
    connect(m_reset, &QPushButton::clicked, this, [this] { SetMode(2); });
    // In mode 2 the tab index is still 0, because reset is only reachable from sign-in, so
    // setCurrentIndex(0) emits no currentChanged; the explicit SetMode(0) is what leaves mode 2.
    connect(m_back, &QPushButton::clicked, this, [this] {
        m_tabs->setCurrentIndex(0);
        SetMode(0);
    });
    connect(m_submitButton, &QPushButton::clicked, this, [this] { SubmitAsync(); });
    // Sets visibility and captions to match m_mode before the first show.
    SetMode(0);
    // Focus is set on a later event-loop turn, after the dialog is shown; the QPointer check skips
    // the call if the box is gone by then.
    QTimer::singleShot(0, m_username, [box = QPointer<QLineEdit>(m_username)] {
        if (box)
            box->setFocus();
    });
}

void AuthDialog::clearPasswords()
{
    m_password->clear();
    m_newPassword->clear();
    m_confirm->clear();
}

// Worked example, mode 1: tabs shown, new-password group hidden, confirm group shown, reset and
// back hidden, and the heading and the submit button show the same register text.
void AuthDialog::SetMode(int mode)
{
    m_mode = mode;
    clearPasswords();
    m_error->hide();
    m_tabs->setVisible(mode != 2);
    m_newGroup->setVisible(mode == 2);
    m_confirmGroup->setVisible(mode != 0);
    m_reset->setVisible(mode == 0);
    m_back->setVisible(mode == 2);
    m_passwordLabel->setText(mode == 2 ? t("Obecne hasło") : t("Hasło"));
    const QString heading = mode == 0 ? t("Zaloguj się")
        : mode == 1                   ? t("Utwórz konto")
                                      : t("Zmiana hasła");
    m_heading->setText(heading);
    m_submitButton->setText(mode == 2 ? t("Zmień hasło") : heading);
}

void AuthDialog::Error(const QString &text)
{
    m_error->setText(text);
    m_error->show();
}

// Only the buttons and the tab bar are disabled; the text boxes stay editable while busy.
void AuthDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_submitButton->setEnabled(!busy);
    m_tabs->setEnabled(!busy);
    m_reset->setEnabled(!busy);
    m_back->setEnabled(!busy);
}

QCoro::Task<void> AuthDialog::SubmitAsync()
{
    // A second submit during an await, such as Return pressed twice, returns at once.
    if (m_busy)
        co_return;
    m_error->hide();
    // The length and match checks apply to the new password in mode 2 and to the password in mode
    // 1.
    const QString checked = m_mode == 2 ? m_newPassword->text() : m_password->text();
    const QString name = m_username->text().trimmed();
    // Every mode needs a name and the password box filled; the name is trimmed, so a name made
    // only of spaces counts as empty.
    if (name.isEmpty() || m_password->text().isEmpty()) {
        Error(t("Wypełnij nazwę i hasło."));
        co_return;
    }
    // Example: register with "haslo-123" and confirm "haslo-124"; both are 9 characters, inside
    // 8–128, but they differ, so the error shows and all password boxes are cleared. Sign-in skips
    // these checks.
    if (m_mode != 0
        && (checked.size() < 8 || checked.size() > 128 || checked != m_confirm->text())) {
        Error(t("Hasła muszą być takie same i mieć 8–128 znaków."));
        clearPasswords();
        co_return;
    }
    setBusy(true);
    AuthInput input;
    input.Mode = m_mode;
    input.Username = name.toStdString();
    input.Password = m_password->text().toStdString();
    if (m_mode == 2)
        input.NewPassword = m_newPassword->text().toStdString();
    // The dialog may be destroyed during the await; the guard then returns without touching any
    // member.
    QPointer<AuthDialog> self(this);
    auto outcome = co_await m_submit(input);
    if (!self)
        co_return;
    // Busy must be cleared before accept(), since done() drops every call while m_busy is set.
    setBusy(false);
    clearPasswords();
    if (outcome) {
        m_result = std::move(*outcome);
        accept();
        co_return;
    }
    // A core failure supplies its own public message; any other failure gets a generic connection
    // message.
    Error(outcome.error().Core() ? outcome.error().Core()->PublicMessage()
                                 : t("Nie udało się wykonać operacji. Sprawdź połączenie."));
    if (m_diagnostics)
        m_diagnostics->Failure("account", "authentication-failed", outcome.error());
}

// Escape is consumed even while busy, so it never reaches the base handler; when idle it rejects.
void AuthDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        if (!m_busy)
            QDialog::reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

void AuthDialog::reject()
{
    if (!m_busy)
        QDialog::reject();
}

// Every way of ending the dialog passes through done, so the password boxes are cleared however it
// closes.
void AuthDialog::done(int result)
{
    if (m_busy)
        return;
    clearPasswords();
    QDialog::done(result);
}

// Ignoring the event keeps the window open while a submit is awaited.
void AuthDialog::closeEvent(QCloseEvent *event)
{
    if (m_busy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace desktop
