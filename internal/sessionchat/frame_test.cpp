/*
 * Table tests for the text rules, for Decode of every type and every refusal with its error text,
 * and for Encode's output and a round trip through Decode.
 */
#include "internal/sessionchat/frame.h"

#include <gtest/gtest.h>

namespace sessionchat {
namespace {

// The protocol key comes first; rest, when given, follows after a comma.
std::string frame(std::string_view rest)
{
    std::string out = R"({"protocol":"tn-chat-v1")";
    if (!rest.empty()) {
        out += ',';
        out += rest;
    }
    out += '}';
    return out;
}

TEST(ChatText, Valid)
{
    // Multibyte text. The limits are in bytes: 2000 bytes of a pass while 2001 fail.
    EXPECT_TRUE(Valid("cześć"));
    EXPECT_TRUE(Valid(std::string(2000, 'a')));
    EXPECT_FALSE(Valid(std::string(2001, 'a')));
    // Line breaks and tabs are allowed in a message as long as something else is there.
    EXPECT_TRUE(Valid("line\nbreak\tand tab"));
    EXPECT_TRUE(Valid("  padded  "));
    EXPECT_FALSE(Valid(""));
    EXPECT_FALSE(Valid(" \n\t\r "));
    // Unicode spaces count as white space, so this text is blank.
    EXPECT_FALSE(Valid("\u00a0\u3000")); // Unicode spaces only
    EXPECT_FALSE(Valid(std::string("a\0b", 3)));
    // The byte 0xFF never appears in UTF-8.
    EXPECT_FALSE(Valid("a\xff"));
}

TEST(ChatText, ValidName)
{
    EXPECT_TRUE(ValidName(std::string(160, 'n')));
    EXPECT_FALSE(ValidName(std::string(161, 'n')));
    // Names keep their spaces, and a tab is allowed; only NUL, CR and LF are refused.
    EXPECT_TRUE(ValidName(" spaced name ")); // names are not trimmed
    EXPECT_TRUE(ValidName("tab\tok"));
    EXPECT_FALSE(ValidName(""));
    EXPECT_FALSE(ValidName("line\nfeed"));
    EXPECT_FALSE(ValidName("carriage\rreturn"));
    EXPECT_FALSE(ValidName(std::string("nul\0", 4)));
    // A lead byte with no continuation byte.
    EXPECT_FALSE(ValidName("bad\xc3"));
}

TEST(ChatFrame, DecodesEveryType)
{
    // The expected frames leave protocol empty; the loop fills it in.
    const struct
    {
        std::string text;
        Frame expected;
    } cases[] = {
        {frame(R"("type":"hello")"), {.type = "hello"}},
        {frame(R"("type":"ready")"), {.type = "ready"}},
        {frame(R"("type":"clear-ready")"), {.type = "clear-ready"}},
        {frame(R"("type":"identity","name":"Anna")"), {.type = "identity", .name = "Anna"}},
        {frame(R"("type":"open")"), {.type = "open"}},
        {frame(R"("type":"message","text":"hi \u003c3")"), {.type = "message", .text = "hi <3"}},
        {frame(R"("type":"history")"), {.type = "history"}},
        {frame(R"("type":"history","before":9007199254740991)"),
            {.type = "history", .before = 9007199254740991}},
        {frame(R"("type":"history-start","before":7)"), {.type = "history-start", .before = 7}},
        {frame(R"("type":"history-item","number":3,"from":"remote","text":"x")"),
            {.type = "history-item", .text = "x", .number = 3, .from = "remote"}},
        {frame(R"("type":"history-end","number":1,"more":true)"),
            {.type = "history-end", .number = 1, .more = true}},
        {frame(R"("type":"history-end")"), {.type = "history-end"}},
        {frame(R"("type":"history-unavailable")"), {.type = "history-unavailable"}},
        {frame(R"("type":"clear")"), {.type = "clear"}},
        {frame(R"("type":"cleared")"), {.type = "cleared"}},
        {frame(R"("type":"clear-failed")"), {.type = "clear-failed"}},
        // Keys without regard to case, the later of a repeated key, nulls and empty values.
        {R"({"PROTOCOL":"tn-chat-v1","Type":"message","text":"a","TEXT":"b"})",
            {.type = "message", .text = "b"}},
        {frame(R"("type":"open","text":"","before":0,"more":false,"name":null)"), {.type = "open"}},
        {" \n" + frame(R"("type":"open")") + " \r\n\t", {.type = "open"}},
    };
    for (const auto &c : cases) {
        auto decoded = Decode(c.text);
        // ASSERT stops the test at the first case that fails to decode.
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().describe();
        Frame expected = c.expected;
        expected.protocol = "tn-chat-v1";
        // Comparing whole frames also checks that no other field was filled.
        EXPECT_EQ(*decoded, expected) << c.text;
    }
}

TEST(ChatFrame, RefusesWhatBreaksTheRules)
{
    // Sized so the message frame comes to 16385 bytes: the empty-text frame's size, plus the limit
    // minus that size, plus one.
    const std::string big(kMaxFrameBytes - frame(R"("type":"message","text":"")").size() + 1, 'a');
    // Size and UTF-8 failures report oversized. Parse, key, value-type and type-rule failures
    // report invalid. A good object followed by anything but white space reports trailing.
    // 18446744073709551616 is 2^64, and 9007199254740992 is one above kMaxNumber.
    const struct
    {
        const char *what;
        std::string text;
        const char *error;
    } cases[] = {
        {"over 16384 bytes", frame(R"("type":"message","text":")" + big + "\""),
            "oversized chat frame"},
        {"invalid UTF-8",
            frame(R"("type":"message","text":"a)"
                  "\xff"
                  R"(")"),
            "oversized chat frame"},
        {"unknown key", frame(R"("type":"open","extra":1)"), "invalid chat frame"},
        {"unknown type", frame(R"("type":"typing")"), "invalid chat frame"},
        {"other protocol", R"({"protocol":"tn-pointer-v1","type":"hello"})", "invalid chat frame"},
        {"no protocol", R"({"type":"hello"})", "invalid chat frame"},
        {"wrong type of value", frame(R"("type":"message","text":5)"), "invalid chat frame"},
        {"boolean as string", frame(R"("type":"history-end","more":"true")"), "invalid chat frame"},
        {"before above 2^53-1", frame(R"("type":"history","before":9007199254740992)"),
            "invalid chat frame"},
        {"number beyond 64 bits", frame(R"("type":"history-end","number":18446744073709551616)"),
            "invalid chat frame"},
        {"negative number", frame(R"("type":"history","before":-1)"), "invalid chat frame"},
        {"fraction", frame(R"("type":"history","before":1.5)"), "invalid chat frame"},
        {"whole number written as a fraction", frame(R"("type":"history","before":1.0)"),
            "invalid chat frame"},
        {"exponent", frame(R"("type":"history","before":1e2)"), "invalid chat frame"},
        {"key another type lacks", frame(R"("type":"hello","text":"x")"), "invalid chat frame"},
        {"more outside history-end", frame(R"("type":"history","more":true)"),
            "invalid chat frame"},
        {"blank message", frame(R"("type":"message","text":"  ")"), "invalid chat frame"},
        {"message without text", frame(R"("type":"message")"), "invalid chat frame"},
        {"message of 2001 bytes",
            frame(R"("type":"message","text":")" + std::string(2001, 'a') + "\""),
            "invalid chat frame"},
        {"identity name with a line feed", frame(R"("type":"identity","name":"a\nb")"),
            "invalid chat frame"},
        {"history item number 0",
            frame(R"("type":"history-item","number":0,"from":"owner","text":"x")"),
            "invalid chat frame"},
        {"history item from someone else",
            frame(R"("type":"history-item","number":1,"from":"guest","text":"x")"),
            "invalid chat frame"},
        {"an array", R"([{"protocol":"tn-chat-v1","type":"open"}])", "invalid chat frame"},
        {"broken JSON", R"({"protocol":"tn-chat-v1","type":"open")", "invalid chat frame"},
        {"empty", "", "invalid chat frame"},
        {"second object", frame(R"("type":"open")") + frame(R"("type":"open")"),
            "trailing chat data"},
        {"text after the object", frame(R"("type":"open")") + " x", "trailing chat data"},
    };
    for (const auto &c : cases) {
        auto decoded = Decode(c.text);
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_EQ(decoded.error().text(), c.error) << c.what;
    }
}

TEST(ChatFrame, EncodesCompactlyInKeyOrder)
{
    EXPECT_EQ(Encode("message", "a<b"),
        R"({"protocol":"tn-chat-v1","type":"message","text":"a\u003cb"})");
    EXPECT_EQ(Encode("ready", ""), R"({"protocol":"tn-chat-v1","type":"ready"})");
    // Only keys that hold a value are written, in Frame's order.
    EXPECT_EQ(Encode(Frame {.type = "history-item", .text = "t", .number = 4, .from = "owner"}),
        R"({"protocol":"tn-chat-v1","type":"history-item","text":"t","number":4,"from":"owner"})");
    // history-end may omit number and more.
    EXPECT_EQ(
        Encode(Frame {.type = "history-end"}), R"({"protocol":"tn-chat-v1","type":"history-end"})");

    // Refused by the rules: a message needs text, ready takes none, shout is no type, and a
    // protocol other than tn-chat-v1 is kept and then fails.
    EXPECT_FALSE(Encode("message", ""));
    EXPECT_FALSE(Encode("ready", "text where none belongs"));
    EXPECT_FALSE(Encode("shout", "x"));
    EXPECT_FALSE(Encode(Frame {.protocol = "other", .type = "ready"}));

    // What the host writes decodes to the same frame.
    const Frame item {
        .type = "history-item", .text = "zażółć", .number = 9007199254740991, .from = "remote"};
    // A round trip at the largest allowed number and with multibyte text; Decode restores the
    // protocol that Encode filled in.
    auto text = Encode(item);
    ASSERT_TRUE(text);
    Frame expected = item;
    expected.protocol = "tn-chat-v1";
    EXPECT_EQ(Decode(*text), expected);
}

} // namespace
} // namespace sessionchat
