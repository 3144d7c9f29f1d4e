/*
 * Tests DecodeRequest on frames built from JSON text: keys bound without regard to case, the
 * frame's strings wiped, refused shapes that all collapse to one error text, the size limit
 * measured on the re-encoded text, and nulls leaving defaults.
 */
#include "internal/desktopcore/request.h"

#include <gtest/gtest.h>

namespace desktopcore {
namespace {

using base::json::Value;

// On a parse failure the expectation is recorded and an empty object is returned, so the test goes
// on and fails on its own checks.
Value parse(const char *text)
{
    auto v = base::json::ParseObject(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value::object();
}

TEST(DecodeRequest, BindsKnownKeysWithoutRegardToCase)
{
    // "Command" and "DEVICE" check that keys match without regard to case; "extra" is an unknown
    // key and must be ignored rather than refused.
    auto r = DecodeRequest(parse(R"({"id":7,"Command":"connect","DEVICE":"123456789012",
        "password":"pw","fps":30,"register":true,"message":{"type":"x"},"extra":[1]})"));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->id, 7);
    EXPECT_EQ(r->command, "connect");
    EXPECT_EQ(r->device, "123456789012");
    EXPECT_EQ(r->password, "pw");
    EXPECT_EQ(r->fps, 30);
    EXPECT_TRUE(r->registerAccount);
    ASSERT_TRUE(r->message);
    EXPECT_EQ((*r->message)["type"], "x");
}

TEST(DecodeRequest, WipesTheFramesStrings)
{
    auto frame = parse(R"({"id":3,"command":"login","name":"ala",)"
                       R"("password":"a password longer than any short string"})");
    std::string &password = frame["password"].get_ref<std::string &>();
    // The buffer's address and length are kept so that, after the call, the check can read the
    // very bytes the frame held.
    const char *bytes = password.data();
    const std::size_t size = password.size();
    auto r = DecodeRequest(frame);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->password, "a password longer than any short string");
    // The frame's copy is zeros in its own storage, and empty.
    EXPECT_TRUE(frame["password"].get_ref<std::string &>().empty());
    EXPECT_EQ(std::string(bytes, size), std::string(size, '\0'));
    EXPECT_TRUE(frame["name"].get_ref<std::string &>().empty());
    EXPECT_EQ(frame["id"], 3);
}

TEST(DecodeRequest, RefusesBadRequests)
{
    // Each case fails either while binding (a string or fractional id, a numeric command, a string
    // message, a string register) or at the id >= 1 check (0, missing, negative).
    const char *cases[] = {
        R"({"id":0,"command":"contacts"})",
        R"({"command":"contacts"})",
        R"({"id":"1","command":"contacts"})",
        R"({"id":1.5,"command":"contacts"})",
        R"({"id":-3,"command":"contacts"})",
        R"({"id":1,"command":5})",
        R"({"id":1,"command":"native","message":"text"})",
        R"({"id":1,"command":"login","register":"yes"})",
    };
    for (const char *text : cases) {
        auto r = DecodeRequest(parse(text));
        ASSERT_FALSE(r) << text;
        // Binding errors are wrapped under the same outer text, so text() alone matches every
        // case.
        EXPECT_EQ(r.error().text(), "invalid desktop request") << text;
    }
}

TEST(DecodeRequest, SizeLimitCountsTheEncodedText)
{
    // {"command":"x","id":1,"value":"..."} is 35 bytes around the value.
    const std::string head = R"({"command":"x","id":1,"value":")";
    // The 2 adds the closing quote and brace, so "exact" encodes to exactly kMaxRequestText bytes
    // and one more 'a' goes over.
    const std::size_t overhead = head.size() + 2;
    Value exact
        = {{"id", 1}, {"command", "x"}, {"value", std::string(kMaxRequestText - overhead, 'a')}};
    EXPECT_TRUE(DecodeRequest(exact));
    Value over = {
        {"id", 1}, {"command", "x"}, {"value", std::string(kMaxRequestText - overhead + 1, 'a')}};
    EXPECT_FALSE(DecodeRequest(over));
    // "<" grows sixfold when written again: a small frame can cross the limit.
    Value escaped
        = {{"id", 1}, {"command", "x"}, {"value", std::string(kMaxRequestText / 6 + 10, '<')}};
    EXPECT_FALSE(DecodeRequest(escaped));
}

TEST(DecodeRequest, NullLeavesDefaults)
{
    // A null message returns early from the custom binder and leaves the optional empty; a null
    // value leaves the string empty.
    auto r = DecodeRequest(parse(R"({"id":2,"command":"native","message":null,"value":null})"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->message);
    EXPECT_TRUE(r->value.empty());
}

} // namespace
} // namespace desktopcore
