#pragma once

// The desktop wallpaper's placement: how the user's picture is shown, or "none" when no picture
// is shown (a plain colour). Switching the placement to "none" and back hides the picture
// without touching the user's choice of picture.
//
// The GNOME backend reads and writes the desktop's background setting with the gsettings tool at
// its fixed system location (no shell), each call limited to 2 s. It blocks the calling thread:
// call it off the GUI thread. Thread-safe.

#include "internal/base/result.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kWallpaperOff = "none";

class Wallpaper
{
public:
    virtual ~Wallpaper() = default;
    // Errors: "desktop wallpaper unavailable: ..." where the desktop offers no such setting.
    virtual base::Result<std::string> placement() = 0;
    virtual base::Status setPlacement(std::string_view placement) = 0;
};

std::shared_ptr<Wallpaper> GnomeWallpaper();

} // namespace platform
