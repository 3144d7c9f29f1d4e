#pragma once

// The one list of public error codes: the only error texts that leave the background
// programs (core responses, diagnostic events, installer failure records).

#include <span>
#include <string>
#include <string_view>

namespace clientdiag {

// The 78 codes in their fixed order.
std::span<const std::string> PublicCodes();
// Exact, case-sensitive membership.
bool IsPublicCode(std::string_view text);

} // namespace clientdiag
