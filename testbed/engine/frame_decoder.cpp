/*
 * Decodes length-prefixed JSON frames incrementally. feed() appends bytes to one buffer and reads
 * whole frames forward from m_pos, then compacts the buffer. The first bad length or body is kept
 * in m_broken and returned again by every later call.
 */
#include "testbed/engine/frame_decoder.h"

#include <cstdint>

namespace testbed {

FrameDecoder::FrameDecoder(std::size_t maxBody)
    : m_maxBody(maxBody)
{ }

base::Status FrameDecoder::feed(std::string_view bytes, std::vector<base::json::Value> &out)
{
    if (m_broken)
        return base::fail(*m_broken);
    m_buffer.append(bytes);
    for (;;) {
        const std::size_t held = m_buffer.size() - m_pos;
        if (held < 4)
            break;
        const auto *p = reinterpret_cast<const unsigned char *>(m_buffer.data() + m_pos);
        // The prefix is little-endian: the bytes 0x12 0x00 0x00 0x00 give a body length of 18.
        const std::uint32_t length = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8
            | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        if (length == 0 || length > m_maxBody) {
            m_broken = base::Error("invalid native frame length");
            break;
        }
        // The body is not all here yet, so the loop stops and the header stays at m_pos until
        // later bytes complete it.
        if (held - 4 < length)
            break;
        auto value = base::json::ParseObject(std::string_view(m_buffer).substr(m_pos + 4, length));
        if (!value) {
            m_broken = value.error();
            break;
        }
        out.push_back(std::move(*value));
        m_pos += 4 + length;
    }
    // Drop consumed frames once they make up most of the buffer, so it stays one frame long.
    if (m_pos == m_buffer.size()) {
        m_buffer.clear();
        m_pos = 0;
    } else if (m_pos > m_buffer.size() / 2) {
        m_buffer.erase(0, m_pos);
        m_pos = 0;
    }
    // On a fault the held bytes are dropped, so hasPartialFrame() reports false from then on.
    if (m_broken) {
        m_buffer.clear();
        m_pos = 0;
        return base::fail(*m_broken);
    }
    return {};
}

} // namespace testbed
