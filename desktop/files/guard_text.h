#pragma once

// What the window's action guard shows on its status line for a failed action. The guard
// catches the failure kinds an action may end with (input/output, access denied, time-out,
// cancellation, text decoding, invalid argument); other kinds mean a fault and are not its.
//
// Stateless; any thread (texts through UiText).

#include "desktop/shell/failure.h"

#include <QString>

#include <optional>

namespace desktop::files {

// Whether the guard handles this kind of failure.
bool GuardHandles(FailureKind kind);
// The status line for a failure the guard handles; none for other kinds.
std::optional<QString> GuardStatus(const Failure &failure);

// Failures raised by the file window: an input/output failure with a message (a host code or
// a user text) or without one.
Failure IoFailure(std::string message = {});
// An input/output failure carrying a user text, looked up in the text table.
Failure TextFailure(const char *polish);
Failure CanceledFailure();
// A failed system call: access denied for EACCES and EPERM, else input/output; the system's
// own text as the message.
Failure SystemFailure(int errnoValue);

} // namespace desktop::files
