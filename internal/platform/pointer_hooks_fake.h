#pragma once

// PointerHooks for tests: the test plays the system and delivers mouse and key events, which
// reach the sink on the test's thread while the hooks are installed. Installing can be made
// to fail. Thread-safe.

#include "internal/platform/pointer_hooks.h"

#include <condition_variable>
#include <mutex>
#include <string>

namespace platform {

class FakePointerHooks : public PointerHooks
{
public:
    bool supported() const override { return true; }

    base::Status install(PointerHookSink &sink) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_installError.empty())
            return base::fail(m_installError);
        m_sink = &sink;
        m_quit = false;
        ++m_installs;
        return {};
    }

    void loop() override
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_quit; });
        // Hooks come off only once no event is being delivered.
        m_changed.wait(lock, [this] { return m_delivering == 0; });
        m_sink = nullptr;
        m_changed.notify_all();
    }

    void quit() override
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_changed.notify_all();
    }

    // The system's side: true when the event was swallowed. Without hooks everything passes.
    bool sendMouse(int message, const MouseHookRecord &record)
    {
        PointerHookSink *sink = enter();
        if (!sink)
            return false;
        const bool swallowed = sink->mouse(message, record);
        leave();
        return swallowed;
    }
    void sendKey(int message, const KeyHookRecord &record)
    {
        if (PointerHookSink *sink = enter()) {
            sink->key(message, record);
            leave();
        }
    }

    void setInstallError(std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_installError = std::move(text);
    }
    bool installed() const
    {
        std::lock_guard lock(m_mutex);
        return m_sink != nullptr;
    }
    int installs() const
    {
        std::lock_guard lock(m_mutex);
        return m_installs;
    }

private:
    PointerHookSink *enter()
    {
        std::lock_guard lock(m_mutex);
        if (m_sink)
            ++m_delivering;
        return m_sink;
    }
    void leave()
    {
        std::lock_guard lock(m_mutex);
        --m_delivering;
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    PointerHookSink *m_sink = nullptr;
    bool m_quit = true;
    int m_delivering = 0;
    int m_installs = 0;
    std::string m_installError;
};

} // namespace platform
