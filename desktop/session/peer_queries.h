#pragma once

// Questions a session asks the host's peer services (copy context, clipboard readiness): each
// carries a fresh 32-hex-digit id, and the answer with the same id completes it. A query waits
// at most its time-out, counted from the end of its send, and ends at once when the session's
// token is cancelled; late and repeated answers are ignored.
//
// Threads: the owner's thread (it needs an event loop: answers resume the waiter through it).
// Queries still waiting when the table is destroyed end with none through their token.

#include "internal/base/cancel.h"
#include "internal/base/json.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace base {
class Clock;
}

namespace desktop {

class PeerQueries
{
public:
    using Value = base::json::Value;
    // Sends the frame built for the id; the query's clock starts when it completes.
    using Send = std::function<QCoro::Task<void>(const std::string &id)>;

    explicit PeerQueries(base::Clock &clock);
    ~PeerQueries();
    PeerQueries(const PeerQueries &) = delete;
    PeerQueries &operator=(const PeerQueries &) = delete;

    // 32 lower-case hexadecimal digits from the random source.
    static std::string NewId();

    QCoro::Task<std::optional<Value>> QueryAsync(
        Send send, std::chrono::milliseconds timeout, base::CancellationToken token);
    // Hands an answer to the query waiting for its id; false when none waits.
    bool Complete(const std::string &id, const Value &frame);
    std::size_t Pending() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    base::Clock &m_clock;
};

} // namespace desktop
