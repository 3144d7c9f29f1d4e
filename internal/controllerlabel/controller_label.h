#pragma once

// The label of the controller currently shown to the host's owner. The session group sets it
// from the active controller's name and ID; the overlay's indicator bar reads it whenever it
// paints. Set and Text may run on different threads at once: a reader sees the old label or
// the new one, never a mixture.

#include "internal/base/cancel.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace controllerlabel {

// Labels longer than this many code points are cut.
inline constexpr std::size_t kMaxLabelChars = 80;
// The display name the server gives guests; such a controller is shown by its ID.
inline constexpr std::string_view kGuestName = "Gość";

class ControllerLabel
{
public:
    // The trimmed name, or the ID when the name is empty or the guest name; without control
    // characters (U+0000 to U+001F, U+007F to U+009F); at most kMaxLabelChars code points.
    // Invalid UTF-8 bytes become U+FFFD.
    void Set(std::string_view name, std::string_view id);
    // The stored label; empty before the first Set.
    std::string Text() const;

private:
    std::atomic<std::shared_ptr<const std::string>> m_text;
};

// What the owner's session overlay is started with: its cancellation and, when the session
// group knows one, the label of the active controller.
struct Context
{
    base::CancellationToken token;
    std::shared_ptr<const ControllerLabel> controller;
};

// A copy of the context that carries the label.
Context WithController(Context context, std::shared_ptr<const ControllerLabel> label);
// The label the context carries, or null; the indicator then shows no controller text.
std::shared_ptr<const ControllerLabel> From(const Context &context);

} // namespace controllerlabel
