// Feeds arbitrary bytes to the catalog check as a server's answer: it must never crash and never
// trust what the key did not sign.

#include "internal/updater/catalog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    // No input can carry a valid signature for a key nobody holds.
    const std::string_view key = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    if (updater::verify(body, "https://127.0.0.1:8443", 1800000000, key))
        std::abort();
    return 0;
}
