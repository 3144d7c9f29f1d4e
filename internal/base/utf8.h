#pragma once

// UTF-8 as the rest of the tree reads and writes it: strict decoding (Unicode table 3-7: no
// overlong forms, no surrogates, nothing above U+10FFFF), encoding, and Unicode's White_Space
// and control characters, and ASCII case folding. All functions are pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Length of the well-formed sequence at p (1 to 4) within avail bytes, or 0 when none starts
// there. Inline: the JSON writer's scan calls it for every non-ASCII byte.
inline std::size_t Utf8SequenceLength(const unsigned char *p, std::size_t avail)
{
    if (avail == 0)
        return 0;
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    if (c < 0xC2)
        return 0;
    if (c < 0xE0)
        return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
    if (c < 0xF0) {
        if (avail < 3)
            return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80)
            return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (avail < 4)
            return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
            return 0;
        return 4;
    }
    return 0;
}

// The code point at pos and pos moved past it, or nothing (pos unchanged) when the bytes at pos
// are not well-formed UTF-8.
std::optional<char32_t> Utf8Next(std::string_view text, std::size_t &pos);

// The code point at the front of text and its length in bytes; an ill-formed sequence gives
// U+FFFD for its first byte only, so that decoding goes on at the next byte. text is not empty.
std::pair<char32_t, std::size_t> Utf8DecodeOrReplace(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void AppendUtf8(std::string &out, char32_t cp);

// Unicode's White_Space property.
bool IsUnicodeWhiteSpace(char32_t cp);

// The C0 and C1 control characters and DEL (U+0000-U+001F, U+007F-U+009F).
bool IsControlCharacter(char32_t cp);

// The number of bytes of white space (IsUnicodeWhiteSpace) at the front of text.
std::size_t LeadingWhiteSpace(std::string_view text);

// text with the letters A-Z in lower case and every other byte as it is, so that UTF-8 stays
// well-formed.
std::string AsciiLower(std::string_view text);

} // namespace base
