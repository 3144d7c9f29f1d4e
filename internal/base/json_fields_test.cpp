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

    EXPECT_EQ(
        write(Sample {}), R"({"name":"","flag":false,"ratio":0,"big":0,"small":0,"extra":null})");
}

TEST(JsonFields, NarrowIntegersTakeWholeNumbersInRangeOnly)
{
    struct Case
    {
        const char *text;
        int port; // -1: refused
    };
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
    auto small = read(R"({"small":-129})");
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text(), "json: field small: wrong type");
}

TEST(JsonFields, UntypedValueHasSortedKeysAndLeavesOutEmptyOnes)
{
    Sample sample;
    sample.name = "n";
    sample.port = 0;
    EXPECT_EQ(Encode(ToValue(sample, kSampleFields)),
        R"({"big":0,"extra":null,"flag":false,"name":"n","ratio":0,"small":0})");
}

} // namespace
} // namespace base::json
