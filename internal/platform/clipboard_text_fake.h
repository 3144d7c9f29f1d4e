#pragma once

// A settable ClipboardText for tests. Thread-safe: readers may run on other threads while the
// test changes the text.

#include "internal/platform/clipboard_text.h"

#include <mutex>

namespace platform {

class FakeClipboardText : public ClipboardText
{
public:
    base::Result<std::optional<std::string>> readText() override
    {
        std::lock_guard lock(m_mutex);
        ++m_reads;
        if (!m_error.empty())
            return base::fail(m_error);
        return m_text;
    }

    // nullopt: the clipboard holds no text.
    void setText(std::optional<std::string> text)
    {
        std::lock_guard lock(m_mutex);
        m_text = std::move(text);
        m_error.clear();
    }
    // Every read fails with this error until setText().
    void setError(std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_error = std::move(text);
    }
    int reads() const
    {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_text;
    std::string m_error;
    int m_reads = 0;
};

} // namespace platform
