#include "internal/agent/peer_text.h"

#include "internal/base/json.h"

namespace agent {

std::optional<std::string> peerProtocol(std::string_view text)
{
    // One parser per thread keeps its buffers from one text to the next.
    thread_local base::json::Document doc;
    if (!doc.parse(text))
        return std::nullopt;
    std::string protocol;
    base::json::RecordReader reader;
    reader.field("protocol", protocol);
    if (!reader.read(doc.root()) || protocol.empty())
        return std::nullopt;
    return protocol;
}

bool PeerText::names(std::string_view protocol) const
{
    if (!m_read) {
        m_protocol = peerProtocol(m_bytes);
        m_read = true;
    }
    return m_protocol && *m_protocol == protocol;
}

} // namespace agent
