/*
 * Turns a controller's name and ID into a display label and publishes it through an atomic shared
 * pointer, so a reader on another thread gets a whole string. Text is decoded to code points
 * first, so trimming, control removal and the length cut all count code points, not bytes. The
 * Context helpers only attach or hand back a shared label.
 */
#include "internal/controllerlabel/controller_label.h"

#include "internal/base/utf8.h"

#include <vector>

namespace controllerlabel {
namespace {

std::vector<char32_t> decode(std::string_view text)
{
    std::vector<char32_t> out;
    while (!text.empty()) {
        const auto [cp, length] = base::Utf8DecodeOrReplace(text);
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
    while (first < last && base::IsUnicodeWhiteSpace(chars[first]))
        ++first;
    while (last > first && base::IsUnicodeWhiteSpace(chars[last - 1]))
        --last;
    chars = std::vector<char32_t>(
        chars.begin() + std::ptrdiff_t(first), chars.begin() + std::ptrdiff_t(last));
    // The trimmed name is compared exactly, so the guest name in another case stays a name; the ID
    // that replaces it is not trimmed.
    if (chars.empty() || chars == decode(kGuestName))
        chars = decode(id);

    std::string label;
    std::size_t kept = 0;
    for (char32_t cp : chars) {
        if (base::IsControlCharacter(cp))
            continue;
        // Tested after controls are skipped, so controls don't use up places: 90 pairs of "a\t"
        // keep 80 a's.
        if (kept == kMaxLabelChars)
            break;
        base::AppendUtf8(label, cp);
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
