// File requests from a peer: decoding arbitrary bytes never crashes, refuses only with its two
// texts, and every request it accepts is written again to a frame that decodes to the same one.

#include "internal/sessionfiles/protocol.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    auto request = sessionfiles::Decode(text);
    if (!request) {
        if (request.error().text() != "invalid frame" && request.error().text() != "trailing data")
            std::abort();
        return 0;
    }
    if (request->protocol != sessionfiles::kProtocol || request->id < 1
        || request->id > sessionfiles::kMaxRequestId)
        std::abort();
    (void)sessionfiles::validPath(request->path);
    (void)sessionfiles::validPath(request->target);
    for (const auto &p : request->paths)
        (void)sessionfiles::validPath(p);

    const std::string again = sessionfiles::EncodeRequest(*request);
    auto back = sessionfiles::Decode(again);
    if (!back) {
        if (again.size() > sessionfiles::kMaxRequestBytes)
            return 0; // escapes may grow a frame past the limit
        std::abort();
    }
    if (sessionfiles::EncodeRequest(*back) != again)
        std::abort();
    return 0;
}
