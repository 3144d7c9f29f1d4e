/*
 * Implements the widget-free arithmetic of the session view: mapping an image point onto the
 * remote frame, wheel units, preview and window sizes, the clipboard digest, toolbar breakpoints
 * and validation of a remote cursor shape. Every function computes only from its arguments and
 * keeps no state between calls. Two local helpers serve the public functions: one turns doubles
 * into ints with saturation, and one reads optional integer members from JSON.
 */
#include "desktop/session/session_geometry.h"

#include "internal/base/base64.h"
#include "internal/base/crypto.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace desktop {

namespace {

// Truncates toward zero but saturates. Values at or beyond the int range give INT_MAX or INT_MIN,
// so the cast below only ever sees a double that fits.
int truncated(double value)
{
    if (value >= 2147483648.0)
        return INT_MAX;
    if (value <= -2147483649.0)
        return INT_MIN;
    return static_cast<int>(std::trunc(value));
}

// A key read as an integer: missing gives 0, a non-integral or non-numeric value none.
std::optional<int> integerOf(const base::json::Value &object, const char *key)
{
    auto it = object.find(key);
    if (it == object.end())
        return 0;
    if (!it->is_number())
        return std::nullopt;
    const double value = it->get<double>();
    if (value != std::trunc(value) || value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

std::optional<QPoint> SessionGeometry::Map(
    QPointF point, QSizeF screen, QSize frame, bool actual, bool clamp)
{
    if (frame.width() <= 0 || frame.height() <= 0)
        return std::nullopt;
    const double w = frame.width();
    const double h = frame.height();
    // In fit mode the smaller ratio wins, so the whole frame stays visible. For a 960×600 screen
    // and a 1920×1080 frame, the ratios are 0.5 and 0.556, so the scale is 0.5.
    const double s = actual ? 1.0 : std::min(screen.width() / w, screen.height() / h);
    // Written as a negation so that zero, negative and NaN scales are all rejected.
    if (!(s > 0))
        return std::nullopt;
    // Subtracts the centring margin, then undoes the scale. In the example above the frame fills
    // 960×540 with a 30-pixel band above it, so the image point (480, 330) maps to (960, 600).
    double x = (point.x() - (screen.width() - w * s) * 0.5) / s;
    double y = (point.y() - (screen.height() - h * s) * 0.5) / s;
    if (clamp) {
        // The upper bound is w - 1 so that a clamped point lands on the last pixel, not one past
        // it.
        x = std::clamp(x, 0.0, w - 1);
        y = std::clamp(y, 0.0, h - 1);
    } else if (!(x >= 0 && x < w && y >= 0 && y < h)) {
        return std::nullopt;
    }
    return QPoint(truncated(x), truncated(y));
}

int SessionGeometry::WheelUnits(double notches)
{
    // Each notch is 120 units: 1.5 notches give 180, and -0.01 gives -1.2, which truncates to -1.
    return truncated(notches * 120.0);
}

QSize SessionGeometry::PreviewSize(QSize frame)
{
    if (frame.width() <= 0 || frame.height() <= 0)
        return {};
    const int tw = std::min(frame.width(), 480);
    // The multiplication is done in 64 bits so that tall frames cannot overflow. A 1920×1080 frame
    // gives 480×270; a 1000×1 frame would round down to 0 rows and is raised to 1.
    const int th = std::max(1, static_cast<int>(std::int64_t(frame.height()) * tw / frame.width()));
    return {tw, th};
}

QSize SessionGeometry::ShellSize(QSize workArea, double scaling)
{
    constexpr int kWidth = 1280, kHeight = 850, kMinWidth = 640, kMinHeight = 440;
    // A non-positive scaling is treated as 1, so the division below never flips the sign or
    // divides by zero.
    if (scaling <= 0)
        scaling = 1;
    // Takes 94% of the work area in logical pixels, capped at 1280×850 and never below 640×440. A
    // 1920×1080 area at scaling 1.5 gives 1203.2×676.8, which rounds to 1203×677.
    const double w
        = std::max<double>(kMinWidth, std::min<double>(kWidth, 0.94 * workArea.width() / scaling));
    const double h = std::max<double>(
        kMinHeight, std::min<double>(kHeight, 0.94 * workArea.height() / scaling));
    return {static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h))};
}

std::string SessionGeometry::ClipboardDigest(std::string_view utf8)
{
    std::string normal;
    normal.reserve(utf8.size());
    // Turns "a\r\nb\rc" into "a\nb\nc", so the same text gives the same digest whatever its line
    // endings.
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '\r') {
            normal.push_back('\n');
            if (i + 1 < utf8.size() && utf8[i + 1] == '\n')
                ++i;
        } else {
            normal.push_back(utf8[i]);
        }
    }
    return base::Sha256Hex(normal);
}

ToolbarLayout ToolbarLayout::For(double width, bool toolbarVisible)
{
    ToolbarLayout l;
    l.borderMaxWidth = static_cast<int>(std::max(150.0, width - 16));
    l.nameVisible = width >= 820;
    // Half of the width beyond 660 pixels, kept between 70 and 200. A width of 900 gives 120.
    l.nameMaxWidth = static_cast<int>(std::clamp((width - 660) * 0.5, 70.0, 200.0));
    l.logoVisible = toolbarVisible && width >= 780;
    l.settings = width >= 720;
    l.actions = width >= 820;
    l.full = width >= 740;
    l.chat = width >= 420;
    l.files = width >= 420;
    l.info = width >= 520;
    l.overflow = width < 820;
    l.compactDisconnect = width < 620;
    l.collapseWidth = toolbarVisible ? 32 : 48;
    return l;
}

std::optional<CursorShape> CursorShape::Parse(const base::json::Value &message)
{
    if (!message.is_object())
        return std::nullopt;
    // A missing width or height reads as 0 and fails the range check below. A missing hotspot
    // reads as 0, which is accepted.
    const auto width = integerOf(message, "width");
    const auto height = integerOf(message, "height");
    const auto hx = integerOf(message, "hotspotX");
    const auto hy = integerOf(message, "hotspotY");
    if (!width || !height || !hx || !hy)
        return std::nullopt;
    if (*width < 1 || *width > 256 || *height < 1 || *height > 256 || *hx < 0 || *hx >= *width
        || *hy < 0 || *hy >= *height)
        return std::nullopt;
    std::string data;
    if (auto it = message.find("data"); it != message.end()) {
        if (!it->is_string())
            return std::nullopt;
        data = it->get<std::string>();
    }
    auto pixels = base::Base64Decode(data);
    // The decoded bytes must cover exactly width × height pixels at 4 bytes each; for example, a
    // 32×32 shape needs 4096 bytes.
    if (!pixels || pixels->size() != std::size_t(*width) * std::size_t(*height) * 4)
        return std::nullopt;
    return CursorShape {*width, *height, *hx, *hy, std::move(*pixels)};
}

} // namespace desktop
