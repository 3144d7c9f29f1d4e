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

// Whether the host of a URL is written exactly "127.0.0.1" and followed by a port separator:
// "<scheme>://127.0.0.1:...". URL parsers also read "127.1", "2130706433" or "0x7f.0.0.1" as
// that host, so a check of the parsed host alone lets those through. The rest of the URL is
// for the caller's parser to check.
bool LoopbackHostAsWritten(std::string_view url);

} // namespace base
