// Feeds arbitrary bytes to the request parser in fragments chosen by the input itself, and
// checks that a request is never larger than the limits allow.

#include "internal/net/http_request_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const net::HttpParserLimits limits {.maxHeaderBytes = 512, .maxBodyBytes = 256};
    net::HttpRequestParser parser(limits);
    // The first byte picks the fragment size, so that boundaries land everywhere.
    const size_t step = 1 + data[0] % 16;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;
    while (true) {
        const size_t take = left < step ? left : step;
        auto state = parser.feed(QByteArrayView(bytes, qsizetype(take)));
        bytes += take;
        left -= take;
        while (state == net::HttpRequestParser::State::Complete) {
            const net::HttpServerRequest request = parser.takeRequest();
            if (request.body.size() > limits.maxBodyBytes)
                std::abort();
            state = parser.feed({});
        }
        if (state == net::HttpRequestParser::State::Failed) {
            if (parser.errorStatus() < 400 || parser.errorStatus() > 505)
                std::abort();
            return 0;
        }
        if (left == 0)
            return 0;
    }
}
