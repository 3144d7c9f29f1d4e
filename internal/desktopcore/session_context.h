#pragma once

// The context of one controller session: a child of the core's context that any of the
// session's tasks can end, once, and that remembers why when it ended by a failure.
//
// Ending is safe from any thread and may happen any number of times; only the first end counts
// (the end of the core's context included, which carries no error). Callbacks registered on
// token() run on the thread that ends the context, so work bound to a thread must be posted
// there.

#include "internal/base/cancel.h"
#include "internal/base/result.h"

#include <mutex>
#include <optional>

namespace desktopcore {

class SessionContext
{
public:
    explicit SessionContext(const base::CancellationToken &parent)
        : m_token(parent.child())
    { }
    SessionContext(const SessionContext &) = delete;
    SessionContext &operator=(const SessionContext &) = delete;

    // Ends the session. error says why when a failure ended it; it is kept only when this is
    // the first end.
    void end(std::optional<base::Error> error = std::nullopt)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_ended || m_token.isCanceled())
                return;
            m_ended = true;
            m_error = std::move(error);
        }
        m_token.cancel();
    }

    bool ended() const { return m_token.isCanceled(); }
    // Canceled when the session ends, for waits and callbacks.
    const base::CancellationToken &token() const { return m_token; }
    // The failure that ended the session, if one did.
    std::optional<base::Error> error() const
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

private:
    base::CancellationToken m_token;
    mutable std::mutex m_mutex;
    bool m_ended = false;
    std::optional<base::Error> m_error;
};

} // namespace desktopcore
