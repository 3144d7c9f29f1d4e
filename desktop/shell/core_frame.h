#pragma once

// The application's side of the core's framing, on the one native frame codec
// (internal/base/native_frame.h): a 4-byte little-endian length L (1 to 1048576) and L bytes of
// UTF-8 JSON holding one object. Both operations block; the bridge runs them on
// its own reader and writer threads. Buffers that held a frame body are zeroed after use,
// because requests and replies can carry passwords.

#include "desktop/shell/failure.h"
#include "internal/base/io.h"
#include "internal/base/json.h"

#include <cstddef>
#include <functional>
#include <string>

namespace desktop {

constexpr std::size_t kMaxFrameDepth = 64;

// Reads one frame and returns its object. Failures: InputOutput for the stream (its end
// before a whole frame included), InvalidData "Invalid core frame" for a bad length and
// InvalidData for a value that is not an object, Json for text that is not JSON (no comments,
// no trailing commas, valid UTF-8, nesting at most 64 deep).
Outcome<base::json::Value> ReadFrame(base::ByteReader &reader);

// Reads frames on one thread. Replies can carry passwords: the parser's copy of every text of a
// frame is wiped once the frame is bound, as is the frame's body.
class FrameReader
{
public:
    // Sees the parser's copy of each frame before it is wiped (tests).
    using Inspect = std::function<void(simdjson::dom::element parsed)>;

    FrameReader() = default;
    explicit FrameReader(Inspect inspect);
    Outcome<base::json::Value> Read(base::ByteReader &reader);

private:
    Inspect m_inspect;
};

// Encodes the object compactly; InvalidData when the text is longer than the frame allows.
Outcome<std::string> EncodeFrameBody(const base::json::Value &object);
// Writes the length and then the body (two writes); the body is left to the caller to wipe.
Outcome<void> WriteFrameBody(base::ByteWriter &writer, std::string_view body);
// Encodes, writes and zeroes the encoded body, also when a write failed.
Outcome<void> WriteFrame(base::ByteWriter &writer, const base::json::Value &object);

} // namespace desktop
