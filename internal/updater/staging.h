#pragma once

// The staging folder of downloads on disk: private folders, a file created exclusively, and
// the check that opens a staged file once and proves it is the release that was verified.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

#include <cstdint>
#include <string>

namespace updater::staging {

// A new folder "release-<random>" in directory (made with its parents first), 0700 and ours.
base::Result<std::string> MakeReleaseFolder(const std::string &directory);
// Creates folder/name for writing only: it must not exist, a link is never followed, 0600.
base::Result<base::UniqueFd> CreateFile(const std::string &folder, const std::string &name);
// Writes all bytes; a short write is retried, a failure is a file error naming path.
base::Status WriteAll(int fd, std::string_view bytes, const std::string &path);
// Removes the folder with its content; errors are ignored (nothing else can be done).
void RemoveFolder(const std::string &folder);

// Opens path for reading without following a link in its last two elements, and checks that
// it is a regular file of size bytes owned by us, writable by nobody else, in a folder owned by
// us and writable by nobody else, whose SHA-256 (of at most size + 1 bytes) is sha256 in
// lower-case hexadecimal. Any failed check is UPDATE_NOT_VERIFIED. The descriptor is the one
// that was checked, so what it runs is what was checked.
base::Result<base::UniqueFd> OpenVerified(
    const std::string &path, std::int64_t size, const std::string &sha256);

} // namespace updater::staging
