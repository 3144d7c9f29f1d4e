/*
 * Serves the build settings from build_info_values.h, parsing the build number once into an
 * integer.
 */
#include "internal/base/build_info.h"

#include "internal/base/build_info_values.h"

#include <charconv>

namespace base {

std::string_view VersionText()
{
    return HALCYRA_VERSION_TEXT;
}
std::string_view BuildText()
{
    return HALCYRA_BUILD_NUMBER_TEXT;
}

std::int64_t BuildNumber()
{
    static const std::int64_t value = [] {
        std::string_view text = HALCYRA_BUILD_NUMBER_TEXT;
        // Stays 0 if the text starts with no digit: from_chars then leaves n unchanged.
        std::int64_t n = 0;
        std::from_chars(text.data(), text.data() + text.size(), n);
        return n;
    }();
    return value;
}

std::string_view DefaultServerOrigin()
{
    return HALCYRA_DEFAULT_SERVER;
}

} // namespace base
