#pragma once

// Build settings fixed when a program is built: they go into diagnostic events, the
// discovery answer and the update check.

#include <cstdint>
#include <string_view>

namespace base {

// Three dot-separated numbers, e.g. "0.4.3".
std::string_view VersionText();
// The build number as text ("62") and as a number.
std::string_view BuildText();
std::int64_t BuildNumber();
// The built-in default server origin; the application always passes --server.
std::string_view DefaultServerOrigin();

} // namespace base
