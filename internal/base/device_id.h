#pragma once

// The one rule for a device ID, shared by the core, the host, the application and the testbed.

#include <cstddef>
#include <string_view>

namespace base {

inline constexpr std::size_t kDeviceIdDigits = 12;

// Exactly twelve decimal digits and nothing else (no spaces, no sign).
bool IsDeviceId(std::string_view text);

} // namespace base
