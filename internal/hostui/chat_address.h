#pragma once

// The address of an owner chat endpoint, "http://127.0.0.1:<port>/#<key>" with a 43-character
// key. Only an address that passes validChatURL ever opens a window or reaches a bar.

#include <string_view>

namespace hostui {

inline constexpr std::size_t kChatKeyChars = 43;

bool validChatURL(std::string_view url);

} // namespace hostui
