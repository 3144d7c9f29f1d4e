/*
 * The tests drive a Manager through FakePointerHooks, which hands mouse and key records to the
 * sink and returns the swallow decision, and they read the pump's output through Events. Each
 * fixture test owns a fresh manager under context. TearDown cancels it and waits for Done, so the
 * next test's New finds the process-wide slot empty.
 */
#include "internal/pointercontrol/manager.h"

#include "internal/platform/pointer_hooks_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace pointercontrol {
namespace {

using namespace std::chrono_literals;
using platform::KeyHookRecord;
using platform::MouseHookRecord;

// Upper bound for waits on the manager's threads; never reached when things work.
constexpr auto kPatience = 5s;

// Records events on the pump thread; one condition variable signals both new events and the
// release of a hold.
class Events
{
public:
    Callback callback()
    {
        return [this](const Event &e) {
            std::unique_lock lock(m_mutex);
            m_events.push_back(e);
            m_changed.notify_all();
            // While held, the pump stays inside this call, so later events pile up in the
            // manager's queue.
            m_changed.wait(lock, [this] { return !m_held; });
        };
    }
    // Waits until at least count events arrived; returns them all.
    std::vector<Event> waitFor(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // On timeout this returns whatever arrived, so the expectation fails instead of hanging.
        m_changed.wait_for(lock, kPatience, [&] { return m_events.size() >= count; });
        return m_events;
    }
    std::vector<Event> take()
    {
        std::lock_guard lock(m_mutex);
        // Emptying the list makes the next waitFor count from zero.
        return std::exchange(m_events, {});
    }
    // While held, the callback does not return.
    void hold(bool held)
    {
        std::lock_guard lock(m_mutex);
        m_held = held;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    bool m_held = false;
};

bool waitFired(const base::CancellationToken &token)
{
    auto fired = std::make_shared<std::promise<void>>();
    auto future = fired->get_future();
    const auto id = token.onCancel([fired] { fired->set_value(); });
    // Bounded, unlike the manager's own waitFired: it returns false after kPatience.
    const bool ok = future.wait_for(kPatience) == std::future_status::ready;
    token.removeCallback(id);
    return ok;
}

Event state(bool local, bool remote)
{
    return Event {.Local = local, .Remote = remote};
}
Event position(int x, int y)
{
    return Event {.Position = true, .X = x, .Y = y};
}

MouseHookRecord move(std::uint32_t time, int x = 1, int y = 2, bool injected = false)
{
    return MouseHookRecord {
        .x = x, .y = y, .flags = injected ? platform::kMouseInjected : 0u, .time = time};
}

class PointerManager : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto made = Manager::New(context, events.callback(), hooks);
        // A failed assertion leaves manager null, and TearDown then skips the wait.
        ASSERT_TRUE(made) << made.error().describe();
        manager = *made;
    }
    void TearDown() override
    {
        // Released first, because a pump held inside the callback could not see the cancel, and
        // Done would never fire.
        events.hold(false);
        context.cancel();
        if (manager) {
            ASSERT_TRUE(waitFired(manager->Done()));
        }
    }

    platform::FakePointerHooks hooks;
    base::CancellationToken context;
    Events events;
    std::shared_ptr<Manager> manager;
};

TEST_F(PointerManager, SwallowsTheBlockedKindOfMouseInput)
{
    const struct
    {
        bool local, remote, injected, swallowed;
    } cases[] = {
        {false, false, false, false},
        {false, false, true, false},
        {false, true, true, true},
        {false, true, false, false},
        {true, false, false, true},
        {true, false, true, false},
        {true, true, false, true},
        {true, true, true, true},
    };
    // The expected result is the remote flag for injected input and the local flag for physical
    // input, for a move and a button-down alike. The last case leaves both flags set.
    for (const auto &c : cases) {
        manager->Set(c.local, c.remote);
        for (int message : {platform::kMouseMove, 0x201 /* button down */}) {
            EXPECT_EQ(hooks.sendMouse(message, move(0, 0, 0, c.injected)), c.swallowed)
                << c.local << c.remote << c.injected;
        }
    }
    EXPECT_EQ(manager->State(), (Flags {true, true}));
}

TEST_F(PointerManager, EscOnThePhysicalKeyboardClearsBothFlags)
{
    const struct
    {
        const char *what;
        int message;
        std::uint32_t code;
        std::uint32_t flags;
        bool clears;
    } cases[] = {
        {"key down", platform::kKeyDown, platform::kKeyEscape, 0, true},
        {"auto-repeat", platform::kKeyDown, platform::kKeyEscape, 0, true},
        {"with Alt held", platform::kSystemKeyDown, platform::kKeyEscape, 0x20, true},
        {"injected", platform::kKeyDown, platform::kKeyEscape, platform::kKeyInjected, false},
        {"key up", 0x101, platform::kKeyEscape, 0, false},
        {"another key", platform::kKeyDown, 13, 0, false},
    };
    for (const auto &c : cases) {
        // Each case starts with both flags set and their event taken, so any event after the key
        // is the one the key caused.
        manager->Set(true, true);
        events.waitFor(1);
        events.take();
        hooks.sendKey(c.message, KeyHookRecord {.code = c.code, .flags = c.flags});
        if (c.clears) {
            EXPECT_EQ(events.waitFor(1), std::vector<Event> {state(false, false)}) << c.what;
            EXPECT_EQ(manager->State(), (Flags {false, false})) << c.what;
        } else {
            // No event is awaited here; only the flags are checked.
            EXPECT_EQ(manager->State(), (Flags {true, true})) << c.what;
        }
        events.take();
    }
    // Also when nothing was blocked.
    manager->Set(false, false);
    events.waitFor(1);
    events.take();
    // Esc publishes a state event even when it changes nothing.
    hooks.sendKey(platform::kKeyDown, KeyHookRecord {.code = platform::kKeyEscape});
    EXPECT_EQ(events.waitFor(1), std::vector<Event> {state(false, false)});
}

TEST_F(PointerManager, PositionEventsAreSpacedAndThinned)
{
    // Trace with m_last starting at 0: 1000 is reported, 1099 is 99 later and skipped, and 1100 is
    // reported. The injected move and the click give none. 0xFFFFFFF0 is reported; the moves 96
    // and 100 ms later are skipped and reported, giving four positions in all.
    hooks.sendMouse(platform::kMouseMove, move(1000, 10, 20));
    hooks.sendMouse(platform::kMouseMove, move(1099, 11, 21)); // too soon
    hooks.sendMouse(platform::kMouseMove, move(1100, 12, 22));
    hooks.sendMouse(platform::kMouseMove, move(1150, 0, 0, true)); // injected: no position
    hooks.sendMouse(0x201, move(1300, 0, 0)); // a click is no move
    // Across the wrap of the millisecond clock.
    hooks.sendMouse(platform::kMouseMove, move(0xFFFFFFF0u, 13, 23));
    hooks.sendMouse(platform::kMouseMove, move(0x00000050u, 14, 24)); // 96 ms later
    hooks.sendMouse(platform::kMouseMove, move(0x00000054u, 15, 25)); // 100 ms later
    EXPECT_EQ(events.waitFor(4),
        (std::vector<Event> {
            position(10, 20), position(12, 22), position(13, 23), position(15, 25)}));

    // None while the local flag is set.
    manager->SetLocal(true);
    // Swallowed because the local flag is set, so no position. The six events are the four
    // positions and the two SetLocal state events.
    EXPECT_TRUE(hooks.sendMouse(platform::kMouseMove, move(0x00010000u, 16, 26)));
    manager->SetLocal(false);
    EXPECT_EQ(events.waitFor(6).back(), state(false, false));
    const auto all = events.take();
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all[4], state(true, false));
}

TEST_F(PointerManager, SetLocalKeepsTheRemoteFlag)
{
    manager->Set(false, true);
    manager->SetLocal(true);
    EXPECT_EQ(events.waitFor(2), (std::vector<Event> {state(false, true), state(true, true)}));
}

TEST_F(PointerManager, AtMost64EventsWait)
{
    events.hold(true);
    manager->Set(true, false);
    // The pump has already taken the Set event, so the queue is empty when the loop starts.
    ASSERT_EQ(events.waitFor(1).size(), 1u); // the pump is inside the callback now
    // Only i = 0 to 63 fit the 64 places and the rest are dropped. i = 63 is odd, hence
    // state(false, false) comes last, with 65 events in all.
    for (int i = 0; i < 100; ++i)
        manager->SetLocal(i % 2 == 0);
    events.hold(false);
    const auto all = events.waitFor(1 + kEventQueue);
    EXPECT_EQ(all.size(), 1 + kEventQueue);
    EXPECT_EQ(all.back(), state(false, false)); // the 64th queued: i = 63
}

TEST_F(PointerManager, OneActiveManagerPerProcess)
{
    const ActiveFlags before = ActiveState();
    EXPECT_TRUE(before.active);

    platform::FakePointerHooks otherHooks;
    base::CancellationToken otherContext;
    // The busy check comes before any thread or install, so otherHooks stays untouched.
    auto second = Manager::New(
        otherContext, [](const Event &) {}, otherHooks);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "POINTER_MONITOR_BUSY");
    EXPECT_EQ(otherHooks.installs(), 0);

    SetActive(true, true);
    EXPECT_EQ(manager->State(), (Flags {true, true}));
    SetActiveRemote(false);
    EXPECT_EQ(events.waitFor(2), (std::vector<Event> {state(true, true), state(true, false)}));
    const ActiveFlags now = ActiveState();
    EXPECT_TRUE(now.active && now.local && !now.remote);

    // Ending the context clears the flags without an event and frees the slot.
    context.cancel();
    ASSERT_TRUE(waitFired(manager->Done()));
    EXPECT_EQ(manager->State(), (Flags {false, false}));
    EXPECT_FALSE(hooks.installed());
    EXPECT_FALSE(ActiveState().active);
    // Nothing swallows once the hooks are removed.
    EXPECT_FALSE(hooks.sendMouse(platform::kMouseMove, move(5000)));
    SetActive(true, true); // nothing to set
    EXPECT_EQ(manager->State(), (Flags {false, false}));
    // The stop callback clears the flags without publishing, so only the events of SetActive and
    // SetActiveRemote are recorded.
    EXPECT_EQ(events.take().size(), 2u);

    // The busy failure canceled only its own child token, so otherContext can start the next
    // manager.
    auto third = Manager::New(
        otherContext, [](const Event &) {}, otherHooks);
    ASSERT_TRUE(third);
    otherContext.cancel();
    EXPECT_TRUE(waitFired((*third)->Done()));
}

TEST(PointerManagerStart, AHookThatCannotBeInstalledLeavesNoManager)
{
    platform::FakePointerHooks hooks;
    hooks.setInstallError("hooks refused");
    base::CancellationToken context;
    auto refused = Manager::New(
        context, [](const Event &) {}, hooks);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "hooks refused");
    EXPECT_FALSE(ActiveState().active);

    // The failed New left the caller's context usable, so the same token starts a manager.
    hooks.setInstallError("");
    auto made = Manager::New(
        context, [](const Event &) {}, hooks);
    ASSERT_TRUE(made);
    context.cancel();
    EXPECT_TRUE(waitFired((*made)->Done()));
}

TEST(PointerManagerStart, TheSystemHooksSayUnsupported)
{
    EXPECT_FALSE(platform::SystemPointerHooks().supported());
    base::CancellationToken context;
    // Uses the default hooks argument; their install error is what New returns.
    auto made = Manager::New(context, [](const Event &) {});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "pointer hooks unsupported");
    EXPECT_FALSE(ActiveState().active);
}

} // namespace
} // namespace pointercontrol
