/*
 * Tests how a session group tracks its members, as seen through fake engines and a fake owner
 * overlay. Each member is a hostSession holding a FakeEngine. The group first accepts it and then
 * marks it connected. Cancel and close calls from every engine go into one shared CallLog, so
 * their order across engines can be checked. The Overlay records the opens, the closes, the
 * controller label and the stop control that the group hands it. The tests cover the overlay
 * following the connected controllers, a refused overlay, stopAll's order and stop counter, and
 * the sharing and retrying of the pointer manager.
 */
#include "internal/agent/session_group.h"

#include "internal/platform/pointer_hooks_fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Calls on the engines of a test, in order, from every thread.
class CallLog
{
public:
    // Appends under the mutex. calls() copies the list under the same lock, so a test reads a
    // whole snapshot even while engine threads are still logging.
    void add(std::string call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// Cancel and Close write to the shared log, so their order across engines can be asserted. Pointer
// frames are kept per engine as encoded JSON text, so tests compare exact strings. joinGroup keeps
// the weak pointer so a test can check which group, if any, the engine joined.
class FakeEngine : public SessionEngine
{
public:
    FakeEngine(std::string name, CallLog &log)
        : m_name(std::move(name))
        , m_log(log)
    { }
    void cancel() override { m_log.add("cancel " + m_name); }
    // Logs first and then runs onClose, so the close entry comes before anything the relay does in
    // response.
    void Close() override
    {
        m_log.add("close " + m_name);
        if (onClose)
            onClose();
    }
    void joinGroup(std::weak_ptr<sessionGroup> group) override { joined = std::move(group); }
    void pointerFrame(base::json::Value frame) override
    {
        std::lock_guard lock(m_mutex);
        m_frames.push_back(base::json::Encode(frame));
    }
    std::vector<std::string> frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    // Waits (a bounded time) for the pointer pump to deliver count frames.
    std::vector<std::string> waitFrames(std::size_t count) const
    {
        // At most 500 polls of 10ms bound the wait at about five seconds. Whatever has arrived is
        // returned even if it is short of count, so the caller's expectation reports the gap.
        for (int i = 0; i < 500 && frames().size() < count; ++i)
            std::this_thread::sleep_for(10ms);
        return frames();
    }

    std::function<void()> onClose; // the session's relay reacting to the engine's end
    std::weak_ptr<sessionGroup> joined;

private:
    std::string m_name;
    CallLog &m_log;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_frames;
};

struct Member
{
    std::shared_ptr<FakeEngine> engine;
    std::shared_ptr<hostSession> session;
};

// The name serves both as the engine's log label and as the session's controllerName. The session
// holds the engine it belongs to.
Member member(CallLog &log, std::string name, std::string controllerId)
{
    Member m;
    m.engine = std::make_shared<FakeEngine>(name, log);
    m.session = std::make_shared<hostSession>();
    m.session->engine = m.engine;
    m.session->controllerName = std::move(name);
    m.session->controllerID = std::move(controllerId);
    return m;
}

// The owner's overlay: counts opens and closes and remembers what it was given.
struct Overlay
{
    // The group calls this UI to open the overlay. A non-empty failWith makes it fail without
    // counting an open. Otherwise it keeps the label object, its text at that moment and the stop
    // function, and returns a closer that counts closes. It captures this, so the Overlay must
    // outlive the group's use of it.
    SessionUI ui()
    {
        return [this](controllerlabel::Context context,
                   std::function<void()> stopFn) -> base::Result<std::function<void()>> {
            if (!failWith.empty())
                return base::fail(failWith);
            ++opened;
            label = controllerlabel::From(context);
            labelAtOpen = label ? label->Text() : "";
            stop = std::move(stopFn);
            return std::function<void()>([this] { ++closed; });
        };
    }
    int opened = 0;
    int closed = 0;
    std::string failWith;
    std::string labelAtOpen;
    std::shared_ptr<const controllerlabel::ControllerLabel> label;
    std::function<void()> stop;
};

// The promise is shared with the callback, so it stays alive even if the callback runs after the
// wait has given up. The callback is removed either way. The function returns true only if the
// token fired within five seconds.
bool waitFired(const base::CancellationToken &token)
{
    auto fired = std::make_shared<std::promise<void>>();
    auto future = fired->get_future();
    const auto id = token.onCancel([fired] { fired->set_value(); });
    const bool ok = future.wait_for(5s) == std::future_status::ready;
    token.removeCallback(id);
    return ok;
}

TEST(SessionGroup, OverlayFollowsTheConnectedControllers)
{
    CallLog log;
    Overlay overlay;
    auto group = sessionGroup::make({});
    auto anna = member(log, "Anna", "client_000000000001");
    auto guest = member(log, " Gość ", "client_000000000002");
    auto waiting = member(log, "Ola", "client_000000000003");
    for (auto *m : {&anna, &guest, &waiting}) {
        // Passing the current owner-stop count tells accept that no stop happened since approval.
        // Accepting also makes the engine join this group.
        ASSERT_TRUE(group->accept(m->session, group->ownerStops()));
        EXPECT_EQ(m->engine->joined.lock(), group);
    }

    ASSERT_TRUE(group->connected({}, anna.session, overlay.ui()));
    ASSERT_TRUE(group->connected({}, guest.session, overlay.ui()));
    // Only the first connected session opens the overlay. The second connects while it is already
    // open, so opened stays at 1.
    EXPECT_EQ(overlay.opened, 1);
    EXPECT_EQ(overlay.labelAtOpen, "Anna");
    EXPECT_EQ(group->controller()->Text(), "Anna");
    // This is pointer equality: the overlay holds the group's own label object, whose text changes
    // in place later.
    EXPECT_EQ(overlay.label, group->controller()); // the overlay reads the current label

    // The active controller leaves: the other connected one takes over, the overlay stays.
    group->remove(anna.session);
    // For the second session the label shows its controller ID rather than the name it was given.
    EXPECT_EQ(overlay.label->Text(), "client_000000000002");
    EXPECT_EQ(overlay.closed, 0);

    // The last connected one leaves: the overlay closes although a session waits.
    group->remove(guest.session);
    // The third session was accepted but never connected, so it does not keep the overlay open.
    EXPECT_EQ(overlay.closed, 1);
    EXPECT_EQ(overlay.label->Text(), "client_000000000002"); // the label keeps its last value

    // A later first controller opens it again.
    ASSERT_TRUE(group->connected({}, waiting.session, overlay.ui()));
    EXPECT_EQ(overlay.opened, 2);
    EXPECT_EQ(overlay.labelAtOpen, "Ola");
    group->remove(waiting.session);
    EXPECT_EQ(overlay.closed, 2);
    // Removing sessions neither cancels nor closes their engines, so the log stays empty.
    EXPECT_TRUE(log.calls().empty());
}

TEST(SessionGroup, AFailingOverlayLeavesTheSessionUnconnected)
{
    CallLog log;
    Overlay overlay;
    overlay.failWith = "no desktop";
    auto group = sessionGroup::make({});
    auto first = member(log, "Anna", "client_000000000001");
    auto second = member(log, "Ewa", "client_000000000002");
    ASSERT_TRUE(group->accept(first.session, 0));
    ASSERT_TRUE(group->accept(second.session, 0));

    auto refused = group->connected({}, first.session, overlay.ui());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "no desktop");
    // The failed open leaves no session connected, so the next successful connect opens the
    // overlay and that session becomes the controller.
    EXPECT_FALSE(first.session->connected);

    overlay.failWith.clear();
    ASSERT_TRUE(group->connected({}, second.session, overlay.ui()));
    EXPECT_EQ(overlay.opened, 1);
    EXPECT_EQ(group->controller()->Text(), "Ewa");
}

TEST(SessionGroup, WithoutAnOverlayStillPicksTheActiveController)
{
    CallLog log;
    auto group = sessionGroup::make({});
    auto first = member(log, "", "client_000000000001");
    auto second = member(log, "Ewa", "client_000000000002");
    ASSERT_TRUE(group->accept(first.session, 0));
    ASSERT_TRUE(group->accept(second.session, 0));
    ASSERT_TRUE(group->connected({}, first.session, nullptr));
    ASSERT_TRUE(group->connected({}, second.session, nullptr));
    // With an empty name the label falls back to the ID. Passing a null UI still lets the group
    // choose the first connected session as controller.
    EXPECT_EQ(group->controller()->Text(), "client_000000000001");
    group->remove(first.session);
    EXPECT_EQ(group->controller()->Text(), "Ewa");
}

TEST(SessionGroup, StopAllEndsEveryEngineOutsideTheLock)
{
    CallLog log;
    Overlay overlay;
    auto group = sessionGroup::make({});
    auto a = member(log, "a", "client_000000000001");
    auto b = member(log, "b", "client_000000000002");
    const std::uint64_t noted = group->ownerStops();
    for (auto *m : {&a, &b}) {
        ASSERT_TRUE(group->accept(m->session, noted));
        // A closed engine's relay removes its session, which takes the group's lock.
        m->engine->onClose = [weak = std::weak_ptr<sessionGroup>(group),
                                 member = std::weak_ptr<hostSession>(m->session)] {
            auto g = weak.lock();
            auto session = member.lock();
            if (g && session)
                g->remove(session);
        };
    }
    ASSERT_TRUE(group->connected({}, a.session, overlay.ui()));

    // This runs the stop function the group gave the overlay, which stops the whole group.
    overlay.stop(); // the owner's disconnect control
    auto calls = log.calls();
    // There is one cancel and one close per engine: two cancels in either order, then two closes.
    ASSERT_EQ(calls.size(), 4u);
    // Every context ends before any engine is closed.
    EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 2),
        ::testing::UnorderedElementsAre("cancel a", "cancel b"));
    EXPECT_THAT(std::vector(calls.begin() + 2, calls.end()),
        ::testing::UnorderedElementsAre("close a", "close b"));
    EXPECT_TRUE(a.session->ownerEnded);
    EXPECT_TRUE(b.session->ownerEnded);
    EXPECT_EQ(overlay.closed, 1);
    // The stop advanced the counter by one, which makes approvals noted before it stale.
    EXPECT_EQ(group->ownerStops(), noted + 1);

    // A request approved while the owner stopped everything is refused.
    auto late = member(log, "late", "client_000000000003");
    // The counter moved past noted, so the request is refused and the engine never joins. With no
    // members left, pointerFor reports the session as closed.
    EXPECT_FALSE(group->accept(late.session, noted));
    EXPECT_TRUE(late.engine->joined.expired());
    EXPECT_EQ(group->pointerFor().error().text(), "session closed");

    // With nobody there, a stop only moves the counter.
    group->stopAll();
    // Even with no members, stopAll still advances the counter, and it makes no engine calls.
    EXPECT_EQ(group->ownerStops(), noted + 2);
    EXPECT_EQ(log.calls().size(), 4u);
}

TEST(SessionGroup, SharesOnePointerManager)
{
    CallLog log;
    platform::FakePointerHooks hooks;
    int made = 0;
    // The second argument is the factory for the pointer manager. This one counts its calls and
    // builds a real Manager on fake hooks.
    auto group = sessionGroup::make(
        {}, [&](base::CancellationToken context, pointercontrol::Callback callback) {
            ++made;
            return pointercontrol::Manager::New(std::move(context), std::move(callback), hooks);
        });
    // made is later exactly 1, so this refusal with no members did not call the factory.
    EXPECT_EQ(group->pointerFor().error().text(), "session closed");

    auto a = member(log, "a", "client_000000000001");
    auto b = member(log, "b", "client_000000000002");
    ASSERT_TRUE(group->accept(a.session, 0));
    ASSERT_TRUE(group->accept(b.session, 0));
    auto first = group->pointerFor();
    auto second = group->pointerFor();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // Both calls return the same manager, built once for the whole group.
    EXPECT_EQ(made, 1);

    (*first)->SetLocal(true);
    const std::string state = R"({"local_blocked":true,"remote_blocked":false,"type":"state"})";
    EXPECT_THAT(a.engine->waitFrames(1), ElementsAre(state));
    EXPECT_THAT(b.engine->waitFrames(1), ElementsAre(state));
    (*first)->SetLocal(false);
    hooks.sendMouse(platform::kMouseMove, platform::MouseHookRecord {.x = 5, .y = -7, .time = 500});
    const std::string position = R"({"type":"position","x":5,"y":-7})";
    // The frames are state(true), state(false) and position, so the third frame is the move. The
    // record's time field does not appear in the frame.
    EXPECT_EQ(a.engine->waitFrames(3).back(), position);
    EXPECT_EQ(b.engine->waitFrames(3).back(), position);

    // The manager runs until the group is empty.
    group->remove(a.session);
    // One member remains, so the manager's Done token is still not cancelled.
    EXPECT_FALSE((*first)->Done().isCanceled());
    group->remove(b.session);
    // Removing the last member ends the manager, which uninstalls the hooks.
    EXPECT_TRUE(waitFired((*first)->Done()));
    EXPECT_FALSE(hooks.installed());
}

TEST(SessionGroup, AManagerThatCannotBeMadeIsTriedAgain)
{
    CallLog log;
    int attempts = 0;
    // The factory always fails. Each pointerFor call tries it again and returns its error text, so
    // two calls make two attempts.
    auto group = sessionGroup::make({},
        [&](base::CancellationToken,
            pointercontrol::Callback) -> base::Result<std::shared_ptr<pointercontrol::Manager>> {
            ++attempts;
            return base::fail("POINTER_MONITOR_BUSY");
        });
    auto a = member(log, "a", "client_000000000001");
    ASSERT_TRUE(group->accept(a.session, 0));
    EXPECT_EQ(group->pointerFor().error().text(), "POINTER_MONITOR_BUSY");
    EXPECT_EQ(group->pointerFor().error().text(), "POINTER_MONITOR_BUSY");
    EXPECT_EQ(attempts, 2);
}

} // namespace
} // namespace agent
