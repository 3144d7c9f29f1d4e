#pragma once

// The OWNER stage: what an existing installation says about who may install over it, and the
// certificate file it trusts, read by the installer as the user and again by the root helper.

#include "internal/base/result.h"
#include "internal/desktopinstall/failure.h"

#include <optional>
#include <string>

namespace desktopinstall {

inline constexpr std::int64_t kMaxCertificateBytes = 1048576;

// The installation folder: <program files>/TovrinAgent.
std::string installationFolder();

struct ExistingInstallation
{
    bool present = false; // service.json exists
    std::string ownerSid; // its owner_sid, when present
    std::optional<std::string> certificate; // the bytes of its ca_file, when it names one
};

// Reads <installation>/service.json. Missing: a fresh installation goes on (present false); a
// service update fails. Present: {server, owner_sid, ca_file} must decode, the server must be
// the requested one, and a fresh installation must be run by the owner (ownerSid "uid:<n>"),
// a service update must find an owner other than root; else {"INSTALL_OWNER_MISMATCH",
// "OWNER"}. A ca_file must pass the shared path check and be a readable file of at most 1 MiB,
// else "existing TLS trust unavailable" ({"INSTALL_STAGE_FAILED", "OWNER"}).
tl::expected<ExistingInstallation, Failure> readExistingInstallation(
    const std::string &server, const std::string &ownerSid, bool serviceUpdate);

} // namespace desktopinstall
