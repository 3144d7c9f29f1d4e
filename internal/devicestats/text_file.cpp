/*
 * Reads a whole file through the capped reader and turns an EFBIG system error, which it gives for
 * content over maxBytes, into the plain "file too large" failure.
 */
#include "internal/devicestats/text_file.h"

#include "internal/base/fd_io.h"

#include <cerrno>

namespace devicestats {

base::Result<std::string> ReadTextFile(const std::string &path, std::size_t maxBytes)
{
    auto text = base::ReadFileCapped(path, maxBytes);
    if (!text) {
        const base::Error *system = text.error().find(base::ErrorKind::System);
        if (system && system->systemCode() == EFBIG)
            return base::fail("file too large");
    }
    return text;
}

} // namespace devicestats
