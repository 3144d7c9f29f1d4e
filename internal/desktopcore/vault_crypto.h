#pragma once

// The cryptography of the device password vault: the vault key derived from the account
// password, and AES-256-GCM sealing of one device password under it.
//
// The key must come out the same on every computer for the same password, user and vault salt,
// and a sealed password opens only for the origin, user and device it was sealed for, so the
// two labels below are fixed for good: stored passwords never open under other labels.
// All functions are thread-safe.

#include "internal/base/result.h"
#include "internal/base/secure_bytes.h"

#include <QCoroTask>

#include <memory>
#include <string>
#include <string_view>

namespace desktopcore {

inline constexpr int kVaultIterations = 600000;
inline constexpr std::size_t kVaultKeyBytes = 32;
inline constexpr std::size_t kVaultNonceBytes = 12;
inline constexpr std::size_t kVaultTagBytes = 16;

// The vault's version label (31 ASCII bytes) and the sealed record's label (19 ASCII bytes).
std::string_view VaultKeyLabel();
std::string_view VaultRecordLabel();

// PBKDF2-HMAC-SHA256 over the password's bytes as typed, salted with the key label, the user
// id, ":" and the vault salt; 32 bytes.
base::Result<base::SecureBytes> DeriveVaultKey(std::string_view password, std::string_view userId,
    std::string_view vaultSalt, int iterations = kVaultIterations);

// The same on a pool thread, so that the caller's event loop keeps running meanwhile. The
// password is copied into a buffer that is wiped when the derivation ends.
QCoro::Task<base::Result<std::shared_ptr<base::SecureBytes>>> DeriveVaultKeyAsync(
    std::string_view password, std::string userId, std::string vaultSalt, int iterations);

// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte tag.
base::Result<std::string> SealWithKey(const base::SecureBytes &key, std::string_view nonce,
    std::string_view plain, std::string_view aad);
// Error "vault record cannot be opened" for a wrong key, nonce, data or associated data.
base::Result<base::SecureBytes> OpenWithKey(const base::SecureBytes &key, std::string_view nonce,
    std::string_view sealed, std::string_view aad);

// Standard Base64 without padding, as remembered vault keys are kept.
std::string Base64RawEncode(std::string_view bytes);
base::Result<std::string> Base64RawDecode(std::string_view text);

} // namespace desktopcore
