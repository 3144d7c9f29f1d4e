#pragma once

// Parsing JSON that may hold secrets (passwords, tokens, keys): the text is parsed from a
// private padded copy, and every string the parser copied is overwritten with zeros once the
// caller has bound what it needs.

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <functional>
#include <string_view>

namespace base::json {

// The parse error ("json: invalid") or the error of read.
base::Status ReadSecretJson(
    std::string_view text, const std::function<base::Status(simdjson::dom::element)> &read);

// Overwrites every text value of a decoded tree (keys are left), then makes it null.
void WipeValue(Value &value);

} // namespace base::json
