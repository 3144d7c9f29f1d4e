#pragma once

// Server-sent events, parsed from a byte stream without I/O.
//
// Follows the event-stream rules browsers use: lines end with CR LF, LF or CR (also when a
// fragment boundary splits CR LF), "data" lines are joined with LF, a blank line dispatches,
// lines starting with ':' are comments, a field without a colon has an empty value and one
// space after the colon is dropped. The last event id persists across events. An event that
// is not finished when the stream ends is never dispatched.
//
// Lines and events are capped so that a misbehaving server cannot make us buffer without end;
// once a cap is exceeded the reader stays failed.

#include "internal/base/result.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct SseEvent
{
    std::string event; // "message" when the event names no type
    std::string data;
    std::string id; // the last event id seen so far in the stream

    bool operator==(const SseEvent &) const = default;
};

struct SseLimits
{
    std::size_t maxLineBytes = 64 * 1024;
    std::size_t maxEventBytes = 1024 * 1024; // joined data of one event
};

class SseReader
{
public:
    explicit SseReader(SseLimits limits = {});

    // Parses the bytes and appends every event they complete. Events completed before a
    // failure in the same call are still appended.
    base::Status feed(std::string_view bytes, std::vector<SseEvent> &events);

    const std::string &lastEventId() const { return m_lastEventId; }
    // The reconnection delay the server asked for with "retry:", if any.
    std::optional<std::chrono::milliseconds> retry() const { return m_retry; }

private:
    base::Status processLine(std::vector<SseEvent> &events);
    base::Status failWith(std::string text);

    SseLimits m_limits;
    std::string m_line;
    std::string m_data;
    std::string m_eventType;
    std::string m_lastEventId;
    std::optional<std::chrono::milliseconds> m_retry;
    std::optional<base::Error> m_error;
    bool m_afterCr = false; // a CR ended the last line; a LF right after it belongs to it
    bool m_firstLine = true; // a byte order mark may open the stream
};

} // namespace net
