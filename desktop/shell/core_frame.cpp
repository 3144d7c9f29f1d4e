/*
 * Reads and writes the bridge's length-prefixed JSON frames on the shared native frame codec.
 * Codec errors become Failures tagged CoreBridge.ReadFrame or CoreBridge.WriteFrame. A read takes
 * one body, parses it through ReadSecretJson so the parser's texts are wiped, checks nesting depth
 * and that the root is an object, and converts it to a json Value. A write encodes first and
 * refuses a body over the frame limit before the stream is touched. It then writes and wipes the
 * encoded text.
 */
#include "desktop/shell/core_frame.h"

#include "internal/base/native_frame.h"
#include "internal/base/secret_json.h"
#include "internal/base/secure_bytes.h"

#include <simdjson.h>

#include <optional>

namespace desktop {

FrameReader::FrameReader(Inspect inspect)
    : m_inspect(std::move(inspect))
{ }

namespace {

// A stream error that FromError leaves as Other becomes InputOutput, keeping its system code. Any
// other kind FromError assigned is kept.
Failure streamFailure(const base::Error &error)
{
    Failure f = Failure::FromError(error);
    if (f.Kind() == FailureKind::Other)
        return Failure(FailureKind::InputOutput, error.describe(), f.SystemCode());
    return f;
}

// True when arrays and objects nest deeper than depth levels below e.
bool deeperThan(simdjson::dom::element e, std::size_t depth)
{
    simdjson::dom::array array;
    simdjson::dom::object object;
    if (e.get(array) == simdjson::SUCCESS) {
        // Each array or object level uses one unit of depth, and scalars cost nothing. With 64, a
        // root object plus 63 nested containers passes, because the 64th level gets depth 1. A
        // 65th level would get 0 and returns true.
        if (depth == 0)
            return true;
        for (simdjson::dom::element item : array) {
            if (deeperThan(item, depth - 1))
                return true;
        }
    } else if (e.get(object) == simdjson::SUCCESS) {
        if (depth == 0)
            return true;
        for (simdjson::dom::key_value_pair field : object) {
            if (deeperThan(field.value, depth - 1))
                return true;
        }
    }
    return false;
}

} // namespace

Outcome<base::json::Value> FrameReader::Read(base::ByteReader &reader)
{
    // The body is wiped when it goes out of scope, whichever way this returns.
    auto body = base::ReadNativeBody(reader);
    if (!body) {
        // A zero length or one over the limit is recognised by the codec's error text and gets the
        // fixed "Invalid core frame" message.
        if (body.error().text() == base::kInvalidNativeLength)
            return Fail(
                Failure(FailureKind::InvalidData, "Invalid core frame").At("CoreBridge.ReadFrame"));
        return Fail(streamFailure(body.error()).At("CoreBridge.ReadFrame"));
    }
    // The parser's copies of the frame's texts are wiped once the value holds them.
    std::optional<Failure> refused;
    base::json::Value value;
    // Every check runs inside the callback, where the parsed element is alive. The verdict is
    // carried out through refused or value, and the callback itself returns success.
    auto read = base::json::ReadSecretJson(
        body->text(), [&](simdjson::dom::element root) -> base::Status {
            // The inspector runs before any check, so tests also see the parser's copy of frames
            // that are refused.
            if (m_inspect)
                m_inspect(root);
            // Depth is checked first, so an over-deep body is refused as Json before it is
            // converted.
            if (deeperThan(root, kMaxFrameDepth)) {
                refused
                    = Failure(FailureKind::Json, simdjson::error_message(simdjson::DEPTH_ERROR));
            } else if (!root.is_object()) {
                refused = Failure(FailureKind::InvalidData, {});
            } else if (auto converted = base::json::ToValue(root)) {
                value = std::move(*converted);
            } else {
                refused = Failure(FailureKind::Json, converted.error().describe());
            }
            return {};
        });
    // Syntax errors land here as Json. These include comments, trailing commas, invalid UTF-8 and
    // text after the object.
    if (!read)
        return Fail(Failure(FailureKind::Json, read.error().describe()).At("CoreBridge.ReadFrame"));
    if (refused)
        return Fail(refused->At("CoreBridge.ReadFrame"));
    return value;
}

Outcome<base::json::Value> ReadFrame(base::ByteReader &reader)
{
    FrameReader r;
    return r.Read(reader);
}

Outcome<std::string> EncodeFrameBody(const base::json::Value &object)
{
    std::string body = base::json::Encode(object);
    // The size check here makes an oversize body fail before anything is written. The text is
    // wiped because it may carry a password.
    if (body.size() > base::kMaxNativeFrame) {
        base::wipe(body);
        return Fail(Failure(FailureKind::InvalidData, {}).At("CoreBridge.WriteFrame"));
    }
    return body;
}

Outcome<void> WriteFrameBody(base::ByteWriter &writer, std::string_view body)
{
    if (auto s = base::WriteNativeText(writer, body); !s) {
        // The codec's too-large error maps to InvalidData, the same kind as in EncodeFrameBody.
        if (s.error().text() == base::kNativeFrameTooLarge)
            return Fail(Failure(FailureKind::InvalidData, {}).At("CoreBridge.WriteFrame"));
        return Fail(streamFailure(s.error()).At("CoreBridge.WriteFrame"));
    }
    return {};
}

Outcome<void> WriteFrame(base::ByteWriter &writer, const base::json::Value &object)
{
    auto body = EncodeFrameBody(object);
    if (!body)
        return Fail(body.error());
    auto result = WriteFrameBody(writer, *body);
    // The body is wiped whether or not the write succeeded, and the write's own result is then
    // returned.
    base::wipe(*body);
    return result;
}

} // namespace desktop
