#pragma once

// The session view's own styles, over the application's: its buttons, the toolbar card, the
// toggles of the toolbar and the rail, the status text, the rail, its splitter and the Android
// bar. Colours come from the theme, so the sheet is made again whenever the theme changes.
// Sizes that code also sets (the toggles' boxes) are the same numbers here, so that a later
// polish does not move them.
//
// Threads: the user-interface thread only.

#include <QString>

namespace desktop {

class SessionStyles
{
public:
    // The view's sheet for the current theme.
    static QString Sheet();
};

} // namespace desktop
