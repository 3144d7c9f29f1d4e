// Chat frames: decoding arbitrary text never crashes, and every frame that decodes is written
// again as a frame that decodes to the same record.

#include "internal/sessionchat/frame.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    auto frame = sessionchat::Decode(text);
    if (!frame)
        return 0;
    auto encoded = sessionchat::Encode(*frame);
    if (!encoded)
        std::abort();
    auto back = sessionchat::Decode(*encoded);
    if (!back || !(*back == *frame))
        std::abort();
    return 0;
}
