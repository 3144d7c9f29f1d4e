// Native frames: reading arbitrary bytes never crashes, and every frame read writes back to a
// frame that reads as the same value.

#include "internal/base/native_frame.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    base::StringReader in(std::string(reinterpret_cast<const char *>(data), size));
    in.setChunk(size % 7 + 1);
    for (int i = 0; i < 64; ++i) {
        auto value = base::ReadNative(in);
        if (!value)
            break;
        base::StringWriter out;
        if (!base::WriteNative(out, *value))
            continue; // re-encoding may grow past the limit (escapes)
        base::StringReader again(out.data);
        auto back = base::ReadNative(again);
        if (!back || base::json::Encode(*back) != base::json::Encode(*value))
            std::abort();
    }
    return 0;
}
