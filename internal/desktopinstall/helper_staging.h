#pragma once

// The root helper's own copy of the user's staging folder. The user can change their folder at
// any time, so the helper copies it into a folder only root can reach and checks that copy
// against the pinned manifest; nothing is run from the user's folder.

#include "internal/base/result.h"
#include "internal/desktopinstall/payload.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace desktopinstall {

// The payload's caps plus what a staging folder holds beside it: the two manifests and the
// certificate file of an existing installation.
inline constexpr std::size_t kMaxStagedFiles = kMaxManifestEntries + 3;
inline constexpr std::int64_t kMaxStagedBytes = kMaxPayloadBytes + 4 * 1024 * 1024;

// A new folder "halcyra-install-<32 hex>" under parent, created 0700 by this (root) process.
base::Result<std::string> makePrivateStaging(const std::string &parent);

// Copies the staging folder source into the empty folder target. The manifest comes first and
// must pass pin ({"INSTALL_PAYLOAD_INVALID", "PAYLOAD"} otherwise); then only what it lists, at
// the staged places, and kDesktopManifestPath and kStagedCertificate when present. Any other
// entry is refused ("unlisted staged file"), as is a link, FIFO, device, folder within a folder
// or file over 100 MiB ("invalid staged file"), a file whose size moved while it was read
// ("staged file changed"), more than kMaxStagedFiles files or kMaxStagedBytes in all ("staging
// too large"); these and failed file operations as {"INSTALL_STAGE_FAILED", "COPY"}. Files are
// written 0600, folders 0700.
tl::expected<void, Failure> copyStaging(
    const std::string &source, const std::string &target, std::string_view pin);

// The helper's check of its copy: stagedFiles against the pin, and kDesktopManifestPath as the
// installer writes it for those files ("installation file changed" otherwise), as the PAYLOAD
// stage.
tl::expected<PayloadFiles, Failure> verifyStaging(const std::string &copy, std::string_view pin);

} // namespace desktopinstall
