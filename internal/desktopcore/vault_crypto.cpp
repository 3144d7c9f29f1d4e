/*
 * Derives the vault key from the account password with PBKDF2-HMAC-SHA256, seals and opens single
 * records with AES-256-GCM under that key, and converts keys to and from unpadded Base64.
 * DeriveVaultKeyAsync runs DeriveVaultKey on a pool thread and hands the key back in shared
 * ownership. SealWithKey and OpenWithKey both expect a key of kVaultKeyBytes and a nonce of
 * kVaultNonceBytes, and lay a record out as ciphertext followed by tag. The functions work only on
 * their arguments and keep no state between calls.
 */
#include "internal/desktopcore/vault_crypto.h"

#include "internal/base/aes_gcm.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/pool.h"
#include "internal/desktopcore/vault_labels.h"

#include <climits>

namespace desktopcore {
namespace {

// A label of another length stops the build here rather than silently making stored passwords
// unreadable; sizeof counts the terminating NUL, hence the minus one.
static_assert(sizeof(HALCYRA_VAULT_KEY_LABEL) - 1 == 31, "the vault key label has 31 bytes");
static_assert(sizeof(HALCYRA_VAULT_RECORD_LABEL) - 1 == 19, "the vault record label has 19 bytes");

// Reinterprets the text's bytes as unsigned for the cipher calls without copying them, so the
// pointer is valid only while the viewed text lives.
const unsigned char *bytesOf(std::string_view text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

// Keeps every length handed to the AES-GCM wrappers within the range of int.
bool fitsInt(std::size_t size)
{
    return size <= static_cast<std::size_t>(INT_MAX);
}

} // namespace

std::string_view VaultKeyLabel()
{
    return HALCYRA_VAULT_KEY_LABEL;
}

std::string_view VaultRecordLabel()
{
    return HALCYRA_VAULT_RECORD_LABEL;
}

base::Result<base::SecureBytes> DeriveVaultKey(
    std::string_view password, std::string_view userId, std::string_view vaultSalt, int iterations)
{
    // The salt is label, then userId, then ":", then vaultSalt; for user "u" and vault salt "s" it
    // is the 31 label bytes followed by "u:s".
    base::SecureBytes salt;
    salt.append(VaultKeyLabel());
    salt.append(userId);
    salt.append(":");
    salt.append(vaultSalt);
    // Sized to the 32-byte output before the call, which fills exactly key.size() bytes.
    base::SecureBytes key(kVaultKeyBytes);
    // Any failure of the primitive comes back as one generic message that carries nothing of its
    // inputs.
    if (!base::Pbkdf2HmacSha256(password, salt.view(), iterations, key.data(), key.size()))
        return base::fail("vault key derivation failed");
    return key;
}

QCoro::Task<base::Result<std::shared_ptr<base::SecureBytes>>> DeriveVaultKeyAsync(
    std::string_view password, std::string userId, std::string vaultSalt, int iterations)
{
    using Outcome = base::Result<std::shared_ptr<base::SecureBytes>>;
    // Copied before the first suspension: the caller's text may be gone when the pool runs.
    auto secret = std::make_shared<base::SecureBytes>(password);
    // A named function, not a temporary inside the await: GCC ends such temporaries too early.
    std::function<Outcome()> work
        = [secret, userId = std::move(userId), vaultSalt = std::move(vaultSalt), iterations] {
              // Runs on the pool thread; the password copy is cleared right after use, whether or
              // not the derivation succeeded.
              auto key = DeriveVaultKey(secret->view(), userId, vaultSalt, iterations);
              secret->clear();
              if (!key)
                  return Outcome(base::fail(key.error()));
              // The key moves into a shared buffer, which is what the awaiting caller receives.
              return Outcome(std::make_shared<base::SecureBytes>(std::move(*key)));
          };
    // Suspends the coroutine until the pool finishes the work.
    Outcome outcome = co_await base::RunOnPool(std::move(work));
    co_return outcome;
}

base::Result<std::string> SealWithKey(const base::SecureBytes &key, std::string_view nonce,
    std::string_view plain, std::string_view aad)
{
    // Wrong key or nonce lengths and oversized inputs are refused up front, all with the same
    // message.
    if (key.size() != kVaultKeyBytes || nonce.size() != kVaultNonceBytes || !fitsInt(plain.size())
        || !fitsInt(aad.size()))
        return base::fail("vault record cannot be sealed");
    // One buffer holds both parts, plain.size() bytes of ciphertext and then the 16-byte tag; an
    // 11-byte password gives 27 bytes.
    std::string out(plain.size() + kVaultTagBytes, '\0');
    auto *cipher = reinterpret_cast<unsigned char *>(out.data());
    if (!base::AesGcmSeal(
            key.data(), bytesOf(nonce), {aad}, plain, cipher, cipher + plain.size())) {
        // The partly written buffer is wiped before it is dropped.
        base::wipe(out);
        return base::fail("vault record cannot be sealed");
    }
    return out;
}

base::Result<base::SecureBytes> OpenWithKey(const base::SecureBytes &key, std::string_view nonce,
    std::string_view sealed, std::string_view aad)
{
    const base::Error refused("vault record cannot be opened");
    if (key.size() != kVaultKeyBytes || nonce.size() != kVaultNonceBytes
        || sealed.size() < kVaultTagBytes || !fitsInt(sealed.size()) || !fitsInt(aad.size()))
        return base::fail(refused);
    // The last 16 bytes are the tag and the rest is ciphertext as long as the plaintext: a 27-byte
    // record opens to 11 bytes, and a bare 16-byte record opens to an empty plaintext.
    const std::size_t size = sealed.size() - kVaultTagBytes;
    base::SecureBytes plain(size);
    // A tag mismatch from a wrong key, nonce, ciphertext or associated data gives the same refused
    // error as the length checks.
    if (!base::AesGcmOpen(key.data(), bytesOf(nonce), {aad}, sealed.substr(0, size),
            bytesOf(sealed.substr(size)), plain.data()))
        return base::fail(refused);
    return plain;
}

std::string Base64RawEncode(std::string_view bytes)
{
    // Standard-alphabet encoding with the trailing '=' stripped: 32 bytes encode to 44 characters
    // ending in one '=', leaving 43.
    std::string text = base::Base64Encode(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

base::Result<std::string> Base64RawDecode(std::string_view text)
{
    // Padding is not part of this form; the strict decoder then checks the rest.
    if (text.find('=') != std::string_view::npos || text.size() % 4 == 1)
        return base::fail("invalid base64");
    // A length of 1 modulo 4 was refused above, since it can never come from whole bytes.
    std::string padded(text);
    // Restores padding to a multiple of four: 43 characters get one '=', 42 get two, 44 get none.
    padded.append((4 - padded.size() % 4) % 4, '=');
    auto decoded = base::Base64Decode(padded);
    // The padded copy may hold key text, so it is wiped once decoded.
    base::wipe(padded);
    return decoded;
}

} // namespace desktopcore
