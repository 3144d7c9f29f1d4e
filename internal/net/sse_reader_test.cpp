/*
 * Checks SseReader against the expected events for whole streams fed in fragments of several
 * sizes, so line ends, the byte order mark and comments fall on different boundaries. Further
 * tests cover a CR LF split across feeds, both caps, the failure staying final, and which retry
 * values are taken.
 */
#include "internal/net/sse_reader.h"

#include <gtest/gtest.h>

namespace net {
namespace {

using namespace std::string_literals;

// Feeds the stream in fragments of `step` bytes (0: all at once) and collects the events.
std::vector<SseEvent> readAll(std::string_view stream, std::size_t step, SseReader &reader)
{
    std::vector<SseEvent> events;
    // Step 0 becomes the stream length, so the stream goes in one call. substr clamps the last,
    // shorter fragment.
    if (step == 0)
        step = stream.size();
    for (std::size_t at = 0; at < stream.size(); at += step)
        EXPECT_TRUE(reader.feed(stream.substr(at, step), events));
    return events;
}

TEST(SseReader, ParsesAlikeWhateverTheFragments)
{
    // Each case lists the events expected from the whole stream, whatever the fragmenting.
    const struct
    {
        std::string name;
        std::string stream;
        std::vector<SseEvent> events;
    } cases[] = {
        {"plain", "data: hi\n\n", {{"message", "hi", ""}}},
        {"crlf and cr line ends", "event: a\r\ndata: 1\r\rdata: 2\n\n",
            {{"a", "1", ""}, {"message", "2", ""}}},
        {"data lines joined", "data: one\ndata:two\ndata\n\n", {{"message", "one\ntwo\n", ""}}},
        {"only one space dropped", "data:  two spaces\n\n", {{"message", " two spaces", ""}}},
        {"comments ignored", ": keep-alive\ndata: x\n: more\n\n", {{"message", "x", ""}}},
        {"id persists", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
            {{"message", "a", "7"}, {"message", "b", "7"}, {"message", "c", ""}}},
        {"event without data is dropped", "event: ping\n\ndata: d\n\n", {{"message", "d", ""}}},
        {"unknown fields ignored", "foo: bar\ndata: e\n\n", {{"message", "e", ""}}},
        {"byte order mark",
            "\xEF\xBB\xBF"
            "data: f\n\n",
            {{"message", "f", ""}}},
        {"unfinished event never dispatched", "data: g\n\ndata: h\n", {{"message", "g", ""}}},
        {"colon in value kept", "data: a:b\n\n", {{"message", "a:b", ""}}},
    };
    for (const auto &c : cases) {
        // Steps 1, 2, 3 and 7 put fragment boundaries inside field names, after CRs and inside the
        // byte order mark.
        for (std::size_t step : {0, 1, 2, 3, 7}) {
            SseReader reader;
            EXPECT_EQ(readAll(c.stream, step, reader), c.events) << c.name << ", step " << step;
        }
    }
}

TEST(SseReader, CrLfSplitAcrossFragmentsIsOneLineEnd)
{
    SseReader reader;
    std::vector<SseEvent> events;
    // Traced: "data: a" ends at the CR. The next feed skips its leading LF and ends "data: b" at
    // the CR. The last feed skips the LF, and its CR ends a blank line that dispatches once. If
    // those LFs were not skipped, "a" would be dispatched alone.
    ASSERT_TRUE(reader.feed("data: a\r", events));
    ASSERT_TRUE(reader.feed("\ndata: b\r", events));
    ASSERT_TRUE(reader.feed("\n\r", events));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "a\nb");
}

TEST(SseReader, LineCap)
{
    SseReader reader(SseLimits {.maxLineBytes = 10});
    std::vector<SseEvent> events;
    // "data: 1234" is exactly 10 bytes, and the check fails only above the cap.
    ASSERT_TRUE(reader.feed("data: 1234\n\n", events)); // exactly 10 bytes
    // The cap applies before the line ends, so a server cannot make us buffer without end.
    auto status = reader.feed("data: 12345", events);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "event line too long");
    // The blank line would otherwise have been accepted, but the stored error is returned instead.
    EXPECT_FALSE(reader.feed("\n\n", events)) << "failure is final";
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "1234");
}

TEST(SseReader, EventCapKeepsEarlierEventsOfTheSameChunk)
{
    SseReader reader(SseLimits {.maxLineBytes = 100, .maxEventBytes = 8});
    std::vector<SseEvent> events;
    // "ok" needs 3 bytes. In the second event, "1234" needs 5, and "5678" would bring it to 10,
    // above 8, so the call fails after "ok" was appended.
    const auto status = reader.feed("data: ok\n\ndata: 1234\ndata: 5678\n", events);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "event too large");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, "ok");
}

TEST(SseReader, RetryTakesOnlyDigits)
{
    SseReader reader;
    std::vector<SseEvent> events;
    // "soon" is not all digits, so 1500 stays. Blank lines after lines without data dispatch
    // nothing.
    ASSERT_TRUE(reader.feed("retry: 1500\n\nretry: soon\n\n", events));
    EXPECT_EQ(reader.retry(), std::chrono::milliseconds(1500));
    EXPECT_TRUE(events.empty());
}

} // namespace
} // namespace net
