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

// The payload's caps plus what a staging folder holds beside it: the two manifests, the
// carried-over identity and the certificate file of an existing installation.
inline constexpr std::size_t kMaxStagedFiles = kMaxManifestEntries + 4;
inline constexpr std::int64_t kMaxStagedBytes = kMaxPayloadBytes + 4 * 1024 * 1024;

// A new folder "halcyra-install-<32 hex>" under parent, created 0700 by this (root) process.
base::Result<std::string> makePrivateStaging(const std::string &parent);

// Copies the staging tree source into the empty folder target: regular files only, at most one
// folder deep, each file at most 100 MiB, at most kMaxStagedFiles files and kMaxStagedBytes in
// all. Files are written 0600, folders 0700. Errors: "invalid staged file" (a link, FIFO,
// device, a folder within a folder, or a file over 100 MiB), "staged file changed" (its size
// moved while it was read), "staging too large", and file operations that failed.
base::Status copyStaging(const std::string &source, const std::string &target);

// The helper's check of its copy: stagedFiles against the pin, as the PAYLOAD stage.
tl::expected<PayloadFiles, Failure> verifyStaging(const std::string &copy, std::string_view pin);

} // namespace desktopinstall
