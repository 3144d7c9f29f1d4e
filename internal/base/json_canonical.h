#pragma once

// Passing JSON on as it stands. Text that is already in the writer's form (json.h) can be copied
// into an outgoing frame instead of being parsed into the tree and written again: the bytes are
// the same, and a large frame (a file chunk) is not copied twice more on its way.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace base::json {

// One member of an object in the text it was read from: the key between its quotes (as written)
// and the value's text.
struct RawMember
{
    std::string_view key;
    std::string_view value;
};

// True when text is exactly what the writer gives for it: parsing it into the tree and encoding
// it again would reproduce every byte (no white space, keys without escapes in strictly
// ascending byte order, strings escaped as the writer escapes them, numbers in its form). text
// must be valid JSON (parsed already); for anything else the answer is false. When text is an
// object and members is given, it receives the object's members in order.
bool IsCanonical(std::string_view text, std::vector<RawMember> *members = nullptr);

// Appends the object whose members IsCanonical gave, with key set to the JSON text value: the
// same bytes as setting the key in the tree and encoding it. key must need no escape.
void AppendWithMember(std::string &out, const std::vector<RawMember> &members, std::string_view key,
    std::string_view value);

} // namespace base::json
