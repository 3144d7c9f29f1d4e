#pragma once

// PointerSource for tests: the test plays the devices and emits events, which reach the
// callback on the test's thread while the source runs. Starting can be made to fail.
// Thread-safe.

#include "internal/platform/pointer_source.h"

#include <mutex>
#include <string>

namespace platform {

class FakePointerSource : public PointerSource
{
public:
    // The state a test keeps after the overlay took the source over.
    struct Shared
    {
        std::mutex mutex;
        std::string startError;
        PointerSourceCallback callback;
        int starts = 0;
        int stops = 0;
    };

    explicit FakePointerSource(std::shared_ptr<Shared> shared = std::make_shared<Shared>())
        : m_shared(std::move(shared))
    { }
    ~FakePointerSource() override { stop(); }

    base::Status start(PointerSourceCallback callback) override
    {
        std::lock_guard lock(m_shared->mutex);
        if (!m_shared->startError.empty())
            return base::fail(m_shared->startError);
        m_shared->callback = std::move(callback);
        ++m_shared->starts;
        m_running = true;
        return {};
    }

    void stop() override
    {
        std::lock_guard lock(m_shared->mutex);
        if (!m_running)
            return;
        m_running = false;
        m_shared->callback = nullptr;
        ++m_shared->stops;
    }

    // Delivers one event to the running source, if any; false when none runs.
    static bool emit(Shared &shared, PointerOrigin origin)
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.callback)
            return false;
        shared.callback(origin);
        return true;
    }

private:
    std::shared_ptr<Shared> m_shared;
    bool m_running = false;
};

} // namespace platform
