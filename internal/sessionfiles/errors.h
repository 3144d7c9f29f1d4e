#pragma once

// Error codes of the file protocol and the mapping of internal errors onto them. Internal texts
// stay on the host; the peer only ever sees one of these codes.

#include "internal/base/result.h"

#include <string>
#include <string_view>

namespace sessionfiles {

inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";
inline constexpr std::string_view kExists = "EXISTS";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kAccessDenied = "ACCESS_DENIED";
inline constexpr std::string_view kConflict = "CONFLICT";
inline constexpr std::string_view kTransferFailed = "TRANSFER_FAILED";
inline constexpr std::string_view kUnavailable = "UNAVAILABLE";
inline constexpr std::string_view kUnsupported = "UNSUPPORTED";

// An error that carries its code: failure() answers the code, the text stays internal.
base::Error codeError(std::string_view code, std::string text);
inline tl::unexpected<base::Error> failWith(std::string_view code, std::string text)
{
    return tl::unexpected<base::Error>(codeError(code, std::move(text)));
}

// A system call that failed with errno, named by what it did.
base::Error systemError(std::string what, int errnoValue);

// Whether the error says that an entry does not exist (and carries no code of its own).
bool isMissing(const base::Error &error);

// The code for an error: the code an operation attached; else EXISTS for an entry that exists
// (also a folder that is not empty), NOT_FOUND for a missing one (or a file where a folder
// should be on the way), ACCESS_DENIED for a refusal of the system; else TRANSFER_FAILED.
std::string failure(const base::Error &error);

} // namespace sessionfiles
