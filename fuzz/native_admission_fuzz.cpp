// The application's messages for a controller's engine: admitting arbitrary JSON never crashes,
// and an admitted message is one JSON object carrying the session's engine-side id.

#include "internal/base/json.h"
#include "internal/desktopcore/native_admission.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)desktopcore::validAuxiliary(text);
    auto message = base::json::Parse(text);
    if (!message)
        return 0;
    auto admitted = desktopcore::admitNative(*message, "tn_0a1b2c3d");
    if (!admitted)
        return 0;
    auto back = base::json::Parse(*admitted);
    if (!back || !back->is_object() || back->value("connectionId", "") != "tn_0a1b2c3d")
        std::abort();
    return 0;
}
