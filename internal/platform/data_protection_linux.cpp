#include "internal/base/aes_gcm.h"
#include "internal/base/fd_io.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/data_protection.h"

#include "internal/base/atomic_file.h"
#include "internal/base/crypto.h"
#include "internal/platform/folders.h"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Blob layout: magic, version, scope, nonce, tag, ciphertext. The first six bytes are the
// associated data, so a blob cannot be moved to the other scope by flipping its scope byte; the
// caller's entropy, when given, follows them in the associated data.
constexpr char kMagic[4] = {'H', 'R', 'D', 'P'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeaderBytes = sizeof kMagic + 2;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kOverhead = kHeaderBytes + kNonceBytes + kTagBytes;
constexpr std::size_t kKeyBytes = 32;

constexpr char kMalformed[] = "protected data is malformed";
constexpr char kCannotOpen[] = "protected data cannot be opened";

std::string keyFolder(ProtectionScope scope)
{
    return (scope == ProtectionScope::Machine ? systemStateDir() : dataHome())
        + "/HalcyraRemote/keys";
}

std::string keyName(ProtectionScope scope)
{
    return scope == ProtectionScope::Machine ? "machine.key" : "user.key";
}

// Reads a key file, which must be a regular file of ours that nobody else can read.
base::Result<base::SecureBytes> readKey(const std::string &path)
{
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return base::fail(base::Error::fileOperation("open", path, errno));
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0)
        return base::fail(base::Error::fileOperation("stat", path, errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return base::fail(base::Error::fileOperation("check key", path, EPERM));
    if (st.st_size != static_cast<off_t>(kKeyBytes))
        return base::fail("data protection key is damaged");
    base::SecureBytes key(kKeyBytes);
    const ssize_t got = base::ReadFully(fd.get(), key.data(), kKeyBytes);
    if (got < 0)
        return base::fail(base::Error::fileOperation("read", path, errno));
    if (std::size_t(got) != kKeyBytes)
        return base::fail("data protection key is damaged");
    return key;
}

// Makes the key unless another process made it first; either way the key on disk wins.
base::Result<base::SecureBytes> loadOrCreateKey(ProtectionScope scope)
{
    const std::string folder = keyFolder(scope);
    const std::string path = folder + "/" + keyName(scope);
    auto existing = readKey(path);
    if (existing) {
        // The key is never written again: candidates of writers killed on the way go now.
        base::RemoveStaleTemporaries(path);
        return existing;
    }
    const base::Error *sys = existing.error().find(base::ErrorKind::System);
    if (!sys || sys->systemCode() != ENOENT)
        return existing;

    if (auto st = base::EnsurePrivateDir(folder); !st)
        return base::fail(st.error());
    base::SecureBytes key(kKeyBytes);
    if (auto st = base::RandomBytes(key.data(), key.size()); !st)
        return base::fail(st.error());
    // The candidate is written whole and synced before it is linked under the real name; a link
    // never replaces, so two first users cannot end up with different keys, and the candidate
    // that lost is removed at once.
    if (auto st = base::CreatePrivateFile(path, key.view(), 0600); !st)
        return base::fail(st.error());
    return readKey(path);
}

// The last key read per scope, with what identified its file then. A key file never changes
// once made, but tests and users may move the profile (another path) or remove and remake the
// file (another inode or time): each use checks the file with one lstat and reads it again when
// anything differs, including its owner and mode.
struct CachedKey
{
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified
    {
    };
    base::SecureBytes key;
};

std::mutex g_keyMutex;
std::optional<CachedKey> g_keys[2];

bool sameFile(const CachedKey &cached, const std::string &path, const struct stat &st)
{
    return cached.path == path && cached.device == st.st_dev && cached.inode == st.st_ino
        && cached.modified.tv_sec == st.st_mtim.tv_sec
        && cached.modified.tv_nsec == st.st_mtim.tv_nsec;
}

bool usableKeyFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0
        && st.st_size == static_cast<off_t>(kKeyBytes);
}

base::Result<base::SecureBytes> keyFor(ProtectionScope scope, bool create)
{
    const std::string path = keyFolder(scope) + "/" + keyName(scope);
    const std::size_t slot = scope == ProtectionScope::Machine ? 1 : 0;
    std::lock_guard lock(g_keyMutex);
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) == 0 && usableKeyFile(st) && g_keys[slot]
        && sameFile(*g_keys[slot], path, st))
        return base::SecureBytes(g_keys[slot]->key.view());
    g_keys[slot].reset();
    auto key = create ? loadOrCreateKey(scope) : readKey(path);
    if (!key)
        return key;
    if (::lstat(path.c_str(), &st) == 0 && usableKeyFile(st))
        g_keys[slot]
            = CachedKey {path, st.st_dev, st.st_ino, st.st_mtim, base::SecureBytes(key->view())};
    return key;
}

const unsigned char *bytes(std::string_view text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

// The parts of a blob, pointing into it.
struct BlobParts
{
    ProtectionScope scope = ProtectionScope::User;
    std::string_view header;
    const unsigned char *nonce = nullptr;
    const unsigned char *tag = nullptr;
    std::string_view cipher;
};

base::Result<BlobParts> splitBlob(std::string_view sealed, std::string_view entropy)
{
    if (entropy.size() > static_cast<std::size_t>(INT_MAX))
        return base::fail(kCannotOpen);
    if (sealed.size() < kOverhead || sealed.size() > static_cast<std::size_t>(INT_MAX)
        || std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0
        || static_cast<unsigned char>(sealed[4]) != kVersion)
        return base::fail(kMalformed);
    const auto scope = static_cast<ProtectionScope>(static_cast<unsigned char>(sealed[5]));
    if (scope != ProtectionScope::User && scope != ProtectionScope::Machine)
        return base::fail(kMalformed);
    const unsigned char *nonce = bytes(sealed) + kHeaderBytes;
    const unsigned char *tag = nonce + kNonceBytes;
    return BlobParts {scope, sealed.substr(0, kHeaderBytes), nonce, tag, sealed.substr(kOverhead)};
}

// Each scope's key is checked once, when the run first opens a blob of it; its keyed context
// (or the reason it has none) then serves the rest of the run.
class LinuxUnprotectRun final : public UnprotectRun
{
public:
    base::Status open(
        std::string_view sealed, std::string_view entropy, base::SecureBytes &plain) override
    {
        auto parts = splitBlob(sealed, entropy);
        if (!parts)
            return base::fail(parts.error());
        Scope &scope = m_scopes[parts->scope == ProtectionScope::Machine ? 1 : 0];
        if (!scope.checked) {
            scope.checked = true;
            auto key = keyFor(parts->scope, false);
            if (key)
                scope.opener.emplace(key->data());
            else
                scope.failure = base::Error::wrap(kCannotOpen, key.error());
        }
        if (!scope.opener)
            return base::fail(*scope.failure);
        plain.resize(parts->cipher.size());
        // Nothing is returned before the tag passed.
        if (!scope.opener->Open(
                parts->nonce, {parts->header, entropy}, parts->cipher, parts->tag, plain.data())) {
            plain.resize(0);
            return base::fail(kCannotOpen);
        }
        return {};
    }

private:
    struct Scope
    {
        bool checked = false;
        std::optional<base::AesGcmOpener> opener;
        std::optional<base::Error> failure;
    };
    Scope m_scopes[2];
};

class LinuxDataProtection final : public DataProtection
{
public:
    base::Result<std::string> protect(
        std::string_view plain, ProtectionScope scope, std::string_view entropy = {}) override
    {
        if (entropy.size() > static_cast<std::size_t>(INT_MAX))
            return base::fail("data too large to protect");
        if (plain.size() > static_cast<std::size_t>(INT_MAX) - kOverhead)
            return base::fail("data too large to protect");
        auto key = keyFor(scope, true);
        if (!key)
            return base::fail(base::Error::wrap("cannot protect data", key.error()));

        std::string blob(kOverhead + plain.size(), '\0');
        auto *out = reinterpret_cast<unsigned char *>(blob.data());
        std::memcpy(out, kMagic, sizeof kMagic);
        out[4] = kVersion;
        out[5] = static_cast<unsigned char>(scope);
        unsigned char *nonce = out + kHeaderBytes;
        unsigned char *tag = nonce + kNonceBytes;
        unsigned char *cipher = tag + kTagBytes;
        if (auto st = base::RandomBytes(nonce, kNonceBytes); !st)
            return base::fail(st.error());

        const std::string_view header(blob.data(), kHeaderBytes);
        if (!base::AesGcmSeal(key->data(), nonce, {header, entropy}, plain, cipher, tag))
            return base::fail("cannot protect data");
        return blob;
    }

    base::Result<base::SecureBytes> unprotect(
        std::string_view sealed, std::string_view entropy = {}) override
    {
        auto parts = splitBlob(sealed, entropy);
        if (!parts)
            return base::fail(parts.error());
        auto key = keyFor(parts->scope, false);
        if (!key)
            return base::fail(base::Error::wrap(kCannotOpen, key.error()));
        base::SecureBytes plain(parts->cipher.size());
        // Nothing is returned before the tag passed.
        if (!base::AesGcmOpen(key->data(), parts->nonce, {parts->header, entropy}, parts->cipher,
                parts->tag, plain.data()))
            return base::fail(kCannotOpen);
        return plain;
    }

    std::unique_ptr<UnprotectRun> beginUnprotect() override
    {
        return std::make_unique<LinuxUnprotectRun>();
    }
};

} // namespace

DataProtection &SystemDataProtection()
{
    static LinuxDataProtection protection;
    return protection;
}

std::string protectionKeyPath(ProtectionScope scope)
{
    return keyFolder(scope) + "/" + keyName(scope);
}

} // namespace platform
