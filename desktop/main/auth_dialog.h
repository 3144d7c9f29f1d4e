#pragma once

// The modal account dialog in three modes: sign in, register and change password. It checks
// the input, hands it to a submit function (which talks to the core) and closes with the
// account object the function returned; a failure stays in the dialog's error line.

#include "desktop/shell/failure.h"
#include "internal/base/json.h"

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabBar;

namespace desktop {

class DiagnosticTrace;

struct AuthInput
{
    int Mode = 0; // 0 sign in, 1 register, 2 change password
    std::string Username;
    std::string Password;
    std::string NewPassword;
    ~AuthInput();
};

class AuthDialog : public QDialog
{
public:
    using Submit = std::function<QCoro::Task<Outcome<base::json::Value>>(const AuthInput &)>;

    // A failed submit is recorded in diagnostics unless that is null.
    AuthDialog(QWidget *owner, Submit submit, DiagnosticTrace *diagnostics = nullptr);

    void SetMode(int mode);
    int Mode() const { return m_mode; }
    QCoro::Task<void> SubmitAsync();
    void Error(const QString &text);
    bool Busy() const { return m_busy; }
    const std::optional<base::json::Value> &Result() const { return m_result; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void reject() override;
    void done(int result) override;

private:
    void setBusy(bool busy);
    void clearPasswords();

    Submit m_submit;
    DiagnosticTrace *m_diagnostics = nullptr;
    int m_mode = 0;
    bool m_busy = false;
    std::optional<base::json::Value> m_result;
    QTabBar *m_tabs = nullptr;
    QLabel *m_heading = nullptr;
    QLineEdit *m_username = nullptr;
    QLabel *m_passwordLabel = nullptr;
    QLineEdit *m_password = nullptr;
    QWidget *m_newGroup = nullptr;
    QLineEdit *m_newPassword = nullptr;
    QWidget *m_confirmGroup = nullptr;
    QLineEdit *m_confirm = nullptr;
    QPushButton *m_submitButton = nullptr;
    QPushButton *m_reset = nullptr;
    QPushButton *m_back = nullptr;
    QLabel *m_error = nullptr;
};

} // namespace desktop
