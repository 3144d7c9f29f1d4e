/*
 * Keeps the placement and the injected errors behind one mutex; a non-empty error string makes the
 * matching call fail until it is set back to empty.
 */
#pragma once

// Wallpaper for tests: a placement in memory, calls that can be made to fail, and a count of
// every change. Thread-safe.

#include "internal/platform/wallpaper.h"

#include <mutex>
#include <vector>

namespace platform {

class FakeWallpaper : public Wallpaper
{
public:
    // Starts at "zoom", the value the GNOME test expects as the schema default.
    explicit FakeWallpaper(std::string placement = "zoom")
        : m_placement(std::move(placement))
    { }

    base::Result<std::string> placement() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_readError.empty())
            return base::fail(m_readError);
        return m_placement;
    }
    base::Status setPlacement(std::string_view placement) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_writeError.empty())
            return base::fail(m_writeError);
        m_placement = placement;
        // Only successful writes are recorded, one entry each, even when the value does not
        // change.
        m_changes.emplace_back(placement);
        return {};
    }

    void failReads(std::string error)
    {
        std::lock_guard lock(m_mutex);
        m_readError = std::move(error);
    }
    void failWrites(std::string error)
    {
        std::lock_guard lock(m_mutex);
        m_writeError = std::move(error);
    }
    std::string current()
    {
        std::lock_guard lock(m_mutex);
        return m_placement;
    }
    std::vector<std::string> changes()
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy so callers can inspect it without holding the lock.
        return m_changes;
    }

private:
    std::mutex m_mutex;
    std::string m_placement;
    std::string m_readError;
    std::string m_writeError;
    std::vector<std::string> m_changes;
};

} // namespace platform
