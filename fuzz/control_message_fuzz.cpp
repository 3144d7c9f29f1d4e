// Control socket messages: decoding arbitrary bytes as a request or a reply never crashes, and
// whatever the encoders write the decoders read. A request that decodes is encoded again to the
// same request, or refused as too large: escapes can make it longer than one message. A reply
// that decodes is encoded again to the same reply, or to the error reply that stands in for one
// too large.

#include "internal/winagent/records.h"

#include <cstdlib>

namespace {

void checkRequest(const winagent::Request &request)
{
    auto encoded = winagent::encodeRequest(request.command, request.password);
    if (!encoded) {
        if (encoded.error().text() != winagent::kRequestTooLargeText)
            std::abort();
        return;
    }
    winagent::Request again;
    if (encoded->size() > winagent::kMaxMessageBytes || !winagent::decodeRequest(*encoded, again)
        || again.command != request.command || again.password != request.password)
        std::abort();
}

void checkResponse(const winagent::Response &reply)
{
    const std::string encoded = winagent::encodeResponse(reply);
    if (encoded.size() > winagent::kMaxMessageBytes)
        std::abort();
    auto again = winagent::decodeResponse(encoded);
    if (!again)
        std::abort();
    if (again->status == reply.status && again->error == reply.error)
        return;
    if (!(again->status == winagent::Status {}) || again->error != winagent::kReplyTooLargeText)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    winagent::Request request;
    if (winagent::decodeRequest(text, request))
        checkRequest(request);
    if (auto reply = winagent::decodeResponse(text))
        checkResponse(*reply);
    return 0;
}
