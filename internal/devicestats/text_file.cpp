#include "internal/devicestats/text_file.h"

#include "internal/base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace devicestats {

base::Result<std::string> ReadTextFile(const std::string &path, std::size_t maxBytes)
{
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return base::fail(base::Error::fileOperation("open", path, errno));
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::fail(base::Error::fileOperation("read", path, errno));
        if (n == 0)
            return out;
        if (out.size() + static_cast<std::size_t>(n) > maxBytes)
            return base::fail("file too large");
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace devicestats
