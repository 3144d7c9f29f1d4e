/*
 * Seals an Identity's JSON record with platform data protection and keeps it as the one file
 * identity.dpapi in a folder; it also reverses that path on load. identityJson and
 * parseIdentityJson both use the kIdentityFields table, so writing and reading agree on keys and
 * their order. encode and Decode add the sealing step, and saveIdentity and LoadIdentity add the
 * file step. Each temporary that holds the plain record or the sealed bytes is wiped with
 * base::wipe once it has been used.
 */
#include "internal/identity/identity.h"
#include "internal/base/unique_fd.h"

#include "internal/base/atomic_file.h"
#include "internal/base/crypto.h"
#include "internal/base/fd_io.h"
#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/secret_json.h"
#include "internal/base/secure_bytes.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace identity {
namespace {

// Sealed identities are small; a larger file is not one of ours and is not read into memory.
constexpr std::size_t kMaxSealedBytes = 16 * 1024 * 1024;

// Creates missing folders 0700; existing ones are left as they are.
base::Status makeFolders(const std::string &dir)
{
    // An empty path would reach mkdir and stat as "", so it is refused up front with ENOENT.
    if (dir.empty())
        return base::fail(base::Error::fileOperation("create folder", dir, ENOENT));
    // Searching from index 1 skips a leading root slash. For "/a/b" the loop tries "/a", and then
    // the final pass with npos tries the whole "/a/b". For "x/y" it tries "x", then "x/y".
    for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string part = dir.substr(0, pos);
        // Empty parts and parts ending in '/' are skipped, as "a/" is for "a//b". EEXIST is
        // accepted, so the modes of folders that already exist stay as they are.
        if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0700) != 0
            && errno != EEXIST)
            return base::fail(base::Error::fileOperation("create folder", part, errno));
        if (pos == std::string::npos)
            break;
    }
    struct stat st
    {
    };
    // EEXIST would also hide a plain file at dir, so the last step checks that dir really is a
    // folder.
    if (::stat(dir.c_str(), &st) != 0)
        return base::fail(base::Error::fileOperation("create folder", dir, errno));
    if (!S_ISDIR(st.st_mode))
        return base::fail(base::Error::fileOperation("create folder", dir, ENOTDIR));
    return {};
}

} // namespace

// Each string field is wiped; generatedPassword is only a bool and holds nothing to clear.
Identity::~Identity()
{
    for (std::string *text :
        {&displayName, &server, &deviceId, &secret, &unattendedPassword, &permanentPassword})
        base::wipe(*text);
}

namespace json = base::json;

// The writer and the reader share this table; the tuple order is the order of keys in the output.
// Fields marked kOmitEmpty are left out when empty, or when false for the bool.
constexpr auto kIdentityFields
    = std::tuple {json::Field {"display_name", &Identity::displayName, json::kOmitEmpty},
        json::Field {"generated_password", &Identity::generatedPassword, json::kOmitEmpty},
        json::Field {"server", &Identity::server}, json::Field {"device_id", &Identity::deviceId},
        json::Field {"device_secret", &Identity::secret},
        json::Field {"unattended_password", &Identity::unattendedPassword, json::kOmitEmpty},
        json::Field {"permanent_password", &Identity::permanentPassword, json::kOmitEmpty}};

std::string identityJson(const Identity &identity)
{
    // Reserve the worst case (every byte escaped) so the text is never moved, which would leave
    // an unwiped copy of the secrets behind.
    std::size_t room = 256;
    for (const std::string *text : {&identity.displayName, &identity.server, &identity.deviceId,
             &identity.secret, &identity.unattendedPassword, &identity.permanentPassword})
        room += text->size() * 6;
    std::string out;
    out.reserve(room);
    base::json::Writer w(out);
    json::WriteObject(w, identity, kIdentityFields);
    return out;
}

base::Result<Identity> parseIdentityJson(std::string_view json)
{
    return json::ReadSecretObject<Identity>(json, kIdentityFields);
}

base::Result<std::string> encode(
    platform::ProtectionScope scope, const Identity &identity, platform::DataProtection &protection)
{
    std::string json = identityJson(identity);
    auto sealed = protection.protect(json, scope);
    // The plain JSON is wiped whether or not protect succeeded.
    base::wipe(json);
    return sealed;
}

base::Result<Identity> Decode(std::string_view sealed, platform::DataProtection &protection)
{
    auto plain = protection.unprotect(sealed);
    if (!plain)
        return base::fail(plain.error());
    return parseIdentityJson(plain->view());
}

base::Status saveIdentity(const std::string &dir, platform::ProtectionScope scope,
    const Identity &identity, platform::DataProtection &protection)
{
    // Sealing comes first, so a sealing failure touches nothing on disk.
    auto sealed = encode(scope, identity, protection);
    if (!sealed)
        return base::fail(sealed.error());
    base::Status st = makeFolders(dir);
    if (st)
        st = atomicPrivateWrite(dir + "/" + std::string(kIdentityFileName), *sealed);
    // The sealed bytes are wiped on both the success path and the failure path.
    base::wipe(*sealed);
    return st;
}

base::Result<Identity> LoadIdentity(const std::string &dir, platform::DataProtection &protection)
{
    // A file larger than kMaxSealedBytes is refused without being read. The read error is passed
    // on unchanged so that isMissingFile can recognise it.
    auto sealed = base::ReadFileCapped(dir + "/" + std::string(kIdentityFileName), kMaxSealedBytes);
    if (!sealed)
        return base::fail(sealed.error());
    return Decode(*sealed, protection);
}

bool isMissingFile(const base::Error &error)
{
    // Only ENOENT as the system cause of a file operation counts as missing. A folder standing at
    // the path, for example, gives a different code.
    return error.kind() == base::ErrorKind::FileOperation && error.cause()
        && error.cause()->kind() == base::ErrorKind::System
        && error.cause()->systemCode() == ENOENT;
}

base::Status atomicPrivateWrite(const std::string &path, std::string_view data)
{
    return base::WritePrivateFile(path, data, 0600);
}

} // namespace identity
