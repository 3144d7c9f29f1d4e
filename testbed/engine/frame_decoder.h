#pragma once

// Byte-fed reader of native frames (a 4-byte little-endian length from 1 to 1048576, then one
// JSON object), for pipes and sockets served from an event loop where the blocking ReadNative
// does not fit. The engines use it on their direct channel; tests use it on the engines' output.
//
// A bad length or a body that is not one JSON object breaks the stream for good: every later
// feed() returns the same error. Nothing beyond the frame being assembled is held.

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

class FrameDecoder
{
public:
    explicit FrameDecoder(std::size_t maxBody = 1048576);

    // Appends bytes and moves every frame they complete into `out`, in order.
    base::Status feed(std::string_view bytes, std::vector<base::json::Value> &out);
    // Whether part of a frame is held; at the end of the stream that means it was cut short.
    bool hasPartialFrame() const { return m_buffer.size() > m_pos; }

private:
    std::size_t m_maxBody;
    std::string m_buffer;
    std::size_t m_pos = 0;
    std::optional<base::Error> m_broken;
};

} // namespace testbed
