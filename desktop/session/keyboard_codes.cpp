/*
 * Maps each Key to its set-1 scan code through one table indexed by the enum, and maps a key event
 * of this machine back to a Key, by its Linux input code when it has one, else by its Qt key.
 * Main-block keys are found by searching the table for the input code itself. The E0 keys, whose
 * table values carry 0x100, are found through a separate list of input codes. The Qt path computes
 * the digit, letter and function-key runs by enum offset and looks the rest up in a list.
 */
#include "desktop/session/keyboard_codes.h"

#include <Qt>

#include <array>

namespace desktop {

namespace {

// Indexed by Key. Main-block keys share their value with the Linux input code; the E0 keys
// have their own input codes below.
constexpr std::array<std::uint16_t, kKeyCount> kCodes = {
    0x0E, 0x0F, 0x1C, 0x3A, 0x01, 0x39, // Back .. Space
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, // D0 .. D9
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, // A .. M
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, // N .. Z
    0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58, // F1 .. F12
    0x2A, 0x36, 0x1D, 0x38, // shifts, left Ctrl, left Alt
    0x27, 0x0D, 0x33, 0x0C, 0x34, 0x35, 0x29, 0x1A, 0x2B, 0x1B, 0x28, // Oem keys
    0x149, 0x151, 0x14F, 0x147, 0x14B, 0x148, 0x14D, 0x150, 0x152, 0x153, // PageUp .. Delete
    0x15B, 0x15C, 0x11D, 0x138, // LWin, RWin, RightCtrl, RightAlt
};

// Pairs a Linux input code with its E0 key; a table search cannot find these keys, because their
// table values are 0x100 plus the code and an input code accepted by the search stays below 0x100.
struct Extended
{
    int input;
    Key key;
};

// Searched linearly by FromInputCode before the table search; the first entry with an equal input
// code wins.
constexpr Extended kExtended[] = {
    {97, Key::RightCtrl},
    {100, Key::RightAlt},
    {102, Key::Home},
    {103, Key::Up},
    {104, Key::PageUp},
    {105, Key::Left},
    {106, Key::Right},
    {107, Key::End},
    {108, Key::Down},
    {109, Key::PageDown},
    {110, Key::Insert},
    {111, Key::Delete},
    {125, Key::LWin},
    {126, Key::RWin},
};

// Pairs a Qt::Key value with a physical Key; shifted symbols such as Key_Colon name the same Key
// as their unshifted partner, since a Key is a key position, not a character.
struct QtKey
{
    int qt;
    Key key;
};

// Covers the Qt keys outside the digit, letter and F1 to F12 runs that FromQtKey computes; Backtab
// arrives as Tab, and Meta and Super_L both arrive as LWin.
constexpr QtKey kQtKeys[] = {
    {Qt::Key_Backspace, Key::Back},
    {Qt::Key_Tab, Key::Tab},
    {Qt::Key_Backtab, Key::Tab},
    {Qt::Key_Return, Key::Enter},
    {Qt::Key_CapsLock, Key::CapsLock},
    {Qt::Key_Escape, Key::Escape},
    {Qt::Key_Space, Key::Space},
    {Qt::Key_Shift, Key::LeftShift},
    {Qt::Key_Control, Key::LeftCtrl},
    {Qt::Key_Alt, Key::LeftAlt},
    {Qt::Key_AltGr, Key::RightAlt},
    {Qt::Key_Meta, Key::LWin},
    {Qt::Key_Super_L, Key::LWin},
    {Qt::Key_Super_R, Key::RWin},
    {Qt::Key_Semicolon, Key::OemSemicolon},
    {Qt::Key_Colon, Key::OemSemicolon},
    {Qt::Key_Equal, Key::OemPlus},
    {Qt::Key_Plus, Key::OemPlus},
    {Qt::Key_Comma, Key::OemComma},
    {Qt::Key_Less, Key::OemComma},
    {Qt::Key_Minus, Key::OemMinus},
    {Qt::Key_Underscore, Key::OemMinus},
    {Qt::Key_Period, Key::OemPeriod},
    {Qt::Key_Greater, Key::OemPeriod},
    {Qt::Key_Slash, Key::OemQuestion},
    {Qt::Key_Question, Key::OemQuestion},
    {Qt::Key_QuoteLeft, Key::OemTilde},
    {Qt::Key_AsciiTilde, Key::OemTilde},
    {Qt::Key_BracketLeft, Key::OemOpenBrackets},
    {Qt::Key_BraceLeft, Key::OemOpenBrackets},
    {Qt::Key_Backslash, Key::OemPipe},
    {Qt::Key_Bar, Key::OemPipe},
    {Qt::Key_BracketRight, Key::OemCloseBrackets},
    {Qt::Key_BraceRight, Key::OemCloseBrackets},
    {Qt::Key_Apostrophe, Key::OemQuotes},
    {Qt::Key_QuoteDbl, Key::OemQuotes},
    {Qt::Key_PageUp, Key::PageUp},
    {Qt::Key_PageDown, Key::PageDown},
    {Qt::Key_End, Key::End},
    {Qt::Key_Home, Key::Home},
    {Qt::Key_Left, Key::Left},
    {Qt::Key_Up, Key::Up},
    {Qt::Key_Right, Key::Right},
    {Qt::Key_Down, Key::Down},
    {Qt::Key_Insert, Key::Insert},
    {Qt::Key_Delete, Key::Delete},
};

} // namespace

int KeyboardCodes::WindowsScanCode(Key key)
{
    // Indexes the table by the enum's value, so key must be one of its kKeyCount enumerators; E0
    // keys come back with their 0x100 mark still set.
    return kCodes[static_cast<std::size_t>(key)];
}

int KeyboardCodes::ScanCode(Key key)
{
    const int value = WindowsScanCode(key);
    // Example: a table value of 0x149 keeps its low byte under the E0 prefix, 0xE000 | 0x49 =
    // 0xE049, while any value below 0x100 passes unchanged.
    return value >= 0x100 ? (0xE000 | (value & 0xFF)) : value;
}

std::optional<Key> KeyboardCodes::FromInputCode(int code)
{
    // The E0 list comes first because the table search below skips codes of 0x100 and up and could
    // never match those keys' table values.
    for (const Extended &entry : kExtended) {
        if (entry.input == code)
            return entry.key;
    }
    // Zero, negative codes and codes of 0x100 or more have no main-block key.
    if (code <= 0 || code >= 0x100)
        return std::nullopt;
    // A main-block table value equals its input code, so the index of the first equal entry is the
    // Key's enum value.
    for (std::size_t i = 0; i < kCodes.size(); ++i) {
        if (kCodes[i] == code)
            return static_cast<Key>(i);
    }
    return std::nullopt;
}

std::optional<Key> KeyboardCodes::FromQtKey(int qtKey, bool keypad)
{
    if (keypad)
        return std::nullopt;
    // Qt numbers its digits, letters and F1 to F12 consecutively, as the enum orders D0..D9, A..Z
    // and F1..F12, so the offset carries over: Qt::Key_C is Key_A plus 2 and gives Key::A plus 2,
    // which is Key::C.
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return static_cast<Key>(static_cast<int>(Key::D0) + (qtKey - Qt::Key_0));
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return static_cast<Key>(static_cast<int>(Key::A) + (qtKey - Qt::Key_A));
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
        return static_cast<Key>(static_cast<int>(Key::F1) + (qtKey - Qt::Key_F1));
    for (const QtKey &entry : kQtKeys) {
        if (entry.qt == qtKey)
            return entry.key;
    }
    return std::nullopt;
}

// An event that carries a native code never falls back to its Qt key, so an X keycode with no
// mapping yields no key even when its Qt key has one. Example: X keycode 38 is looked up as input
// code 30.
std::optional<Key> KeyboardCodes::FromEvent(std::uint32_t nativeScanCode, int qtKey, bool keypad)
{
    // X keycodes start at 8; smaller values mean the event carries no native code.
    if (nativeScanCode >= 8)
        return FromInputCode(static_cast<int>(nativeScanCode) - 8);
    return FromQtKey(qtKey, keypad);
}

} // namespace desktop
