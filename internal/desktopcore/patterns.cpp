/*
 * Checks session and workspace ids by exact length and character set. The prefix of a session id
 * decides whether its twelve remaining characters must be decimal digits or lowercase hex digits.
 */
#include "internal/desktopcore/patterns.h"

#include <algorithm>

namespace desktopcore {
namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLowerHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

// The length is compared first, so "client_" followed by 11 digits has a remainder of size 11 and
// fails before any character is tested.
bool allOf(std::string_view text, std::size_t size, bool (*test)(char))
{
    return text.size() == size && std::all_of(text.begin(), text.end(), test);
}

} // namespace

bool IsSessionId(std::string_view text)
{
    constexpr std::string_view kClient = "client_";
    constexpr std::string_view kWebClient = "webclient_";
    if (text.starts_with(kClient))
        return allOf(text.substr(kClient.size()), 12, isDigit);
    if (text.starts_with(kWebClient))
        return allOf(text.substr(kWebClient.size()), 12, isLowerHex);
    return false;
}

bool IsWorkspaceId(std::string_view text)
{
    return allOf(text, 43, [](char c) {
        return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'
            || c == '-';
    });
}

} // namespace desktopcore
