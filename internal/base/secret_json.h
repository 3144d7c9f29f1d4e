#pragma once

// Parsing JSON that may hold secrets (passwords, tokens, keys): the text is parsed from a
// private padded copy, and every string the parser copied is overwritten with zeros once the
// caller has bound what it needs.

#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/result.h"

#include <functional>
#include <string_view>

namespace base::json {

// The parse error ("json: invalid") or the error of read.
base::Status ReadSecretJson(
    std::string_view text, const std::function<base::Status(simdjson::dom::element)> &read);

// One object of the listed members (json_fields.h) read by ReadSecretJson.
template<class Record, class... Fields>
base::Result<Record> ReadSecretObject(std::string_view text, const std::tuple<Fields...> &fields)
{
    Record record;
    auto read = ReadSecretJson(text, [&record, &fields](simdjson::dom::element root) {
        return ReadObject(root, record, fields);
    });
    if (!read)
        return base::fail(read.error());
    return record;
}

// Overwrites every string value in the tree with zeros and empties it; keys stay.
void WipeStrings(Value &value);

} // namespace base::json
