#pragma once

// The launcher's only window: the failure message, a critical box without an owner window.
// GUI thread only.

#include <QMessageBox>

#include <memory>

namespace agentui {

std::unique_ptr<QMessageBox> makeFailureBox();

} // namespace agentui
