/*
 * Writes responses and events to one output as native frames, with a single mutex guarding both
 * the write and the failed flag. emit encodes a value, checks it against the frame limit and
 * writes it through writeLocked under the lock. A response that is too large is swapped for a
 * failure answer with the same id. After the first failed write, m_failed stays set and every
 * later write is skipped. The failure recorder and the write-failed callback run only after the
 * lock is released.
 */
#include "internal/desktopcore/emitter.h"

#include "internal/base/native_frame.h"
#include "internal/desktopcore/errors.h"

namespace desktopcore {

using base::json::Value;

Emitter::Emitter(base::ByteWriter &out, std::function<void()> onWriteFailed)
    : m_out(out)
    , m_onWriteFailed(std::move(onWriteFailed))
{ }

void Emitter::setFailureRecorder(FailureRecorder recorder)
{
    std::lock_guard lock(m_mutex);
    m_recorder = std::move(recorder);
}

bool Emitter::failed() const
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

void Emitter::record(const std::string &operation, const base::Error &error)
{
    FailureRecorder recorder;
    {
        std::lock_guard lock(m_mutex);
        // The recorder is copied under the lock and called outside it, so a recorder that calls
        // back into the emitter, such as failed(), does not deadlock on the non-recursive m_mutex.
        recorder = m_recorder;
    }
    if (recorder)
        recorder(operation, error);
}

Value MakeResponse(
    std::int64_t id, const base::Result<Value> &outcome, const std::optional<Value> &resultOnError)
{
    Value response = Value::object();
    response["id"] = id;
    if (outcome) {
        response["result"] = *outcome;
    } else {
        // On failure the answer still carries a result: null when resultOnError is empty.
        response["result"] = resultOnError.value_or(Value());
        response["error"] = safeError(outcome.error());
        response["diagnostic_cause"] = diagnosticKind(outcome.error());
    }
    return response;
}

bool Emitter::writeLocked(std::string_view body)
{
    if (m_failed)
        return false;
    // A failed write sets m_failed, and the check above then turns every later frame away.
    if (auto s = base::WriteNativeText(m_out, body); !s) {
        m_failed = true;
        return false;
    }
    return true;
}

bool Emitter::emit(const Value &object, const std::string &operation)
{
    std::string body = base::json::Encode(object);
    bool tooLarge = body.size() > base::kMaxNativeFrame;
    bool written = false;
    bool failedNow = false;
    {
        std::lock_guard lock(m_mutex);
        const bool wasFailed = m_failed;
        if (!tooLarge) {
            written = writeLocked(body);
        } else if (object.contains("id") && object["id"].is_number()) {
            // An answer that cannot be carried still gets an answer, so the caller is not left
            // waiting.
            const base::Error error("response too large");
            const auto id = object["id"].get<std::int64_t>();
            // The replacement is written, but written stays false, so the caller learns its own
            // value did not go out.
            writeLocked(base::json::Encode(MakeResponse(id, base::fail(error))));
        }
        // True only for the call whose write flipped m_failed, which is how onWriteFailed runs
        // once.
        failedNow = !wasFailed && m_failed;
    }
    if (tooLarge)
        record(operation, base::Error("frame too large"));
    if (failedNow && m_onWriteFailed)
        m_onWriteFailed();
    return written;
}

bool Emitter::emitText(std::string_view body, const std::string &operation)
{
    // Checked before taking the lock, and there is no replacement answer here because this text is
    // never a response.
    if (body.size() > base::kMaxNativeFrame) {
        record(operation, base::Error("frame too large"));
        return false;
    }
    bool written = false;
    bool failedNow = false;
    {
        std::lock_guard lock(m_mutex);
        const bool wasFailed = m_failed;
        written = writeLocked(body);
        failedNow = !wasFailed && m_failed;
    }
    if (failedNow && m_onWriteFailed)
        m_onWriteFailed();
    return written;
}

} // namespace desktopcore
