/*
 * Checks messages from the application before they reach a session engine. admitNative picks a
 * rule by the message's type, and each rule reads only its own keys through stringOf and numberOf,
 * which treat a key of the wrong JSON type as missing. A skillBridgeSend passes only when its data
 * string decodes as a chat frame, as a files frame, or, through validAuxiliary, as a frame of the
 * pointer, copy-context, clipboard-ready or controller protocol. An admitted message keeps all its
 * other keys, gets connectionId set to the local id, and is encoded. No state is shared between
 * calls.
 */
#include "internal/desktopcore/native_admission.h"

#include "internal/sessionchat/frame.h"
#include "internal/sessionfiles/protocol.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>

namespace desktopcore {

using base::json::Value;

namespace {

// Compared exactly against a frame's protocol value; no other auxiliary protocol name is accepted.
constexpr std::string_view kPointerProtocol = "tn-pointer-v1";
constexpr std::string_view kCopyContextProtocol = "tn-copy-context-v1";
constexpr std::string_view kClipboardReadyProtocol = "tn-clipboard-ready-v1";
constexpr std::string_view kControllerProtocol = "tn-controller-v1";

// True only for exactly size characters drawn from 0-9 and a-f. An upper-case digit or a
// 31-character id fails.
bool isLowerHex(std::string_view text, std::size_t size)
{
    return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// The value of key when it is a string; a missing key or another type reads as nothing.
std::optional<std::string_view> stringOf(const Value &object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    // The view points into object, so it is valid only while that Value lives.
    return std::string_view(it->get_ref<const std::string &>());
}

std::string_view textOf(const Value &object, std::string_view key)
{
    return stringOf(object, key).value_or(std::string_view());
}

// The value of key when it is a number (JSON booleans are not).
std::optional<double> numberOf(const Value &object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    // Integers are read as doubles too, so 30 and 30.0 check alike.
    return it->get<double>();
}

// Both bounds are inclusive: with 0 and 65535, the value 65535 passes and 65535.5 fails. A missing
// or non-number key fails.
bool numberWithin(const Value &object, std::string_view key, double low, double high)
{
    const auto number = numberOf(object, key);
    return number && *number >= low && *number <= high;
}

bool wholeWithin(std::optional<double> number, double low, double high)
{
    // The floor test refuses fractions, so 1.5 fails and 2000000 passes.
    return number && *number >= low && *number <= high && std::floor(*number) == *number;
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> allowed)
{
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

bool validMouse(const Value &message)
{
    // All five numeric keys are required, even for a move. Fractions pass, so x 12.25 is admitted
    // while 65536.5 is not.
    if (!oneOf(textOf(message, "eventType"), {"move", "press", "release", "wheel"}))
        return false;
    for (std::string_view key : {"x", "y", "button", "wheelDeltaX", "wheelDeltaY"}) {
        if (!numberWithin(message, key, -kMaxPointerValue, kMaxPointerValue))
            return false;
    }
    return true;
}

bool validKeyboard(const Value &message)
{
    // The scan code may be fractional (0.5 passes), but it may not be negative.
    return oneOf(textOf(message, "eventType"), {"press", "release"})
        && numberWithin(message, "nativeScanCode", 0, kMaxScanCode);
}

bool validBitrate(const Value &message)
{
    const auto minimum = numberOf(message, "minBitrateBps");
    // The minimum must be present and be a whole number from 0 to kMaxBitrateBps.
    if (!wholeWithin(minimum, 0, kMaxBitrateBps))
        return false;
    // A maximum given with the wrong type is refused rather than passed on unchecked.
    if (!message.contains("maxBitrateBps"))
        return true;
    // The maximum's floor is the larger of 1 and the minimum. Minimum 0 allows maximum 1, and
    // minimum 2000000 refuses maximum 1000000. Dereferencing minimum is sound because it passed
    // the check above.
    return wholeWithin(numberOf(message, "maxBitrateBps"), std::max(1.0, *minimum), kMaxBitrateBps);
}

bool validClipboard(const Value &message)
{
    const auto text = stringOf(message, "text");
    // size counts bytes, not characters, so 262144 two-byte characters make exactly
    // kMaxClipboardBytes and pass.
    return text && text->size() <= kMaxClipboardBytes;
}

bool validDisplay(const Value &message)
{
    const auto id = stringOf(message, "displayId");
    return id && !id->empty() && id->size() <= kMaxDisplayIdBytes;
}

bool validBridgeData(const Value &message)
{
    const auto data = stringOf(message, "data");
    if (!data)
        return false;
    // The chat decoder is tried first, then the files decoder, then the auxiliary protocols. Any
    // one accepting is enough.
    return sessionchat::Decode(*data).has_value() || sessionfiles::Decode(*data).has_value()
        || validAuxiliary(*data);
}

bool validPointerFrame(const Value &frame)
{
    const auto type = stringOf(frame, "type");
    if (!type)
        return false;
    // With type and protocol both known to be present, two keys means nothing else is in the
    // frame.
    if (*type == "hello")
        return frame.size() == 2;
    if (*type == "set") {
        const auto local = frame.find("local_blocked");
        const auto remote = frame.find("remote_blocked");
        // A set frame holds exactly protocol, type and the two flags, each a JSON boolean, so null
        // or "true" fails.
        return frame.size() == 4 && local != frame.end() && local->is_boolean()
            && remote != frame.end() && remote->is_boolean();
    }
    return false;
}

// Copy context, clipboard-ready and controller activity: every value is a string.
bool validTextFrame(const Value &frame, std::string_view protocol)
{
    // Refusing non-string values first lets every later check rely on textOf and key counts alone.
    if (!std::all_of(frame.begin(), frame.end(), [](const Value &v) { return v.is_string(); }))
        return false;
    if (!oneOf(protocol, {kCopyContextProtocol, kClipboardReadyProtocol, kControllerProtocol}))
        return false;
    const std::string_view type = textOf(frame, "type");
    // The controller branch comes before the hello branch, so a controller hello is refused.
    if (protocol == kControllerProtocol)
        return type == "activity" && frame.size() == 2;
    if (type == "hello")
        return frame.size() == 2;
    // Query and wait both need a 32-character lower-hex id. A hello has already returned above.
    if (!isLowerHex(textOf(frame, "id"), 32))
        return false;
    if (protocol == kCopyContextProtocol)
        return type == "query" && frame.size() == 3;
    // A wait carries protocol, type, id and a 64-character lower-hex digest, and nothing else.
    return type == "wait" && frame.size() == 4 && isLowerHex(textOf(frame, "digest"), 64);
}

} // namespace

bool validAuxiliary(std::string_view text)
{
    // The length is checked before parsing, so a frame over 512 bytes is never parsed.
    if (text.size() > kMaxAuxiliaryFrameBytes)
        return false;
    auto frame = base::json::Parse(text);
    if (!frame || !frame->is_object())
        return false;
    // A missing or non-string protocol reads as empty and is refused inside validTextFrame.
    const std::string_view protocol = textOf(*frame, "protocol");
    if (protocol == kPointerProtocol)
        return validPointerFrame(*frame);
    return validTextFrame(*frame, protocol);
}

base::Result<std::string> admitNative(Value message, std::string_view localID)
{
    // An array or other non-object is refused before any key is read.
    if (!message.is_object())
        return base::fail("INVALID_COMMAND");
    const std::string_view type = textOf(message, "type");
    // Each branch either leaves refusal null or sets it to a string literal naming the error code,
    // so the pointer needs no ownership.
    const char *refusal = nullptr;
    if (type == "mouseEvent")
        refusal = validMouse(message) ? nullptr : "INVALID_INPUT";
    else if (type == "keyboardEvent")
        refusal = validKeyboard(message) ? nullptr : "INVALID_INPUT";
    else if (type == "sendAction")
        refusal = oneOf(textOf(message, "action"),
                      {"releaseAllInputAction", "sendCtrlAltDel", "lockWorkstation"})
            ? nullptr
            : "INVALID_ACTION";
    else if (type == "setBitrate")
        refusal = validBitrate(message) ? nullptr : "INVALID_COMMAND";
    else if (type == "clipboardSync")
        refusal = validClipboard(message) ? nullptr : "INVALID_CLIPBOARD";
    else if (type == "selectDisplay")
        refusal = validDisplay(message) ? nullptr : "INVALID_COMMAND";
    else if (type == "skillBridgeSend")
        refusal = validBridgeData(message) ? nullptr : "INVALID_EXTENSION";
    else
        refusal = "INVALID_COMMAND"; // setFramerate among them
    if (refusal)
        return base::fail(refusal);

    // message is the function's own copy, so this replaces any connectionId the application sent
    // without touching the caller's Value.
    message["connectionId"] = std::string(localID);
    return base::json::Encode(message);
}

} // namespace desktopcore
