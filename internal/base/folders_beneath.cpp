/*
 * Walks a relative path one part at a time from a base folder descriptor. Each folder is made with
 * mkdirat and opened with openat relative to the one before, so no step resolves a whole path
 * string.
 */
#include "internal/base/folders_beneath.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace base {

namespace {

Error folderError(std::string text, int errnoValue)
{
    return Error::wrap(std::move(text), Error::system(errnoValue), ErrorKind::FileOperation);
}

} // namespace

Result<UniqueFd> OpenFoldersBeneath(int base, std::string_view path, mode_t mode)
{
    // Reopening base as "." gives a descriptor this function owns; an empty path returns it
    // without taking over the caller's descriptor.
    UniqueFd current(::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return fail(folderError("open folder", errno));
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        const std::string part(path.substr(start, slash - start));
        // start skips the slash; after the last part it passes size and ends the loop.
        start = slash + 1;
        // EEXIST is accepted: an existing folder is reused, and an existing link or file is left
        // for the open below to refuse.
        if (::mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST)
            return fail(folderError("mkdir " + part, errno));
        // O_NOFOLLOW: a link put where a folder was expected is refused, not entered.
        UniqueFd next(
            ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return fail(folderError("open " + part, errno));
        current = std::move(next);
    }
    return current;
}

} // namespace base
