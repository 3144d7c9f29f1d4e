#pragma once

// Native frames: a 4-byte little-endian length (1 to 1048576) followed by one JSON object.
// The one framing of every pipe between our programs and the native engines.
//
// Neither operation locks: a frame is the length and the body (one system call on a descriptor,
// two write calls on other writers), so a writer shared by several tasks must be guarded by one
// lock held around the whole WriteNative call.

#include "internal/base/io.h"
#include "internal/base/json.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

constexpr std::size_t kMaxNativeFrame = 1048576;

// Encodes the value and writes it as one frame: the length and then the body, gathered into one
// call (ByteWriter::writeGather). A body over the limit is refused with "native frame too large"
// before anything is written.
base::Status WriteNative(base::ByteWriter &writer, const base::json::Value &value);
// The same for a body that is already encoded JSON.
base::Status WriteNativeText(base::ByteWriter &writer, std::string_view body);

// The error texts, for callers that tell a bad frame from a failing stream.
inline constexpr std::string_view kNativeFrameTooLarge = "native frame too large";
inline constexpr std::string_view kInvalidNativeLength = "invalid native frame length";

// A frame body in a buffer that carries simdjson's padding, so it can be parsed in place.
// Frames can carry passwords: the buffer is overwritten with zeros when the body is dropped.
struct NativeBody
{
    std::string buffer; // size() == the body length; capacity includes the padding

    NativeBody() = default;
    explicit NativeBody(std::string bytes)
        : buffer(std::move(bytes))
    { }
    NativeBody(NativeBody &&other) noexcept = default;
    NativeBody &operator=(NativeBody &&other) noexcept;
    NativeBody(const NativeBody &) = delete;
    NativeBody &operator=(const NativeBody &) = delete;
    ~NativeBody();

    std::string_view text() const { return buffer; }
};

// Reads one frame's body. Errors: kInvalidNativeLength (0 or over the limit; nothing
// more is read); EndOfStream when the stream ends before the length or right after it;
// UnexpectedEnd when it ends inside the length or the body.
base::Result<NativeBody> ReadNativeBody(base::ByteReader &reader);

// Reads one frame and decodes it into a map. The literal null gives an empty map; anything but
// one JSON object is a decoding error. Every number decodes as a double; a repeated key keeps
// its later value.
base::Result<base::json::Value> ReadNative(base::ByteReader &reader);
// ReadNative for frames that may carry secrets (passwords): the frame's bytes and every copy
// the parser made of its strings are overwritten with zeros before it returns. The caller wipes
// the strings of the map it gets (base::json::WipeStrings).
base::Result<base::json::Value> ReadNativeSecret(base::ByteReader &reader);

} // namespace base
