// Control socket messages: decoding arbitrary bytes as a request or a reply never crashes, a
// request that decodes is encoded again to the same request, and a reply that decodes is
// encoded again to the same reply.

#include "internal/winagent/records.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    winagent::Request request;
    if (winagent::decodeRequest(text, request)) {
        winagent::Request again;
        if (!winagent::decodeRequest(
                winagent::encodeRequest(request.command, request.password), again)
            || again.command != request.command || again.password != request.password)
            std::abort();
    }
    if (auto reply = winagent::decodeResponse(text)) {
        auto again = winagent::decodeResponse(winagent::encodeResponse(*reply));
        if (!again || !(again->status == reply->status) || again->error != reply->error)
            std::abort();
    }
    return 0;
}
