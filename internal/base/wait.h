#pragma once

// One-shot signals that any thread may fire, and a wait for the first of several signals or a
// time limit that resumes on the waiting thread.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <vector>

namespace base {

// Fires at most once; firing again does nothing. Thread-safe; copies share one signal.
class OneShot
{
public:
    void fire() const { m_token.cancel(); }
    bool fired() const { return m_token.isCanceled(); }
    // Canceled once fired: for waits and callbacks.
    const CancellationToken &token() const { return m_token; }

private:
    CancellationToken m_token;
};

// Resumes on the calling thread, which needs a Qt event loop, once any of the tokens is canceled
// (false) or the limit has passed on the clock (true). Without a limit only the tokens end the
// wait. A canceled token reaches the waiter through its event loop, never inside cancel(), so
// that whoever cancels is not overtaken by the waiter; on a thread without an event loop a wait
// without a limit ends at once (false).
QCoro::Task<bool> waitAny(Clock &clock, std::optional<std::chrono::milliseconds> limit,
    std::vector<CancellationToken> tokens);
// The same for one to three tokens, so that callers need no braced list inside an await.
QCoro::Task<bool> waitAny(Clock &clock, std::optional<std::chrono::milliseconds> limit,
    CancellationToken a, std::optional<CancellationToken> b = std::nullopt,
    std::optional<CancellationToken> c = std::nullopt);

// The same for a wait that its owner ends as it goes, when the event loop may never run again
// (the owner's last act in a test or on a thread that then finishes): a wait left for the loop
// would stay suspended for good, with whatever its frame holds. `end` is the owner's token;
// canceled on the waiting thread it resumes the wait at once, inside cancel(), which answers
// false. Canceled on another thread it acts as the other tokens do. The waiter must bear being
// resumed inside that cancel().
QCoro::Task<bool> waitAnyOrEnd(Clock &clock, std::optional<std::chrono::milliseconds> limit,
    CancellationToken end, std::vector<CancellationToken> tokens = {});

} // namespace base
