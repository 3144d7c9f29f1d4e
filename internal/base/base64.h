#pragma once

// Strict Base64 (RFC 4648). Decoders accept exactly one spelling of each byte string: the
// right alphabet, no whitespace, padding exactly as the variant requires, and unused low bits
// of the last character zero. File chunks travel in this form, so both directions are
// table-driven and run near memory speed.

#include "internal/base/result.h"

#include <string>
#include <string_view>

namespace base {

// Standard alphabet, padded with '='.
std::string Base64Encode(std::string_view bytes);
// URL-safe alphabet ('-' and '_'), no padding.
std::string Base64UrlEncode(std::string_view bytes);

// Standard alphabet; length a multiple of four, padding required. Error "invalid base64".
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet; padding refused. Error "invalid base64".
Result<std::string> Base64UrlDecode(std::string_view text);

} // namespace base
