#pragma once

// The installed agent as files: where each payload file is installed, the check that an
// installation holds exactly the payload's bytes, and the copy of an installation that a
// service update can roll back to.

#include "internal/base/result.h"
#include "internal/desktopinstall/payload.h"
#include "internal/platform/identity.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace desktopinstall {

inline constexpr std::size_t kMaxSnapshotFiles = 256;
inline constexpr std::int64_t kMaxSnapshotBytes = 419430400; // 400 MiB
inline constexpr std::int64_t kMaxInstalledFileBytes = 104857600; // 100 MiB

// The installed place of a payload path under the installation folder: "agent/<name>" directly
// in it, a top-level file in desktop/, anything else (engine/, licenses/) as it is.
std::string installedPath(std::string_view payloadPath);

// Every payload file except those under "setup/" must be installed at its place as a regular
// file (no link at any element) of the same size and SHA-256. Error: "installed release payload
// mismatch".
base::Status verifyInstalledPayload(const PayloadFiles &files, const std::string &folder);

// Copies the regular file source (at most 100 MiB, else "invalid installed file") to target,
// created or truncated with owner-only permissions (0700 when the owner may run the source,
// else 0600) and never through a link. Copies at most
// size + 1 bytes; any other count than the size fails with "installed file changed". The first
// error of the copy and of closing both files is returned.
base::Status copyUpdateFile(const std::string &source, const std::string &target);

// A copy of the installation folder's tree in a new folder "update-rollback-<32 hex>" under
// parent, folders 0700. Needs the service account ("SYSTEM required"); the installation folder
// and every entry in it must pass the shared path check and parent the private one. Over 256
// files or 400 MiB in all: "installation snapshot too large". On any failure the snapshot
// folder is removed again.
base::Result<std::string> snapshotInstallation(
    const platform::Identity &process, const std::string &folder, const std::string &parent);

} // namespace desktopinstall
