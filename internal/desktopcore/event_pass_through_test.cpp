#include "internal/desktopcore/client.h"

#include "internal/base/io.h"
#include "internal/base/native_frame.h"
#include "internal/desktopcore/emitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktopcore {
namespace {

using base::json::Value;

// The frame the event reader writes through the tree for an event it forwards.
std::string throughTree(std::string_view eventText, const std::string &connectionId)
{
    auto event = base::json::ParseObject(eventText);
    EXPECT_TRUE(event.has_value()) << eventText;
    if (!event)
        return {};
    (*event)["connectionId"] = connectionId;
    return base::json::Encode(Value {{"type", "native"}, {"message", std::move(*event)}});
}

std::string typeThroughTree(std::string_view eventText)
{
    const Value event = *base::json::ParseObject(eventText);
    const Value *type = base::json::FindKey(event, "type");
    return type && type->is_string() ? type->get<std::string>() : std::string();
}

struct Event
{
    const char *text;
    bool passes; // taken as it stands rather than through the tree
};

// Every event taken as it stands leaves as the same bytes and with the same type as through
// the tree; the engines' own (writer-made) events are taken.
TEST(EventPassThrough, SameBytesAsTheTreeForEveryEvent)
{
    const Event events[] = {
        {R"({"type":"onHostConnected"})", true},
        {R"({"data":"{\"id\":7,\"ok\":true}","type":"skillBridgeResponse"})", true},
        {R"({"connectionId":"tn_engine","type":"actionResult"})", true}, // replaced
        {R"({"a":1,"connectionId":"x","zz":2,"type":"routeChanged"})", false}, // key order
        {R"({"Type":"cursorShapeChanged","x":1.5})", true}, // found without regard to case
        {R"({"TYPE":"a","type":"b"})", true}, // the exact key wins
        {R"({"type":5})", true},
        {R"({})", true},
        {R"({"text":"\u003c\u2028 é 😀","type":"clipboardReceived"})", true},
        {R"({"text":"<","type":"clipboardReceived"})", false},
        {R"({"type":"a\u0026b"})", false}, // an escaped type: the tree reads it
        {R"({ "type":"onHostConnected"})", false},
        {R"({"type":"a","type":"b"})", false},
        {R"({"n":[1.0],"type":"performanceStatsUpdate"})", false},
        {R"({"nested":{"b":[{"d":-0,"c":1e-7}],"a":null},"type":"hostCapabilities"})", false},
        {R"({"nested":{"a":null,"b":[{"c":1e-7,"d":-0}]},"type":"hostCapabilities"})", true},
        {R"(null)", false},
    };
    const std::string id = "client_123456789012";
    EventPassThrough passThrough(id);
    for (const Event &event : events) {
        const std::string_view text = event.text;
        ASSERT_EQ(passThrough.take(text), event.passes) << text;
        if (!event.passes)
            continue;
        EXPECT_EQ(passThrough.type(), typeThroughTree(text)) << text;
        EXPECT_EQ(passThrough.frame(), throughTree(text, id)) << text;
    }
}

TEST(EventPassThrough, LargeFileAnswerPassesWhole)
{
    const std::string data(44000, 'Q');
    const std::string text = base::json::Encode(Value {{"type", "skillBridgeResponse"},
        {"data", "{\"data\":\"" + data + "\",\"id\":9,\"ok\":true}"}});
    EventPassThrough passThrough("client_1");
    ASSERT_TRUE(passThrough.take(text));
    EXPECT_EQ(passThrough.type(), "skillBridgeResponse");
    EXPECT_EQ(passThrough.frame(), throughTree(text, "client_1"));
}

struct StringWriter : base::ByteWriter
{
    std::string bytes;
    base::Status write(std::string_view data) override
    {
        bytes.append(data);
        return {};
    }
};

// An event already encoded leaves as the same frame as its value, and one too large for a
// frame is dropped and recorded as emit does with its value.
TEST(EventPassThrough, EmitterWritesTextAsItsValue)
{
    StringWriter asValue, asText;
    Emitter byValue(asValue, {});
    Emitter byText(asText, {});
    const Value event = {{"message", {{"type", "onHostConnected"}}}, {"type", "native"}};
    EXPECT_TRUE(byValue.emit(event));
    EXPECT_TRUE(byText.emitText(base::json::Encode(event)));
    EXPECT_EQ(asText.bytes, asValue.bytes);

    std::vector<std::string> recorded;
    byText.setFailureRecorder(
        [&](const std::string &operation, const base::Error &) { recorded.push_back(operation); });
    const std::string tooLarge = base::json::Encode(Value {
        {"message", {{"data", std::string(base::kMaxNativeFrame, 'x')}}}, {"type", "native"}});
    asText.bytes.clear();
    EXPECT_FALSE(byText.emitText(tooLarge));
    EXPECT_TRUE(asText.bytes.empty());
    EXPECT_EQ(recorded, std::vector<std::string> {"emit"});
    EXPECT_FALSE(byText.failed());
}

} // namespace
} // namespace desktopcore
