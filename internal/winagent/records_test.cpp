/*
 * Checks the JSON records passed between the agent's local client and server. Status keys come out
 * in a fixed order, and empty optional fields are left out. Responses are read without regard to
 * the case of their keys, while requests must match their keys exactly and once only. Both
 * directions are held to kMaxMessageBytes: a request that would exceed it is refused, and a reply
 * that would exceed it is replaced by an error reply with a default status.
 */
#include "internal/winagent/records.h"

#include <gtest/gtest.h>

namespace winagent {
namespace {

TEST(StatusRecord, KeysInOrderEmptyOptionalsLeftOut)
{
    Status empty;
    // A default Status writes every always-present key with its zero value. None of the optional
    // keys appear, such as build, version, name, random_password or chat_url.
    EXPECT_EQ(encodeStatus(empty),
        R"({"update_supported":false,"update_visibility_supported":false,)"
        R"("update_reconnect_supported":false,"autostart":false,"has_permanent_password":false,)"
        R"("password_modes_supported":false,"id":"","server":"","state":"","online":false,)"
        R"("connected":false,"pointer_supported":false,"pointer_remote_blocked":false,)"
        R"("paused":false,"service":false,"manage":false})");

    Status full;
    full.build = "62";
    full.updateState = "idle";
    full.version = "0.4.3";
    full.name = "<a&b>";
    full.randomPassword = "abc";
    full.passwordMode = "random";
    full.chatUrl = "http://127.0.0.1:1/chat";
    full.chatCount = 7;
    const std::string text = encodeStatus(full);
    // Optional keys have fixed places among the others: build comes first, update_state and
    // version come before autostart, and chat_url and chat_count come last.
    EXPECT_TRUE(text.starts_with(R"({"build":"62","update_supported":false)")) << text;
    EXPECT_NE(text.find(R"("update_state":"idle","version":"0.4.3","autostart":false,)"
                        R"("name":"\u003ca\u0026b\u003e","random_password":"abc",)"
                        R"("password_mode":"random",)"),
        std::string::npos)
        << text;
    EXPECT_TRUE(
        text.ends_with(R"("manage":false,"chat_url":"http://127.0.0.1:1/chat","chat_count":7})"))
        << text;

    Response response;
    response.status = full;
    response.error = "Local action failed";
    // Encoding then decoding gives back equal status and error values.
    auto decoded = decodeResponse(encodeResponse(response));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, full);
    EXPECT_EQ(decoded->error, "Local action failed");
}

TEST(StatusRecord, ClientReadsKeysWithoutRegardToCase)
{
    // Key case is ignored at both levels, and the unknown key "extra" is skipped.
    auto decoded = decodeResponse(R"({"STATUS":{"ID":"1","Chat_Count":3,"extra":1},"Error":"x"})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status.id, "1");
    EXPECT_EQ(decoded->status.chatCount, 3u);
    EXPECT_EQ(decoded->error, "x");
    // A key with the wrong JSON type rejects the whole response, and so does a root that is no
    // object.
    EXPECT_FALSE(decodeResponse(R"({"status":{"online":"yes"}})"));
    EXPECT_FALSE(decodeResponse("[]"));
}

TEST(RequestRecord, ServerMatchesCommandAndPasswordExactly)
{
    // An empty password leaves the password key out entirely.
    EXPECT_EQ(encodeRequest("status", "").value_or(""), R"({"command":"status"})");
    EXPECT_EQ(encodeRequest("password", "p<w").value_or(""),
        R"({"command":"password","password":"p\u003cw"})");

    const struct
    {
        const char *text;
        bool accepted;
        const char *command;
        const char *password;
    } cases[] = {
        {R"({"command":"status"})", true, "status", ""},
        {R"({"command":"name","password":"Desk","other":[1]})", true, "name", "Desk"},
        // Other spellings are unknown keys: ignored, not matched.
        {R"({"Command":"quit","PASSWORD":"x","command":"status"})", true, "status", ""},
        {R"({"command":"status","command":"quit"})", false, "", ""},
        {R"({"command":"password","password":"a","password":"b"})", false, "", ""},
        {R"({"command":5})", false, "", ""},
        {R"({"command":null})", true, "", ""},
        {R"(["command"])", false, "", ""},
        {R"({"command":"status"} x)", false, "", ""},
    };
    // Duplicate keys, a numeric command, a non-object root and trailing text are all refused. A
    // null command is accepted and leaves the field empty.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Request request;
        const auto result = decodeRequest(c.text, request);
        EXPECT_EQ(static_cast<bool>(result), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(request.command, c.command);
            EXPECT_EQ(request.password, c.password);
        }
    }
    Request request;
    // A message one byte over the limit is refused.
    EXPECT_FALSE(decodeRequest(std::string(kMaxMessageBytes + 1, ' '), request));
}

// Each `<` is written as a six-byte escape: a request that arrived within the limit can be too
// long to send again, and a message that long the server would refuse.
TEST(RequestRecord, WhatIsEncodedFitsWhatIsDecodedOrIsRefused)
{
    // This arrives as 683 + 14 = 697 bytes. Escaped again, it becomes 683 × 6 + 14 = 4112 bytes,
    // which is over the 4096 allowed.
    const std::string arrived = R"({"command":")" + std::string(683, '<') + R"("})";
    Request request;
    ASSERT_TRUE(decodeRequest(arrived, request));
    auto again = encodeRequest(request.command, request.password);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), kRequestTooLargeText);

    const struct
    {
        std::string command;
        std::string password;
        bool fits;
    } cases[] = {
        // {"command":"…"} around 680 escapes and 2 plain bytes is 4096 bytes.
        {std::string(680, '<') + "ab", "", true},
        {std::string(680, '<') + "abc", "", false},
        // {"command":"name","password":"…"}: 32 bytes around the argument.
        {"name", std::string(677, '>') + "xy", true},
        {"name", std::string(677, '&') + "xyz", false},
        {"name", std::string(kMaxMessageBytes + 1, 'x'), false},
    };
    for (const auto &c : cases) {
        // The trace shows the combined argument length, which identifies the failing case.
        SCOPED_TRACE(c.command.size() + c.password.size());
        auto encoded = encodeRequest(c.command, c.password);
        ASSERT_EQ(static_cast<bool>(encoded), c.fits);
        if (!c.fits) {
            EXPECT_EQ(encoded.error().text(), kRequestTooLargeText);
            continue;
        }
        // Every request that encodes successfully must fit, and must decode back to the same
        // command and password.
        EXPECT_LE(encoded->size(), kMaxMessageBytes);
        Request decoded;
        ASSERT_TRUE(decodeRequest(*encoded, decoded));
        EXPECT_EQ(decoded.command, c.command);
        EXPECT_EQ(decoded.password, c.password);
    }
}

TEST(StatusRecord, AReplyTooLargeToSendBecomesAnErrorReplyThatFits)
{
    // The reply must fit, decode, and be exactly the error reply: a default status plus
    // kReplyTooLargeText.
    const auto tooLarge = [](const std::string &encoded) {
        auto decoded = decodeResponse(encoded);
        return encoded.size() <= kMaxMessageBytes && decoded && decoded->status == Status {}
        && decoded->error == kReplyTooLargeText;
    };

    // The reply arrives as 702 bytes. Re-encoded, its 690 escapes alone take 4140 bytes, so the
    // reply is replaced.
    auto arrived = decodeResponse(R"({"error":")" + std::string(690, '<') + R"("})");
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(tooLarge(encodeResponse(*arrived)));

    // The error that makes a reply exactly one message long, and one byte more.
    Response reply;
    reply.status.id = "123456789012";
    reply.status.randomPassword = "secret-pass";
    const std::size_t bare = encodeResponse(reply).size();
    // The error adds `,"error":""` (11 bytes) plus its contents to the bare reply. Contents of
    // 4096 − bare − 11 bytes therefore make the reply exactly 4096 bytes.
    reply.error.assign(kMaxMessageBytes - bare - std::string_view(R"(,"error":"")").size(), 'x');
    const std::string full = encodeResponse(reply);
    EXPECT_EQ(full.size(), kMaxMessageBytes);
    auto decoded = decodeResponse(full);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, reply.status);
    EXPECT_EQ(decoded->error, reply.error);
    // One more byte makes the reply 4097 bytes, so it is replaced.
    reply.error += 'x';
    EXPECT_TRUE(tooLarge(encodeResponse(reply)));

    // A status too large on its own does not leave its password in the stand-in.
    reply.error.clear();
    // A name of 4096 bytes overflows the reply even with no error. The replacement carries a
    // default status, so the random password is not sent.
    reply.status.name.assign(kMaxMessageBytes, 'n');
    const std::string standIn = encodeResponse(reply);
    EXPECT_TRUE(tooLarge(standIn));
    EXPECT_EQ(standIn.find("secret-pass"), std::string::npos);
}

} // namespace
} // namespace winagent
