#pragma once

// Where pointer input comes from. A PointerSource reports every pointer event of the desktop
// (motion, button press and release, of every device) and whether a physical device made it
// or a program injected it. It only watches: it never holds an event back. The owner's overlay
// uses it to let a controller's injected input pass through its windows while the owner's own
// pointer still operates them.
//
// The X11 backend reads XInput 2 raw events on a connection of its own and tells injected input
// by its source device: the server's XTEST devices carry what programs inject, every other
// device is physical.
//
// Threads: start() and stop() belong to the owner's thread. The callback runs on a thread of the
// source's own, one event at a time, and must not wait. After stop() returns it runs no more.

#include "internal/base/result.h"

#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class PointerOrigin {
    Physical,
    Injected,
};

using PointerSourceCallback = std::function<void(PointerOrigin origin)>;

class PointerSource
{
public:
    virtual ~PointerSource() = default;
    // Starts delivering events to the callback; every event after start() returns is seen.
    // Errors: "no display", "XInput 2.2 unavailable", the server's refusal to select the events.
    // A source starts once.
    virtual base::Status start(PointerSourceCallback callback) = 0;
    // Stops delivery and ends the reader. Idempotent; also done by the destructor.
    virtual void stop() = 0;
};

// The reader of the X display named by display, or by DISPLAY when it is empty.
std::unique_ptr<PointerSource> NewX11PointerSource(std::string display = {});

} // namespace platform
