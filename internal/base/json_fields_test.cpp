/*
 * Tests the field lists of json_fields.h by writing records to exact bytes, reading them back
 * through a Document and checking the error text of each refusal. Sample holds one member of each
 * plain kind, including two narrow integers and an untyped Value; Bundle holds one member per
 * codec, with two Objects lists read under different item rules. The write and read helpers are
 * shared: read parses into a local Document, binds with ReadObject and turns a failed Status into
 * a failed Result so its text can be compared.
 */
#include "internal/base/json_fields.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

struct Sample
{
    std::string name;
    std::string note; // left out when empty
    bool flag = false;
    double ratio = 0;
    std::int64_t big = 0;
    std::uint16_t port = 0; // left out when 0
    std::int8_t small = 0;
    Value extra;
    bool operator==(const Sample &) const = default;
};

// The order of this list is the order keys are written; only note and port are left out when
// empty.
constexpr auto kSampleFields
    = std::tuple {Field {"name", &Sample::name}, Field {"note", &Sample::note, kOmitEmpty},
        Field {"flag", &Sample::flag}, Field {"ratio", &Sample::ratio}, Field {"big", &Sample::big},
        Field {"port", &Sample::port, kOmitEmpty}, Field {"small", &Sample::small},
        Field {"extra", &Sample::extra}};

std::string write(const Sample &sample)
{
    std::string out;
    Writer w(out);
    WriteObject(w, sample, kSampleFields);
    return out;
}

// A top-level key the list does not name is ignored, since ReadObject is not strict.
Result<Sample> read(std::string_view text)
{
    Document doc;
    if (auto s = doc.parse(text); !s)
        return fail(s.error());
    Sample sample;
    if (auto s = ReadObject(doc.root(), sample, kSampleFields); !s)
        return fail(s.error());
    return sample;
}

TEST(JsonFields, WritesInListOrderLeavesOutEmptyOnesAndReadsBack)
{
    // Every member is non-empty here, so every field must appear, in list order.
    Sample full {"a", "b", true, 0.5, -7, 8080, -3, Value {{"k", 1}}};
    const std::string text = write(full);
    EXPECT_EQ(text,
        R"({"name":"a","note":"b","flag":true,"ratio":0.5,"big":-7,"port":8080,"small":-3,)"
        R"("extra":{"k":1}})");
    auto back = read(text);
    ASSERT_TRUE(back) << back.error().describe();
    // Numbers read into an untyped value are doubles; compare the rest.
    back->extra = full.extra;
    EXPECT_EQ(*back, full);

    // Only note and port drop out: false, 0 and the null Value are still written, because their
    // fields carry no kOmitEmpty.
    EXPECT_EQ(
        write(Sample {}), R"({"name":"","flag":false,"ratio":0,"big":0,"small":0,"extra":null})");
}

TEST(JsonFields, NarrowIntegersTakeWholeNumbersInRangeOnly)
{
    struct Case
    {
        const char *text;
        // -1 marks a text the reader must refuse; 0 for null is the default the reader leaves
        // unchanged.
        int port; // -1: refused
    };
    // 80.0 is whole and so accepted, PORT matches without regard to case, and 65536 is one past
    // the uint16 maximum 65535.
    const Case cases[] = {
        {R"({"port":65535})", 65535},
        {R"({"port":80.0})", 80},
        {R"({"PORT":1})", 1},
        {R"({"port":null})", 0},
        {R"({"port":65536})", -1},
        {R"({"port":-1})", -1},
        {R"({"port":1.5})", -1},
        {R"({"port":1e300})", -1},
        {R"({"port":"80"})", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto sample = read(c.text);
        if (c.port < 0) {
            ASSERT_FALSE(sample);
            EXPECT_EQ(sample.error().text(), "json: field port: wrong type");
        } else {
            ASSERT_TRUE(sample) << sample.error().describe();
            EXPECT_EQ(sample->port, c.port);
        }
    }
    // small is int8_t, whose range is -128 to 127, so -129 fails the signed range check.
    auto small = read(R"({"small":-129})");
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text(), "json: field small: wrong type");
}

TEST(JsonFields, UntypedValueHasSortedKeysAndLeavesOutEmptyOnes)
{
    Sample sample;
    sample.name = "n";
    sample.port = 0;
    // ToValue puts the keys in sorted order; port (0) and note (empty) are left out by putField.
    EXPECT_EQ(Encode(ToValue(sample, kSampleFields)),
        R"({"big":0,"extra":null,"flag":false,"name":"n","ratio":0,"small":0})");
}

struct Item
{
    std::string id;
    std::int64_t size = 0;
    bool operator==(const Item &) const = default;
};

constexpr auto kItemFields
    = std::tuple {Field {"id", &Item::id}, Field {"size", &Item::size, kOmitEmpty}};

struct Bundle
{
    std::string bytes;
    std::vector<std::string> names;
    // kStrictItems plus kNullItems on items, no rules on loose; see kBundleFields.
    std::vector<Item> items; // items refuse unknown keys, a null item is a default one
    std::vector<Item> loose; // unknown keys ignored, a null item refused
    bool operator==(const Bundle &) const = default;
};

// loose has no kOmitEmpty, so an empty list is still written as [], which the second case relies
// on.
constexpr auto kBundleFields = std::tuple {Field {"bytes", &Bundle::bytes, kOmitEmpty, Base64 {}},
    Field {"names", &Bundle::names, kOmitEmpty, Texts {}},
    Field {"items", &Bundle::items, kOmitEmpty, Objects<kItemFields, kStrictItems | kNullItems> {}},
    Field {"loose", &Bundle::loose, false, Objects<kItemFields> {}}};

TEST(JsonFields, CodecsWriteAndReadTheirOwnForms)
{
    struct Case
    {
        const char *name;
        std::string text;
        std::optional<Bundle> read; // none: refused
        std::string error;
        // Used where the written form differs from the input, for example null items becoming
        // default records or unknown keys being dropped.
        std::string written; // empty: as text
    };
    // A null loose item reaches ReadObject because loose lacks kNullItems, so the error is the
    // reader's "json: not an object".
    const Case cases[] = {
        {"everything",
            R"({"bytes":"AP8=","names":["a",""],"items":[{"id":"x","size":2}],)"
            R"("loose":[{"id":"y"}]})",
            Bundle {std::string("\0\xff", 2), {"a", ""}, {{"x", 2}}, {{"y", 0}}}},
        {"empty ones left out but the list without kOmitEmpty", R"({"loose":[]})", Bundle {}},
        {"null items and names", R"({"names":[null],"items":[null],"loose":[]})",
            Bundle {{}, {""}, {{}}, {}}, "", R"({"names":[""],"items":[{"id":""}],"loose":[]})"},
        {"unknown key in a loose item", R"({"loose":[{"id":"y","other":1}]})",
            Bundle {{}, {}, {}, {{"y", 0}}}, "", R"({"loose":[{"id":"y"}]})"},
        {"unknown key in a strict item", R"({"items":[{"id":"y","other":1}]})", std::nullopt,
            "json: unknown field other"},
        {"null loose item", R"({"loose":[null]})", std::nullopt, "json: not an object"},
        {"bytes not text", R"({"bytes":1})", std::nullopt, "json: field bytes: wrong type"},
        {"bytes not Base64", R"({"bytes":"*"})", std::nullopt, "json: field bytes: invalid base64"},
        {"a name not text", R"({"names":["a",1]})", std::nullopt, "json: field names: wrong type"},
        {"items not a list", R"({"items":{}})", std::nullopt, "json: field items: wrong type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Document doc;
        ASSERT_TRUE(doc.parse(c.text));
        Bundle bundle;
        const Status read = ReadObject(doc.root(), bundle, kBundleFields);
        if (!c.read) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().describe();
        EXPECT_EQ(bundle, *c.read);
        std::string out;
        Writer w(out);
        WriteObject(w, bundle, kBundleFields);
        // A round trip: the record read is written again and compared with the input or with the
        // expected form.
        EXPECT_EQ(out, c.written.empty() ? c.text : c.written);
    }
}

} // namespace
} // namespace base::json
