/*
 * Checks the protocol codec and its helpers. It covers which frames Decode accepts or refuses and
 * with what error text, how keys bind, and that requests and responses survive an encode-decode
 * round trip. It also covers which keys an encoded response leaves out, the validPath rule case by
 * case, and how failure maps errors to protocol codes. Most cases are tables run in loops, each
 * assertion printing its input on failure.
 */
#include "internal/sessionfiles/protocol.h"

#include "internal/sessionfiles/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace sessionfiles {
namespace {

// Builds a frame with the valid protocol and id 7, placing rest just before the closing brace;
// rest must therefore start with a comma.
std::string frame(std::string_view rest)
{
    return R"({"protocol":"zr-files-v1","id":7)" + std::string(rest) + "}";
}

TEST(ProtocolTest, DecodeAcceptsAndRefusesFrames)
{
    struct Case
    {
        std::string text;
        const char *error; // null: accepted
    };
    // Pads the path with "a" until the whole frame is exactly 65536 bytes, the request cap. The
    // padding is the cap less the size of the same frame with an empty path.
    const std::string padded
        = frame(R"(,"path":")" + std::string(65536 - frame(R"(,"path":"")").size(), 'a') + "\"");
    ASSERT_EQ(padded.size(), 65536u);
    // The id bounds are 1 and 1,000,000,000 inclusive, and 1.5 is not an integer. The protocol
    // value is compared with case and spaces, and "abc" is refused as unpadded Base64. A second
    // object or any non-space after the first is trailing data, unless the first object already
    // fails.
    const Case cases[] = {
        {frame(""), nullptr},
        {frame("") + " \n\t\r", nullptr},
        {padded, nullptr},
        {padded + " ", "invalid frame"}, // 65537 bytes, even if only white space
        {frame(R"(,"path":"\xff")"), "invalid frame"},
        {std::string("{\"protocol\":\"zr-files-v1\",\"id\":1,\"path\":\"") + "\xc3\x28" + "\"}",
            "invalid frame"},
        {R"({"protocol":"zr-files-v1","id":0})", "invalid frame"},
        {R"({"protocol":"zr-files-v1","id":1000000001})", "invalid frame"},
        {R"({"protocol":"zr-files-v1","id":1000000000})", nullptr},
        {R"({"protocol":"zr-files-v1","id":1.5})", "invalid frame"},
        {R"({"protocol":"zr-files-v2","id":1})", "invalid frame"},
        {R"({"protocol":"ZR-files-v1","id":1})", "invalid frame"},
        {R"({"protocol":"zr-files-v1 ","id":1})", "invalid frame"},
        {R"({"id":1})", "invalid frame"},
        {frame(R"(,"extra":1)"), "invalid frame"},
        {frame(R"(,"offset":"1")"), "invalid frame"},
        {frame(R"(,"paths":"a")"), "invalid frame"},
        {frame(R"(,"paths":[1])"), "invalid frame"},
        {frame(R"(,"data":"abc")"), "invalid frame"}, // not padded Base64
        {frame(R"(,"overwrite":1)"), "invalid frame"},
        {"[1,2]", "invalid frame"},
        {"null", "invalid frame"},
        {"", "invalid frame"},
        {frame("") + frame(""), "trailing data"},
        {frame("") + " x", "trailing data"},
        {frame("") + " {", "trailing data"},
        {R"({"protocol":"zr-files-v1","id":0} {})", "invalid frame"},
        {R"({"protocol":"zr-files-v1","id":1,})", "invalid frame"},
        {R"({"protocol":"zr-files-v1","id":1)", "invalid frame"},
    };
    for (const Case &c : cases) {
        auto r = Decode(c.text);
        // A null error marks a case that must decode; otherwise the error's description is
        // printed.
        if (!c.error) {
            EXPECT_TRUE(r) << c.text.substr(0, 80) << ": " << r.error().describe();
        } else {
            ASSERT_FALSE(r) << c.text.substr(0, 80);
            EXPECT_EQ(r.error().text(), c.error) << c.text.substr(0, 80);
        }
    }
}

// Keys match in any case, and the later "op" wins. A null "target" keeps the earlier value, and a
// null item in paths becomes an empty string. The size 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so it survives only if integers are read exactly.
TEST(ProtocolTest, DecodeBindsEveryFieldWithoutRegardToCase)
{
    auto r = Decode(R"({"PROTOCOL":"zr-files-v1","Id":3,"op":"begin","Path":"a/b",)"
                    R"("offset":-4,"size":9007199254740993,"data":"AAEC/w==",)"
                    R"("expected":"ab","target":"t","paths":["x",null,"y"],"overwrite":true,)"
                    R"("op":"write","target":null})");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->id, 3);
    EXPECT_EQ(r->op, "write"); // the later of a repeated key
    EXPECT_EQ(r->path, "a/b");
    EXPECT_EQ(r->offset, -4);
    EXPECT_EQ(r->size, 9007199254740993);
    EXPECT_EQ(r->data, std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(r->expected, "ab");
    EXPECT_EQ(r->target, "t"); // null leaves the earlier value
    EXPECT_EQ(r->paths, (std::vector<std::string> {"x", "", "y"}));
    EXPECT_TRUE(r->overwrite);
}

// Binary data, markup characters and an offset survive encoding and decoding. Encoding the decoded
// request again gives identical text.
TEST(ProtocolTest, RequestsRoundTrip)
{
    Request in;
    in.protocol = std::string(kProtocol);
    in.id = 42;
    in.op = "zip";
    in.path = "out.zip";
    in.paths = {"a", "b <&> c"};
    in.data = std::string("\0\xff", 2);
    in.offset = 5;
    auto out = Decode(EncodeRequest(in));
    ASSERT_TRUE(out) << out.error().describe();
    EXPECT_EQ(out->op, in.op);
    EXPECT_EQ(out->paths, in.paths);
    EXPECT_EQ(out->data, in.data);
    EXPECT_EQ(out->offset, in.offset);
    EXPECT_EQ(EncodeRequest(*out), EncodeRequest(in));
}

TEST(ProtocolTest, ResponsesLeaveOutEmptyKeys)
{
    Response failed;
    failed.id = 9;
    failed.error = "NOT_FOUND";
    EXPECT_EQ(EncodeResponse(failed),
        R"({"protocol":"zr-files-v1","id":9,"ok":false,"error":"NOT_FOUND"})");

    Response listed;
    listed.id = 1;
    listed.ok = true;
    listed.path = ".";
    listed.entries = {{"a<b>&", false, 0, 0, false}, {".x", true, 4096, 1700000000, true}};
    listed.truncated = true;
    listed.next = 500;
    EXPECT_EQ(EncodeResponse(listed),
        R"({"protocol":"zr-files-v1","id":1,"ok":true,"path":".","entries":[)"
        R"({"name":"a\u003cb\u003e\u0026","directory":false,"size":0,"modified":0},)"
        R"({"name":".x","directory":true,"size":4096,"modified":1700000000,"hidden":true}],)"
        R"("truncated":true,"next":500})");

    Response hello;
    hello.id = 2;
    hello.ok = true;
    hello.locations = {{"home", "home", "ann", "/home/ann"}};
    hello.data = "hi";
    hello.clipboard = {{"home", "a.txt", "a.txt", false, 0}};
    EXPECT_EQ(EncodeResponse(hello),
        R"({"protocol":"zr-files-v1","id":2,"ok":true,"data":"aGk=",)"
        R"("locations":[{"id":"home","kind":"home","name":"ann"}],)"
        R"("clipboard":[{"location":"home","path":"a.txt","name":"a.txt","directory":false,"size":0}]})");
}

// kMaxFileSize, 2147483648, is one past the 32-bit signed range, so the round trip also shows
// sizes travel as 64-bit integers. An unknown key makes the strict decoder refuse the response.
TEST(ProtocolTest, ResponsesDecodeAsTheyWereWritten)
{
    Response in;
    in.id = 77;
    in.ok = true;
    in.features = {"zip-v1"};
    in.data = std::string(1000, '\x7f');
    in.entries = {{"n", true, 1, 2, true}};
    in.size = kMaxFileSize;
    auto out = DecodeResponse(EncodeResponse(in));
    ASSERT_TRUE(out) << out.error().describe();
    EXPECT_EQ(EncodeResponse(*out), EncodeResponse(in));
    EXPECT_FALSE(DecodeResponse(R"({"protocol":"zr-files-v1","id":1,"ok":true,"bogus":1})"));
}

// 1024 bytes is the longest accepted path. Only the exact reserved stems are refused, not COM0,
// CONSOLE or con1. A name of multi-byte letters passes; among two-byte characters only C1 controls
// such as U+0085 are refused, while U+00A0 passes.
TEST(ProtocolTest, ValidPath)
{
    const std::string longPath = std::string(1024, 'a');
    const struct
    {
        std::string text;
        bool valid;
    } cases[] = {
        {".", true},
        {"a", true},
        {"a/b c/d.txt", true},
        {"COM0", true},
        {"CONSOLE", true},
        {"con1", true},
        {".hidden", true},
        {"\xc5\xbc\xc3\xb3\xc5\x82w", true},
        {longPath, true},
        {longPath + "a", false},
        {"", false},
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {"./a", false},
        {"a/./b", false},
        {"a/../b", false},
        {"..", false},
        {"a\\b", false},
        {"c:x", false},
        {"con.txt", false},
        {"Com1", false},
        {"lpt9.log", false},
        {"a/nul", false},
        {"AUX", false},
        {"name.", false},
        {"name ", false},
        {"dir./x", false},
        {std::string("a\0b", 3), false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\xc2\x85", false}, // U+0085
        {"a\xc2\xa0", true}, // U+00A0 is no control character
        {"\xff", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(validPath(c.text), c.valid) << c.text;
}

// EEXIST and ENOTEMPTY map to EXISTS, ENOENT and ENOTDIR to NOT_FOUND, and EACCES and EPERM to
// ACCESS_DENIED. Other errno values and plain errors fall to TRANSFER_FAILED. A coded error keeps
// its code even when wrapped.
TEST(ProtocolTest, FailureMapsSystemErrors)
{
    const struct
    {
        base::Error error;
        std::string code;
    } cases[] = {
        {systemError("mkdir x", EEXIST), "EXISTS"},
        {systemError("remove x", ENOTEMPTY), "EXISTS"},
        {systemError("open x", ENOENT), "NOT_FOUND"},
        {systemError("open x/y", ENOTDIR), "NOT_FOUND"},
        {systemError("open x", EACCES), "ACCESS_DENIED"},
        {systemError("link x", EPERM), "ACCESS_DENIED"},
        {systemError("rename x", EXDEV), "TRANSFER_FAILED"},
        {systemError("write", ENOSPC), "TRANSFER_FAILED"},
        {base::Error("invalid"), "TRANSFER_FAILED"},
        {codeError(kConflict, "file changed"), "CONFLICT"},
        {base::Error::wrap("context", codeError(kInvalidRequest, "x")), "INVALID_REQUEST"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(failure(c.error), c.code) << c.error.describe();
}

} // namespace
} // namespace sessionfiles
