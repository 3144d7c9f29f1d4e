/*
 * Seals data under a password in the age v1 format. A random 16-byte file key is wrapped with
 * ChaCha20-Poly1305 under a scrypt key from the password, the header text gets an HMAC under a key
 * derived from the file key, and the data is encrypted in 64 KiB chunks under a second derived
 * key. Seal does the whole job in one call; SealAsync copies its inputs and runs Seal on a pool
 * thread.
 */
#include "internal/diagnosticexport/seal.h"

#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/openssl_handles.h"
#include "internal/base/pool.h"
#include "internal/base/secure_bytes.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

namespace diagnosticexport {

namespace {

constexpr std::size_t kFileKeyBytes = 16;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kStreamNonceBytes = 16;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kTagBytes = 16;
// scrypt needs 128 * r * N bytes: 256 MiB at N = 2^18; OpenSSL refuses over 32 MiB unless told.
constexpr std::uint64_t kScryptMaxMemory = 512ull * 1024 * 1024;

std::string_view asText(const unsigned char *data, std::size_t size)
{
    return {reinterpret_cast<const char *>(data), size};
}

// Standard Base64 without padding, as age writes every value.
std::string rawBase64(std::string_view bytes)
{
    std::string text = base::Base64Encode(bytes);
    // Drops the padding: a 16-byte salt encodes to 24 characters and keeps 22, a 32-byte value to
    // 44 and keeps 43.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// HKDF-SHA256 with 32 bytes of output; any OpenSSL failure or a short output gives "key derivation
// failed".
base::Result<base::SecureBytes> hkdf(
    const base::SecureBytes &key, std::string_view salt, std::string_view info)
{
    base::PkeyContext ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    base::SecureBytes out(32);
    std::size_t length = out.size();
    // An empty salt is left unset: OpenSSL then uses the zero salt HKDF defines for it.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1
        || EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), int(key.size())) != 1
        || (!salt.empty()
            && EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(),
                   reinterpret_cast<const unsigned char *>(salt.data()), int(salt.size()))
                != 1)
        || EVP_PKEY_CTX_add1_hkdf_info(
               ctx.get(), reinterpret_cast<const unsigned char *>(info.data()), int(info.size()))
            != 1
        || EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size())
        return base::fail("key derivation failed");
    return out;
}

// ChaCha20-Poly1305 of plain under key and a 12-byte nonce; ciphertext then tag, appended.
base::Status chachaSeal(const base::SecureBytes &key, const unsigned char nonce[12],
    std::string_view plain, std::string &out)
{
    base::CipherContext ctx(EVP_CIPHER_CTX_new());
    // The ciphertext and tag go after whatever out already holds, so the header and every chunk
    // build up in one string; n plain bytes add n + 16.
    const std::size_t at = out.size();
    out.resize(at + plain.size() + kTagBytes);
    auto *cipher = reinterpret_cast<unsigned char *>(out.data() + at);
    int n = 0, tail = 0;
    // An empty plain skips the update step, and n + tail must equal plain.size() before the tag is
    // fetched behind the ciphertext.
    if (!ctx
        || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce) != 1
        || (!plain.empty()
            && EVP_EncryptUpdate(ctx.get(), cipher, &n,
                   reinterpret_cast<const unsigned char *>(plain.data()), int(plain.size()))
                != 1)
        || EVP_EncryptFinal_ex(ctx.get(), cipher + n, &tail) != 1
        || std::size_t(n + tail) != plain.size()
        || EVP_CIPHER_CTX_ctrl(
               ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagBytes), cipher + plain.size())
            != 1)
        return base::fail("encryption failed");
    return {};
}

} // namespace

base::Result<std::string> Seal(std::string_view data, std::string_view password, int logN)
{
    // The size checks come before any random bytes or scrypt work are spent.
    if (data.empty() || data.size() > kMaxSealBytes || password.size() < kMinPasswordBytes
        || password.size() > kMaxPasswordBytes)
        return base::fail("INVALID_DIAGNOSTIC_EXPORT");

    base::SecureBytes fileKey(kFileKeyBytes);
    unsigned char salt[kSaltBytes];
    unsigned char streamNonce[kStreamNonceBytes];
    if (auto s = base::RandomBytes(fileKey.data(), fileKey.size()); !s)
        return base::fail(s.error());
    if (auto s = base::RandomBytes(salt, sizeof salt); !s)
        return base::fail(s.error());
    if (auto s = base::RandomBytes(streamNonce, sizeof streamNonce); !s)
        return base::fail(s.error());

    // The recipient: the file key wrapped under scrypt(password, label + salt).
    std::string scryptSalt = "age-encryption.org/v1/scrypt";
    scryptSalt.append(asText(salt, sizeof salt));
    base::SecureBytes wrapKey(32);
    // N is 2^logN with r 8 and p 1, so at logN 18 scrypt needs 128 * 8 * 262144 bytes, 256 MiB,
    // inside the 512 MiB allowed.
    if (EVP_PBE_scrypt(password.data(), password.size(),
            reinterpret_cast<const unsigned char *>(scryptSalt.data()), scryptSalt.size(),
            std::uint64_t(1) << logN, 8, 1, kScryptMaxMemory, wrapKey.data(), wrapKey.size())
        != 1)
        return base::fail("scrypt failed");
    // The wrap key seals only the file key, under a zero nonce; 16 bytes plus the 16-byte tag give
    // 32 wrapped bytes, 43 characters unpadded.
    const unsigned char zeroNonce[12] = {};
    std::string wrapped;
    if (auto s = chachaSeal(wrapKey, zeroNonce, fileKey.view(), wrapped); !s)
        return base::fail(s.error());

    // The header: the version line, the scrypt stanza with its unpadded salt and work factor, the
    // wrapped key, then the --- that the MAC covers up to.
    std::string out = "age-encryption.org/v1\n-> scrypt " + rawBase64(asText(salt, sizeof salt))
        + " " + std::to_string(logN) + "\n" + rawBase64(wrapped) + "\n---";
    // No salt, so HKDF uses its zero salt; the MAC covers out as written so far, ending in ---.
    auto macKey = hkdf(fileKey, {}, "header");
    if (!macKey)
        return base::fail(macKey.error());
    unsigned char mac[32];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha256(), macKey->data(), int(macKey->size()),
            reinterpret_cast<const unsigned char *>(out.data()), out.size(), mac, &macLength)
        || macLength != sizeof mac)
        return base::fail("header mac failed");
    out += " " + rawBase64(asText(mac, sizeof mac)) + "\n";

    // The payload: a fresh nonce, then chunks under a key derived from it; the counter is the
    // nonce's first 11 bytes (big-endian) and its last byte marks the final chunk.
    out.append(asText(streamNonce, sizeof streamNonce));
    // The stream nonce is the HKDF salt, so the payload key depends on both the file key and this
    // nonce.
    auto payloadKey = hkdf(fileKey, asText(streamNonce, sizeof streamNonce), "payload");
    if (!payloadKey)
        return base::fail(payloadKey.error());
    // Rounds up: 65536 bytes make one chunk and 393216 bytes six, all full; there is no empty
    // chunk, as data holds at least one byte.
    const std::size_t chunks = (data.size() + kChunkBytes - 1) / kChunkBytes;
    out.reserve(out.size() + data.size() + chunks * kTagBytes);
    for (std::size_t i = 0; i < chunks; ++i) {
        unsigned char nonce[12] = {};
        std::uint64_t counter = i;
        // Writes the chunk index big-endian into bytes 10 down to 0; chunk 258, for example, sets
        // byte 9 to 1 and byte 10 to 2.
        for (int b = 10; b >= 0 && counter; --b, counter >>= 8)
            nonce[b] = static_cast<unsigned char>(counter & 0xff);
        // Only the last chunk carries 1 in the final byte, so a one-chunk payload is final at
        // once.
        nonce[11] = i + 1 == chunks ? 1 : 0;
        if (auto s = chachaSeal(*payloadKey, nonce, data.substr(i * kChunkBytes, kChunkBytes), out);
            !s)
            return base::fail(s.error());
    }
    return out;
}

QCoro::Task<base::Result<std::string>> SealAsync(
    std::string_view data, std::string_view password, int logN)
{
    using Outcome = base::Result<std::string>;
    // Copied before the first suspension: the caller's buffers may be gone when the pool runs.
    auto plain = std::make_shared<base::SecureBytes>(data);
    auto secret = std::make_shared<base::SecureBytes>(password);
    // A named function, not a temporary inside the await: GCC ends such temporaries too early.
    std::function<Outcome()> work = [plain, secret, logN] {
        Outcome sealed = Seal(plain->view(), secret->view(), logN);
        // Wipes the copies once Seal has returned, whether it succeeded or not.
        plain->clear();
        secret->clear();
        return sealed;
    };
    Outcome outcome = co_await base::RunOnPool(std::move(work));
    co_return outcome;
}

} // namespace diagnosticexport
