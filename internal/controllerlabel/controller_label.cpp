#include "internal/controllerlabel/controller_label.h"

#include <vector>

namespace controllerlabel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at the front of text and its length in bytes; an invalid sequence gives
// U+FFFD for its first byte only.
std::pair<char32_t, std::size_t> decodeOne(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        return {kReplacement, 1};
    }
    if (text.size() < length)
        return {kReplacement, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {kReplacement, 1};
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {kReplacement, 1};
    return {cp, length};
}

void appendUtf8(std::string &out, char32_t cp)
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
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Unicode's White_Space property.
bool isSpace(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680
        || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F
        || cp == 0x205F || cp == 0x3000;
}

bool isControl(char32_t cp)
{
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

std::vector<char32_t> decode(std::string_view text)
{
    std::vector<char32_t> out;
    while (!text.empty()) {
        const auto [cp, length] = decodeOne(text);
        out.push_back(cp);
        text.remove_prefix(length);
    }
    return out;
}

} // namespace

void ControllerLabel::Set(std::string_view name, std::string_view id)
{
    std::vector<char32_t> chars = decode(name);
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && isSpace(chars[first]))
        ++first;
    while (last > first && isSpace(chars[last - 1]))
        --last;
    chars = std::vector<char32_t>(
        chars.begin() + std::ptrdiff_t(first), chars.begin() + std::ptrdiff_t(last));
    if (chars.empty() || chars == decode(kGuestName))
        chars = decode(id);

    std::string label;
    std::size_t kept = 0;
    for (char32_t cp : chars) {
        if (isControl(cp))
            continue;
        if (kept == kMaxLabelChars)
            break;
        appendUtf8(label, cp);
        ++kept;
    }
    m_text.store(std::make_shared<const std::string>(std::move(label)));
}

std::string ControllerLabel::Text() const
{
    const auto text = m_text.load();
    return text ? *text : std::string();
}

Context WithController(Context context, std::shared_ptr<const ControllerLabel> label)
{
    context.controller = std::move(label);
    return context;
}

std::shared_ptr<const ControllerLabel> From(const Context &context)
{
    return context.controller;
}

} // namespace controllerlabel
