#pragma once

// One text from the controller's data channel as the host's peer protocols see it.
//
// Each protocol handler first reads the text leniently to claim it: the whole text must be one
// JSON object whose "protocol" (the key matched without regard to ASCII case, the last of a
// repeated key winning) is a string equal to the handler's protocol; other keys are ignored. A
// claimed text belongs to its handler whether or not it then passes the handler's strict
// decoding. The reading is the same for every handler, so it is made once per text; each
// handler checks its own size limit before asking.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The protocol a text names when read leniently; none for a text that is not one JSON object,
// whose "protocol" is not a string, or that names none.
std::optional<std::string> peerProtocol(std::string_view text);

class PeerText
{
public:
    explicit PeerText(std::string_view bytes)
        : m_bytes(bytes)
    { }

    std::string_view bytes() const { return m_bytes; }
    std::size_t size() const { return m_bytes.size(); }
    // Whether the text names this protocol (read on first use).
    bool names(std::string_view protocol) const;

private:
    std::string_view m_bytes;
    mutable bool m_read = false;
    mutable std::optional<std::string> m_protocol;
};

} // namespace agent
