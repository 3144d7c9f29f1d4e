#pragma once

// The one rule for a server origin: a scheme, a host and an optional port, nothing else.
// Plain HTTP is allowed only towards this computer, for development against a local server.

#include "internal/base/result.h"

#include <string_view>

namespace base {

// Errors: "server must be https://host[:port], without a path" and
// "HTTPS required except localhost". The origin is never rewritten; callers compare it byte for
// byte.
base::Status ValidateServer(std::string_view origin);

} // namespace base
