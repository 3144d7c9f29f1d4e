#include "internal/winagent/records.h"

#include <gtest/gtest.h>

namespace winagent {
namespace {

TEST(StatusRecord, KeysInOrderEmptyOptionalsLeftOut)
{
    Status empty;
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
    auto decoded = decodeResponse(encodeResponse(response));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, full);
    EXPECT_EQ(decoded->error, "Local action failed");
}

TEST(StatusRecord, ClientReadsKeysWithoutRegardToCase)
{
    auto decoded = decodeResponse(R"({"STATUS":{"ID":"1","Chat_Count":3,"extra":1},"Error":"x"})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status.id, "1");
    EXPECT_EQ(decoded->status.chatCount, 3u);
    EXPECT_EQ(decoded->error, "x");
    EXPECT_FALSE(decodeResponse(R"({"status":{"online":"yes"}})"));
    EXPECT_FALSE(decodeResponse("[]"));
}

TEST(RequestRecord, ServerMatchesCommandAndPasswordExactly)
{
    EXPECT_EQ(encodeRequest("status", ""), R"({"command":"status"})");
    EXPECT_EQ(encodeRequest("password", "p<w"), R"({"command":"password","password":"p\u003cw"})");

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
    EXPECT_FALSE(decodeRequest(std::string(kMaxMessageBytes + 1, ' '), request));
}

} // namespace
} // namespace winagent
