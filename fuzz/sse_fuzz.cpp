// Feeds arbitrary bytes to the event-stream reader, whole and in fragments, and checks that
// both ways give the same events: fragment boundaries must never change what is parsed.

#include "internal/net/sse_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const net::SseLimits limits {.maxLineBytes = 64, .maxEventBytes = 256};
    const size_t step = 1 + data[0] % 8;
    const std::string_view stream(reinterpret_cast<const char *>(data + 1), size - 1);

    net::SseReader whole(limits);
    std::vector<net::SseEvent> wholeEvents;
    const bool wholeOk = whole.feed(stream, wholeEvents).has_value();

    net::SseReader fragments(limits);
    std::vector<net::SseEvent> fragmentEvents;
    bool fragmentsOk = true;
    for (size_t at = 0; at < stream.size() && fragmentsOk; at += step)
        fragmentsOk = fragments.feed(stream.substr(at, step), fragmentEvents).has_value();

    if (wholeOk != fragmentsOk || wholeEvents != fragmentEvents)
        std::abort();
    for (const net::SseEvent &event : wholeEvents) {
        if (event.data.size() > limits.maxEventBytes)
            std::abort();
    }
    return 0;
}
