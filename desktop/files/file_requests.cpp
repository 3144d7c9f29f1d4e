/*
 * Paces and carries the requests of the file protocol. A session's RequestPacer keeps the send
 * times of the last window, shared by every request of that session, plus a hold set when the host
 * answers RATE_LIMITED. sendOnce waits for a turn, tags the frame with protocol, a fresh id and
 * op, registers a Completion under that id, and awaits it. Receive completes it with the host's
 * message, a timer completes it empty after kRequestTimeout, and cancellation or Close completes
 * it empty too; judge turns the result into a value or a failure. The pending map sits behind a
 * mutex in a shared State, so requests still waiting survive the channel.
 */
#include "desktop/files/file_requests.h"

#include "desktop/files/guard_text.h"
#include "desktop/shell/completion.h"
#include "internal/base/clock.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

namespace desktop::files {

using namespace std::chrono_literals;

RequestPacer::RequestPacer(base::Clock &clock, int limit, std::chrono::milliseconds window)
    : m_clock(clock)
    , m_state(std::make_shared<State>(State {std::max(limit, 1), window, {}, {}}))
{ }

QCoro::Task<bool> RequestPacer::TurnAsync(base::CancellationToken token)
{
    std::shared_ptr<State> state = m_state;
    // The state is held by the coroutine itself, but the clock is only referenced, so it must
    // outlive every turn.
    base::Clock &clock = m_clock;
    while (!token.isCanceled()) {
        const auto now = clock.steadyNow();
        // Example: with limit 2, a 1000 ms window, sends at 0 and 300 and now at 500, the window
        // is full, next is 1000 and the wait is 500 ms. At 1000 the send at 0 drops out.
        while (!state->sent.empty() && state->sent.front() + state->window <= now)
            state->sent.pop_front();
        auto next = state->heldUntil;
        if (static_cast<int>(state->sent.size()) >= state->limit)
            next = std::max(next, state->sent.front() + state->window);
        // After each sleep the loop recomputes, because another request may have taken the freed
        // slot or Limited may have moved the hold.
        if (next <= now) {
            state->sent.push_back(now);
            co_return true;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        // g++ 12 mishandles a co_await inside a condition: the result is taken first.
        const bool waited = co_await clock.sleep(wait, token);
        // A false result from sleep means the token was cancelled, so no turn is taken.
        if (!waited)
            co_return false;
    }
    co_return false;
}

void RequestPacer::Limited()
{
    // Holds every request of the session for one whole window from now.
    m_state->heldUntil = m_clock.steadyNow() + m_state->window;
}

FileSession::FileSession(base::Clock &clock)
    : m_pacer(clock)
{ }

using Answer = Completion<std::optional<Value>>;

struct FileChannel::State
{
    mutable std::mutex mutex;
    std::map<std::int32_t, std::shared_ptr<Answer>> pending;

    void put(std::int32_t id, std::shared_ptr<Answer> answer)
    {
        std::lock_guard lock(mutex);
        pending[id] = std::move(answer);
    }
    // An entry is erased only if it is still this request's, so a later request registered under
    // the same id keeps its own.
    void forget(std::int32_t id, const std::shared_ptr<Answer> &answer)
    {
        std::lock_guard lock(mutex);
        auto it = pending.find(id);
        if (it != pending.end() && it->second == answer)
            pending.erase(it);
    }
    // Removes the entry, so a second reply with the same id finds nothing.
    std::shared_ptr<Answer> take(std::int32_t id)
    {
        std::lock_guard lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end())
            return nullptr;
        auto answer = std::move(it->second);
        pending.erase(it);
        return answer;
    }
};

namespace {

QCoro::Task<void> expireAfter(base::Clock &clock, std::chrono::milliseconds timeout,
    base::CancellationToken stop, std::shared_ptr<Answer> answer)
{
    // A false result means the timer token was cancelled because the answer arrived or the channel
    // closed, so nothing is completed here.
    const bool elapsed = co_await clock.sleep(timeout, stop);
    if (elapsed)
        answer->Complete(std::nullopt);
}

Outcome<Value> judge(const std::optional<Value> &answer, bool closed)
{
    // An empty answer is reported as cancelled when the channel is closing, and as a timeout
    // otherwise.
    if (!answer) {
        if (closed)
            return Fail(CanceledFailure());
        return Fail(Failure(FailureKind::Timeout, "file request timed out"));
    }
    if (auto ok = BoolOf(*answer, "ok"); ok && *ok)
        return *answer;
    // A missing or non-boolean "ok" counts as failure. The host's error string becomes the
    // message, or TRANSFER_FAILED when it has none.
    auto error = StringOf(*answer, "error");
    return Fail(IoFailure(error ? error->toStdString() : std::string("TRANSFER_FAILED")));
}

// One send of a request under a new id, and its answer.
QCoro::Task<Outcome<Value>> sendOnce(std::shared_ptr<FileSession> session,
    std::shared_ptr<FileChannel::State> state, FileChannel::Send send,
    base::CancellationToken closing, std::string op, PeerFrame frame)
{
    const bool turn = co_await session->Pacer().TurnAsync(closing);
    if (!turn)
        co_return Fail(CanceledFailure());
    const std::int32_t id = session->NextId();
    frame.emplace_back("protocol", kFilesProtocol);
    frame.emplace_back("id", id);
    frame.emplace_back("op", op);
    auto answer = std::make_shared<Answer>();
    state->put(id, answer);
    // Cancelling the closing token completes the answer empty, so the await below ends.
    const auto closed = closing.onCancel([answer] { answer->Complete(std::nullopt); });
    const bool sent = co_await send(std::move(frame));
    // When the send fails no reply can come, so the request is unregistered at once.
    if (!sent) {
        closing.removeCallback(closed);
        state->forget(id, answer);
        co_return Fail(IoFailure("TRANSFER_FAILED"));
    }
    // A child token, so closing the channel also stops the timer. It is cancelled once any answer
    // arrives.
    base::CancellationToken timer = closing.child();
    auto expiry = expireAfter(session->Clock(), kRequestTimeout, timer, answer);
    std::optional<Value> reply = co_await *answer;
    timer.cancel();
    closing.removeCallback(closed);
    state->forget(id, answer);
    // Awaits the timer coroutine so that no sleep outlives this request.
    co_await std::move(expiry);
    Outcome<Value> result = judge(reply, closing.isCanceled());
    if (!result && result.error().Message() == "RATE_LIMITED")
        session->Pacer().Limited();
    co_return result;
}

} // namespace

FileChannel::FileChannel(std::shared_ptr<FileSession> session, Send send)
    : m_session(std::move(session))
    , m_send(std::move(send))
    , m_state(std::make_shared<State>())
{ }

FileChannel::~FileChannel()
{
    Close();
}

QCoro::Task<Outcome<Value>> FileChannel::Rpc(std::string op, PeerFrame payload)
{
    // Copies: the window may go while its requests wait; they then end cancelled.
    std::shared_ptr<FileSession> session = m_session;
    std::shared_ptr<State> state = m_state;
    Send send = m_send;
    base::CancellationToken closing = m_closing;
    Outcome<Value> result = co_await sendOnce(session, state, send, closing, op, payload);
    // The host refused it unread because its window was full: the pacer now holds every
    // request of the session until the window has turned, so one more try goes through.
    if (!result && result.error().Message() == "RATE_LIMITED" && !closing.isCanceled())
        result = co_await sendOnce(session, state, send, closing, op, std::move(payload));
    co_return result;
}

void FileChannel::Receive(const Value &message)
{
    const auto id = IntegerOf(message, "id");
    // A missing or non-integer id, or one outside the int32 range, is ignored.
    if (!id || *id < std::numeric_limits<std::int32_t>::min()
        || *id > std::numeric_limits<std::int32_t>::max())
        return;
    if (auto answer = m_state->take(static_cast<std::int32_t>(*id)))
        answer->Complete(message);
}

void FileChannel::Close()
{
    m_closing.cancel();
    std::map<std::int32_t, std::shared_ptr<Answer>> pending;
    {
        std::lock_guard lock(m_state->mutex);
        // Swapped out under the lock, then completed outside it, so completions run without
        // holding the mutex.
        pending.swap(m_state->pending);
    }
    for (auto &[id, answer] : pending)
        answer->Complete(std::nullopt);
}

std::size_t FileChannel::Pending() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->pending.size();
}

std::optional<std::int64_t> IntegerOf(const Value &object, const char *key)
{
    const Value *value = base::json::FindKey(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // An unsigned value above the int64 maximum is clamped to that maximum.
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // A float counts only if it is integral and lies within about ±9.2e18: 3.0 gives 3, while
        // 3.5 and the string "3" give nothing.
        if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -9.2e18 && d < 9.2e18)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<QString> StringOf(const Value &object, const char *key)
{
    const Value *value = base::json::FindKey(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

std::optional<bool> BoolOf(const Value &object, const char *key)
{
    const Value *value = base::json::FindKey(object, key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

} // namespace desktop::files
