/*
 * Runs a table of engine output bodies through DecodeEngineEvent with one shared document,
 * checking the kind and text of each. It then checks that bodies which are not a single JSON
 * object are rejected. The cases pin down the 64-character code limit, keys that ignore case
 * against values that don't, later duplicates winning, and non-string values being ignored.
 */
#include "internal/agent/engine_events.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

using Kind = EngineEvent::Kind;

TEST(EngineEvents, Decode)
{
    // Exactly at the limit. The case after it adds one more E to make 65, and the code is left
    // out.
    const std::string code64(64, 'E');
    const struct
    {
        std::string body;
        Kind kind;
        std::string text;
    } cases[] = {
        {R"({"type":"error","errorCode":"TEST_FAULT"})", Kind::Failed, "native error TEST_FAULT"},
        {R"({"type":"policyError","errorCode":"DENIED_BY_POLICY"})", Kind::Failed,
            "native policyError DENIED_BY_POLICY"},
        {R"({"type":"error","errorCode":"bad code"})", Kind::Failed, "native error "},
        {R"({"type":"error","errorCode":"NO SPACE"})", Kind::Failed, "native error "},
        {R"({"type":"error","errorCode":")" + code64 + "\"}", Kind::Failed,
            "native error " + code64},
        {R"({"type":"error","errorCode":")" + code64 + "E\"}", Kind::Failed, "native error "},
        {R"({"type":"error","errorCode":7})", Kind::Failed, "native error "},
        {R"({"type":"error"})", Kind::Failed, "native error "},
        {R"({"type":"clientConnected","clientId":"client_000000000042"})", Kind::Connected, ""},
        {R"({"type":"hostStateChanged","state":"CONNECTED"})", Kind::Connected, ""},
        {R"({"type":"hostStateChanged","state":"READY"})", Kind::Ignored, ""},
        {R"({"type":"hostStateChanged","state":"connected"})", Kind::Ignored, ""},
        {R"({"type":"skillMessage","data":"{\"protocol\":\"tn-chat-v1\"}"})", Kind::PeerText,
            R"({"protocol":"tn-chat-v1"})"},
        {R"({"type":"skillMessage","data":{"protocol":"tn-chat-v1"}})", Kind::Ignored, ""},
        {R"({"type":"skillMessage","data":"first","data":"later"})", Kind::PeerText, "later"},
        // Keys ignore letter case; values do not.
        {R"({"Type":"error","ERRORCODE":"ANY_CASE"})", Kind::Failed, "native error ANY_CASE"},
        {R"({"TYPE":"hostStateChanged","State":"CONNECTED"})", Kind::Connected, ""},
        {R"({"type":"skillMessage","Data":"first","DATA":"later"})", Kind::PeerText, "later"},
        {R"({"type":"Error","errorCode":"CASE_MATTERS"})", Kind::Ignored, ""},
        {R"({"type":"videoFrameReady"})", Kind::Ignored, ""},
        {R"({"type":7})", Kind::Ignored, ""},
        {"null", Kind::Ignored, ""},
    };
    // One document serves every case, so each decode must not depend on what the previous parse
    // left in it.
    base::json::Document doc;
    for (const auto &c : cases) {
        auto event = DecodeEngineEvent(doc, base::NativeBody {c.body});
        ASSERT_TRUE(event) << c.body;
        EXPECT_EQ(event->kind, c.kind) << c.body;
        EXPECT_EQ(event->text, c.text) << c.body;
    }
    // An array, a bare string, a truncated object, and an object followed by a second value each
    // fail, unlike the literal null above.
    for (const char *broken : {"[]", R"("text")", "{", R"({"type":"error"} {})"})
        EXPECT_FALSE(DecodeEngineEvent(doc, base::NativeBody {broken})) << broken;
}

} // namespace
} // namespace agent
