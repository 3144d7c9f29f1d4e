#pragma once

// The English table behind UiText, in its fixed source order (ui_text_table.cpp). Only
// ui_text.cpp reads it.

#include <cstddef>

namespace desktop {

struct UiTextPair
{
    const char *polish;
    const char *english;
};

extern const UiTextPair kUiTextTable[];
extern const std::size_t kUiTextTableSize;

} // namespace desktop
