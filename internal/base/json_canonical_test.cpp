#include "internal/base/json_canonical.h"

#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace base::json {
namespace {

// What passing a text on must equal: the tree's reading of it, written again.
std::string throughTree(std::string_view text)
{
    auto parsed = Parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? Encode(*parsed) : std::string();
}

struct Case
{
    const char *text;
    bool canonical;
};

// The scan says yes exactly when the tree would give the same bytes back, and yes for every
// text the writer itself makes, so that our own frames always take the short way.
TEST(JsonCanonical, AgreesWithTheTreeOnEveryCase)
{
    const Case cases[] = {
        {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
        {R"({})", true},
        {R"([])", true},
        {R"({"a":[],"b":{}})", true},
        {R"("plain")", true},
        {R"({ "a":1})", false}, // white space
        {R"({"a":1} )", false},
        {R"({"b":1,"a":2})", false}, // keys out of order
        {R"({"a":1,"a":2})", false}, // a repeated key: the tree keeps one
        {R"({"A":1,"a":2,"b":3})", true}, // byte order: capitals first
        {R"({"a":1,"B":2})", false},
        {R"({"\u0061":1})", false}, // an escaped key
        {R"({"x":{"b":1,"a":2}})", false}, // nested order
        // Numbers as the writer gives them.
        {R"([0,-0,1,-1,1.5,100,1e+21,1e-7,0.000001,123456789012345680000])", true},
        {R"([1.0])", false},
        {R"([1E5])", false},
        {R"([100000])", true},
        {R"([1e5])", false},
        {R"([0.10])", false},
        {R"([-0.0])", false},
        {R"([12345678901234567890123])", false},
        {R"([9007199254740993])", false}, // not a double: written as ...992
        // Strings: what the writer escapes, and how.
        {R"(["a\"b\\c\nd\re\tf"])", true},
        {R"(["\u0000\u001f"])", true},
        {R"(["\u001F"])", false}, // capital hex
        {R"(["\u003c\u003e\u0026"])", true},
        {R"(["<"])", false},
        {R"(["&"])", false},
        {R"(["\/"])", false},
        {R"(["\b\f"])", false},
        {R"(["\u0008\u000c"])", true},
        {R"(["\u0041"])", false}, // the writer writes A as it is
        {R"(["\u00e9"])", false},
        {"[\"\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \x7f\"]", true}, // UTF-8 as it is
        {R"(["\ud83d\ude00"])", false},
        {R"(["\u2028\u2029"])", true},
        {"[\"\xe2\x80\xa8\"]", false}, // line separator unescaped
        {R"({"type":"a","type":"b"})", false},
    };
    for (const Case &c : cases) {
        const std::string_view text = c.text;
        EXPECT_EQ(IsCanonical(text), c.canonical) << text;
        EXPECT_EQ(IsCanonical(text), throughTree(text) == text) << text;
    }
}

TEST(JsonCanonical, LongStringsWithSpecialsAtEveryOffset)
{
    for (std::size_t at = 0; at < 40; ++at) {
        for (const std::string special : {"<", "\\u003c", "\\n", "\xc3\xa9", "\\\""}) {
            std::string inner(40, 'A');
            inner.replace(at, 1, special);
            const std::string text = "{\"data\":\"" + inner + "\"}";
            ASSERT_TRUE(Parse(text).has_value()) << text;
            EXPECT_EQ(IsCanonical(text), throughTree(text) == text) << text;
        }
    }
}

TEST(JsonCanonical, EveryEncodedValueIsCanonical)
{
    std::mt19937 random(7);
    // Invalid UTF-8 is left out: the writer gives U+FFFD for it as an escape, which the tree
    // reads as the character and writes as it is.
    const std::vector<std::string> texts
        = {"", "plain", "<&>", "line\nbreak", "\x01", "\xe2\x80\xa9", "é", "\"q\""};
    const std::vector<std::string> keys = {"", "plain", "Type", "é", "z~"};
    for (int i = 0; i < 200; ++i) {
        Value value = Value::object();
        for (int k = 0; k < 6; ++k) {
            const std::string key = keys[random() % keys.size()] + std::to_string(k);
            Value item;
            switch (random() % 5) {
            case 0:
                item = texts[random() % texts.size()];
                break;
            case 1:
                item = std::ldexp(double(random()), int(random() % 120) - 60);
                break;
            case 2:
                item = Value::array({1, "x", nullptr, false});
                break;
            case 3:
                item = Value {{"in", texts[random() % texts.size()]}};
                break;
            default:
                item = -double(random() % 1000);
            }
            value[key] = item;
        }
        const std::string text = Encode(value);
        EXPECT_TRUE(IsCanonical(text)) << text;
    }
}

TEST(JsonCanonical, MembersAndSettingOneKeyGiveTheTreesBytes)
{
    const char *objects[] = {
        R"({})",
        R"({"a":1})",
        R"({"connectionId":"old","x":[1,{"y":2}]})",
        R"({"Z":1,"b":"c","type":"mouseEvent"})",
        R"({"connectionIc":1,"connectionIda":2})",
        R"({"zz":{"connectionId":1}})",
    };
    for (const char *object : objects) {
        std::vector<RawMember> members;
        ASSERT_TRUE(IsCanonical(object, &members)) << object;
        std::string out;
        AppendWithMember(out, members, "connectionId", R"("tn_1")");
        Value tree = *Parse(object);
        tree["connectionId"] = "tn_1";
        EXPECT_EQ(out, Encode(tree)) << object;
    }
    std::vector<RawMember> members;
    ASSERT_TRUE(IsCanonical(R"({"a":"x\"y","b":[1,2]})", &members));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].key, "a");
    EXPECT_EQ(members[0].value, R"("x\"y")");
    EXPECT_EQ(members[1].value, "[1,2]");
}

} // namespace
} // namespace base::json
