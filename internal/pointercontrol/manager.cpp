/*
 * New claims the process-wide slot by compare-and-swap, starts the hook thread and waits for its
 * install report, then starts the pump and registers the stop callback. The hook thread runs the
 * platform loop; its mouse and key callbacks read the atomic flags and push events into the
 * bounded queue under m_mutex. The pump drains that queue into the callback. Canceling the context
 * ends both threads, and whichever brings m_running to zero fires m_done.
 */
#include "internal/pointercontrol/manager.h"

#include "internal/base/thread_reaper.h"

#include <future>
#include <thread>

namespace pointercontrol {
namespace {

// The active manager of the process; changed only by compare-and-swap.
std::atomic<std::shared_ptr<Manager>> g_active;

// Blocks with no time limit until token fires. The callback owns the promise through a shared_ptr,
// and the callback is removed once the wait is over.
void waitFired(const base::CancellationToken &token)
{
    auto fired = std::make_shared<std::promise<void>>();
    auto future = fired->get_future();
    const auto id = token.onCancel([fired] { fired->set_value(); });
    future.wait();
    token.removeCallback(id);
}

} // namespace

Manager::Manager(base::CancellationToken context, Callback callback, platform::PointerHooks &hooks)
    : m_context(std::move(context))
    , m_callback(std::move(callback))
    , m_hooks(hooks)
{ }

Manager::~Manager()
{
    // Removed first, since the stop callback holds a raw pointer to this manager.
    m_context.removeCallback(m_stopId);
    // Both threads hold a reference until their end, so each has ended or is ending here; the
    // one that dropped the last reference is joined once it is out.
    base::JoinOrHandOver(m_hookThread);
    base::JoinOrHandOver(m_pumpThread);
}

base::Result<std::shared_ptr<Manager>> Manager::New(
    base::CancellationToken context, Callback callback, platform::PointerHooks &hooks)
{
    // A child token, so canceling the caller's token reaches the manager's threads.
    std::shared_ptr<Manager> manager(new Manager(context.child(), std::move(callback), hooks));
    std::shared_ptr<Manager> none;
    // Succeeds only when the slot is empty; otherwise no thread has been started for this manager.
    if (!g_active.compare_exchange_strong(none, manager)) {
        manager->m_context.cancel();
        return base::fail("POINTER_MONITOR_BUSY");
    }

    auto report = std::make_shared<std::promise<base::Status>>();
    auto started = report->get_future();
    manager->m_hookThread = std::thread([manager, report] {
        manager->hookThread([report](base::Status s) { report->set_value(std::move(s)); });
    });
    if (auto s = started.get(); !s) {
        manager->m_context.cancel();
        // After its report, the hook thread cancels, empties the slot and calls partEnded itself.
        // This call stands in for the pump, so the two calls bring m_running from 2 to 0, and
        // waitFired returns only once the slot is empty.
        manager->partEnded(); // the pump never ran
        waitFired(manager->m_done);
        return base::fail(s.error());
    }

    manager->m_pumpThread = std::thread([manager] { manager->pump(); });
    // A raw pointer, because a shared_ptr stored in the manager's own token would keep the manager
    // alive; the destructor removes this callback.
    Manager *raw = manager.get();
    manager->m_stopId = manager->m_context.onCancel([raw] {
        raw->m_local = false;
        raw->m_remote = false;
        raw->m_hooks.quit();
        // Notified under the mutex so the pump cannot test its predicate and then miss this
        // wake-up.
        std::lock_guard lock(raw->m_mutex);
        raw->m_wake.notify_all();
    });
    return manager;
}

void Manager::hookThread(std::function<void(base::Status)> report)
{
    auto installed = m_hooks.install(*this);
    const bool ok = installed.has_value();
    report(std::move(installed));
    if (ok)
        m_hooks.loop();
    // Reached when install failed or the loop ended. Canceling stops the pump, and the slot is
    // emptied only if it still holds this manager.
    m_context.cancel();
    std::shared_ptr<Manager> self = shared_from_this();
    g_active.compare_exchange_strong(self, nullptr);
    partEnded();
}

void Manager::pump()
{
    for (;;) {
        Event event;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_context.isCanceled() || !m_events.empty(); });
            // Cancellation wins over queued events, which are discarded. The callback runs outside
            // the lock, so publish never waits on it.
            if (m_context.isCanceled()) {
                m_events.clear();
                break;
            }
            event = m_events.front();
            m_events.pop_front();
        }
        try {
            m_callback(event);
        } catch (...) {
            // A failing receiver must not stop the events of the others.
        }
    }
    partEnded();
}

void Manager::partEnded()
{
    // m_running starts at 2; the atomic decrement lets exactly one caller see zero.
    if (--m_running == 0)
        m_done.cancel();
}

void Manager::publish(const Event &event)
{
    std::lock_guard lock(m_mutex);
    if (m_events.size() >= kEventQueue)
        return;
    m_events.push_back(event);
    m_wake.notify_one();
}

void Manager::Set(bool local, bool remote)
{
    m_local = local;
    m_remote = remote;
    publish(Event {.Local = local, .Remote = remote});
}

void Manager::SetLocal(bool local)
{
    m_local = local;
    publish(Event {.Local = local, .Remote = m_remote});
}

Flags Manager::State() const
{
    return {m_local, m_remote};
}

bool Manager::mouse(int message, const platform::MouseHookRecord &record)
{
    // Returning true swallows the input. Injected input follows the remote flag and physical input
    // the local flag; only unswallowed physical moves report positions.
    if (record.flags & platform::kMouseInjected)
        return m_remote;
    if (m_local)
        return true;
    if (message == platform::kMouseMove) {
        // Unsigned difference, so the spacing holds across the wrap of the millisecond clock.
        const std::uint32_t last = m_last;
        // Example: with last 0xFFFFFFF0, time 0x54 gives 0x64 = 100, so the move is reported; time
        // 0x50 gives 96 and is skipped.
        if (record.time - last >= kPositionSpacingMs) {
            m_last = record.time;
            publish(Event {.Position = true, .X = record.x, .Y = record.y});
        }
    }
    return false;
}

void Manager::key(int message, const platform::KeyHookRecord &record)
{
    if ((message != platform::kKeyDown && message != platform::kSystemKeyDown)
        || record.code != platform::kKeyEscape || (record.flags & platform::kKeyInjected)) {
        return;
    }
    // Clears and publishes even when both flags are already false; the key itself is passed on in
    // every case.
    m_local = false;
    m_remote = false;
    publish(Event {});
}

ActiveFlags ActiveState()
{
    const std::shared_ptr<Manager> active = g_active.load();
    if (!active)
        return {};
    const Flags flags = active->State();
    return {true, flags.local, flags.remote};
}

void SetActive(bool local, bool remote)
{
    if (const std::shared_ptr<Manager> active = g_active.load())
        active->Set(local, remote);
}

void SetActiveRemote(bool remote)
{
    if (const std::shared_ptr<Manager> active = g_active.load()) {
        active->m_remote = remote;
        active->publish(Event {.Local = active->m_local, .Remote = remote});
    }
}

} // namespace pointercontrol
