#include "internal/desktopinstall/regular_file.h"

#include "internal/base/crypto.h"
#include "internal/base/fd_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

namespace desktopinstall {

std::vector<std::string_view> splitPath(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(
            path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            return parts;
        start = slash + 1;
    }
}

base::Error fileError(const char *op, std::string_view path, int errnoValue)
{
    return base::Error::fileOperation(op, std::string(path), errnoValue);
}

base::Result<OpenedFile> openRegular(int rootFd, std::string_view path)
{
    std::vector<std::string_view> parts = splitPath(path);
    base::UniqueFd dir;
    int at = rootFd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        base::UniqueFd next(
            ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return base::fail(fileError("open", path, errno));
        dir = std::move(next);
        at = dir.get();
    }
    const std::string name(parts.back());
    struct stat before
    {
    };
    if (::fstatat(at, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return base::fail(fileError("stat", path, errno));
    if (!S_ISREG(before.st_mode))
        return base::fail("not a regular file");
    OpenedFile opened;
    opened.fd.reset(
        ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.fd.valid())
        return base::fail(fileError("open", path, errno));
    struct stat after
    {
    };
    if (::fstat(opened.fd.get(), &after) != 0)
        return base::fail(fileError("stat", path, errno));
    // Swapped between the look and the open.
    if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
        return base::fail("not a regular file");
    opened.size = after.st_size;
    return opened;
}

namespace {

// An empty buffer with room for size bytes. Room of many MiB asks for huge pages before it is
// first touched: a 300 MiB payload is otherwise some 77000 page faults, which cost more than
// reading it.
std::string bufferFor(std::size_t size)
{
    constexpr std::size_t kHugePage = 2 * 1024 * 1024;
    std::string bytes;
    bytes.reserve(size);
    if (size >= 4 * kHugePage) {
        const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
        const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
        // Only advice: without huge pages the buffer works the same, just slower.
        if (last > first)
            (void)::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    }
    return bytes;
}

} // namespace

base::Result<std::string> readUpTo(
    int fd, std::int64_t limit, std::string_view path, base::Sha256Stream *hash)
{
    const std::size_t want = static_cast<std::size_t>(limit) + 1;
    std::string bytes = bufferFor(want);
    // Each piece is read into a small buffer that stays in the cache while it is hashed and
    // appended, so the large buffer is written once and never zeroed first.
    std::string piece(std::min(want, kReadPiece), '\0');
    while (bytes.size() < want) {
        const ssize_t n
            = base::ReadRetrying(fd, piece.data(), std::min(want - bytes.size(), piece.size()));
        if (n < 0)
            return base::fail(fileError("read", path, errno));
        if (n == 0)
            break;
        const std::string_view got(piece.data(), static_cast<std::size_t>(n));
        if (hash)
            hash->update(got);
        bytes.append(got);
    }
    return bytes;
}

base::Result<std::string> makePrivateFolder(const std::string &parent, std::string_view prefix)
{
    auto suffix = base::RandomHex(16);
    if (!suffix)
        return base::fail(suffix.error());
    const std::string folder = parent + "/" + std::string(prefix) + *suffix;
    if (::mkdir(folder.c_str(), 0700) != 0)
        return base::fail(fileError("create", folder, errno));
    // The mode given to mkdir passes through the umask; this one must be exact.
    if (::chmod(folder.c_str(), 0700) != 0)
        return base::fail(fileError("chmod", folder, errno));
    return folder;
}

FolderGuard::FolderGuard(std::string folder)
    : m_folder(std::move(folder))
{ }

FolderGuard::~FolderGuard()
{
    if (m_folder.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

} // namespace desktopinstall
