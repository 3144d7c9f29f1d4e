/*
 * Parses an event stream a fragment at a time. feed splits the bytes into lines, keeping a partial
 * line in m_line across calls and remembering a trailing CR so that an LF opening the next
 * fragment is skipped. processLine gathers data, type, id and retry into member state and appends
 * an event on each blank line. failWith records the first error and clears the buffers, and every
 * later feed returns that error.
 */
#include "internal/net/sse_reader.h"

#include <algorithm>

namespace net {

SseReader::SseReader(SseLimits limits)
    : m_limits(limits)
{ }

base::Status SseReader::failWith(std::string text)
{
    m_error = base::Error(std::move(text));
    // Dropping the buffered line and data means a failed reader holds no partial event.
    m_line.clear();
    m_data.clear();
    return base::fail(*m_error);
}

base::Status SseReader::feed(std::string_view bytes, std::vector<SseEvent> &events)
{
    // Once failed, the reader stays failed; further bytes are not looked at.
    if (m_error)
        return base::fail(*m_error);
    while (!bytes.empty()) {
        if (m_afterCr) {
            m_afterCr = false;
            // An LF right after a CR that ended the last line, even one from the previous
            // fragment, completes that same line end.
            if (bytes.front() == '\n') {
                bytes.remove_prefix(1);
                continue;
            }
        }
        const std::size_t end = bytes.find_first_of("\r\n");
        // With no line end, npos is larger than the size, so the whole fragment is taken into
        // m_line.
        const std::size_t take = std::min(end, bytes.size());
        // The cap is checked before the line ends. With a cap of 10, "data: 12345" is 11 bytes and
        // fails while still unterminated.
        if (m_line.size() + take > m_limits.maxLineBytes)
            return failWith("event line too long");
        m_line.append(bytes.substr(0, take));
        if (end == std::string_view::npos)
            break;
        m_afterCr = bytes[end] == '\r';
        bytes.remove_prefix(end + 1);
        if (auto status = processLine(events); !status)
            return status;
        m_line.clear();
    }
    return {};
}

base::Status SseReader::processLine(std::vector<SseEvent> &events)
{
    // This is a view into m_line, so m_line must not change until feed clears it after this
    // returns.
    std::string_view line = m_line;
    if (m_firstLine) {
        m_firstLine = false;
        if (line.starts_with("\xEF\xBB\xBF"))
            line.remove_prefix(3);
    }
    if (line.empty()) {
        if (!m_data.empty()) {
            m_data.pop_back(); // the LF added after the last data line
            // The id is copied, not moved, because it carries over to later events.
            events.push_back({m_eventType.empty() ? "message" : std::move(m_eventType),
                std::move(m_data), m_lastEventId});
        }
        // Type and data are reset even when nothing was dispatched, so an event with a type but no
        // data is dropped.
        m_data.clear();
        m_eventType.clear();
        return {};
    }
    if (line.front() == ':')
        return {};

    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = line.substr(colon + 1);
        if (value.starts_with(' '))
            value.remove_prefix(1);
    }

    if (field == "data") {
        // The +1 counts the LF joiner. With a cap of 8, "1234" needs 5 bytes, then "5678" would
        // bring it to 10 and fails.
        if (m_data.size() + value.size() + 1 > m_limits.maxEventBytes)
            return failWith("event too large");
        m_data.append(value);
        m_data.push_back('\n');
    } else if (field == "event") {
        m_eventType = value;
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos)
            m_lastEventId = value;
    } else if (field == "retry") {
        // The nine-digit limit keeps stoll well within range. A value that is not all digits
        // leaves the previous retry in place.
        const bool digits = !value.empty() && value.size() <= 9
            && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits)
            m_retry = std::chrono::milliseconds(std::stoll(std::string(value)));
    }
    return {};
}

} // namespace net
