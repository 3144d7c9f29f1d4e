#pragma once

// Reading files of a folder that someone else may change meanwhile: no element is followed as
// a link, nothing but a regular file is opened (a FIFO or a device could block or act on being
// opened), and the size read is checked against the size seen.

#include "internal/base/crypto.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace desktopinstall {

struct OpenedFile
{
    base::UniqueFd fd;
    std::int64_t size = 0;
};

// The elements of a "/"-separated path, empty ones included.
std::vector<std::string_view> splitPath(std::string_view path);

base::Error fileError(const char *op, std::string_view path, int errnoValue);

// Opens the regular file path below the folder rootFd. Error "not a regular file", or the file
// operation that failed.
base::Result<OpenedFile> openRegular(int rootFd, std::string_view path);

// The size of one read: small enough that a piece is still in the cache when it is hashed.
inline constexpr std::size_t kReadPiece = 64 * 1024;

// Reads up to limit bytes, kReadPiece at a time, each piece fed to hash (when given) as it
// arrives; a file longer than limit gives limit + 1 bytes, so the caller can tell a file that
// grew from one that kept its size.
base::Result<std::string> readUpTo(
    int fd, std::int64_t limit, std::string_view path, base::Sha256Stream *hash = nullptr);

// A new folder "<prefix><32 random lower-case hex digits>" under parent with exactly 0700.
base::Result<std::string> makePrivateFolder(const std::string &parent, std::string_view prefix);

// Removes a folder tree when it goes out of scope, unless released; a folder that cannot be
// removed is left as it is.
class FolderGuard
{
public:
    explicit FolderGuard(std::string folder);
    ~FolderGuard();
    FolderGuard(const FolderGuard &) = delete;
    FolderGuard &operator=(const FolderGuard &) = delete;

    // Keeps the folder.
    void release() { m_folder.clear(); }

private:
    std::string m_folder;
};

} // namespace desktopinstall
