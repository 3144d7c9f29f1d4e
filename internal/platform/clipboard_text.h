#pragma once

// The text on the desktop's clipboard, read only. The Linux backend asks the owner of the X11
// CLIPBOARD selection for UTF8_STRING where a display is reachable and reports "clipboard
// unavailable" otherwise; it never hands out a text it did not read.
//
// The bytes are passed on as the owner gave them. On Windows the clipboard holds UTF-16, which is
// converted with U+FFFD for unpaired surrogates; an X11 owner hands over bytes, and these are not
// repaired: text that is not valid UTF-8, or holds NUL characters, reaches the caller unchanged so
// that it can refuse it rather than mistake a damaged text for a good one.
//
// Every read uses a connection of its own and waits a short time at most for the owner's answer,
// so several threads may read at once.

#include "internal/base/result.h"

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The largest text that is read; a larger one is refused before it is copied.
inline constexpr std::size_t kMaxClipboardTextBytes = 122880;

class ClipboardText
{
public:
    virtual ~ClipboardText() = default;
    // The clipboard's text; nullopt when the clipboard holds no text (nothing on it, or nothing
    // it can give as text). Errors: "clipboard unavailable", "clipboard busy", "clipboard too
    // large".
    virtual base::Result<std::optional<std::string>> readText() = 0;
};

ClipboardText &SystemClipboardText();

} // namespace platform
