// Feeds arbitrary bytes to the engines' frame decoder, whole and in fragments, and checks that
// both ways give the same frames and the same verdict: fragment boundaries must never change what
// is read. Every frame is one JSON object, and a broken stream stays broken.

#include "testbed/engine/frame_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // Small enough that mutated lengths often land on both sides of it.
    constexpr size_t kMaxBody = 512;
    const size_t step = 1 + data[0] % 8;
    const std::string_view stream(reinterpret_cast<const char *>(data + 1), size - 1);

    testbed::FrameDecoder whole(kMaxBody);
    std::vector<base::json::Value> wholeFrames;
    const bool wholeOk = whole.feed(stream, wholeFrames).has_value();

    testbed::FrameDecoder fragments(kMaxBody);
    std::vector<base::json::Value> fragmentFrames;
    bool fragmentsOk = true;
    for (size_t at = 0; at < stream.size() && fragmentsOk; at += step)
        fragmentsOk = fragments.feed(stream.substr(at, step), fragmentFrames).has_value();

    if (wholeOk != fragmentsOk || wholeFrames != fragmentFrames)
        std::abort();
    if (wholeOk && whole.hasPartialFrame() != fragments.hasPartialFrame())
        std::abort();
    for (const base::json::Value &frame : wholeFrames) {
        if (!frame.is_object())
            std::abort();
    }
    if (!wholeOk) {
        std::vector<base::json::Value> after;
        if (whole.feed(std::string_view("\x02\0\0\0{}", 6), after) || !after.empty())
            std::abort();
    }
    return 0;
}
