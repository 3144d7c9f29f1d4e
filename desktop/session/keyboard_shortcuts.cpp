/*
 * Decides whether a pressed shortcut is rewritten for the remote computer's platform and which
 * modifier and key it becomes; any press that is not rewritten returns none.
 */
#include "desktop/session/keyboard_shortcuts.h"

#include <algorithm>
#include <array>

namespace desktop {

namespace {

constexpr std::array kShortcutKeys = {Key::D0, Key::A, Key::B, Key::C, Key::D, Key::F, Key::G,
    Key::I, Key::K, Key::L, Key::N, Key::O, Key::P, Key::R, Key::S, Key::T, Key::U, Key::V, Key::W,
    Key::X, Key::Y, Key::Z, Key::OemPlus, Key::OemMinus};

} // namespace

std::optional<Shortcut> KeyboardShortcuts::Map(Key key, Modifiers modifiers,
    std::string_view localPlatform, std::string_view remotePlatform, bool literal)
{
    // Nothing is rewritten for literal input, with Alt held, or with neither Control nor Meta
    // held; only the keys listed above qualify.
    if (literal || modifiers.alt || (!modifiers.control && !modifiers.meta))
        return std::nullopt;
    if (std::find(kShortcutKeys.begin(), kShortcutKeys.end(), key) == kShortcutKeys.end())
        return std::nullopt;
    const bool localIsMeta = localPlatform == "darwin";
    const bool shift = modifiers.shift;
    const bool remoteDarwin = remotePlatform == "darwin";
    // The local primary modifier is Meta on a darwin machine and Control elsewhere. Example:
    // Ctrl+C from Linux to a darwin remote gives {LWin, C, no shift}, Ctrl+Y gives
    // Command+Shift+Z, and Ctrl+Shift+Z to a non-darwin remote gives Ctrl+Y.
    if (localIsMeta ? modifiers.meta : modifiers.control) {
        const Key modifier = remoteDarwin ? Key::LWin : Key::LeftCtrl;
        if (remoteDarwin && key == Key::Y)
            return Shortcut {Key::LWin, Key::Z, true};
        if (!remoteDarwin && key == Key::Z && shift)
            return Shortcut {Key::LeftCtrl, Key::Y, false};
        return Shortcut {modifier, key, shift};
    }
    // The non-primary modifier is passed through as it is held, without translation.
    return Shortcut {modifiers.meta ? Key::LWin : Key::LeftCtrl, key, shift};
}

} // namespace desktop
