#pragma once

// Files that hold state or secrets are replaced atomically: a reader sees the old content or
// the new one, never a mix, and a crash leaves no half-written file behind under the real name.

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace base {

// How WritePrivate puts the new file in place.
struct PrivateWrite
{
    // The file gets exactly this mode, not reduced by the umask; a mode without write bits
    // gives a read-only file.
    mode_t mode = 0600;
    // false: never replace. When path exists already (another writer came first) the new file
    // is dropped and the call succeeds with path's content left as it is; the caller reads path
    // to learn which won.
    bool replace = true;
    // A regular file at path that its owner made read-only stays as it is: the call fails with
    // EACCES instead of replacing it (a rename alone would).
    bool keepReadOnlyTarget = false;
};

// Writes bytes to a fresh temporary file beside path, flushes it to disk, puts it in place
// under path as options say and flushes the folder. On failure the temporary file is removed
// and path is left as it was; the error is Error::fileOperation.
//
// The temporary file (".<name>.tmp-<random>") is locked while it is written, so the temporaries
// of path that writers killed on the way left behind are told from those being written: they
// are removed at the next write of path.
Status WritePrivate(const std::string &path, std::string_view bytes, const PrivateWrite &options);

// WritePrivate replacing path.
Status WritePrivateFile(const std::string &path, std::string_view bytes, mode_t mode = 0600);

// WritePrivate that never replaces path.
Status CreatePrivateFile(const std::string &path, std::string_view bytes, mode_t mode = 0600);

// Removes the temporaries of path that no writer holds (see WritePrivateFile). For files that,
// once made, are never written again, so that no next write would find them.
void RemoveStaleTemporaries(const std::string &path);

// Opens the file at path (made 0600 when missing, never through a final symbolic link) with an
// exclusive lock on it, waiting while another holder has it. When this returns, the locked file
// is the one under path: a file its former holder renamed away meanwhile is let go and the new
// one taken. The lock ends when the descriptor is closed.
Result<UniqueFd> OpenLocked(const std::string &path);

// Creates the folder (and missing parents, 0700) and makes sure the folder itself is a real
// folder, not a symbolic link, owned by the effective user, with mode 0700.
Status EnsurePrivateDir(const std::string &path);

} // namespace base
