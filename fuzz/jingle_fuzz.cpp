// Parses arbitrary text as an engine's Jingle payload. Whatever the parser accepts must encode
// to a payload the signalling relays pass on (first character "<") and parse back to the same
// message, so that an engine never acts on something it could not express itself.

#include "testbed/engine/jingle.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view payload(reinterpret_cast<const char *>(data), size);
    auto parsed = testbed::ParseJingle(payload);
    if (!parsed)
        return 0;
    const std::string again = testbed::EncodeJingle(*parsed);
    if (again.empty() || again.front() != '<')
        std::abort();
    auto back = testbed::ParseJingle(again);
    if (!back)
        std::abort();

    const testbed::JingleMessage &m = *parsed;
    bool same = back->action == m.action && back->sid == m.sid && back->initiator == m.initiator;
    if (m.action == testbed::jingle::kSessionAccept) {
        same = same && back->candidateHost == m.candidateHost
            && back->candidatePort == m.candidatePort && back->candidateToken == m.candidateToken;
    } else if (m.action == testbed::jingle::kSessionTerminate) {
        // A terminate without a reason goes out as "success".
        same = same && back->reason == (m.reason.empty() ? "success" : m.reason);
    } else if (m.action == testbed::jingle::kTransportInfo) {
        same = same && back->sequence == m.sequence;
    }
    if (!same)
        std::abort();
    return 0;
}
