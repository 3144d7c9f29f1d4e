#pragma once

// The arithmetic of the session view, free of widgets: where a point of the remote image lies
// on the remote screen, the wheel in engine units, the preview size, the session window's
// first size, the toolbar at a given width and the remote cursor's checks.
//
// Stateless; any thread.

#include "internal/base/json.h"

#include <QPoint>
#include <QPointF>
#include <QSize>
#include <QSizeF>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

class SessionGeometry
{
public:
    // A point of the Screen image (its own coordinates, the image sized screen) onto the remote
    // frame. "actual" shows the frame 1:1, "fit" scales it uniformly and centres it. Without
    // clamp a point outside the frame gives none; with clamp it moves to the nearest edge pixel.
    static std::optional<QPoint> Map(
        QPointF point, QSizeF screen, QSize frame, bool actual, bool clamp);

    // Engine wheel units: 120 a notch, truncated toward zero.
    static int WheelUnits(double notches);

    // At most 480 pixels wide, the frame's aspect, at least one row.
    static QSize PreviewSize(QSize frame);

    // The session window's first size on a screen with this working area (physical pixels).
    static QSize ShellSize(QSize workArea, double scaling);

    // The lower-case SHA-256 the host compares before a paste: the text's UTF-8 bytes with
    // CR LF and then lone CR turned into LF.
    static std::string ClipboardDigest(std::string_view utf8);
};

// What the toolbar shows at a session column width.
struct ToolbarLayout
{
    int borderMaxWidth = 0;
    bool nameVisible = false;
    int nameMaxWidth = 0;
    bool logoVisible = false;
    bool settings = false;
    bool actions = false;
    bool full = false;
    bool chat = false;
    bool files = false;
    bool info = false;
    bool overflow = false;
    bool compactDisconnect = false;
    int collapseWidth = 32;

    static ToolbarLayout For(double width, bool toolbarVisible);
};

// A remote cursor shape accepted from "cursorShapeChanged": 1..256 pixels each way, the
// hotspot inside, exactly width × height × 4 bytes of RGBA.
struct CursorShape
{
    int width = 0;
    int height = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    std::string rgba;

    static std::optional<CursorShape> Parse(const base::json::Value &message);
};

} // namespace desktop
