#pragma once

// Low-level mouse and keyboard hooks: every mouse and key event of the desktop passes a sink
// before it takes effect, and the sink may swallow mouse events. The records carry what the
// system reports of each event, including whether it was injected by a program rather than
// made by a physical device.
//
// The Linux backend cannot hold back input (the X server offers no per-event filter short of
// grabbing the devices, which would also stop the injected input it must tell apart), so it
// reports itself unsupported and install() fails; it never claims hooks it does not have.
//
// One PointerHooks object serves one set of hooks at a time. install() and loop() run on the
// hook thread; quit() may be called from any thread, also before loop() has started.

#include "internal/base/result.h"

#include <cstdint>

namespace platform {

// Messages as the hooks report them.
inline constexpr int kMouseMove = 0x200;
inline constexpr int kKeyDown = 0x100;
inline constexpr int kSystemKeyDown = 0x104;
inline constexpr std::uint32_t kKeyEscape = 27;
// Flag bits: set when the event was injected by a program.
inline constexpr std::uint32_t kMouseInjected = 0x01;
inline constexpr std::uint32_t kKeyInjected = 0x10;

struct MouseHookRecord
{
    std::int32_t x = 0; // screen coordinates
    std::int32_t y = 0;
    std::uint32_t data = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0; // milliseconds, wrapping
    std::uintptr_t extra = 0;
};

struct KeyHookRecord
{
    std::uint32_t code = 0; // virtual key
    std::uint32_t scan = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uintptr_t extra = 0;
};

// Called on the hook thread for every event while the hooks are installed. Must not wait.
class PointerHookSink
{
public:
    virtual ~PointerHookSink() = default;
    // True swallows the event; false passes it on.
    virtual bool mouse(int message, const MouseHookRecord &record) = 0;
    // Key events are always passed on.
    virtual void key(int message, const KeyHookRecord &record) = 0;
};

class PointerHooks
{
public:
    virtual ~PointerHooks() = default;
    // Whether this system can install the hooks at all.
    virtual bool supported() const = 0;
    // Installs the mouse hook and then the keyboard hook for the sink, or fails with nothing
    // installed. Error "pointer hooks unsupported" where the system has none.
    virtual base::Status install(PointerHookSink &sink) = 0;
    // Delivers events to the sink until quit() is called, then removes the hooks.
    virtual void loop() = 0;
    // Ends loop(); when called before loop() starts, loop() returns at once.
    virtual void quit() = 0;
};

PointerHooks &SystemPointerHooks();

} // namespace platform
