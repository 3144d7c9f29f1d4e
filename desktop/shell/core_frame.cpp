#include "desktop/shell/core_frame.h"

#include "internal/base/secure_bytes.h"

#include <simdjson.h>

namespace desktop {

struct FrameReader::Parser
{
    simdjson::dom::parser parser;
    bool allocated = false;
};

FrameReader::FrameReader()
    : m_parser(std::make_unique<Parser>())
{ }

FrameReader::~FrameReader() = default;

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
    unsigned char length[4];
    if (auto s = base::ReadFull(reader, reinterpret_cast<char *>(length), 4); !s)
        return Fail(streamFailure(s.error()).At("CoreBridge.ReadFrame"));
    const std::uint32_t n = std::uint32_t(length[0]) | std::uint32_t(length[1]) << 8
        | std::uint32_t(length[2]) << 16 | std::uint32_t(length[3]) << 24;
    if (n == 0 || n > kMaxCoreFrame)
        return Fail(
            Failure(FailureKind::InvalidData, "Invalid core frame").At("CoreBridge.ReadFrame"));

    // A fresh buffer per frame, with simdjson's padding so that it parses in place.
    std::string body;
    body.reserve(n + simdjson::SIMDJSON_PADDING);
    body.resize(n);
    struct Wipe
    {
        std::string &bytes;
        ~Wipe() { base::wipe(bytes); }
    } wipe {body};

    if (auto s = base::ReadFull(reader, body.data(), n); !s)
        return Fail(streamFailure(s.error()).At("CoreBridge.ReadFrame"));

    auto &p = *m_parser;
    if (!p.allocated) {
        if (p.parser.allocate(4096, kMaxFrameDepth) != simdjson::SUCCESS)
            return Fail(Failure(FailureKind::Other, "cannot allocate parser"));
        p.allocated = true;
    }
    auto doc = p.parser.parse(simdjson::padded_string_view(body.data(), n, body.capacity()));
    if (doc.error())
        return Fail(Failure(FailureKind::Json, simdjson::error_message(doc.error()))
                        .At("CoreBridge.ReadFrame"));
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
    if (body.size() > kMaxCoreFrame) {
        base::wipe(body);
        return Fail(Failure(FailureKind::InvalidData, {}).At("CoreBridge.WriteFrame"));
    }
    return body;
}

Outcome<void> WriteFrameBody(base::ByteWriter &writer, std::string_view body)
{
    if (body.size() > kMaxCoreFrame)
        return Fail(Failure(FailureKind::InvalidData, {}).At("CoreBridge.WriteFrame"));
    const auto n = static_cast<std::uint32_t>(body.size());
    const char length[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
        static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    if (auto s = writer.write(std::string_view(length, 4)); !s)
        return Fail(streamFailure(s.error()).At("CoreBridge.WriteFrame"));
    if (auto s = writer.write(body); !s)
        return Fail(streamFailure(s.error()).At("CoreBridge.WriteFrame"));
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
