/*
 * Tests the native framing from both ends. The write tests check the byte layout, that a
 * descriptor writer sends a frame in one call, that a large frame survives short writes, the size
 * limit and a failing write. The read tests run a table of stream boundaries and bad bodies
 * through both ReadNative and ReadNativeSecret, and check that a refused length leaves the stream
 * usable, the decoding rules and back-to-back frames. StringWriter counts its write calls and can
 * fail on a chosen one, and StringReader can hand out its bytes in small chunks, so the tests can
 * see how the calls split.
 */
#include "internal/base/native_frame.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace base {
namespace {

using base::ErrorKind;
using base::json::Value;

// Little-endian, low byte first: 10 gives the bytes 0x0a, 0, 0, 0. The top byte needs no mask
// because n is 32 bits wide.
std::string lengthBytes(std::uint32_t n)
{
    return std::string {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
        static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
}

// The expected bytes of a frame, built by hand so that the tests do not rely on the writer under
// test.
std::string frame(std::string_view body)
{
    return lengthBytes(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// An object {"a":"xxx..."} whose encoded text is exactly `size` bytes.
Value objectOfSize(std::size_t size)
{
    // The punctuation and key of {"a":""} take 8 bytes, so size must be at least 8:
    // objectOfSize(10) gives {"a":"xx"}, which is 10 bytes.
    return Value {{"a", std::string(size - 8, 'x')}};
}

TEST(NativeFrame, WritesLengthThenBodyInTwoCalls)
{
    base::StringWriter out;
    // The encoder sorts the keys, so "n" comes before "type", and it writes the double 1.0 as 1.
    ASSERT_TRUE(WriteNative(out, Value {{"type", "hello"}, {"n", 1.0}}));
    // A StringWriter is not a descriptor, so the length and the body arrive as two separate
    // writes.
    EXPECT_EQ(out.writes, 2);
    EXPECT_EQ(out.data, frame(R"({"n":1,"type":"hello"})"));
}

// Both ends of a Unix socket pair, closed on destruction. The tests write on near and read on far.
struct SocketPair
{
    explicit SocketPair(int type)
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
        near = fds[0];
        far = fds[1];
    }
    ~SocketPair()
    {
        ::close(near);
        ::close(far);
    }
    int near = -1;
    int far = -1;
};

// On a descriptor a frame leaves in one call, so its reader wakes once for it: a packet socket
// shows the calls as packets.
TEST(NativeFrame, OnADescriptorAFrameLeavesInOneCall)
{
    // A packet socket keeps the boundaries of each send, so one recv that returns the whole frame
    // shows that it left in a single call.
    SocketPair pair(SOCK_SEQPACKET);
    FdWriter writer(pair.near);
    ASSERT_TRUE(WriteNative(writer, Value {{"type", "hello"}, {"n", 1.0}}));
    char packet[256];
    // MSG_DONTWAIT returns at once. If nothing was sent, n is -1, and it is clamped to 0 so the
    // comparison fails rather than building a string of negative length.
    const ssize_t n = ::recv(pair.far, packet, sizeof packet, MSG_DONTWAIT);
    EXPECT_EQ(std::string(packet, std::size_t(std::max<ssize_t>(n, 0))),
        frame(R"({"n":1,"type":"hello"})"));
}

// A frame larger than the stream holds goes out in pieces, the length first, nothing lost.
TEST(NativeFrame, ALargeFrameOnADescriptorArrivesWhole)
{
    SocketPair pair(SOCK_STREAM);
    // A small send buffer makes the gathered write partial, so the writer has to continue after
    // short writes.
    const int small = 4096;
    ::setsockopt(pair.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string received;
    // The reader drains the socket while the writer runs, because a full send buffer with no
    // reader would block the writer for good.
    std::thread reader([&] {
        char buffer[1000]; // small reads, so that the writer meets short writes
        for (ssize_t n; (n = ::read(pair.far, buffer, sizeof buffer)) > 0;)
            received.append(buffer, std::size_t(n));
    });
    FdWriter writer(pair.near);
    const Value big = objectOfSize(kMaxNativeFrame);
    EXPECT_TRUE(WriteNative(writer, big));
    ::shutdown(pair.near, SHUT_WR);
    reader.join();
    EXPECT_EQ(received, frame(base::json::Encode(big)));
}

// The limit applies to the body alone: a body of exactly 1048576 bytes is accepted and gives
// 1048580 bytes with the length, and one byte more is refused before any write.
TEST(NativeFrame, WriteSizeBoundary)
{
    base::StringWriter out;
    ASSERT_TRUE(WriteNative(out, objectOfSize(kMaxNativeFrame)));
    EXPECT_EQ(out.data.size(), kMaxNativeFrame + 4);

    base::StringWriter refused;
    auto s = WriteNative(refused, objectOfSize(kMaxNativeFrame + 1));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "native frame too large");
    EXPECT_EQ(refused.writes, 0);
}

TEST(NativeFrame, FirstWriteFailureSkipsBody)
{
    base::StringWriter out;
    // Failing the first write, the length, means the body is never attempted.
    out.failAt = 0;
    EXPECT_FALSE(WriteNative(out, Value::object()));
    EXPECT_EQ(out.writes, 1);
    base::StringWriter second;
    // Failing the second write leaves only the 4 length bytes in the output.
    second.failAt = 1;
    EXPECT_FALSE(WriteNative(second, Value::object()));
    EXPECT_EQ(second.data.size(), 4u);
}

// Every case runs through both readers. An end right after the length counts as a clean end, while
// an end inside the length or the body does not. A valid length with a body that is not an object,
// such as "7", is a decoding error.
TEST(NativeFrame, ReadBoundaries)
{
    enum Outcome { Ok, BadLength, Eof, Unexpected, Decode };
    struct Case
    {
        const char *name;
        std::string input;
        Outcome outcome;
    };
    // Built by hand, this text is exactly kMaxNativeFrame bytes: 6 bytes before the x's and 2
    // after.
    const std::string big = "{\"a\":\"" + std::string(kMaxNativeFrame - 8, 'x') + "\"}";
    const Case cases[] = {
        {"empty stream", "", Eof},
        {"1 byte of length", std::string(1, '\x05'), Unexpected},
        {"3 bytes of length", std::string(3, '\x05'), Unexpected},
        {"length then end", lengthBytes(10), Eof},
        {"short body", lengthBytes(10) + "{}", Unexpected},
        {"length 0", lengthBytes(0) + "{}", BadLength},
        {"length over limit", lengthBytes(kMaxNativeFrame + 1), BadLength},
        {"length 1", frame("7"), Decode},
        {"largest frame", frame(big), Ok},
        {"array body", frame("[1,2]"), Decode},
        {"text body", frame("\"x\""), Decode},
        {"broken json", frame("{\"a\":"), Decode},
        {"text after object", frame("{} {}"), Decode},
        {"null body", frame("null"), Ok},
    };
    // The reader for frames with secrets follows the same rules.
    for (const auto &c : cases)
        for (const auto read : {&ReadNative, &ReadNativeSecret}) {
            base::StringReader in(c.input);
            auto v = read(in);
            SCOPED_TRACE(std::string(c.name) + (read == &ReadNative ? "" : " (secret)"));
            switch (c.outcome) {
            case Ok:
                ASSERT_TRUE(v) << v.error().describe();
                EXPECT_TRUE(v->is_object());
                break;
            case BadLength:
                ASSERT_FALSE(v);
                EXPECT_EQ(v.error().text(), "invalid native frame length");
                break;
            case Eof:
                ASSERT_FALSE(v);
                EXPECT_EQ(v.error().kind(), ErrorKind::EndOfStream);
                break;
            case Unexpected:
                ASSERT_FALSE(v);
                EXPECT_EQ(v.error().kind(), ErrorKind::UnexpectedEnd);
                break;
            // A decoding error is asserted only to be none of the three framing outcomes, so its
            // exact text can change.
            case Decode:
                ASSERT_FALSE(v);
                EXPECT_NE(v.error().kind(), ErrorKind::EndOfStream);
                EXPECT_NE(v.error().kind(), ErrorKind::UnexpectedEnd);
                EXPECT_NE(v.error().text(), "invalid native frame length");
                break;
            }
        }
}

TEST(NativeFrame, BadLengthReadsNothingMore)
{
    // Only the 4 bytes of the zero length are consumed, so the following frame is still read
    // whole.
    base::StringReader in(lengthBytes(0) + frame("{}"));
    ASSERT_FALSE(ReadNative(in));
    // The next frame is still intact behind the refused length.
    auto next = ReadNative(in);
    ASSERT_TRUE(next);
}

TEST(NativeFrame, DecodingRules)
{
    for (const auto read : {&ReadNative, &ReadNativeSecret}) {
        // The key k appears twice, and the later value, 2, is the one kept.
        base::StringReader in(
            frame(R"({"k":1,"k":2,"n":42,"o":{"x":[1,true,null]},"password":"p"})"));
        // With reads of 3 bytes, the 4-byte length and the body both span several reads.
        in.setChunk(3); // fragmented reads
        auto v = read(in);
        ASSERT_TRUE(v) << v.error().describe();
        // 42 is an integer in the text, but it decodes as a double.
        EXPECT_TRUE((*v)["n"].is_number_float());
        EXPECT_EQ((*v)["k"].get<double>(), 2.0);
        EXPECT_EQ(
            base::json::Encode(*v), R"({"k":2,"n":42,"o":{"x":[1,true,null]},"password":"p"})");
    }
}

TEST(NativeFrame, PipelinedFramesReadInOrder)
{
    base::StringReader in(frame(R"({"i":1})") + frame(R"({"i":2})"));
    // Reading one byte at a time checks that a frame is taken byte by byte without eating into the
    // next one.
    in.setChunk(1);
    EXPECT_EQ((*ReadNative(in))["i"], 1.0);
    EXPECT_EQ((*ReadNative(in))["i"], 2.0);
    // After the second frame the stream ends at a boundary, so the result is EndOfStream, not
    // UnexpectedEnd.
    EXPECT_EQ(ReadNative(in).error().kind(), ErrorKind::EndOfStream);
}

} // namespace
} // namespace base
