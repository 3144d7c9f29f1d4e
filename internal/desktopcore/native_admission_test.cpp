/*
 * Tests admitNative against a table of messages, each decoded the way the core decodes requests,
 * paired with the expected error code or with none when the message should pass. Helpers build the
 * JSON texts. Most splice raw JSON fragments so a value can be given as text, null or a wrong
 * type, while withText goes through the JSON writer for long or multi-byte strings. An admitted
 * message must come back as exactly the decoded input plus the local connectionId, encoded by the
 * same writer. A second test checks that text's key order and escaping directly.
 */
#include "internal/desktopcore/native_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktopcore {
namespace {

using base::json::Value;

// Passed as localID in both tests and expected as connectionId in every admitted text.
constexpr std::string_view kLocalID = "tn_0a1b2c3d";

// A message as the core decodes it from a request: numbers become doubles.
Value decoded(const std::string &json)
{
    // A text that fails to parse is reported as a test failure, and an empty Value is returned so
    // the loop can go on.
    auto value = base::json::Parse(json);
    EXPECT_TRUE(value) << json;
    return value ? *value : Value();
}

std::string mouse(std::string_view fields)
{
    // fields is pasted raw between the type and the closing brace, so it must be comma-separated
    // JSON members. A missing key is tested by leaving it out.
    return R"({"type":"mouseEvent",)" + std::string(fields) + "}";
}

std::string mouseWith(std::string_view eventType, std::string_view x)
{
    // Only eventType and x vary. y sits at the lower limit -65536, wheelDeltaX is a fraction and
    // wheelDeltaY is negative. Because x is raw JSON, "\"1\"" makes it text and "null" makes it a
    // null.
    return mouse(R"("eventType":")" + std::string(eventType) + R"(","x":)" + std::string(x)
        + R"(,"y":-65536,"button":0,"wheelDeltaX":1.5,"wheelDeltaY":-3)");
}

std::string keyboard(std::string_view eventType, std::string_view scanCode)
{
    // The scan code is raw JSON too, so "\"30\"" gives a string, which the rule refuses.
    return R"({"type":"keyboardEvent","eventType":")" + std::string(eventType)
        + R"(","nativeScanCode":)" + std::string(scanCode) + "}";
}

std::string bitrate(std::string_view fields)
{
    // Same splicing as mouse. Leaving minBitrateBps out of fields is how the missing-minimum case
    // is built.
    return R"({"type":"setBitrate",)" + std::string(fields) + "}";
}

std::string withText(std::string_view type, std::string_view key, const std::string &text)
{
    // Built as a Value and encoded, so any text, even 524288 bytes or multi-byte UTF-8, is escaped
    // by the writer rather than spliced.
    Value message = {{"type", type}, {key, text}};
    return base::json::Encode(message);
}

// A skillBridgeSend carrying the peer frame text.
std::string bridge(const std::string &frame)
{
    // The peer frame becomes the value of a data string, so it is quoted once more, and
    // admitNative must parse it a second time.
    return withText("skillBridgeSend", "data", frame);
}

// 32 lower-case hex characters, the id length that query and wait frames require. kHex64 doubles
// it for the digest.
const std::string kHex32 = "0123456789abcdef0123456789abcdef";
const std::string kHex64 = kHex32 + kHex32;
// A complete controller activity frame of 49 bytes, the base that paddedActivity grows.
const std::string kActivity = R"({"protocol":"tn-controller-v1","type":"activity"})";

// The activity frame with blanks before its closing brace, to the given size.
std::string paddedActivity(std::size_t size)
{
    std::string frame = kActivity;
    // Blanks are JSON whitespace, so the padded frame still parses. size must be at least 49, the
    // frame's own length; for 512, 463 blanks are inserted.
    frame.insert(frame.size() - 1, size - frame.size(), ' ');
    return frame;
}

struct Case
{
    // Shown through SCOPED_TRACE when the case fails.
    std::string name;
    // JSON text, decoded by decoded() before the check.
    std::string message;
    const char *error; // nullptr: admitted
};

std::vector<Case> cases()
{
    // Exactly kMaxClipboardBytes one-byte characters. One more 'a' gives the over-limit case.
    const std::string utf8Clipboard(kMaxClipboardBytes, 'a');
    std::string twoByteClipboard;
    // kMaxClipboardBytes / 2 copies of a two-byte UTF-8 sequence, again exactly 524288 bytes. This
    // shows the limit counts bytes, not characters.
    for (std::size_t i = 0; i < kMaxClipboardBytes / 2; ++i)
        twoByteClipboard += "\xc3\xa9";
    // An error of nullptr means the message must be admitted unchanged apart from connectionId.
    // The display cases show that "0" passes as text but 0 fails as a number. The 512- and
    // 513-byte activity frames probe kMaxAuxiliaryFrameBytes through the bridge.
    return {
        // Pointer input: the four event types, the limits at and beyond the edge, fractions.
        {"mouse at the limits", mouseWith("move", "65536"), nullptr},
        {"mouse press", mouseWith("press", "-65536"), nullptr},
        {"mouse release with a fraction", mouseWith("release", "12.25"), nullptr},
        {"mouse wheel", mouseWith("wheel", "0"), nullptr},
        {"mouse x beyond the limit", mouseWith("move", "65536.5"), "INVALID_INPUT"},
        {"mouse x below the limit", mouseWith("move", "-65536.5"), "INVALID_INPUT"},
        {"mouse other event type", mouseWith("drag", "1"), "INVALID_INPUT"},
        {"mouse x as text", mouseWith("move", R"("1")"), "INVALID_INPUT"},
        {"mouse x null", mouseWith("move", "null"), "INVALID_INPUT"},
        {"mouse without wheelDeltaY",
            mouse(R"("eventType":"move","x":1,"y":1,"button":0,"wheelDeltaX":0)"), "INVALID_INPUT"},
        {"mouse button as boolean",
            mouse(R"("eventType":"move","x":1,"y":1,"button":true,"wheelDeltaX":0,)"
                  R"("wheelDeltaY":0)"),
            "INVALID_INPUT"},
        {"mouse wheelDeltaX beyond the limit",
            mouse(R"("eventType":"wheel","x":1,"y":1,"button":0,"wheelDeltaX":70000,)"
                  R"("wheelDeltaY":0)"),
            "INVALID_INPUT"},
        {"mouse key names match exactly",
            mouse(R"("EventType":"move","x":1,"y":1,"button":0,"wheelDeltaX":0,)"
                  R"("wheelDeltaY":0)"),
            "INVALID_INPUT"},

        // Keyboard input.
        {"key at the limit", keyboard("press", "65535"), nullptr},
        {"key release with a fraction", keyboard("release", "0.5"), nullptr},
        {"key beyond the limit", keyboard("press", "65535.5"), "INVALID_INPUT"},
        {"key below zero", keyboard("press", "-1"), "INVALID_INPUT"},
        {"key as text", keyboard("press", R"("30")"), "INVALID_INPUT"},
        {"key other event type", keyboard("move", "30"), "INVALID_INPUT"},
        {"key without scan code", R"({"type":"keyboardEvent","eventType":"press"})",
            "INVALID_INPUT"},

        // Special actions.
        {"release all", R"({"type":"sendAction","action":"releaseAllInputAction"})", nullptr},
        {"secure attention", R"({"type":"sendAction","action":"sendCtrlAltDel"})", nullptr},
        {"lock", R"({"type":"sendAction","action":"lockWorkstation"})", nullptr},
        {"unknown action", R"({"type":"sendAction","action":"shutdown"})", "INVALID_ACTION"},
        {"action missing", R"({"type":"sendAction"})", "INVALID_ACTION"},

        // Bit rates: whole numbers; the maximum optional, from 1, not below the minimum.
        {"only a zero minimum", bitrate(R"("minBitrateBps":0)"), nullptr},
        {"minimum at the limit", bitrate(R"("minBitrateBps":30000000)"), nullptr},
        {"minimum beyond the limit", bitrate(R"("minBitrateBps":30000001)"), "INVALID_COMMAND"},
        {"minimum negative", bitrate(R"("minBitrateBps":-1)"), "INVALID_COMMAND"},
        {"minimum with a fraction", bitrate(R"("minBitrateBps":1.5)"), "INVALID_COMMAND"},
        {"minimum as text", bitrate(R"("minBitrateBps":"0")"), "INVALID_COMMAND"},
        {"minimum missing", bitrate(R"("maxBitrateBps":1)"), "INVALID_COMMAND"},
        {"maximum one", bitrate(R"("minBitrateBps":0,"maxBitrateBps":1)"), nullptr},
        {"maximum equal to minimum", bitrate(R"("minBitrateBps":2000000,"maxBitrateBps":2000000)"),
            nullptr},
        {"maximum below minimum", bitrate(R"("minBitrateBps":2000000,"maxBitrateBps":1000000)"),
            "INVALID_COMMAND"},
        {"maximum zero", bitrate(R"("minBitrateBps":0,"maxBitrateBps":0)"), "INVALID_COMMAND"},
        {"maximum beyond the limit", bitrate(R"("minBitrateBps":0,"maxBitrateBps":30000001)"),
            "INVALID_COMMAND"},
        {"maximum with a fraction", bitrate(R"("minBitrateBps":0,"maxBitrateBps":2.5)"),
            "INVALID_COMMAND"},
        {"maximum null", bitrate(R"("minBitrateBps":0,"maxBitrateBps":null)"), "INVALID_COMMAND"},
        {"frame rate never", R"({"type":"setFramerate","fps":30})", "INVALID_COMMAND"},

        // Clipboard text: UTF-8 bytes count.
        {"clipboard at the limit", withText("clipboardSync", "text", utf8Clipboard), nullptr},
        {"clipboard one byte over", withText("clipboardSync", "text", utf8Clipboard + "a"),
            "INVALID_CLIPBOARD"},
        {"clipboard of two-byte characters at the limit",
            withText("clipboardSync", "text", twoByteClipboard), nullptr},
        {"clipboard of two-byte characters over",
            withText("clipboardSync", "text", twoByteClipboard + "\xc3\xa9"), "INVALID_CLIPBOARD"},
        {"clipboard empty", withText("clipboardSync", "text", ""), nullptr},
        {"clipboard missing", R"({"type":"clipboardSync"})", "INVALID_CLIPBOARD"},
        {"clipboard not text", R"({"type":"clipboardSync","text":5})", "INVALID_CLIPBOARD"},

        // Display ids.
        {"display zero as text", R"({"type":"selectDisplay","displayId":"0"})", nullptr},
        {"display zero as number", R"({"type":"selectDisplay","displayId":0})", "INVALID_COMMAND"},
        {"display empty", R"({"type":"selectDisplay","displayId":""})", "INVALID_COMMAND"},
        {"display at the limit", withText("selectDisplay", "displayId", std::string(64, 'd')),
            nullptr},
        {"display over the limit", withText("selectDisplay", "displayId", std::string(65, 'd')),
            "INVALID_COMMAND"},

        // Peer frames: chat and files through their strict decoders.
        {"chat message", bridge(R"({"protocol":"tn-chat-v1","type":"message","text":"hi"})"),
            nullptr},
        {"chat message without text", bridge(R"({"protocol":"tn-chat-v1","type":"message"})"),
            "INVALID_EXTENSION"},
        {"chat frame with an unknown key",
            bridge(R"({"protocol":"tn-chat-v1","type":"hello","extra":1})"), "INVALID_EXTENSION"},
        {"file request", bridge(R"({"protocol":"zr-files-v1","id":1,"op":"list","path":"."})"),
            nullptr},
        {"file request without id", bridge(R"({"protocol":"zr-files-v1","op":"list"})"),
            "INVALID_EXTENSION"},

        // Pointer protocol.
        {"pointer hello", bridge(R"({"protocol":"tn-pointer-v1","type":"hello"})"), nullptr},
        {"pointer hello with an extra key",
            bridge(R"({"protocol":"tn-pointer-v1","type":"hello","x":1})"), "INVALID_EXTENSION"},
        {"pointer set",
            bridge(R"({"protocol":"tn-pointer-v1","type":"set","local_blocked":true,)"
                   R"("remote_blocked":false})"),
            nullptr},
        {"pointer set without remote_blocked",
            bridge(R"({"protocol":"tn-pointer-v1","type":"set","local_blocked":true})"),
            "INVALID_EXTENSION"},
        {"pointer set with a null",
            bridge(R"({"protocol":"tn-pointer-v1","type":"set","local_blocked":null,)"
                   R"("remote_blocked":false})"),
            "INVALID_EXTENSION"},
        {"pointer set with text",
            bridge(R"({"protocol":"tn-pointer-v1","type":"set","local_blocked":"true",)"
                   R"("remote_blocked":false})"),
            "INVALID_EXTENSION"},
        {"pointer other type", bridge(R"({"protocol":"tn-pointer-v1","type":"move"})"),
            "INVALID_EXTENSION"},

        // Copy context and clipboard-ready.
        {"copy-context hello", bridge(R"({"protocol":"tn-copy-context-v1","type":"hello"})"),
            nullptr},
        {"copy-context query",
            bridge(R"({"protocol":"tn-copy-context-v1","type":"query","id":")" + kHex32 + "\"}"),
            nullptr},
        {"copy-context query with upper-case id",
            bridge(R"({"protocol":"tn-copy-context-v1","type":"query","id":"0123456789ABCDEF)"
                   R"(0123456789abcdef"})"),
            "INVALID_EXTENSION"},
        {"copy-context query without id",
            bridge(R"({"protocol":"tn-copy-context-v1","type":"query"})"), "INVALID_EXTENSION"},
        {"copy-context query with an extra key",
            bridge(R"({"protocol":"tn-copy-context-v1","type":"query","id":")" + kHex32
                + R"(","x":"y"})"),
            "INVALID_EXTENSION"},
        {"clipboard-ready wait",
            bridge(R"({"protocol":"tn-clipboard-ready-v1","type":"wait","id":")" + kHex32
                + R"(","digest":")" + kHex64 + "\"}"),
            nullptr},
        {"clipboard-ready wait with an extra key",
            bridge(R"({"protocol":"tn-clipboard-ready-v1","type":"wait","id":")" + kHex32
                + R"(","digest":")" + kHex64 + R"(","x":"y"})"),
            "INVALID_EXTENSION"},
        {"clipboard-ready wait with a short digest",
            bridge(R"({"protocol":"tn-clipboard-ready-v1","type":"wait","id":")" + kHex32
                + R"(","digest":")" + kHex32 + "\"}"),
            "INVALID_EXTENSION"},
        {"clipboard-ready with a number",
            bridge(R"({"protocol":"tn-clipboard-ready-v1","type":"hello","n":1})"),
            "INVALID_EXTENSION"},

        // Controller activity.
        {"controller activity", bridge(kActivity), nullptr},
        {"controller activity with a third key",
            bridge(R"({"protocol":"tn-controller-v1","type":"activity","at":"1"})"),
            "INVALID_EXTENSION"},
        {"controller hello", bridge(R"({"protocol":"tn-controller-v1","type":"hello"})"),
            "INVALID_EXTENSION"},
        {"auxiliary frame of 512 bytes", bridge(paddedActivity(512)), nullptr},
        {"auxiliary frame of 513 bytes", bridge(paddedActivity(513)), "INVALID_EXTENSION"},

        // Protocols the host does not take, and data that is no frame.
        {"android hello", bridge(R"({"protocol":"tn-android-v1","type":"hello"})"),
            "INVALID_EXTENSION"},
        {"protocol key in other case",
            bridge(R"({"Protocol":"tn-controller-v1","type":"activity"})"), "INVALID_EXTENSION"},
        {"data not json", bridge("hello"), "INVALID_EXTENSION"},
        {"data an array", bridge("[1]"), "INVALID_EXTENSION"},
        {"data an object", R"({"type":"skillBridgeSend","data":{"protocol":"tn-pointer-v1"}})",
            "INVALID_EXTENSION"},
        {"data missing", R"({"type":"skillBridgeSend"})", "INVALID_EXTENSION"},

        // Other types.
        {"unknown type", R"({"type":"reboot"})", "INVALID_COMMAND"},
        {"no type", R"({"x":1})", "INVALID_COMMAND"},
        {"type not text", R"({"type":5})", "INVALID_COMMAND"},
        {"not an object", R"([{"type":"sendAction","action":"lockWorkstation"}])",
            "INVALID_COMMAND"},
    };
}

TEST(NativeAdmission, AdmitsOrRefusesEachMessage)
{
    for (const Case &c : cases()) {
        // Names the failing case in gtest's output, since all cases share one test.
        SCOPED_TRACE(c.name);
        const Value message = decoded(c.message);
        // admitNative takes the message by value, so message stays as decoded for building the
        // expected text.
        const auto admitted = admitNative(message, kLocalID);
        if (c.error) {
            // An admission where a refusal was wanted ends the whole test here, because ASSERT
            // returns from the test body and later cases do not run.
            ASSERT_FALSE(admitted);
            EXPECT_EQ(admitted.error().text(), c.error);
            continue;
        }
        // When a wanted admission is refused, the error's describe text is printed.
        ASSERT_TRUE(admitted) << admitted.error().describe();
        // Exactly the message, with the session's engine-side id.
        Value expected = message;
        expected["connectionId"] = kLocalID;
        // Encoding the expected Value with the same writer makes the comparison exact: any key
        // admitNative added, dropped or changed would change the text.
        EXPECT_EQ(*admitted, base::json::Encode(expected));
    }
}

TEST(NativeAdmission, SetsTheEngineSideIdAndPassesOtherKeysAsSent)
{
    // The message carries an unchecked nested object, a client-sent connectionId and markup in a
    // note, none of which the keyboard rule reads.
    const Value message = decoded(R"({"type":"keyboardEvent","eventType":"press",)"
                                  R"("nativeScanCode":30,"lockStates":{"caps":true,"num":"x"},)"
                                  R"("connectionId":"client_123456789012","note":"<b>"})");
    const auto admitted = admitNative(message, kLocalID);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(*admitted,
        R"({"connectionId":"tn_0a1b2c3d","eventType":"press","lockStates":{"caps":true,)"
        R"("num":"x"},"nativeScanCode":30,"note":"\u003cb\u003e","type":"keyboardEvent"})");
}

} // namespace
} // namespace desktopcore
