/*
 * Utf8SequenceLength validates a whole sequence before Utf8Next assembles its bits, so the bit
 * assembly never sees ill-formed input. The replacing decoder and LeadingWhiteSpace build on
 * Utf8Next and share its strictness. Encoding, the white-space and control predicates, and ASCII
 * lower-casing are standalone.
 */
#include "internal/base/utf8.h"

namespace base {

std::optional<char32_t> Utf8Next(std::string_view text, std::size_t &pos)
{
    if (pos >= text.size())
        return std::nullopt;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data()) + pos;
    const std::size_t length = Utf8SequenceLength(p, text.size() - pos);
    if (length == 0)
        return std::nullopt;
    // Indexed by sequence length, the mask keeps the payload bits of the lead byte; index 0 is
    // never used, because length 0 has already returned.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = p[0] & kLeadMask[length];
    for (std::size_t i = 1; i < length; ++i)
        cp = (cp << 6) | (p[i] & 0x3F);
    // pos moves only on success, so callers can retry or replace at the same byte.
    pos += length;
    return cp;
}

std::pair<char32_t, std::size_t> Utf8DecodeOrReplace(std::string_view text)
{
    std::size_t pos = 0;
    if (const auto cp = Utf8Next(text, pos))
        return {*cp, pos};
    // Consuming exactly one byte lets the next call resynchronize on the following byte.
    return {kReplacementCharacter, 1};
}

void AppendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // For U+10FFFF this gives F4 8F BF BF: 0x10FFFF >> 18 = 4, and the next three 6-bit groups
        // are 0x0F, 0x3F and 0x3F.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsUnicodeWhiteSpace(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680
        || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F
        || cp == 0x205F || cp == 0x3000;
}

bool IsControlCharacter(char32_t cp)
{
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

std::size_t LeadingWhiteSpace(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        // Decodes into a copy, so pos only advances past a code point that is white space. An
        // ill-formed byte stops the scan just as any other character does.
        const auto cp = Utf8Next(text, next);
        if (!cp || !IsUnicodeWhiteSpace(*cp))
            break;
        pos = next;
    }
    return pos;
}

std::string AsciiLower(std::string_view text)
{
    // Works byte by byte; every byte of a multibyte UTF-8 sequence is 0x80 or above, so none falls
    // in A-Z.
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace base
