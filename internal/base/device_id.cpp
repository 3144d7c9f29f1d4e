/*
 * Accepts a device ID by passing it and kDeviceIdDigits to IsDecimal.
 */
#include "internal/base/device_id.h"

#include "internal/base/crypto.h"

namespace base {

bool IsDeviceId(std::string_view text)
{
    return IsDecimal(text, kDeviceIdDigits);
}

} // namespace base
