#pragma once

// The native client engine bundle of a controller session: the pinned files, their check, the
// private copy the session runs, and the guard that keeps the engine from writing log files
// into that copy's folder.

#include "internal/base/result.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform {
class BlockedFiles;
}

namespace desktopcore {

struct PinnedClientFile
{
    std::string_view name;
    std::string_view sha256; // 64 lower-case hexadecimal digits
};

// The executable first, then its companion files. Testing builds pin the testbed's engine;
// release builds take the digests from build settings.
std::span<const PinnedClientFile> PinnedClientBundle();
inline constexpr std::string_view kClientExecutable = "brisko_client";

// Checks the bundle in the folder of path. Errors (public codes): "INVALID_NATIVE_CLIENT" (the
// file is not named brisko_client exactly), "NATIVE_BUNDLE_MISSING" (a file cannot be opened),
// "NATIVE_BUNDLE_INVALID" (a file cannot be read or differs from its pin).
base::Status VerifyClient(const std::string &path);

// A new private folder (0700) "halcyra-controller-<random>" in the user's runtime folder, or
// the temporary folder when there is none.
base::Result<std::string> MakePrivateFolder();

// Copies the bundle next to path into folder (executable, icudtl.dat, the core library), each
// created new; on failure the folder is removed with its content. Returns the copy's executable.
base::Result<std::string> CopyClientBundle(const std::string &path, const std::string &folder);

// Holds brisko_client.log and debug.log in folder so the engine cannot write them. Error
// "CANNOT_PROTECT_NATIVE_LOGS".
base::Result<std::unique_ptr<platform::BlockedFiles>> guardClientLogs(const std::string &folder);

// Removes a private folder with everything in it; symbolic links inside are removed, never
// followed.
void RemovePrivateFolder(const std::string &folder);

} // namespace desktopcore
