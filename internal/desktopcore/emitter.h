#pragma once

// The one writer of the core's standard output. Every response and event goes through it as one
// native frame under one mutex, from any thread.

#include "internal/base/io.h"
#include "internal/base/json.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace desktopcore {

class Emitter
{
public:
    using FailureRecorder = std::function<void(const std::string &operation, const base::Error &)>;

    // onWriteFailed runs (once) when writing to the output actually fails.
    Emitter(base::ByteWriter &out, std::function<void()> onWriteFailed);

    // Records the frames that could not be written as given (answers that had to be replaced,
    // events dropped). The code that produces events records the failures they report.
    void setFailureRecorder(FailureRecorder recorder);

    // Writes one event or response. A response (it has an "id") whose frame would be too large
    // is replaced by an OPERATION_FAILED answer for the same id; such an event is dropped. Both
    // are recorded as failures under `operation` (the command, for responses); neither ends the
    // core. Returns false when the frame was not written as given.
    bool emit(const base::json::Value &object, const std::string &operation = "emit");
    // Writes one event already encoded by the writer (never a response): the same frame as emit
    // gives for its value, and dropped and recorded the same way when too large.
    bool emitText(std::string_view body, const std::string &operation = "emit");

    bool failed() const;

private:
    void record(const std::string &operation, const base::Error &error);
    bool writeLocked(std::string_view body);

    base::ByteWriter &m_out;
    std::function<void()> m_onWriteFailed;
    FailureRecorder m_recorder;
    mutable std::mutex m_mutex;
    bool m_failed = false;
};

// Builds a response object: id, result, and on failure error and diagnostic_cause.
// On failure the result is null unless resultOnError gives the value the answer still carries.
base::json::Value MakeResponse(std::int64_t id, const base::Result<base::json::Value> &outcome,
    const std::optional<base::json::Value> &resultOnError = {});

} // namespace desktopcore
