#pragma once

// Opens the folders of a relative path below a folder without following links: archives are
// unpacked with it, whose entry names must not lead anywhere but beneath the target folder.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

#include <sys/types.h>

#include <string_view>

namespace base {

// Opens the folders of a relative '/'-separated path below the folder base, creating each
// missing one with mode (less the umask), and never follows a link on the way. The caller has
// checked that no part is empty, "." or "..". The innermost folder (an O_PATH descriptor, enough
// for the *at calls); an empty path gives base itself. A failure is a FileOperation error
// "open folder", "mkdir <part>" or "open <part>" whose cause is Error::system(errno).
Result<UniqueFd> OpenFoldersBeneath(int base, std::string_view path, mode_t mode);

} // namespace base
