#pragma once

// The engines' signalling payloads: Jingle session messages in an XMPP iq stanza. The client
// engine offers a session, the host engine accepts it with one loopback TCP candidate and a
// one-time channel token, and either side may terminate it. The payloads travel as opaque texts
// through the loopback signalling endpoints and the server, which only check that they begin
// with "<".

#include "internal/base/result.h"

#include <string>
#include <string_view>

namespace testbed {

namespace jingle {
inline constexpr std::string_view kSessionInitiate = "session-initiate";
inline constexpr std::string_view kSessionAccept = "session-accept";
inline constexpr std::string_view kSessionTerminate = "session-terminate";
inline constexpr std::string_view kTransportInfo = "transport-info";
} // namespace jingle

struct JingleMessage
{
    std::string action; // one of the jingle:: actions
    std::string sid; // 1 to 64 ASCII letters and digits
    std::string initiator;
    // session-accept: where the initiator connects and the token it must present there.
    std::string candidateHost;
    int candidatePort = 0;
    std::string candidateToken; // 64 lower-case hexadecimal digits
    // session-terminate: the reason element's name ("success", "decline", ...).
    std::string reason;
    // transport-info: a sequence number, used to fill the signalling path on purpose.
    int sequence = 0;
};

// The stanza's id is derived from the message so that encoding is deterministic.
std::string EncodeJingle(const JingleMessage &message);

// Leading and trailing white space is allowed. Errors: "jingle: malformed" (not one well-formed
// iq element with a jingle child), "jingle: bad sid", "jingle: bad candidate" (a session-accept
// whose candidate is not 127.0.0.1 with a port and a token), "jingle: unknown action".
base::Result<JingleMessage> ParseJingle(std::string_view payload);

} // namespace testbed
