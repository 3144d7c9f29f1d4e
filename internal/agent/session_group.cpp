/*
 * Implements the session group. One mutex guards membership, the owner's overlay, the active
 * controller's label and the shared pointer manager. The overlay opens for the first connected
 * controller and closes once no connected member remains. pointerFor() makes the manager with a
 * callback that holds the group weakly and forwards each event through broadcast() to every member
 * engine's pointerFrame(). remove() stops the manager when the last member leaves. The overlay's
 * stop callback also holds the group weakly and reaches stopAll(), which ends the engines outside
 * the lock.
 */
#include "internal/agent/session_group.h"

#include <algorithm>
#include <vector>

namespace agent {

// Position events carry only x and y. All other events carry both flags.
base::json::Value pointerEventFrame(const pointercontrol::Event &event)
{
    if (event.Position)
        return {{"type", "position"}, {"x", event.X}, {"y", event.Y}};
    return {{"type", "state"}, {"local_blocked", event.Local}, {"remote_blocked", event.Remote}};
}

std::shared_ptr<sessionGroup> sessionGroup::make(
    base::CancellationToken ctx, PointerFactory pointers, const base::Clock *clock)
{
    // Without a factory, managers are made by Manager::New with its default hooks.
    if (!pointers) {
        pointers = [](base::CancellationToken context, pointercontrol::Callback callback) {
            return pointercontrol::Manager::New(std::move(context), std::move(callback));
        };
    }
    // The constructor is private, so every group is owned by a shared_ptr, which weak_from_this()
    // relies on.
    return std::shared_ptr<sessionGroup>(new sessionGroup(
        std::move(ctx), std::move(pointers), clock ? *clock : base::SystemClock()));
}

sessionGroup::sessionGroup(
    base::CancellationToken ctx, PointerFactory pointers, const base::Clock &clock)
    : m_ctx(std::move(ctx))
    , m_pointers(std::move(pointers))
    , m_clock(clock)
    , m_controller(std::make_shared<controllerlabel::ControllerLabel>())
{ }

bool sessionGroup::accept(const std::shared_ptr<hostSession> &session, std::uint64_t noted)
{
    std::lock_guard lock(m_mutex);
    // For example, noted is 0 and a stopAll() raises the counter to 1 before approval ends:
    // accept() then returns false and adds nothing.
    if (m_ownerStops != noted)
        return false;
    m_members.insert(session);
    session->engine->joinGroup(weak_from_this());
    return true;
}

base::Status sessionGroup::connected(base::CancellationToken context,
    const std::shared_ptr<hostSession> &session, const SessionUI &ui)
{
    std::lock_guard lock(m_mutex);
    // Opens at most once while no close function is held. The label is set first, so the overlay
    // starts with this controller.
    if (ui && !m_closeUI) {
        m_controller->Set(session->controllerName, session->controllerID);
        const controllerlabel::Context overlay
            = controllerlabel::WithController({std::move(context), nullptr}, m_controller);
        std::weak_ptr<sessionGroup> weak = weak_from_this();
        auto close = ui(overlay, [weak] {
            if (auto group = weak.lock())
                group->stopAll();
        });
        // On error the session is not marked connected and no close function is stored.
        if (!close)
            return base::fail(close.error());
        // An empty close function is stored as a no-op, so m_closeUI counts as open and later
        // connections do not reopen the overlay.
        m_closeUI = *close ? std::move(*close) : [] {};
    }
    session->connected = true;
    // Only the first connected session becomes active here; later ones become active through
    // controllerActivity().
    if (!m_activeController)
        setActive(session);
    return {};
}

void sessionGroup::remove(const std::shared_ptr<hostSession> &session)
{
    std::lock_guard lock(m_mutex);
    m_members.erase(session);
    if (m_activeController == session) {
        m_activeController.reset();
        // The replacement is the first connected member in the set's pointer order, or none.
        for (const auto &member : m_members) {
            if (member->connected) {
                setActive(member);
                break;
            }
        }
    }
    if (m_members.empty() && m_pointer) {
        // Clears m_stopPointer before calling it; the call cancels the manager's context.
        std::exchange(m_stopPointer, {})();
        m_pointer.reset();
    }
    const bool anyConnected = std::any_of(
        m_members.begin(), m_members.end(), [](const auto &member) { return member->connected; });
    // The overlay closes as soon as no member is connected, even if unconnected members remain.
    if (!anyConnected && m_closeUI)
        std::exchange(m_closeUI, {})();
}

void sessionGroup::stopAll()
{
    std::vector<std::shared_ptr<SessionEngine>> engines;
    {
        std::lock_guard lock(m_mutex);
        // Makes any accept() whose noted value was read before this call fail.
        ++m_ownerStops;
        for (const auto &member : m_members) {
            member->ownerEnded = true;
            engines.push_back(member->engine);
        }
    }
    // Closing an engine makes its relay remove the session, which takes the lock.
    for (const auto &engine : engines)
        engine->cancel();
    // Every engine is cancelled before any is closed, so all their processes are ended first.
    for (const auto &engine : engines)
        engine->Close();
}

base::Result<std::shared_ptr<pointercontrol::Manager>> sessionGroup::pointerFor()
{
    std::lock_guard lock(m_mutex);
    if (m_members.empty())
        return base::fail("session closed");
    if (m_pointer)
        return m_pointer;
    // A child of the connection's context, so ending the connection also ends the manager.
    base::CancellationToken context = m_ctx.child();
    std::weak_ptr<sessionGroup> weak = weak_from_this();
    auto made = m_pointers(context, [weak](const pointercontrol::Event &event) {
        if (auto group = weak.lock())
            group->broadcast(event);
    });
    // The child context is cancelled and no manager is kept, so the next call tries again.
    if (!made) {
        context.cancel();
        return base::fail(made.error());
    }
    m_pointer = *made;
    m_stopPointer = [context] { context.cancel(); };
    return m_pointer;
}

void sessionGroup::controllerActivity(const SessionEngine &engine)
{
    std::lock_guard lock(m_mutex);
    const auto member = std::find_if(m_members.begin(), m_members.end(),
        [&engine](const auto &m) { return m->engine.get() == &engine && m->connected; });
    if (member == m_members.end())
        return;
    const auto now = m_clock.steadyNow();
    // With kActivitySpacing at 100 ms: activity at 0 ms is accepted, at 50 ms ignored, and at 100
    // ms accepted again, since the check is strictly less than.
    if ((*member)->activity && now - *(*member)->activity < kActivitySpacing)
        return;
    (*member)->activity = now;
    setActive(*member);
}

// The caller holds m_mutex.
void sessionGroup::setActive(const std::shared_ptr<hostSession> &session)
{
    m_activeController = session;
    m_controller->Set(session->controllerName, session->controllerID);
}

void sessionGroup::broadcast(const pointercontrol::Event &event)
{
    // Engines are copied under the lock and written to outside it.
    std::vector<std::shared_ptr<SessionEngine>> engines;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &member : m_members)
            engines.push_back(member->engine);
    }
    const base::json::Value frame = pointerEventFrame(event);
    // Each write takes that engine's input lock, never while the group's lock is held.
    for (const auto &engine : engines)
        engine->pointerFrame(frame);
}

} // namespace agent
