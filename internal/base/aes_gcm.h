#pragma once

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, the one sealing of the stored secrets (the
// vault, data protection) and of diagnostic records. Callers keep their own layouts of nonce, tag
// and ciphertext; these functions only fill the buffers they are given. Thread-safe.

#include "internal/base/openssl_handles.h"

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace base {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// Encrypts plain into cipher (plain.size() bytes) and writes the tag. The associated data is the
// parts one after the other, as if joined. False when OpenSSL fails or a size exceeds INT_MAX;
// the output buffers then hold nothing to use.
bool AesGcmSeal(const unsigned char *key, const unsigned char *nonce,
    std::initializer_list<std::string_view> associatedData, std::string_view plain,
    unsigned char *cipher, unsigned char *tag);

// Decrypts cipher into plain (cipher.size() bytes) and checks the tag over it and the associated
// data. False when the tag does not match (a wrong key, a changed byte) or OpenSSL fails: plain
// then holds bytes that must not be used, and the caller wipes it.
bool AesGcmOpen(const unsigned char *key, const unsigned char *nonce,
    std::initializer_list<std::string_view> associatedData, std::string_view cipher,
    const unsigned char *tag, unsigned char *plain);

// AesGcmOpen for many messages under one key: the cipher is fetched and the key scheduled once,
// and each Open sets only its nonce. The context holds the key schedule until it is destroyed,
// which wipes it. Not thread-safe: one per caller.
class AesGcmOpener
{
public:
    explicit AesGcmOpener(const unsigned char *key);
    AesGcmOpener(AesGcmOpener &&) noexcept = default;
    AesGcmOpener &operator=(AesGcmOpener &&) noexcept = default;

    // False when OpenSSL could not make the context; Open then refuses everything.
    bool valid() const { return static_cast<bool>(m_ctx); }
    // As AesGcmOpen, under the key given at construction.
    bool Open(const unsigned char *nonce, std::initializer_list<std::string_view> associatedData,
        std::string_view cipher, const unsigned char *tag, unsigned char *plain);

private:
    CipherContext m_ctx;
};

} // namespace base
