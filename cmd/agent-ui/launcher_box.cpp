/*
 * Builds the launcher's failure message: a critical, ownerless QMessageBox with the launcher title
 * and failure text, one Ok button, and an object name that tests can look up.
 */
#include "cmd/agent-ui/launcher_box.h"

#include "internal/winagent/owner_ui.h"

namespace agentui {

std::unique_ptr<QMessageBox> makeFailureBox()
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Critical,
        QString::fromUtf8(winagent::kLauncherTitle),
        QString::fromUtf8(winagent::kLauncherFailureText), QMessageBox::Ok);
    box->setObjectName("launcherFailure");
    return box;
}

} // namespace agentui
