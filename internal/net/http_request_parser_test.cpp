/*
 * Tests for HttpRequestParser and HttpServerRequest with Google Test. Each test makes its own
 * parser, feeds bytes whole, split or pipelined, and checks the returned State, the parsed fields,
 * the error status and what stays buffered.
 */
#include "internal/net/http_request_parser.h"

#include <gtest/gtest.h>

namespace net {
namespace {

using State = HttpRequestParser::State;

// The X-Spaced value is surrounded by spaces and a tab, and trimming must remove them all; the
// 5-byte body matches Content-Length.
const QByteArray kPost = "POST /api/items?x=1&y=2 HTTP/1.1\r\n"
                         "Host: 127.0.0.1:8080\r\n"
                         "Content-Type: text/plain\r\n"
                         "X-Spaced:   padded value \t\r\n"
                         "Content-Length: 5\r\n"
                         "\r\n"
                         "hello";

void expectPost(const HttpServerRequest &r)
{
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/items?x=1&y=2");
    EXPECT_EQ(r.path(), "/api/items");
    EXPECT_EQ(r.query(), "x=1&y=2");
    EXPECT_EQ(r.header("HOST"), "127.0.0.1:8080");
    EXPECT_EQ(r.header("x-spaced"), "padded value");
    EXPECT_EQ(r.body, "hello");
    EXPECT_TRUE(r.keepAlive());
}

TEST(HttpRequestParser, WholeRequest)
{
    HttpRequestParser parser;
    ASSERT_EQ(parser.feed(kPost), State::Complete);
    expectPost(parser.takeRequest());
    EXPECT_FALSE(parser.hasPartialRequest());
}

// Every prefix of the request must wait, which exercises the resumed head search and the deferred
// check of a carriage return at the end of the input.
TEST(HttpRequestParser, ByteAtATime)
{
    HttpRequestParser parser;
    for (qsizetype i = 0; i + 1 < kPost.size(); ++i) {
        ASSERT_EQ(parser.feed(kPost.sliced(i, 1)), State::NeedMore) << "at byte " << i;
        EXPECT_TRUE(parser.hasPartialRequest());
    }
    // After the head, only the final body byte is missing, so the parser is in its body phase.
    EXPECT_TRUE(parser.readingBody());
    ASSERT_EQ(parser.feed(kPost.last(1)), State::Complete);
    expectPost(parser.takeRequest());
}

TEST(HttpRequestParser, PipelinedRequestsComeOutInOrder)
{
    const QByteArray get = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
    HttpRequestParser parser;
    // Some clients send an extra empty line after a body; it must not break the next request.
    ASSERT_EQ(parser.feed(kPost + "\r\n" + get + "GET /thi"), State::Complete);
    expectPost(parser.takeRequest());
    // An empty feed is enough to reach the next buffered request, and the leading blank line is
    // skipped first.
    ASSERT_EQ(parser.feed({}), State::Complete);
    EXPECT_EQ(parser.takeRequest().target, "/second");
    // "GET /thi" holds no blank line yet, so the parser waits and reports a partial request.
    EXPECT_EQ(parser.feed({}), State::NeedMore);
    EXPECT_TRUE(parser.hasPartialRequest());
    ASSERT_EQ(parser.feed("rd HTTP/1.1\r\nHost: h\r\n\r\n"), State::Complete);
    EXPECT_EQ(parser.takeRequest().target, "/third");
}

TEST(HttpRequestParser, TruncatedInputWaits)
{
    // An unfinished head, a body one byte short and a lone carriage return must all wait rather
    // than fail.
    for (const QByteArray &input :
        {QByteArray("GET / HTTP/1.1\r\nHost: h\r\n"), kPost.chopped(1), QByteArray("\r")}) {
        HttpRequestParser parser;
        EXPECT_EQ(parser.feed(input), State::NeedMore) << input.constData();
    }
}

TEST(HttpRequestParser, RefusesWithStatus)
{
    // Small limits let each case cross them: a 200-byte header passes 128, and Content-Length 17
    // passes 16.
    const HttpParserLimits limits {.maxHeaderBytes = 128, .maxBodyBytes = 16};
    const struct
    {
        QByteArray input;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nX-Big: " + QByteArray(200, 'a') + "\r\n\r\n", 431},
        // Refused before the blank line ever comes.
        {"GET / HTTP/1.1\r\nX-Big: " + QByteArray(200, 'a'), 431},
        {"POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-A : 1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-A: a\nb\r\n\r\n", 400},
        {QByteArray("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28), 400},
        {"GET http://evil.example/ HTTP/1.1\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\n\r\n", 400},
        {"GET /\r\n\r\n", 400},
        {"G(T / HTTP/1.1\r\n\r\n", 400},
    };
    // Each case is parsed by a fresh parser; the clean request fed after the failure must still
    // fail.
    for (const auto &c : cases) {
        HttpRequestParser parser(limits);
        EXPECT_EQ(parser.feed(c.input), State::Failed) << c.input.constData();
        EXPECT_EQ(parser.errorStatus(), c.status) << c.input.constData();
        EXPECT_FALSE(parser.errorText().empty());
        EXPECT_EQ(parser.feed("GET / HTTP/1.1\r\n\r\n"), State::Failed) << "failure is final";
    }
}

// Bytes of another protocol are refused as they arrive, not when the head time-out ends them.
TEST(HttpRequestParser, ForeignBytesRefusedBeforeTheHeadEnds)
{
    // Its first byte is not a token character, so the method check refuses it before any line
    // ends.
    const QByteArray clientHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    // Bare line feeds, a carriage return followed by another byte, a leading space and a first
    // line without a space are refused as soon as they arrive.
    for (const QByteArray &input : {QByteArray("GET / HTTP/1.1\nHost: h\n"), clientHello,
             QByteArray("GET / HTTP/1.1\rHost: h"), QByteArray(" GET / HTTP/1.1"), QByteArray("\n"),
             QByteArray("SSH-2.0-client\r\n"), QByteArray("GET / HTTP/1.1\r\nHost: h\r\n\n")}) {
        HttpRequestParser parser;
        EXPECT_EQ(parser.feed(input), State::Failed) << input.toHex().constData();
        EXPECT_EQ(parser.errorStatus(), 400) << input.toHex().constData();
    }
    // Beginnings of a request, up to a lone CR that its LF may still follow, wait.
    for (const QByteArray &input : {QByteArray("G"), QByteArray("OPTIONS"), QByteArray("\r\n\r"),
             QByteArray("GET / HTTP/1.1\r\nHost: h\r")}) {
        // The beginnings of a request, including a trailing carriage return whose line feed may
        // follow, must wait.
        HttpRequestParser parser;
        EXPECT_EQ(parser.feed(input), State::NeedMore) << input.toHex().constData();
    }
}

TEST(HttpRequestParser, LimitsAreInclusive)
{
    const QByteArray head = "POST / HTTP/1.1\r\nContent-Length: 16\r\nX: ";
    // Filler is sized so that the head, blank line included, is exactly 128 bytes.
    const QByteArray exact = head + QByteArray(128 - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), 128);
    HttpRequestParser parser({.maxHeaderBytes = 128, .maxBodyBytes = 16});
    // A head and a body that each sit exactly at their limit are accepted.
    ASSERT_EQ(parser.feed(exact + QByteArray(16, 'b')), State::Complete);
    EXPECT_EQ(parser.takeRequest().body.size(), 16);

    HttpRequestParser over({.maxHeaderBytes = 127, .maxBodyBytes = 16});
    // One byte less of head allowance refuses the same head with 431.
    EXPECT_EQ(over.feed(exact), State::Failed);
    EXPECT_EQ(over.errorStatus(), 431);
}

TEST(HttpRequestParser, OversizedBodyPassedOnAsHeadOnly)
{
    HttpRequestParser parser({.maxBodyBytes = 16, .passOversizedBody = true});
    // The unread body looks like a request; it must never be parsed as one.
    const QByteArray smuggled = "GET /inner HTTP/1.1\r\nHost: h\r\n\r\n";
    // The declared body is a complete 32-byte request, over the 16-byte limit, so only the outer
    // head comes out and the inner request is never parsed.
    ASSERT_EQ(parser.feed("POST /up HTTP/1.1\r\nContent-Length: "
                  + QByteArray::number(smuggled.size()) + "\r\n\r\n" + smuggled),
        State::Complete);
    const HttpServerRequest request = parser.takeRequest();
    EXPECT_EQ(request.target, "/up");
    EXPECT_TRUE(request.bodyTooLarge);
    EXPECT_TRUE(request.body.isEmpty());
    // The next feed fails with 413 because the unread body still stands in the way.
    EXPECT_EQ(parser.feed({}), State::Failed);
    EXPECT_EQ(parser.errorStatus(), 413);

    HttpRequestParser fits({.maxBodyBytes = 16, .passOversizedBody = true});
    // A body exactly at the limit is read normally and not flagged.
    ASSERT_EQ(fits.feed("POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + QByteArray(16, 'b')),
        State::Complete);
    EXPECT_FALSE(fits.takeRequest().bodyTooLarge);
}

TEST(HttpRequestParser, TakeBufferedStartsAtTheCompletedRequest)
{
    const QByteArray upgrade = "GET /ws HTTP/1.1\r\nHost: h\r\n\r\n";
    HttpRequestParser parser;
    // The leading blank line is dropped before parsing, so the buffered bytes start at the upgrade
    // request and include the trailing "extra".
    ASSERT_EQ(parser.feed("\r\n" + upgrade + "extra"), State::Complete);
    parser.takeRequest();
    EXPECT_EQ(parser.takeBuffered(), upgrade + "extra");
    EXPECT_FALSE(parser.hasPartialRequest());
}

TEST(HttpServerRequest, ConnectionSemantics)
{
    // Token matches ignore case ("Close", "WebSocket"); HTTP/1.0 is never kept alive; an upgrade
    // needs GET plus both Upgrade and Connection tokens.
    const struct
    {
        QByteArray request;
        bool keepAlive;
        bool upgrade;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true, false},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false, false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false},
        {"GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n\r\n", true,
            true},
        {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", true, false},
        {"POST / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", true, false},
    };
    for (const auto &c : cases) {
        HttpRequestParser parser;
        ASSERT_EQ(parser.feed(c.request), State::Complete) << c.request.constData();
        const HttpServerRequest r = parser.takeRequest();
        EXPECT_EQ(r.keepAlive(), c.keepAlive) << c.request.constData();
        EXPECT_EQ(r.isWebSocketUpgrade(), c.upgrade) << c.request.constData();
    }
}

} // namespace
} // namespace net
