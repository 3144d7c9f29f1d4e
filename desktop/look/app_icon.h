#pragma once

// The application's icon, drawn from its SVG at the sizes windows and the tray ask for. Drawing
// it ourselves keeps the icon independent of the image plugins installed on the system.

#include <QIcon>

namespace desktop {

QIcon AppIcon();

} // namespace desktop
