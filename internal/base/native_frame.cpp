/*
 * Frames JSON messages behind a 4-byte little-endian length and moves them over ByteWriter and
 * ByteReader. ReadNativeBody reads the length, rejects zero or over kMaxNativeFrame, then reads
 * the body into a NativeBody, which wipes its buffer on reassignment and destruction. ReadNative
 * parses that body as an object; ReadNativeSecret parses it through ReadSecretJson.
 */
#include "internal/base/native_frame.h"

#include "internal/base/secret_json.h"
#include "internal/base/secure_bytes.h"

#include <simdjson.h>

namespace base {

NativeBody &NativeBody::operator=(NativeBody &&other) noexcept
{
    if (this != &other) {
        // The old contents are wiped before they are replaced; the self check keeps a buffer from
        // being wiped and then kept.
        wipe(buffer);
        buffer = std::move(other.buffer);
    }
    return *this;
}

NativeBody::~NativeBody()
{
    wipe(buffer);
}

base::Status WriteNativeText(base::ByteWriter &writer, std::string_view body)
{
    // The size check comes before the cast, so n fits in 32 bits.
    if (body.size() > kMaxNativeFrame)
        return base::fail(std::string(kNativeFrameTooLarge));
    const auto n = static_cast<std::uint32_t>(body.size());
    // Least significant byte first: 300 is written as 0x2c, 0x01, 0, 0.
    const char length[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
        static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    return writer.writeGather(std::string_view(length, 4), body);
}

base::Status WriteNative(base::ByteWriter &writer, const base::json::Value &value)
{
    return WriteNativeText(writer, base::json::Encode(value));
}

base::Result<NativeBody> ReadNativeBody(base::ByteReader &reader)
{
    unsigned char length[4];
    if (auto s = base::ReadFull(reader, reinterpret_cast<char *>(length), 4); !s)
        return base::fail(s.error());
    const std::uint32_t n = std::uint32_t(length[0]) | std::uint32_t(length[1]) << 8
        | std::uint32_t(length[2]) << 16 | std::uint32_t(length[3]) << 24;
    if (n == 0 || n > kMaxNativeFrame)
        return base::fail(std::string(kInvalidNativeLength));
    NativeBody body;
    // The spare capacity holds simdjson's padding beyond the n bytes read.
    body.buffer.reserve(n + simdjson::SIMDJSON_PADDING);
    body.buffer.resize(n);
    if (auto s = base::ReadFull(reader, body.buffer.data(), n); !s)
        return base::fail(s.error());
    return body;
}

base::Result<base::json::Value> ReadNative(base::ByteReader &reader)
{
    auto body = ReadNativeBody(reader);
    if (!body)
        return base::fail(body.error());
    return base::json::ParseObject(body->text());
}

base::Result<base::json::Value> ReadNativeSecret(base::ByteReader &reader)
{
    auto body = ReadNativeBody(reader);
    if (!body)
        return base::fail(body.error());
    base::json::Value value;
    auto read = base::json::ReadSecretJson(
        body->text(), [&value](simdjson::dom::element root) -> base::Status {
            // A null root becomes an empty object, as in ParseObject.
            if (root.is_null()) {
                value = base::json::Value::object();
                return {};
            }
            if (!root.is_object())
                return base::fail("json: not an object");
            auto converted = base::json::ToValue(root);
            if (!converted)
                return base::fail(converted.error());
            value = std::move(*converted);
            return {};
        });
    if (!read)
        return base::fail(read.error());
    return value;
}

} // namespace base
