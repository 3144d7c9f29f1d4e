#pragma once

// The access password rules of the whole system: which passwords are acceptable, how a random
// one is made, and how the owner's password commands change an identity.
//
// The owner either uses a password of their own (permanent) or a generated one (random), and
// can switch between the two without losing the permanent one. No command leaves the password
// in force empty when it was not empty before. The error texts are the system's own (the first
// message is bilingual) and carry no public code.

#include "internal/base/result.h"
#include "internal/identity/identity.h"

#include <optional>
#include <string>
#include <string_view>

namespace identity {

// The alphabet of generated passwords: lower-case letters without i and o, digits 2 to 9.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghjklmnpqrstuvwxyz23456789";
// A generated password in force has this many characters.
inline constexpr std::size_t kGeneratedPasswordLength = 12;

// 8 to 128 code points of valid UTF-8 without control characters (U+0000-U+001F,
// U+007F-U+009F). Spaces count and are kept.
base::Status ValidateAccessPassword(std::string_view password);

// 20 random characters of the alphabet. A failing random source ends the process: without it
// no password can be trusted.
std::string TemporaryPassword();

// Lowers the ASCII capitals of a generated password in force; true when it changed. Owner-
// chosen passwords are never touched.
bool UpgradeRandomPassword(Identity &identity);

// Applies "password", "password-mode" ("random" or "permanent"), "password-random" or
// "password-remove" to a copy of the identity. On error the caller keeps its identity.
base::Result<Identity> ChangeAccessPassword(
    std::string_view command, std::string_view value, const Identity &identity);

// A display name as the owner may set it: white space trimmed at both ends, then valid UTF-8 of
// 1 to 64 code points without control characters. Error "invalid device name".
base::Result<std::string> CleanDeviceName(std::string_view value);

} // namespace identity
