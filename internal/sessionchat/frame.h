#pragma once

// Frames of the peer chat protocol "tn-chat-v1", and the rules for message texts and display
// names.
//
// A frame from the peer is decoded strictly: at most kMaxFrameBytes of valid UTF-8, exactly one
// JSON object with known keys only (matched without regard to case, a repeated key keeps its
// later value), values of the right JSON type, the rules of its type, and nothing but white
// space after it. Frames are written compactly with the keys in the order of Frame, each left
// out when it holds its empty value.

#include "internal/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace sessionchat {

inline constexpr std::string_view kProtocol = "tn-chat-v1";
inline constexpr std::size_t kMaxFrameBytes = 16384;
inline constexpr std::size_t kMaxTextBytes = 2000;
inline constexpr std::size_t kMaxNameBytes = 160;
// Cursors and message numbers stay exact in every peer's number type.
inline constexpr std::uint64_t kMaxNumber = 9007199254740991; // 2^53 - 1

// The two sides, seen from the host.
inline constexpr std::string_view kOwner = "owner";
inline constexpr std::string_view kRemote = "remote";

struct Frame
{
    std::string protocol;
    std::string type;
    std::string text;
    std::string name;
    std::uint64_t before = 0;
    std::uint64_t number = 0;
    std::string from;
    bool more = false;

    bool operator==(const Frame &) const = default;
};

// A message text: 1 to 2000 bytes of valid UTF-8 without NUL that is not only white space.
bool Valid(std::string_view text);
// A display name: 1 to 160 bytes of valid UTF-8 without NUL, carriage return or line feed.
bool ValidName(std::string_view name);

// Errors: "oversized chat frame" (too long, or not UTF-8), "invalid chat frame", "trailing
// chat data".
base::Result<Frame> Decode(std::string_view text);
// The frame {protocol, type, text} after checking it against the rules; "invalid chat frame".
base::Result<std::string> Encode(std::string_view type, std::string_view text);
// Any frame, checked against the rules; "invalid chat frame". protocol is filled in when empty.
base::Result<std::string> Encode(Frame frame);

} // namespace sessionchat
