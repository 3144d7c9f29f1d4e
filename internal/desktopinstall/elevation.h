#pragma once

// What the installer makes of the script's run: the result file the script leaves in the
// staging folder, and the exit status of the raised helper that ran it.

#include "internal/desktopinstall/failure.h"

#include <cstdint>
#include <optional>
#include <string>

namespace desktopinstall {

inline constexpr std::int64_t kMaxResultBytes = 8192;
// pkexec's exit status when the user dismissed the prompt, and when it could not run the
// program at all. The helper never exits with either itself.
inline constexpr int kElevationDismissed = 126;
inline constexpr int kElevationUnavailable = 127;
// The system code of a dismissed prompt, as the record has always carried it.
inline constexpr std::int64_t kCancelledSystemCode = 1223;

// Reads `result.json` of staging after the script ended with exitCode. Success only when the
// file says ok and the exit code is 0. Failures: {"INSTALL_RESULT_MISSING", "RESULT"} when the
// file is missing, unreadable, over 8192 bytes or undecodable; else {"INSTALL_STAGE_FAILED",
// its stage, exitCode, its system_code}, whose stage becomes "RESULT" (system code 0) when that
// record is not valid, and whose code becomes "INSTALL_PAYLOAD_INVALID" for "PAYLOAD" and
// "INSTALL_SERVICE_FAILED" for "START" and "REGISTER".
tl::expected<void, Failure> readInstallationResult(
    const std::string &staging, std::int64_t exitCode);

// The failure the elevation itself caused, from the exit status of pkexec (or the fake service
// manager): "dismissed" -> {"INSTALL_UAC_CANCELLED", "UAC", system code 1223}; 127 ->
// {"INSTALL_UAC_FAILED", "UAC"}. Any other status is the helper's own: nullopt.
std::optional<Failure> elevationFailure(int exitStatus);

// The helper may be raised only when it and every folder above it pass the shared path check
// (root's, not writable by others): else {"INSTALL_UAC_FAILED", "UAC", EPERM}.
tl::expected<void, Failure> checkHelper(const std::string &helperPath);

} // namespace desktopinstall
