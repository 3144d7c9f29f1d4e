#pragma once

// The controllers of one host connection. Up to four controllers may work on the host at
// once, each with its own native host engine; the group knows which sessions are accepted and
// which are connected, opens the owner's session overlay when the first controller connects
// and closes it when the last connected one is gone, keeps the label of one active controller
// for the overlay, shares one pointer-blocking manager between the sessions, and lets the
// owner end every session at once. A stop by the owner wins over a session that is being
// approved at the same moment: accept() refuses it. The label follows whoever works on the
// host: a controller's activity makes it the active one, at most once per 100 ms per session.
//
// Locks: one lock guards the members, the overlay's close function, the pointer manager and
// the active controller; the owner-stop counter is atomic. The overlay is opened with the lock
// held, so it must not call back into the group. stopAll() ends and closes the engines only
// after releasing the lock, because a closing engine's relay removes its session. Thread-safe.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/controllerlabel/controller_label.h"
#include "internal/pointercontrol/manager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace agent {

class sessionGroup;

// What the group needs of a session's native host engine.
class SessionEngine
{
public:
    virtual ~SessionEngine() = default;
    // Ends the engine's context, which kills its process.
    virtual void cancel() = 0;
    virtual void Close() = 0;
    // The engine now belongs to the group, so that pointer frames reach every member.
    virtual void joinGroup(std::weak_ptr<sessionGroup> group) = 0;
    // Sends one pointer-protocol frame to the engine's controller; nothing once it is closed.
    virtual void pointerFrame(base::json::Value frame) = 0;
};

// One accepted controller.
struct hostSession
{
    std::shared_ptr<SessionEngine> engine;
    std::atomic<bool> ownerEnded = false; // the owner stopped all sessions
    bool connected = false; // under the group's lock
    std::string controllerName;
    std::string controllerID; // the request's controller id, or the client id
    // The last accepted activity of the controller; none before the first. Under the group's
    // lock.
    std::optional<std::chrono::steady_clock::time_point> activity;
};

// Activity of one session within this time of its last accepted one changes nothing.
inline constexpr std::chrono::milliseconds kActivitySpacing {100};

// Opens the owner's overlay with the context (which carries the active controller's label) and
// the function that stops every session; returns the overlay's close function.
using SessionUI = std::function<base::Result<std::function<void()>>(
    controllerlabel::Context context, std::function<void()> stop)>;

// Makes the shared pointer manager; the default installs the system's hooks.
using PointerFactory = std::function<base::Result<std::shared_ptr<pointercontrol::Manager>>(
    base::CancellationToken context, pointercontrol::Callback callback)>;

// The pointer-protocol frame (without "protocol") of a pointer manager's event: a position
// frame with x and y, or a state frame with both flags.
base::json::Value pointerEventFrame(const pointercontrol::Event &event);

class sessionGroup : public std::enable_shared_from_this<sessionGroup>
{
public:
    // ctx: the host connection's context; the pointer manager's context derives from it.
    // clock: the system clock when null.
    static std::shared_ptr<sessionGroup> make(base::CancellationToken ctx,
        PointerFactory pointers = nullptr, const base::Clock *clock = nullptr);

    std::uint64_t ownerStops() const { return m_ownerStops; }

    // Adds the session unless the owner stopped all sessions since noted was read.
    bool accept(const std::shared_ptr<hostSession> &session, std::uint64_t noted);
    // The engine reports the controller connected: opens the overlay for the first connected
    // controller (SessionUI may be empty) and picks the active controller. The overlay's error
    // is returned and the session stays unconnected.
    base::Status connected(base::CancellationToken context,
        const std::shared_ptr<hostSession> &session, const SessionUI &ui);
    // Takes the session out: picks another active controller, stops the pointer manager when
    // no member is left and closes the overlay when no connected member is left.
    void remove(const std::shared_ptr<hostSession> &session);
    // The owner's stop of every session.
    void stopAll();
    // The group's pointer manager, made on first need. Error "session closed" without members.
    base::Result<std::shared_ptr<pointercontrol::Manager>> pointerFor();
    // The controller of this engine is working: its connected session becomes the active
    // controller and the label shows it, unless its last accepted activity is less than
    // kActivitySpacing ago. Nothing for an engine whose session is not connected here.
    void controllerActivity(const SessionEngine &engine);

    // The label the overlay shows.
    std::shared_ptr<const controllerlabel::ControllerLabel> controller() const
    {
        return m_controller;
    }

private:
    sessionGroup(base::CancellationToken ctx, PointerFactory pointers, const base::Clock &clock);
    void setActive(const std::shared_ptr<hostSession> &session);
    void broadcast(const pointercontrol::Event &event);

    base::CancellationToken m_ctx;
    PointerFactory m_pointers;
    const base::Clock &m_clock;
    std::mutex m_mutex;
    std::set<std::shared_ptr<hostSession>> m_members;
    std::function<void()> m_closeUI;
    std::shared_ptr<pointercontrol::Manager> m_pointer;
    std::function<void()> m_stopPointer;
    std::atomic<std::uint64_t> m_ownerStops = 0;
    std::shared_ptr<controllerlabel::ControllerLabel> m_controller;
    std::shared_ptr<hostSession> m_activeController;
};

} // namespace agent
