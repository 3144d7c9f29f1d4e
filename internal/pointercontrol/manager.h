#pragma once

// Pointer blocking. Two kinds of mouse input reach the host's desktop while controllers work
// on it: physical input from the host's own mouse ("local") and input the native engine
// injects for a controller ("remote"). A Manager swallows the kind that is blocked, reports
// the host's pointer position (at most one event per 100 ms of event time) and every change of
// the two flags as events, and clears both flags when the host's user presses Esc on the
// physical keyboard. Keyboard input is never swallowed.
//
// One Manager may be active per process; the session group shares it among its controllers
// and the owner's overlay reads and sets it through ActiveState and SetActive.
//
// Threads: the hooks run on a thread of the manager's own and never wait; events are handed to
// a pump thread that calls the callback one event at a time, in order, and drops events when
// 64 are already waiting. The flags may be set from any thread. A manager lives until its
// context is canceled: the flags are then cleared without an event, the hooks are removed and
// the process-wide slot is emptied, after which Done() fires.

#include "internal/base/cancel.h"
#include "internal/base/result.h"
#include "internal/platform/pointer_hooks.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pointercontrol {

inline constexpr std::size_t kEventQueue = 64;
inline constexpr std::uint32_t kPositionSpacingMs = 100;

struct Event
{
    bool Position = false; // a position event; otherwise a state event
    std::int32_t X = 0; // position events only
    std::int32_t Y = 0;
    bool Local = false; // state events only
    bool Remote = false;

    bool operator==(const Event &) const = default;
};

using Callback = std::function<void(const Event &event)>;

struct Flags
{
    bool local = false;
    bool remote = false;
    bool operator==(const Flags &) const = default;
};

class Manager : public std::enable_shared_from_this<Manager>, private platform::PointerHookSink
{
public:
    // Installs the hooks and makes the manager the active one. Errors: "POINTER_MONITOR_BUSY"
    // while another manager is active; the hooks' own error (the slot is empty again by then).
    static base::Result<std::shared_ptr<Manager>> New(base::CancellationToken context,
        Callback callback, platform::PointerHooks &hooks = platform::SystemPointerHooks());

    ~Manager() override;
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;

    // Stores both flags, then publishes a state event with them.
    void Set(bool local, bool remote);
    // Stores the local flag, then publishes a state event with it and the present remote flag.
    void SetLocal(bool local);
    Flags State() const;
    // Fires once the hooks are removed, the slot emptied and the pump has stopped.
    base::CancellationToken Done() const { return m_done; }

private:
    friend void SetActiveRemote(bool remote);

    Manager(base::CancellationToken context, Callback callback, platform::PointerHooks &hooks);

    bool mouse(int message, const platform::MouseHookRecord &record) override;
    void key(int message, const platform::KeyHookRecord &record) override;
    void publish(const Event &event);
    void hookThread(std::function<void(base::Status)> report);
    void pump();
    void partEnded();

    base::CancellationToken m_context;
    Callback m_callback;
    platform::PointerHooks &m_hooks;
    std::atomic<bool> m_local = false;
    std::atomic<bool> m_remote = false;
    std::atomic<std::uint32_t> m_last = 0;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Event> m_events;

    // The hook thread and the pump; Done fires when both have ended.
    std::atomic<int> m_running = 2;
    base::CancellationToken m_done;
    base::CancellationToken::CallbackId m_stopId = 0;
    // Owned and joined; each holds a reference to the manager until it ends.
    std::thread m_hookThread;
    std::thread m_pumpThread;
};

// Whether a manager is active in the process, and its flags (both false when none is).
struct ActiveFlags
{
    bool active = false;
    bool local = false;
    bool remote = false;
};
ActiveFlags ActiveState();
// Set on the active manager; nothing when none is active.
void SetActive(bool local, bool remote);
// Stores the remote flag of the active manager and publishes a state event with the present
// local flag and the new remote flag; nothing when none is active.
void SetActiveRemote(bool remote);

} // namespace pointercontrol
