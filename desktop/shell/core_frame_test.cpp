/*
 * Tests the frame codec with in-memory readers and writers. It covers a table of good and bad
 * inputs with their failure kinds, frames read one byte at a time and back to back, the zeroing of
 * the parser's texts, and the exact bytes and write count of a written frame. frame() and
 * lengthOnly() build the 4-byte little-endian length by hand, so the wire format is checked
 * independently of the codec.
 */
#include "desktop/shell/core_frame.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace desktop {
namespace {

// For a 7-byte body the header is the bytes 07 00 00 00, followed by the body.
std::string frame(std::string_view body)
{
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out(4, '\0');
    out[0] = static_cast<char>(n & 0xff);
    out[1] = static_cast<char>((n >> 8) & 0xff);
    out[2] = static_cast<char>((n >> 16) & 0xff);
    out[3] = static_cast<char>(n >> 24);
    out.append(body);
    return out;
}

// Only a length header with no body, for lengths the codec must refuse before it reads anything
// more.
std::string lengthOnly(std::uint32_t n)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
}

// {"p":"aaa..."} of exactly n bytes.
std::string objectOfSize(std::size_t n)
{
    // The wrapper {"p":""} is 8 bytes, so n-8 letters make exactly n bytes; n must be at least 8.
    // objectOfSize(1048576) is the largest body allowed.
    return "{\"p\":\"" + std::string(n - 8, 'a') + "\"}";
}

std::string nested(int depth)
{
    // nested(3) is "[[{}]]", which is 3 levels. Inside {"a":...} the total is depth+1, so
    // nested(63) gives 64 levels and nested(64) gives 65.
    return std::string(depth - 1, '[') + "{}" + std::string(depth - 1, ']');
}

struct ReadCase
{
    const char *name;
    std::string input;
    std::optional<FailureKind> failure; // none: a frame is read
    // An empty message means only the failure kind is checked.
    std::string message = {};
};

TEST(CoreFrame, ReadTable)
{
    // "end inside the body" keeps the 4-byte header and 4 of the 7 body bytes. An empty stream is
    // InputOutput, not a length error. "text after the object" shows that one body holds one
    // value.
    const ReadCase cases[] = {
        {"object", frame(R"({"type":"ready","protocol":1})"), std::nullopt},
        {"largest length", frame(objectOfSize(1048576)), std::nullopt},
        {"length zero", lengthOnly(0), FailureKind::InvalidData, "Invalid core frame"},
        {"length over the limit", lengthOnly(1048577) + "{}", FailureKind::InvalidData,
            "Invalid core frame"},
        {"end before the length", "", FailureKind::InputOutput},
        {"end inside the length", std::string("\x05\x00", 2), FailureKind::InputOutput},
        {"end inside the body", frame(R"({"a":1})").substr(0, 8), FailureKind::InputOutput},
        {"not an object", frame("[1,2]"), FailureKind::InvalidData},
        {"not JSON", frame("{\"a\":}"), FailureKind::Json},
        {"comment", frame("{/*x*/}"), FailureKind::Json},
        {"trailing comma", frame("{\"a\":1,}"), FailureKind::Json},
        {"text after the object", frame("{} {}"), FailureKind::Json},
        {"invalid UTF-8", frame("{\"a\":\"\xff\"}"), FailureKind::Json},
        {"nesting of 64", frame("{\"a\":" + nested(63) + "}"), std::nullopt},
        {"nesting of 65", frame("{\"a\":" + nested(64) + "}"), FailureKind::Json},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        base::StringReader reader(c.input);
        auto r = ReadFrame(reader);
        if (!c.failure) {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_TRUE(r->is_object());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Kind(), *c.failure);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().Message(), c.message);
        }
    }
}

TEST(CoreFrame, ReadsFragmentedAndPipelinedFrames)
{
    base::StringReader reader(frame(R"({"id":1,"result":"a"})") + frame(R"({"type":"native"})"));
    // One byte per read makes the codec assemble both length and body from partial reads. The
    // second frame must start exactly where the first ended.
    reader.setChunk(1);
    FrameReader frames;
    auto first = frames.Read(reader);
    auto second = frames.Read(reader);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["result"], "a");
    EXPECT_EQ((*second)["type"], "native");
    // After the last frame, the end of the stream is reported as InputOutput.
    auto end = frames.Read(reader);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Kind(), FailureKind::InputOutput);
}

// Every text the parser holds of a parsed value, keys included, where it holds it.
void parserTexts(simdjson::dom::element e, std::vector<std::string_view> &out)
{
    std::string_view text;
    simdjson::dom::array array;
    simdjson::dom::object object;
    if (e.get(text) == simdjson::SUCCESS) {
        // Views, not copies, are kept so the test can later look at what the parser's storage
        // holds.
        out.push_back(text);
    } else if (e.get(array) == simdjson::SUCCESS) {
        for (simdjson::dom::element item : array)
            parserTexts(item, out);
    } else if (e.get(object) == simdjson::SUCCESS) {
        for (simdjson::dom::key_value_pair field : object) {
            out.push_back(field.key);
            parserTexts(field.value, out);
        }
    }
}

// Replies carry passwords: once a frame is read, bound or refused, the parser's copies of its
// texts are zeros.
TEST(CoreFrame, TheParsersCopiesOfAFramesTextsAreWiped)
{
    const std::string secret = "a password longer than any short string";
    struct Case
    {
        const char *name;
        std::string body;
        bool read;
    };
    const Case cases[] = {
        {"reply", R"({"id":4,"result":{"password":")" + secret + R"("}})", true},
        {"event", R"({"type":"native","message":{"list":[")" + secret + R"("]}})", true},
        {"not an object", R"([")" + secret + R"("])", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string_view> copies;
        FrameReader frames(
            [&copies](simdjson::dom::element parsed) { parserTexts(parsed, copies); });
        base::StringReader reader(frame(c.body));
        auto r = frames.Read(reader);
        ASSERT_EQ(r.has_value(), c.read);
        if (c.read) {
            // The returned value keeps its own copy of the secret, so zeroing the parser's text
            // leaves the result intact.
            EXPECT_NE(r->dump().find(secret), std::string::npos) << "the value keeps its texts";
        }
        ASSERT_FALSE(copies.empty());
        for (std::string_view copy : copies)
            EXPECT_EQ(std::string(copy), std::string(copy.size(), '\0'));
    }
}

TEST(CoreFrame, WritesLengthThenBodyUpToTheLimit)
{
    base::StringWriter writer;
    const auto body = objectOfSize(1048576);
    ASSERT_TRUE(WriteFrameBody(writer, body));
    // Two writes: the 4-byte length first, then the body.
    EXPECT_EQ(writer.writes, 2);
    EXPECT_EQ(writer.data, frame(body));

    base::StringWriter refused;
    // One byte over the limit is refused, and nothing reaches the writer.
    auto r = WriteFrameBody(refused, objectOfSize(1048577));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), FailureKind::InvalidData);
    EXPECT_EQ(refused.writes, 0) << "nothing may be written";

    base::StringWriter encoded;
    ASSERT_TRUE(WriteFrame(encoded, base::json::Value {{"id", 1}, {"command", "contacts"}}));
    // The output is compact and puts "command" before "id", not in the order the value was given.
    EXPECT_EQ(encoded.data, frame(R"({"command":"contacts","id":1})"));
}

TEST(CoreFrame, FailedWriteReportsTheStream)
{
    base::StringWriter writer;
    // The writer is made to fail (failAt = 1), and that stream failure must surface as
    // InputOutput.
    writer.failAt = 1;
    auto r = WriteFrame(writer, base::json::Value {{"a", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), FailureKind::InputOutput);
}

} // namespace
} // namespace desktop
