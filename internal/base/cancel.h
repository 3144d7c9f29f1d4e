#pragma once

// Cancellation passed down to long operations. A CancellationToken is a cheap handle: copies
// share one state, and cancel() through any copy is seen by all. Thread-safe.
//
// Callbacks registered with onCancel() run once, on the thread that calls cancel(), in the
// order they were registered; a callback registered after cancellation runs at once on the
// registering thread. removeCallback() waits for the callback to finish if another thread is
// running it right now, so after it returns the callback's captures may be destroyed.
// Callbacks must not throw. A callback may drop every copy of the token, even the one whose
// cancel() is running it.

#include <cstdint>
#include <functional>
#include <memory>

namespace base {

class CancellationToken
{
public:
    using CallbackId = std::uint64_t;

    // A fresh token that is not canceled.
    CancellationToken();

    void cancel() const;
    bool isCanceled() const;

    // Returns 0 when the callback already ran because the token was canceled.
    CallbackId onCancel(std::function<void()> callback) const;
    // True when the callback was removed before it ran; unknown ids are ignored.
    bool removeCallback(CallbackId id) const;

    // A token canceled together with this one, and which can also be canceled on its own
    // without touching this one.
    CancellationToken child() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace base
