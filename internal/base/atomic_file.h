#pragma once

// Files that hold state or secrets are replaced atomically: a reader sees the old content or
// the new one, never a mix, and a crash leaves no half-written file behind under the real name.

#include "internal/base/result.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace base {

// Writes bytes to a fresh temporary file beside path, flushes it to disk, renames it over path
// and flushes the folder. The file gets exactly mode (not reduced by the umask). On failure the
// temporary file is removed and path is left as it was; the error is Error::fileOperation.
Status WritePrivateFile(const std::string &path, std::string_view bytes, mode_t mode = 0600);

// Creates the folder (and missing parents, 0700) and makes sure the folder itself is a real
// folder, not a symbolic link, owned by the effective user, with mode 0700.
Status EnsurePrivateDir(const std::string &path);

} // namespace base
