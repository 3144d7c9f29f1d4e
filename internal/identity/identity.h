#pragma once

// The device identity and its protected file "identity.dpapi".
//
// The file holds exactly one sealed blob (platform data protection) over the identity's JSON
// record, nothing else. Writers choose the scope: the portable host, the core's protected
// stores and the installer's copy of the owner's identity seal in user scope; the agent
// service seals in machine scope. Readers need not know which: the blob says.
//
// The core also keeps its remembered sessions, guest cookies and local contacts in this
// format, with text of its own in the string fields, so nothing here checks any field. The
// rules on device ids, secrets and passwords are applied where identities are made and used.
//
// The functions keep no state and take no lock; a reader always finds the old or the new
// complete file. Callers that change an identity read, change and save it under their own lock.

#include "internal/base/result.h"
#include "internal/platform/data_protection.h"

#include <string>
#include <string_view>

namespace identity {

// Secrets are wiped when an Identity (or any copy of it) is destroyed.
struct Identity
{
    std::string displayName; // "display_name", left out when empty
    bool generatedPassword = false; // "generated_password", left out when false
    std::string server; // "server"
    std::string deviceId; // "device_id"
    std::string secret; // "device_secret"
    std::string unattendedPassword; // "unattended_password", left out when empty
    std::string permanentPassword; // "permanent_password", left out when empty

    Identity() = default;
    Identity(const Identity &) = default;
    Identity(Identity &&) noexcept = default;
    Identity &operator=(const Identity &) = default;
    Identity &operator=(Identity &&) noexcept = default;
    ~Identity();

    bool operator==(const Identity &) const = default;
};

inline constexpr std::string_view kIdentityFileName = "identity.dpapi";

// The record as JSON, keys in the order of the fields above. The caller wipes the text.
std::string identityJson(const Identity &identity);
// Reads the record leniently: keys without regard to case, unknown keys ignored, a missing key
// leaves its field empty; a value of the wrong type is an error.
base::Result<Identity> parseIdentityJson(std::string_view json);

// Seals the identity's record in the given scope.
base::Result<std::string> encode(platform::ProtectionScope scope, const Identity &identity,
    platform::DataProtection &protection = platform::SystemDataProtection());

// Opens sealed bytes from anywhere (a journal, a file) in whichever scope sealed them.
base::Result<Identity> Decode(std::string_view sealed,
    platform::DataProtection &protection = platform::SystemDataProtection());

// Seals and writes <dir>/identity.dpapi, creating dir (0700) with its parents first. A failure
// leaves the previous file as it was and no temporary file behind.
base::Status saveIdentity(const std::string &dir, platform::ProtectionScope scope,
    const Identity &identity,
    platform::DataProtection &protection = platform::SystemDataProtection());

// Reads and opens <dir>/identity.dpapi. A read error comes back unchanged (an
// Error::fileOperation), so that a missing file can be told from other failures with
// isMissingFile().
base::Result<Identity> LoadIdentity(const std::string &dir,
    platform::DataProtection &protection = platform::SystemDataProtection());

// True when the error is a file operation that failed because the file does not exist.
bool isMissingFile(const base::Error &error);

// Replaces path through a temporary sibling ".identity-<random>" (0600, written, synced,
// closed, renamed). On failure the temporary file is removed and path is untouched.
base::Status atomicPrivateWrite(const std::string &path, std::string_view data);

} // namespace identity
