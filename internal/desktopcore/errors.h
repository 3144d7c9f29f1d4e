#pragma once

// Public codes and failure causes of the core's responses.

#include "internal/base/result.h"

#include <array>
#include <string>
#include <string_view>

namespace desktopcore {

// The server's session end codes that reach the application as they are, when a connection is
// refused or a session ends; any other code becomes "CONNECTION_ENDED".
inline constexpr std::array<std::string_view, 9> kSessionEndCodes {"TRANSPORT_LOST",
    "OWNER_DISCONNECTED", "SESSION_ENDED", "DEVICE_BUSY", "HOST_PAUSED", "AUTH_REQUIRED", "DENIED",
    "ENGINE_FAILED", "STORAGE_ERROR"};

// The error's text when it is a public code, else "OPERATION_FAILED". Nothing else passes:
// not a prefix, not another case, not a code with a message behind it.
std::string safeError(const base::Error &error);

// DNS, TLS_TRUST, FILE_ACCESS, TIMEOUT, HTTP_nnn (failed enrolment) or OTHER.
std::string diagnosticKind(const base::Error &error);

// An error whose text is a fixed public code while its cause still decides the failure cause.
inline base::Error publicFailure(std::string code, base::Error cause)
{
    return base::Error::publicFailure(std::move(code), std::move(cause));
}

} // namespace desktopcore
