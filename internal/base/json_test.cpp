/*
 * Tests the JSON layer end to end: string and number encoding, the streaming Writer, untyped
 * parsing into Value, Document parsing with size caps, RecordReader field binding, key lookups and
 * ReadSecretJson's handling of secret text. Most tests push text through Parse or Document, then
 * either re-encode with Encode or bind into typed targets, and compare against fixed expected text
 * or error messages. The helpers encodeString and encodeNumber wrap the append functions so each
 * case compares a whole fresh output. Frame and readFrame give the record tests one shared set of
 * bound fields. A Document must have parsed successfully before its root() is read.
 */
#include "internal/base/json.h"
#include "internal/base/secret_json.h"
#include "tests/support/freed_bytes_watch.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace base::json {
namespace {

// Small local decoder so the test does not depend on the base64 module.
std::string decodeBase64(std::string_view in)
{
    // Maps a standard Base64 alphabet character to its 6-bit value; any other character yields -1,
    // which ends decoding, so '=' padding and anything after it are dropped.
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    // acc collects sextets and bits counts how many low bits of acc are not yet emitted; at most
    // 13 are pending at once, so the 32-bit shifts never lose unemitted bits.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = sextet(c);
        if (v < 0)
            break; // padding
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Emits the top 8 pending bits once a byte is available. For "AQ", A gives 0 with bits 6,
        // then Q (16) makes acc 16 and bits 12, so bits drops to 4 and (16 >> 4) & 0xFF outputs
        // byte 1.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Default options keep HTML escaping on; StringEscapes turns it off explicitly to show the
// difference.
std::string encodeString(std::string_view s, WriteOptions options = {})
{
    std::string out;
    AppendString(out, s, options);
    return out;
}

std::string encodeNumber(double d)
{
    std::string out;
    AppendNumber(out, d);
    return out;
}

// --- reference vectors -----------------------------------------------------------------------

TEST(JsonWriter, PassesEveryReferenceVector)
{
    // Binary mode keeps the vector bytes unchanged; the path is built from the source-directory
    // macro at compile time.
    std::ifstream file(HALCYRA_SOURCE_DIR "/testdata/json-writer-vectors.json", std::ios::binary);
    ASSERT_TRUE(file) << "missing testdata/json-writer-vectors.json";
    std::stringstream text;
    text << file.rdbuf();
    // nlohmann as an independent reader of the vector file itself.
    const auto vectors = nlohmann::json::parse(text.str()).at("vectors");
    // A floor on the vector count keeps a truncated or emptied vector file from passing with few
    // checks.
    ASSERT_GE(vectors.size(), 30u);

    int checked = 0;
    for (const auto &v : vectors) {
        const std::string name = v.at("name");
        const std::string kind = v.at("kind");
        const std::string input = v.at("input");
        const std::string expected = v.at("expected");
        std::string got;
        // Base64 input lets a vector carry arbitrary bytes, including invalid UTF-8, inside a
        // valid JSON vector file.
        if (kind == "string-bytes-b64") {
            got = encodeString(decodeBase64(input));
        } else if (kind == "number-text") {
            double d = 0;
            // from_chars reads the number text without locale effects and rounds to the nearest
            // double, so the writer sees exactly the value the vector names.
            const auto r = std::from_chars(input.data(), input.data() + input.size(), d);
            ASSERT_EQ(r.ec, std::errc()) << name;
            got = encodeNumber(d);
        } else if (kind == "json-untyped") {
            auto parsed = Parse(input);
            ASSERT_TRUE(parsed) << name << ": " << parsed.error().describe();
            got = Encode(*parsed);
        } else {
            ADD_FAILURE() << "unknown vector kind " << kind;
            continue;
        }
        EXPECT_EQ(got, expected) << "vector " << name;
        ++checked;
    }
    // Unknown kinds skip the increment through continue, so this count only matches when every
    // vector was compared.
    EXPECT_EQ(checked, static_cast<int>(vectors.size()));
}

// --- writer ----------------------------------------------------------------------------------

TEST(JsonWriter, StringEscapes)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"a/b", R"("a/b")"},
        {"\b\f\x7f",
            R"("\u0008\u000c)"
            "\x7f\""},
        {std::string("\0", 1), R"("\u0000")"},
        {"<&>", R"("\u003c\u0026\u003e")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""}, // U+2027 stays raw
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""}, // U+10FFFF
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // above U+10FFFF
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"}, // overlong 3-byte
        {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"}, // truncated 4-byte
        {"\xe2\x82x", R"("\ufffd\ufffdx")"},
        {"\x80", R"("\ufffd")"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(encodeString(c.in), c.out) << c.out;
    EXPECT_EQ(encodeString("<&>", WriteOptions {.escapeHtml = false}), R"("<&>")");
    // U+2028 is still escaped with escapeHtml off, so only <, & and > depend on that option.
    EXPECT_EQ(encodeString("\xe2\x80\xa8", WriteOptions {.escapeHtml = false}), R"("\u2028")");
}

TEST(JsonWriter, FastPathHandlesSpecialsAtEveryOffset)
{
    // A Base64-like run with one special byte moved through every position around the 16-byte
    // blocks, checked against a byte-by-byte expectation.
    const std::string base = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0MTIzNDU2Nzg5Kw==";
    // The specials cover a quote, a short escape, an HTML escape, a valid two-byte UTF-8 character
    // that stays raw, an invalid byte and U+2028, each a different escaping path.
    for (const std::string special : {"\"", "\n", "<", "\xc3\xa9", "\xff", "\xe2\x80\xa8"}) {
        // at runs up to base.size() inclusive, so the special byte is also tried at the very end.
        for (std::size_t at = 0; at <= base.size(); ++at) {
            std::string in = base;
            in.insert(at, special);
            // The last branch leaves the two-byte character unchanged, since valid non-special
            // UTF-8 passes through raw.
            std::string escaped = special == "\"" ? "\\\""
                : special == "\n"                 ? "\\n"
                : special == "<"                  ? "\\u003c"
                : special == "\xff"               ? "\\ufffd"
                : special == "\xe2\x80\xa8"       ? "\\u2028"
                                                  : special;
            std::string expected = "\"" + base.substr(0, at) + escaped + base.substr(at) + "\"";
            ASSERT_EQ(encodeString(in), expected) << "at " << at;
        }
    }
    // A long run with no specials checks that plain bytes pass through unchanged far beyond one
    // block.
    const std::string big(40000, 'A');
    EXPECT_EQ(encodeString(big), "\"" + big + "\"");
}

TEST(JsonWriter, Numbers)
{
    struct Case
    {
        double in;
        const char *out;
    };
    // The cases show shortest round-trip digits padded with zeros for large integers, fixed
    // notation down to 1e-6, exponent form below it and from 1e21 up with an explicit '+', a kept
    // sign on -0, and null for NaN and both infinities.
    const Case cases[] = {
        {2.0, "2"},
        {-0.0, "-0"},
        {1152921504606846976.0, "1152921504606847000"}, // shortest digits, then zeros
        {123456789012345678.0, "123456789012345680"},
        {1e-6, "0.000001"},
        {1.5e-6, "0.0000015"},
        {9.99e-7, "9.99e-7"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {9.999999999999999e20, "999999999999999900000"},
        {1e100, "1e+100"},
        {1.25e-100, "1.25e-100"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(encodeNumber(c.in), c.out) << c.out;
}

TEST(JsonWriter, RecordFieldsInWrittenOrderAndOmitEmpty)
{
    // A third argument of true drops the field when its value is empty, zero or false, as "empty",
    // "zero", "zeroDouble" and "no" show; "count" is kept because 7 is not zero.
    std::string out;
    Writer w(out);
    w.beginObject();
    w.field("z", "text");
    w.field("empty", "", true);
    w.field("keptEmpty", "");
    w.field("zero", 0, true);
    w.field("zeroDouble", 0.0, true);
    w.field("no", false, true);
    w.field("count", std::int64_t {7}, true);
    w.field("size", std::size_t {3});
    // The uint64 maximum is written as exact integer digits, not through a double.
    w.field("big", std::numeric_limits<std::uint64_t>::max());
    w.field("ratio", 0.5);
    w.field("yes", true, true);
    w.field("str", std::string("s"));
    w.field("nothing", Value());
    // A nested Value is encoded with sorted keys ("a" before "b"), while the Writer's own fields
    // keep the order they were written in.
    w.field("map", Value {{"b", 1}, {"a", Value::array()}});
    w.key("list");
    w.beginArray();
    w.integer(-3);
    // number(1.0) writes "1", following the same number rules as encodeNumber.
    w.number(1.0);
    w.string("<");
    w.null();
    w.boolean(false);
    w.beginObject();
    w.endObject();
    // raw text is inserted verbatim, while the writer still supplies the separating comma.
    w.raw(R"({"pre":1})");
    w.endArray();
    w.endObject();
    EXPECT_EQ(out,
        R"({"z":"text","keptEmpty":"","count":7,"size":3,"big":18446744073709551615,)"
        R"("ratio":0.5,"yes":true,"str":"s","nothing":null,"map":{"a":[],"b":1},)"
        R"("list":[-3,1,"\u003c",null,false,{},{"pre":1}]})");
}

TEST(JsonWriter, MapKeysInByteOrder)
{
    Value v = Value::object();
    for (const char *k : {"b", "a", "B", "\xc3\xa9", "aa", "_", "Z", "\x7f", ""})
        v[k] = 1;
    // Keys sort by unsigned byte value, so the empty key comes first, uppercase precedes '_' and
    // lowercase, 0x7f follows 'b', and the multi-byte key, whose lead byte is above 0x7f, comes
    // last.
    EXPECT_EQ(Encode(v),
        "{\"\":1,\"B\":1,\"Z\":1,\"_\":1,\"a\":1,\"aa\":1,\"b\":1,\"\x7f\":1,"
        "\"\xc3\xa9\":1}");
}

TEST(JsonWriter, NlohmannIntegersStayIntegers)
{
    // Signed and unsigned integer Values keep integer form, and binary values encode as a Base64
    // string.
    Value v = {{"i", -5}, {"u", std::numeric_limits<std::uint64_t>::max()}, {"f", 2.5}};
    EXPECT_EQ(Encode(v), R"({"f":2.5,"i":-5,"u":18446744073709551615})");
    EXPECT_EQ(Encode(Value::binary({1, 2, 3, 4})), R"("AQIDBA==")");
}

// --- untyped reading -------------------------------------------------------------------------

TEST(JsonParse, UntypedValues)
{
    struct Case
    {
        const char *in;
        const char *encoded;
    };
    // The cases show that the last duplicate key wins and case-different keys stay separate, and
    // that every number is read as a double: 1.0 encodes as 1, 64-bit limits round to 17
    // significant digits, integers beyond 64 bits still parse, and -0 keeps its sign, although the
    // same text inside a string is left alone.
    const Case cases[] = {
        {R"({"a":1,"a":2,"A":3})", R"({"A":3,"a":2})"},
        {R"({"n":1.0})", R"({"n":1})"},
        {R"([9223372036854775807,-9223372036854775808,18446744073709551615])",
            R"([9223372036854776000,-9223372036854776000,18446744073709552000])"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {R"({"big":-123456789012345678901234567890,"s":"12345678901234567890123"})",
            R"({"big":-1.2345678901234568e+29,"s":"12345678901234567890123"})"},
        {"[18446744073709551616, 1e3, \"x\\\"99999999999999999999999\"]",
            R"([18446744073709552000,1000,"x\"99999999999999999999999"])"},
        {" \n\"\\u00e9\\/\" \t", "\"\xc3\xa9/\""},
        {"[]", "[]"},
        {"null", "null"},
        // simdjson reads an integer -0 as 0; the sign must survive a parse-and-write hop.
        {"-0", "-0"},
        {"[-0,\"x,-0\",-0.0,0,-0e0, -0 ,\"2024-01\"]", "[-0,\"x,-0\",-0,0,-0,-0,\"2024-01\"]"},
        {"{\"a\":\n-0}", R"({"a":-0})"},
    };
    for (const Case &c : cases) {
        auto v = Parse(c.in);
        ASSERT_TRUE(v) << c.in << ": " << v.error().describe();
        EXPECT_EQ(Encode(*v), c.encoded) << c.in;
    }
    auto n = Parse("[1,2.0,-5]");
    ASSERT_TRUE(n);
    // Even integer text parses to a float Value.
    for (const Value &item : *n)
        EXPECT_TRUE(item.is_number_float());
    auto big = Parse("123456789012345678901234567890");
    ASSERT_TRUE(big);
    // Exact equality holds because the parser and the literal round to the same nearest double.
    EXPECT_EQ(big->get<double>(), 1.2345678901234568e+29);
}

TEST(JsonParse, Refusals)
{
    // The refusals cover empty or blank input, trailing content, a trailing comma, a leading zero,
    // exponent overflow, an invalid byte, a lone surrogate as an escape or as encoded bytes, and
    // truncation.
    for (const char *in : {"", " ", "{} x", "1 2", "{\"a\":1}}", "[1,]", "{\"a\"}", "01",
             "1.5e99999", "-", "tru", "\"\xff\"", "\"\\ud800\"", "{\"a\":\"\xed\xa0\x80\"}",
             "\"unterminated", "1e999999999999999999999999"}) {
        auto v = Parse(in);
        ASSERT_FALSE(v) << in;
        // Every refusal shares one generic message, but a cause is kept so describe() can add
        // detail.
        EXPECT_EQ(v.error().text(), "json: invalid") << in;
        EXPECT_NE(v.error().cause(), nullptr) << in;
    }
}

TEST(JsonParse, Object)
{
    // ParseObject turns a top-level null into an empty object; other non-object roots fail with
    // their own message.
    auto nullBody = ParseObject("null");
    ASSERT_TRUE(nullBody);
    EXPECT_TRUE(nullBody->is_object());
    EXPECT_TRUE(nullBody->empty());
    for (const char *in : {"[]", "\"s\"", "1", "true"}) {
        auto v = ParseObject(in);
        ASSERT_FALSE(v) << in;
        EXPECT_EQ(v.error().text(), "json: not an object") << in;
    }
    auto ok = ParseObject(R"({"k":[1]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(Encode(*ok), R"({"k":[1]})");
    // Malformed text reports "invalid" rather than "not an object", so syntax is checked before
    // shape.
    EXPECT_EQ(ParseObject("{").error().text(), "json: invalid");
}

TEST(JsonParse, LargeDocumentUsesItsOwnParser)
{
    // 3 << 20 is 3,145,728 bytes of 'Q'; the test expects a document this large to take a separate
    // parser path, and the next check confirms the shared parser still works afterwards.
    const std::string chunk(3 << 20, 'Q');
    auto v = ParseObject("{\"data\":\"" + chunk + "\"}");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["data"].get_ref<const std::string &>().size(), chunk.size());
    EXPECT_TRUE(Parse("[1]")); // the shared parser still works afterwards
}

TEST(JsonParse, KeyEquals)
{
    // Matching folds ASCII letter case only, with no mapping of separators such as '_' and '-'.
    EXPECT_TRUE(KeyEquals("Command", "command"));
    EXPECT_TRUE(KeyEquals("ID", "id"));
    EXPECT_TRUE(KeyEquals("", ""));
    EXPECT_FALSE(KeyEquals("id", "idx"));
    EXPECT_FALSE(KeyEquals("a_b", "a-b"));
    EXPECT_FALSE(KeyEquals("\xc3\xa9", "\xc3\x89")); // ASCII only
    // '@' and '`' differ by 0x20 just as case pairs do, so a fold that only ignores that bit would
    // wrongly match them; they are not letters.
    EXPECT_FALSE(KeyEquals("@", "`"));
}

TEST(JsonParse, EncodedSizeBoundHoldsForEscapesAndNumbers)
{
    const Value cases[] = {
        Value(std::string("\x01\x02<>&\xff\xfe")),
        Value {{"\x1f", {1.2345678901234567e-300, -9223372036854775807LL, nullptr, false}},
            {"", Value::object()}, {"k", Value::array()}},
        Value(std::string("\xe2\x80\xa8\xe2\x80\xa9")),
        Value(-0.1),
    };
    for (const Value &v : cases)
        EXPECT_GE(EncodedSizeBound(v), Encode(v).size()) << Encode(v);
}

TEST(JsonParse, FindKeyPrefersTheExactKey)
{
    const Value object = {{"Type", "first"}, {"TYPE", "second"}, {"type", "exact"}, {"n", 1}};
    ASSERT_NE(FindKey(object, "type"), nullptr);
    // An exact key wins over case-folded matches anywhere in the object.
    EXPECT_EQ(*FindKey(object, "type"), "exact");
    // Without the exact key, the first that matches in the object's (byte) order.
    EXPECT_EQ(*FindKey(object, "tYpe"), "second");
    EXPECT_EQ(*FindKey(object, "N"), 1);
    EXPECT_EQ(FindKey(object, "types"), nullptr);
    // A non-object yields nullptr rather than an error.
    EXPECT_EQ(FindKey(Value::array(), "type"), nullptr);
}

// --- documents and records -------------------------------------------------------------------

TEST(JsonDocument, SizeCapAndErrors)
{
    Document doc;
    // The second argument is a size cap in bytes: {"a":1} is 7 bytes and passes, {"a":12} is 8 and
    // fails.
    EXPECT_TRUE(doc.parse(R"({"a":1})", 7));
    auto tooLarge = doc.parse(R"({"a":12})", 7);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().text(), "json: too large");
    // These cover a second root value, a truncated two-byte UTF-8 sequence, an unclosed object and
    // empty input.
    for (const char *in : {"{} []", "{\"a\":\"\xc3\"}", "{\"a\":1", ""}) {
        auto s = doc.parse(in);
        ASSERT_FALSE(s) << in;
        EXPECT_EQ(s.error().text(), "json: invalid");
    }
}

TEST(JsonDocument, PaddedInputAndMove)
{
    // A padded_string already carries simdjson's padding, so parsePadded can use it without
    // copying.
    simdjson::padded_string text(std::string(R"({"command":"go","id":3})"));
    Document doc;
    ASSERT_TRUE(doc.parsePadded(text));
    EXPECT_EQ(doc.root()["id"].get_int64().value(), 3);
    ASSERT_TRUE(doc.parse(text)); // converts to a string_view: copied
    std::string roomy = R"({"command":"x"})";
    // Reserving padding capacity lets parsePadded use the string's own buffer.
    roomy.reserve(roomy.size() + simdjson::SIMDJSON_PADDING);
    ASSERT_TRUE(doc.parsePadded(roomy));
    // With a 4-byte cap the 15-byte text is refused even though its buffer is usable.
    EXPECT_FALSE(doc.parsePadded(roomy, 4));
    std::string unpadded = R"({"command":"stop"})";
    unpadded.shrink_to_fit();
    ASSERT_TRUE(doc.parsePadded(unpadded)); // copies: no padding
    // The moved-to Document keeps the last parse, so root() still yields "stop".
    Document moved(std::move(doc));
    std::string command;
    ASSERT_TRUE(RecordReader().field("command", command).read(moved.root()));
    EXPECT_EQ(command, "stop");
    Document assigned;
    assigned = std::move(moved);
    command.clear();
    ASSERT_TRUE(RecordReader().field("command", command).read(assigned.root()));
    EXPECT_EQ(command, "stop");
    // Big integers go through the fallback here too.
    ASSERT_TRUE(assigned.parse(R"({"n":100000000000000000000000})"));
    double n = 0;
    ASSERT_TRUE(RecordReader().field("n", n).read(assigned.root()));
    EXPECT_EQ(n, 1e23);
}

// Defaults of -1 let tests see which numeric fields a read left untouched.
struct Frame
{
    std::string command;
    std::int64_t id = -1;
    double ratio = -1;
    bool flag = false;
    Value payload;
    std::optional<Value> extra;

    // The reader holds references to this Frame's members, so it must not be used after the Frame
    // is gone.
    RecordReader reader()
    {
        RecordReader r;
        r.field("command", command)
            .field("id", id)
            .field("ratio", ratio)
            .field("flag", flag)
            .field("payload", payload)
            .field("extra", extra);
        return r;
    }
};

// The Document is local, so the read must finish here while root() is still valid; parse failures
// return unchanged.
Status readFrame(Frame &f, std::string_view text, bool strict = false)
{
    Document doc;
    if (auto s = doc.parse(text); !s)
        return s;
    return f.reader().strict(strict).read(doc.root());
}

TEST(JsonRecord, BindsFields)
{
    Frame f;
    // The input shows case-folded names ("Command", "ID", "FLAG"), 1.0 accepted into an int64, 2
    // into a double, and the unknown "other" ignored when not strict.
    ASSERT_TRUE(readFrame(f,
        R"({"Command":"open","ID":1.0,"ratio":2,"FLAG":true,)"
        R"("payload":{"b":[1],"a":"x"},"extra":[],"other":1})"));
    EXPECT_EQ(f.command, "open");
    EXPECT_EQ(f.id, 1);
    EXPECT_EQ(f.ratio, 2.0);
    EXPECT_TRUE(f.flag);
    EXPECT_EQ(Encode(f.payload), R"({"a":"x","b":[1]})");
    ASSERT_TRUE(f.extra.has_value());
    EXPECT_EQ(Encode(*f.extra), "[]");
}

TEST(JsonRecord, IntegerTargets)
{
    struct Case
    {
        const char *in;
        bool ok;
        std::int64_t id;
    };
    // An int64 target takes any number with an exact integer value in range, so 1e3 gives 1000 and
    // -0 gives 0; 9223372036854775808 is one past the maximum, 9.3e18 is above it, and 1.5 has a
    // fraction, so all three are refused.
    const Case cases[] = {
        {R"({"id":1})", true, 1},
        {R"({"id":1.0})", true, 1},
        {R"({"id":-5})", true, -5},
        {R"({"id":-0})", true, 0},
        {R"({"id":1e3})", true, 1000},
        {R"({"id":-9223372036854775808})", true, std::numeric_limits<std::int64_t>::min()},
        {R"({"id":9223372036854775807})", true, std::numeric_limits<std::int64_t>::max()},
        {R"({"id":9223372036854775808})", false, 0},
        {R"({"id":9.3e18})", false, 0},
        {R"({"id":1e30})", false, 0},
        {R"({"id":1.5})", false, 0},
        {R"({"id":"1"})", false, 0},
        {R"({"id":true})", false, 0},
        {R"({"id":[1]})", false, 0},
    };
    for (const Case &c : cases) {
        Frame f;
        auto s = readFrame(f, c.in);
        EXPECT_EQ(bool(s), c.ok) << c.in;
        if (c.ok)
            EXPECT_EQ(f.id, c.id) << c.in;
        else
            EXPECT_EQ(s.error().text(), "json: field id: wrong type") << c.in;
    }
}

TEST(JsonRecord, WrongTypes)
{
    struct Case
    {
        const char *in;
        const char *error;
    };
    // No value is coerced between strings, booleans and numbers; "ID" reports as "id", the
    // declared name.
    const Case cases[] = {
        {R"({"command":1})", "json: field command: wrong type"},
        {R"({"command":{}})", "json: field command: wrong type"},
        {R"({"flag":1})", "json: field flag: wrong type"},
        {R"({"flag":"true"})", "json: field flag: wrong type"},
        {R"({"ratio":"0.5"})", "json: field ratio: wrong type"},
        {R"({"ratio":false})", "json: field ratio: wrong type"},
        {R"({"ID":"x"})", "json: field id: wrong type"},
    };
    for (const Case &c : cases) {
        Frame f;
        auto s = readFrame(f, c.in);
        ASSERT_FALSE(s) << c.in;
        EXPECT_EQ(s.error().text(), c.error) << c.in;
    }
    Frame f;
    // Unlike ParseObject, the record reader refuses a null root as well as other non-objects.
    for (const char *in : {"[]", "null", "\"x\"", "3"}) {
        auto s = readFrame(f, in);
        ASSERT_FALSE(s) << in;
        EXPECT_EQ(s.error().text(), "json: not an object") << in;
    }
}

TEST(JsonRecord, NullLeavesTargetsAndLastDuplicateWins)
{
    Frame f;
    f.command = "keep";
    f.id = 9;
    f.flag = true;
    f.payload = "old";
    // One reader is reused across both reads to show that its seen state does not carry over.
    auto reader = f.reader();
    Document doc;
    ASSERT_TRUE(doc.parse(R"({"command":null,"id":null,"flag":null,"payload":null,"extra":null,)"
                          R"("ratio":1,"Ratio":2,"RATIO":3.5})"));
    // Null leaves every target as it was, and an optional stays empty, yet each field still counts
    // as seen.
    ASSERT_TRUE(reader.read(doc.root()));
    EXPECT_EQ(f.command, "keep");
    EXPECT_EQ(f.id, 9);
    EXPECT_TRUE(f.flag);
    EXPECT_EQ(f.payload, "old");
    EXPECT_FALSE(f.extra.has_value());
    // "ratio", "Ratio" and "RATIO" all fold to the same field, and the last in text order wins,
    // giving 3.5.
    EXPECT_EQ(f.ratio, 3.5);
    EXPECT_TRUE(reader.seen("command"));
    EXPECT_TRUE(reader.seen("extra"));
    EXPECT_TRUE(reader.seen("ratio"));

    ASSERT_TRUE(doc.parse(R"({"command":"a","command":"b"})"));
    ASSERT_TRUE(reader.read(doc.root()));
    EXPECT_EQ(f.command, "b");
    EXPECT_FALSE(reader.seen("ratio")); // reset per read
    EXPECT_FALSE(reader.seen("undeclared"));
}

TEST(JsonRecord, ExactNameWinsOverFoldedOne)
{
    std::string lower, upper;
    RecordReader r;
    r.field("name", lower).field("NAME", upper);
    Document doc;
    // "NAME" and "name" each match one field exactly; "Name" matches neither and folds to "name",
    // the first declared, and being later in the text it overwrites "l".
    ASSERT_TRUE(doc.parse(R"({"NAME":"u","name":"l","Name":"f"})"));
    ASSERT_TRUE(r.read(doc.root()));
    EXPECT_EQ(lower, "f"); // "Name" folds to the first declared match
    EXPECT_EQ(upper, "u");
}

TEST(JsonRecord, StrictRefusals)
{
    struct Case
    {
        std::string in;
        std::size_t cap;
        const char *error;
    };
    // The unknown-field message repeats the key as written, and strict mode also refuses trailing
    // content, text over a 16-byte cap, an overlong encoding and an encoded surrogate.
    const Case cases[] = {
        {R"({"command":"x","bogus":1})", 0, "json: unknown field bogus"},
        {R"({"Command":"x","Bogus":1})", 0, "json: unknown field Bogus"},
        {R"({"command":"x"} {})", 0, "json: invalid"},
        {R"({"command":"x"}x)", 0, "json: invalid"},
        {R"({"command":"xxxxxxxxxxxxxxxxxx"})", 16, "json: too large"},
        {"{\"command\":\"\xc0\xaf\"}", 0, "json: invalid"},
        {"{\"command\":\"\xed\xa0\x80\"}", 0, "json: invalid"},
    };
    for (const Case &c : cases) {
        Frame f;
        Document doc;
        Status s = doc.parse(c.in, c.cap);
        // The read runs only after a successful parse, so each error comes from the first stage
        // that fails.
        if (s)
            s = f.reader().strict().read(doc.root());
        ASSERT_FALSE(s) << c.in;
        EXPECT_EQ(s.error().text(), c.error) << c.in;
    }
    Frame f;
    // Strict mode still folds case for declared names.
    EXPECT_TRUE(readFrame(f, R"({"COMMAND":"ok","id":2})", true));
    EXPECT_EQ(f.command, "ok");
}

TEST(JsonRecord, CustomBinder)
{
    enum class Mode { None, View, Control } mode = Mode::None;
    std::string name;
    RecordReader r;
    // A callable binder receives the raw element and returns a Status, and its failure message
    // reaches the caller unchanged.
    r.field("name", name).field("mode", [&](simdjson::dom::element e) -> Status {
        std::string_view s;
        if (e.get(s))
            return fail("json: field mode: wrong type");
        if (s == "view")
            mode = Mode::View;
        else if (s == "control")
            mode = Mode::Control;
        else
            return fail("json: field mode: unknown value");
        return {};
    });
    Document doc;
    ASSERT_TRUE(doc.parse(R"({"mode":"control","name":"n"})"));
    ASSERT_TRUE(r.read(doc.root()));
    EXPECT_EQ(mode, Mode::Control);
    // A null value skips the binder, leaving mode as it was, but still marks the field as seen.
    ASSERT_TRUE(doc.parse(R"({"mode":null})"));
    ASSERT_TRUE(r.read(doc.root()));
    EXPECT_EQ(mode, Mode::Control);
    EXPECT_TRUE(r.seen("mode"));
    ASSERT_TRUE(doc.parse(R"({"mode":"fly"})"));
    auto s = r.read(doc.root());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "json: field mode: unknown value");
}

TEST(JsonRoundTrip, WholeNumberDecodedAsDoubleEncodedWithoutFraction)
{
    // Whole doubles encode without a fraction, so parsing the output again gives an equal Value
    // and the second encoding matches the first.
    auto v = Parse(R"({"a":3.0,"b":-7,"c":1e2,"d":0.25,"e":1e21,"f":1e-7})");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["a"].is_number_float());
    const std::string once = Encode(*v);
    EXPECT_EQ(once, R"({"a":3,"b":-7,"c":100,"d":0.25,"e":1e+21,"f":1e-7})");
    auto again = Parse(once);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(Encode(*again), once);
}

// The thread's reused parser: a read that parses again inside its callback, and a text after a
// failed one, each get exactly their own values.
TEST(SecretJson, NestedAndFailedReadsKeepTheirOwnValues)
{
    std::string outer;
    std::string inner;
    // The nested call parses while the outer root is still in use; the outer value is read only
    // after it, so the test catches a nested parse overwriting the outer data.
    const Status read = ReadSecretJson(R"({"p":"outer-secret"})", [&](simdjson::dom::element root) {
        const Status nested = ReadSecretJson(R"({"p":"inner"})", [&](simdjson::dom::element e) {
            inner = std::string(e["p"].get_string().value());
            return Status {};
        });
        outer = std::string(root["p"].get_string().value());
        return nested;
    });
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(outer, "outer-secret");
    EXPECT_EQ(inner, "inner");

    // A truncated text must fail, and the following read must still see only its own values.
    EXPECT_FALSE(ReadSecretJson(R"({"p":"cut)", [](simdjson::dom::element) { return Status {}; }));
    std::string after;
    ASSERT_TRUE(ReadSecretJson(R"({"p":"next"})", [&](simdjson::dom::element root) {
        after = std::string(root["p"].get_string().value());
        return Status {};
    }));
    EXPECT_EQ(after, "next");
}

// No copy of a secret in the text goes back to the allocator unwiped: not the strings a failed
// parse left in the thread's parser or in one of a text's own, not the copy made to rewrite
// integers simdjson cannot read, and not a copy of that copy inside the parser.
TEST(SecretJson, NoCopyOfASecretIsFreedUnwiped)
{
    const std::string secret = "Harbour-Light-42-and-some-more";
    const std::string text = R"({"password":")" + secret + R"(","n":)";
    // Beyond what the thread's parser takes: the text gets a parser of its own, freed after.
    const std::string large = R"(,"pad":")" + std::string(80 * 1024, 'p') + R"(")";
    const struct
    {
        const char *name;
        std::string text;
        bool parses;
    } cases[] = {
        {"malformed", text + "tru}", false},
        {"malformed, own parser", text + "1" + large + ",\"x\":tru}", false},
        {"integer beyond 64 bits", text + "123456789012345678901234567890}", true},
        {"negative zero", text + "-0}", true},
        {"integer beyond 64 bits, own parser",
            text + "-123456789012345678901234567890" + large + "}", true},
        {"rewritten, then malformed", text + "123456789012345678901234567890,\"x\":tru}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh watch per case, and found() must be zero after each read.
        testsupport::FreedBytesWatch watch(secret);
        bool bound = false;
        const Status read = ReadSecretJson(c.text, [&](simdjson::dom::element root) {
            std::string_view password;
            // bound requires the exact secret, so the parsing cases also check that the value
            // arrived intact.
            bound = root["password"].get(password) == simdjson::SUCCESS && password == secret;
            return Status {};
        });
        EXPECT_EQ(bool(read), c.parses);
        EXPECT_EQ(bound, c.parses);
        EXPECT_EQ(watch.found(), 0);
    }
}

} // namespace
} // namespace base::json

namespace {

TEST(JsonLookup, TextAndFlagOnlyForTheExactKeyAndType)
{
    const base::json::Value object = {{"name", "ala"}, {"on", true}, {"off", false}, {"n", 1}};
    struct Row
    {
        base::json::Value value;
        const char *key;
        std::string text;
        bool flag;
    } rows[] = {
        {object, "name", "ala", false},
        {object, "on", "", true},
        {object, "off", "", false},
        {object, "n", "", false},
        {object, "NAME", "", false},
        {object, "missing", "", false},
        {base::json::Value::array({"name"}), "name", "", false},
        {base::json::Value("name"), "name", "", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.key) + " in " + row.value.dump());
        // TextOf returns a string only for an exact key holding a string, and FlagOf is true only
        // for an exact key holding true; case-different keys and non-object values give the
        // defaults.
        EXPECT_EQ(base::json::TextOf(row.value, row.key), row.text);
        EXPECT_EQ(base::json::FlagOf(row.value, row.key), row.flag);
    }
}

} // namespace
