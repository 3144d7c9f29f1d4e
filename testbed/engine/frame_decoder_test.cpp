/*
 * Checks FrameDecoder against hand-built frames: chunking must not change what comes out, a fault
 * must stick, a body exactly at the size limit must pass, and a cut-short frame must be reported
 * as partial.
 */
#include "testbed/engine/frame_decoder.h"

#include <gtest/gtest.h>

namespace testbed {
namespace {

using base::json::Value;

// Builds the 4 length bytes low byte first, so 65 becomes 0x41 0x00 0x00 0x00, the way feed()
// reads them.
std::string lengthOnly(std::uint32_t n)
{
    return std::string {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
        static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
}

std::string frame(std::string_view body)
{
    return lengthOnly(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

TEST(FrameDecoder, SameFramesWhateverTheChunking)
{
    const std::string stream
        = frame(R"({"type":"a","n":1})") + frame("null") + frame(R"({"type":"b","type":"c"})");
    // Chunks of 1, 3 and 5 bytes split the stream inside headers and inside bodies; the last size
    // feeds the whole stream in one call.
    for (const std::size_t chunk :
        {std::size_t(1), std::size_t(3), std::size_t(5), stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameDecoder decoder;
        std::vector<Value> frames;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            ASSERT_TRUE(decoder.feed(std::string_view(stream).substr(at, chunk), frames));
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0]["n"], 1.0);
        EXPECT_TRUE(frames[1].empty()); // the literal null is an empty object
        EXPECT_EQ(frames[2]["type"], "c"); // a repeated key keeps its later value
        EXPECT_FALSE(decoder.hasPartialFrame());
    }
}

TEST(FrameDecoder, BrokenStreamsStayBroken)
{
    struct Case
    {
        const char *name;
        std::string bytes;
        const char *error;
    };
    // The decoder allows 64 bytes, so a length of 65 is one over. Each case follows a good "{}"
    // frame, which shows that the frames before a fault are still delivered.
    const Case cases[] = {
        {"zero length", lengthOnly(0), "invalid native frame length"},
        {"over the limit", lengthOnly(65), "invalid native frame length"},
        {"array body", frame("[1]"), "json: not an object"},
        {"broken json", frame("{\"a\":"), nullptr},
        {"text after the object", frame("{} {}"), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder(64);
        std::vector<Value> frames;
        auto status = decoder.feed(frame("{}") + c.bytes, frames);
        ASSERT_FALSE(status);
        // Cases with a null error check only that the call failed, because the parser's message
        // text is not pinned down.
        if (c.error) {
            EXPECT_EQ(status.error().text(), c.error);
        }
        EXPECT_EQ(frames.size(), 1u); // the good frame before the fault still came out
        // Once broken, the decoder refuses even a valid frame and adds nothing to the output.
        EXPECT_FALSE(decoder.feed(frame("{}"), frames));
        EXPECT_EQ(frames.size(), 1u);
    }
}

TEST(FrameDecoder, LimitIsInclusive)
{
    // The fixed characters are 6 for the opening key and quote plus 2 for the closing ones, and 56
    // x's fill the body to exactly 64.
    const std::string body = "{\"a\":\"" + std::string(64 - 8, 'x') + "\"}";
    ASSERT_EQ(body.size(), 64u);
    FrameDecoder decoder(64);
    std::vector<Value> frames;
    ASSERT_TRUE(decoder.feed(frame(body), frames));
    EXPECT_EQ(frames.size(), 1u);
}

TEST(FrameDecoder, CutShortFrameIsHeld)
{
    const std::string whole = frame(R"({"type":"x"})");
    // A cut at 2 falls inside the header, a cut at 4 leaves the header alone, and the last leaves
    // the body one byte short.
    for (const std::size_t cut : {std::size_t(2), std::size_t(4), whole.size() - 1}) {
        FrameDecoder decoder;
        std::vector<Value> frames;
        ASSERT_TRUE(decoder.feed(whole.substr(0, cut), frames));
        EXPECT_TRUE(frames.empty());
        EXPECT_TRUE(decoder.hasPartialFrame()) << cut;
    }
}

} // namespace
} // namespace testbed
