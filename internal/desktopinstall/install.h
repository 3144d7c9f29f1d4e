#pragma once

// The installer's default mode, run by the desktop core as the installing owner: check the
// payload against the pinned manifest, stage it in a private folder, have the root helper
// install from its own checked copy, and check what was installed. Every failure is a record.

#include "internal/base/io.h"
#include "internal/base/result.h"
#include "internal/desktopinstall/failure.h"
#include "internal/desktopinstall/payload.h"
#include "internal/platform/elevation.h"

#include <functional>
#include <optional>
#include <string>

namespace platform {
class Identity;
}

namespace desktopinstall {

struct InstallContext
{
    std::string root; // the payload root
    std::string pin; // the manifest pin built into the installer
    platform::Identity *process = nullptr; // the system's when null
    // The helper's path; <root>/agent/halcyra-install-helper when empty.
    std::string helperPath;
    // How the helper is raised; platform::RunElevated when empty.
    std::function<base::Result<int>(const platform::ElevatedRun &)> runElevated;
};

// The request frame {server, source}; a value that is not a string counts as empty.
struct InstallRequest
{
    std::string server;
    std::string source;
};
base::Result<InstallRequest> readInstallRequest(base::ByteReader &input);

// A new folder "Halcyra-Install-<32 hex>" (0700) in the user's temporary folder, links resolved,
// holding every payload file at its staged place (0600), the manifest as
// build/install-manifest.json and desktop/manifest.json.
tl::expected<std::string, Failure> stagePayload(
    const std::string &root, std::string_view pin, const PayloadFiles &files);

// The existing installation's certificate file as staging/connection-ca.crt (0600), which must
// hold certificates; else a TRUST record. Returns the staged file's path.
tl::expected<std::string, Failure> stageCertificate(
    const std::string &staging, std::string_view certificate);

// The service script's list of what to install, as staging/install-paths (0600): each payload
// path of files followed by a line feed. Written by the program that checked the staged files
// and runs the script over them, so the script (root's) reads no JSON; payload paths hold no
// control character, so a line is one whole path. A failure is a COPY record.
tl::expected<void, Failure> stagePathList(const std::string &staging, const PayloadFiles &files);

// The owner the service script installs for, as staging/install-owner (0600): ownerSid
// ("uid:<n>") followed by a line feed. Written, as the list is, by the program that read and
// checked that owner (the installing owner, whom an existing installation must name; for a
// service update the owner the installed service.json names) and runs the script, so the script
// (root's) reads no JSON. A failure is a COPY record.
tl::expected<void, Failure> stageOwner(const std::string &staging, std::string_view ownerSid);

// Raises the helper on staging: only when it passes checkHelper, with the identity record (when
// given) as one native frame on its standard input. The elevation's own failures as records
// (elevationFailure; a start failure is {"INSTALL_UAC_FAILED", "UAC"}), else
// readInstallationResult(staging, the helper's exit status).
tl::expected<void, Failure> elevate(const InstallContext &context, const std::string &staging,
    const std::string &server, const std::optional<std::string> &identityRecord);

// PREPARE, PAYLOAD, OWNER, COPY, IDENTITY, TRUST, the helper, VERIFY. The staging folder is
// removed whatever the result.
tl::expected<void, Failure> install(
    const InstallContext &context, const std::string &server, const std::string &source);

// A failed installation in the core's diagnostic queue for server: component "installer",
// operation "install", with the record's fields and the device id of source's identity when it
// loads.
void recordInstallFailure(
    const std::string &server, const std::string &source, const Failure &failure);

} // namespace desktopinstall
