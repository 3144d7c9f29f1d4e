/*
 * Reads the service configuration of an existing installation to decide whether this run may
 * install over it, and loads the certificate file that configuration names.
 * readExistingInstallation checks whether the configuration file exists, reads it under a size
 * cap, and decodes three string fields through decodeOwner. It then applies the server and owner
 * rules for the chosen mode, and reads the CA file only after the shared path check. Every refusal
 * comes back as a Failure at the OWNER stage.
 */
#include "internal/desktopinstall/existing_install.h"

#include "internal/base/json.h"
#include "internal/desktopinstall/payload.h"
#include "internal/platform/folders.h"
#include "internal/winagent/config.h"
#include "internal/winagent/protected_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace desktopinstall {

namespace {

struct InstalledOwner
{
    std::string server;
    std::string ownerSid;
    std::string caFile;
};

// Parse and field errors are passed on unchanged; the caller wraps them as an owner mismatch.
base::Result<InstalledOwner> decodeOwner(std::string_view json)
{
    base::json::Document doc;
    if (auto st = doc.parse(json); !st)
        return base::fail(st.error());
    InstalledOwner owner;
    base::json::RecordReader r;
    r.field("server", owner.server)
        .field("owner_sid", owner.ownerSid)
        .field("ca_file", owner.caFile);
    if (auto st = r.read(doc.root()); !st)
        return base::fail(st.error());
    return owner;
}

Failure mismatch(std::string text)
{
    return makeFailure(kOwnerMismatch, "OWNER", base::Error(std::move(text)));
}

} // namespace

std::string installationFolder()
{
    return platform::programFilesDir() + "/TovrinAgent";
}

tl::expected<ExistingInstallation, Failure> readExistingInstallation(
    const std::string &server, const std::string &ownerSid, bool serviceUpdate)
{
    const std::string folder = installationFolder();
    ExistingInstallation existing;
    struct stat st
    {
    };
    // Only an lstat that fails with ENOENT means "no installation". lstat does not follow links,
    // so a link, even a dangling one, counts as present. Any other lstat error falls through to
    // readRegularFile, whose failure then becomes an owner mismatch.
    if (::lstat((folder + "/" + winagent::kConfigFileName).c_str(), &st) != 0 && errno == ENOENT) {
        // A service update needs an existing installation, so its absence is a plain stage failure
        // rather than a mismatch.
        if (serviceUpdate)
            return tl::unexpected(
                stageFailure("OWNER", base::Error("installed configuration missing")));
        return existing;
    }
    auto bytes = readRegularFile(folder, winagent::kConfigFileName, winagent::kMaxConfigBytes);
    if (!bytes)
        return tl::unexpected(makeFailure(kOwnerMismatch, "OWNER", bytes.error()));
    auto owner = decodeOwner(*bytes);
    if (!owner)
        return tl::unexpected(makeFailure(kOwnerMismatch, "OWNER", owner.error()));
    if (owner->server != server)
        return tl::unexpected(mismatch("installed for another server"));
    // A fresh installation must come from the recorded owner. A service update skips that
    // comparison but refuses an empty owner, or one that trustedSID accepts.
    if (!serviceUpdate && owner->ownerSid != ownerSid)
        return tl::unexpected(mismatch("installed by another owner"));
    if (serviceUpdate && (owner->ownerSid.empty() || winagent::trustedSID(owner->ownerSid)))
        return tl::unexpected(mismatch("installed without an owner"));
    existing.present = true;
    existing.ownerSid = owner->ownerSid;
    if (owner->caFile.empty())
        return existing;
    const std::filesystem::path ca(owner->caFile);
    // certificate starts as a failure so it always holds a value before the branch below sets it.
    base::Result<std::string> certificate = base::fail("existing TLS trust unavailable");
    if (auto checked = winagent::protectedPath(owner->caFile, false); !checked)
        certificate = base::fail(checked.error());
    else
        certificate = readRegularFile(
            ca.parent_path().string(), ca.filename().string(), kMaxCertificateBytes);
    // The length is checked again after the read. When the read succeeded, the only cause left is
    // the size, so the ternary picks "file too large"; otherwise it keeps the read or path error.
    if (!certificate || static_cast<std::int64_t>(certificate->size()) > kMaxCertificateBytes)
        return tl::unexpected(stageFailure("OWNER",
            base::Error::wrap("existing TLS trust unavailable",
                certificate ? base::Error("file too large") : certificate.error())));
    existing.certificate = std::move(*certificate);
    return existing;
}

} // namespace desktopinstall
