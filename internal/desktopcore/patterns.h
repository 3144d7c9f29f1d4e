#pragma once

// The id patterns of the whole core; a value passes only when the whole text matches.

#include "internal/base/device_id.h"

#include <string_view>

namespace desktopcore {

// ^[0-9]{12}$
using base::IsDeviceId;
// ^(client_[0-9]{12}|webclient_[a-f0-9]{12})$
bool IsSessionId(std::string_view text);
// ^[A-Za-z0-9_-]{43}$
bool IsWorkspaceId(std::string_view text);

} // namespace desktopcore
