#pragma once

// Turns the editing shortcuts of this machine into the shortcut of the remote computer's
// platform (Ctrl+C stays Ctrl+C on Windows and Linux, becomes Command+C on a Mac; the redo
// shortcuts swap), and a pointer move into at most one message per point.
//
// Stateless (PointerMotionGate holds one point); any thread.

#include "desktop/session/keyboard_codes.h"

#include <optional>
#include <string_view>

namespace desktop {

struct Modifiers
{
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
};

struct Shortcut
{
    Key modifier;
    Key key;
    bool shift;
    bool operator==(const Shortcut &) const = default;
};

class KeyboardShortcuts
{
public:
    static std::optional<Shortcut> Map(Key key, Modifiers modifiers, std::string_view localPlatform,
        std::string_view remotePlatform, bool literal);
};

// Drops a pointer move to the point of the last accepted one.
template<class Point>
class PointerMotionGate
{
public:
    bool Accept(const Point &point)
    {
        if (m_last && *m_last == point)
            return false;
        m_last = point;
        return true;
    }

private:
    std::optional<Point> m_last;
};

} // namespace desktop
