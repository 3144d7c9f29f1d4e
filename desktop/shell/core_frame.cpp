#include "desktop/shell/core_frame.h"

#include "internal/base/native_frame.h"
#include "internal/base/secure_bytes.h"

#include <simdjson.h>

namespace desktop {

FrameReader::FrameReader(Inspect inspect)
    : m_inspect(std::move(inspect))
{ }

namespace {

Failure streamFailure(const base::Error &error)
{
    Failure f = Failure::FromError(error);
    if (f.Kind() == FailureKind::Other)
        return Failure(FailureKind::InputOutput, error.describe(), f.SystemCode());
    return f;
}

} // namespace

Outcome<base::json::Value> FrameReader::Read(base::ByteReader &reader)
{
    // The body is wiped when it goes out of scope, whichever way this returns.
    auto body = base::ReadNativeBody(reader);
    if (!body) {
        if (body.error().text() == base::kInvalidNativeLength)
            return Fail(
                Failure(FailureKind::InvalidData, "Invalid core frame").At("CoreBridge.ReadFrame"));
        return Fail(streamFailure(body.error()).At("CoreBridge.ReadFrame"));
    }

    thread_local simdjson::dom::parser parser;
    const std::string &bytes = body->buffer;
    auto doc = parser.parse(
        simdjson::padded_string_view(bytes.data(), bytes.size(), bytes.capacity()));
    if (doc.error())
        return Fail(Failure(FailureKind::Json, simdjson::error_message(doc.error()))
                        .At("CoreBridge.ReadFrame"));
    if (m_inspect)
        m_inspect(doc.value_unsafe());
    if (!doc.value_unsafe().is_object())
        return Fail(Failure(FailureKind::InvalidData, {}).At("CoreBridge.ReadFrame"));
    auto value = base::json::ToValue(doc.value_unsafe());
    if (!value)
        return Fail(
            Failure(FailureKind::Json, value.error().describe()).At("CoreBridge.ReadFrame"));
    return std::move(*value);
}

Outcome<base::json::Value> ReadFrame(base::ByteReader &reader)
{
    FrameReader r;
    return r.Read(reader);
}

Outcome<std::string> EncodeFrameBody(const base::json::Value &object)
{
    std::string body = base::json::Encode(object);
    if (body.size() > base::kMaxNativeFrame) {
        base::wipe(body);
        return Fail(Failure(FailureKind::InvalidData, {}).At("CoreBridge.WriteFrame"));
    }
    return body;
}

Outcome<void> WriteFrameBody(base::ByteWriter &writer, std::string_view body)
{
    if (auto s = base::WriteNativeText(writer, body); !s) {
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
    base::wipe(*body);
    return result;
}

} // namespace desktop
