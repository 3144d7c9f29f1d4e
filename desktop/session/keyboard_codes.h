#pragma once

// The physical keys a session sends to the remote computer, their Windows set-1 scan codes,
// and how a key event of this machine becomes one of them.
//
// Stateless; any thread.

#include <cstdint>
#include <optional>

namespace desktop {

// The 83 keys the remote computer is sent; everything else (keypad, lock keys other than Caps
// Lock, the 102nd key, SysRq, Pause, Menu, F13 and up, media keys) has no code.
enum class Key : std::uint8_t {
    Back,
    Tab,
    Enter,
    CapsLock,
    Escape,
    Space,
    D0,
    D1,
    D2,
    D3,
    D4,
    D5,
    D6,
    D7,
    D8,
    D9,
    A,
    B,
    C,
    D,
    E,
    F,
    G,
    H,
    I,
    J,
    K,
    L,
    M,
    N,
    O,
    P,
    Q,
    R,
    S,
    T,
    U,
    V,
    W,
    X,
    Y,
    Z,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    LeftShift,
    RightShift,
    LeftCtrl,
    LeftAlt,
    OemSemicolon,
    OemPlus,
    OemComma,
    OemMinus,
    OemPeriod,
    OemQuestion,
    OemTilde,
    OemOpenBrackets,
    OemPipe,
    OemCloseBrackets,
    OemQuotes,
    PageUp,
    PageDown,
    End,
    Home,
    Left,
    Up,
    Right,
    Down,
    Insert,
    Delete,
    LWin,
    RWin,
    RightCtrl,
    RightAlt,
};

inline constexpr int kKeyCount = 83;

class KeyboardCodes
{
public:
    // The set-1 make code; keys sent with the E0 prefix carry 0x100 plus the code.
    static int WindowsScanCode(Key key);
    // WindowsScanCode with the E0 keys written as 0xE000 | code, as the engine takes them.
    static int ScanCode(Key key);

    // A Linux input code (the X keycode less 8 under the evdev keymap).
    static std::optional<Key> FromInputCode(int code);
    // A Qt::Key value, for events that carry no native code; keypad keys have none.
    static std::optional<Key> FromQtKey(int qtKey, bool keypad);
    // The key of an event: by its X keycode when it has one, else by its Qt key.
    static std::optional<Key> FromEvent(std::uint32_t nativeScanCode, int qtKey, bool keypad);
};

} // namespace desktop
