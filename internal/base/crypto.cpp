/*
 * Hashing, encoding and randomness helpers. SHA-256 comes in one call, as a stream, and over a
 * file descriptor. There are hex encoding and decoding, a decimal check, PBKDF2-HMAC-SHA256 built
 * on the low-level SHA-256 state, a comparison through CRYPTO_memcmp, and random bytes encoded as
 * hex or Base64url. Sha256HexOfFile feeds Sha256Stream in 64 KiB reads; RandomHex and RandomToken
 * fill a SecureBytes buffer through RandomBytes before encoding it.
 */
#include "internal/base/crypto.h"
#include "internal/base/fd_io.h"

#include "internal/base/base64.h"
#include "internal/base/openssl_handles.h"
#include "internal/base/secure_bytes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace base {

std::array<unsigned char, 32> Sha256(std::string_view bytes)
{
    std::array<unsigned char, 32> digest {};
    unsigned int length = 0;
    // Only fails on allocation failure inside OpenSSL, which we treat like any other
    // out-of-memory condition.
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string Sha256Hex(std::string_view bytes)
{
    const auto digest = Sha256(bytes);
    // The 32 raw bytes become 64 hex characters.
    return HexEncode({reinterpret_cast<const char *>(digest.data()), digest.size()});
}

struct Sha256Stream::Context
{
    // May hold null when allocation fails; every member then checks for null, and finishHex gives
    // an empty string.
    DigestContext md {EVP_MD_CTX_new()};
};

Sha256Stream::Sha256Stream()
    : m_ctx(std::make_unique<Context>())
{
    // Like Sha256(), only an allocation failure inside OpenSSL can make this fail.
    if (m_ctx->md)
        EVP_DigestInit_ex(m_ctx->md.get(), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes)
{
    if (m_ctx->md)
        EVP_DigestUpdate(m_ctx->md.get(), bytes.data(), bytes.size());
}

std::string Sha256Stream::finishHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty result marks failure, which Sha256HexOfFile turns into an error.
    if (!m_ctx->md || EVP_DigestFinal_ex(m_ctx->md.get(), digest, &length) != 1)
        return {};
    return HexEncode(std::string_view(reinterpret_cast<const char *>(digest), length));
}

Result<std::string> Sha256HexOfFile(int fd, const std::string &path)
{
    Sha256Stream hash;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // A negative count is reported together with errno; a zero count ends the loop as end of
        // file.
        const ssize_t n = ReadRetrying(fd, buffer.data(), buffer.size());
        if (n < 0)
            return fail(Error::fileOperation("read", path, errno));
        if (n == 0)
            break;
        hash.update(std::string_view(buffer.data(), std::size_t(n)));
    }
    std::string hex = hash.finishHex();
    if (hex.empty())
        return fail("sha256 unavailable");
    return hex;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> HexDecode(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = HexDigitValue(hex[2 * i]);
        const int lo = HexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // For example "7F" gives hi 7 and lo 15, so the byte is 0x7f.
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

bool IsDecimal(std::string_view text, std::size_t digits)
{
    // The length is checked first, so an empty text counts as decimal only when digits is 0.
    if (text.size() != digits)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::string HexEncode(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    char *o = out.data();
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        *o++ = kDigits[b >> 4];
        *o++ = kDigits[b & 0x0F];
    }
    return out;
}

// Only the low-level SHA-256 state is a plain value that can be copied without an allocation;
// its functions are deprecated in OpenSSL 3, not removed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

bool Pbkdf2HmacSha256(std::string_view password, std::string_view salt, int iterations,
    unsigned char *out, std::size_t size)
{
    constexpr std::size_t kBlock = SHA256_CBLOCK;
    constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;
    // The block index is 32 bits.
    if (iterations < 1 || size == 0 || (size - 1) / kDigest >= 0xffffffffu)
        return false;

    // HMAC: the key's two padded blocks are hashed once; every HMAC starts from a copy.
    unsigned char key[kBlock] = {};
    SHA256_CTX inner, outer, ctx;
    // A password longer than a block is replaced by its digest, zero-padded to 64 bytes; a shorter
    // one is zero-padded as it is, and an empty one leaves all zeros.
    if (password.size() > kBlock) {
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, password.data(), password.size());
        SHA256_Final(key, &ctx);
    } else if (!password.empty()) {
        std::memcpy(key, password.data(), password.size());
    }
    unsigned char pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i)
        pad[i] = static_cast<unsigned char>(key[i] ^ 0x36);
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i)
        pad[i] = static_cast<unsigned char>(key[i] ^ 0x5c);
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, kBlock);

    unsigned char u[kDigest], t[kDigest];
    std::uint32_t index = 0;
    for (std::size_t done = 0; done < size; done += kDigest) {
        ++index;
        const unsigned char big[4]
            = {static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
                static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
        // Each HMAC resumes from the saved keyed state by a plain struct copy, so the key blocks
        // are never hashed again. U1 is the HMAC of the salt and the big-endian index; each later
        // U is the HMAC of the previous one and is XORed into t.
        ctx = inner;
        SHA256_Update(&ctx, salt.data(), salt.size());
        SHA256_Update(&ctx, big, sizeof big);
        SHA256_Final(u, &ctx);
        ctx = outer;
        SHA256_Update(&ctx, u, kDigest);
        SHA256_Final(u, &ctx);
        std::memcpy(t, u, kDigest);
        for (int i = 1; i < iterations; ++i) {
            ctx = inner;
            SHA256_Update(&ctx, u, kDigest);
            SHA256_Final(u, &ctx);
            ctx = outer;
            SHA256_Update(&ctx, u, kDigest);
            SHA256_Final(u, &ctx);
            for (std::size_t j = 0; j < kDigest; ++j)
                t[j] ^= u[j];
        }
        // The last block is cut short: size 33 copies 32 bytes, then 1.
        std::memcpy(out + done, t, std::min(kDigest, size - done));
    }
    // Every buffer that held key material or intermediate hashes is overwritten before returning.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    return true;
}

#pragma GCC diagnostic pop

bool ConstantTimeEqual(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        // Spend the same work as a comparison of a, so the time depends on lengths only.
        volatile int sink = CRYPTO_memcmp(a.data(), a.data(), a.size());
        (void)sink;
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status RandomBytes(unsigned char *out, std::size_t size)
{
    while (size > 0) {
        // RAND_bytes takes an int count, so larger requests are split into chunks of at most
        // INT_MAX; size 0 skips the loop and succeeds even with a null pointer.
        const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(out, chunk) != 1)
            return fail("random source failed");
        out += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
    return {};
}

Result<std::string> RandomHex(std::size_t bytes)
{
    SecureBytes raw(bytes);
    // A failure from the random source is passed on with its error.
    if (auto st = RandomBytes(raw.data(), raw.size()); !st)
        return fail(st.error());
    return HexEncode(raw.view());
}

Result<std::string> RandomToken(std::size_t bytes)
{
    SecureBytes raw(bytes);
    if (auto st = RandomBytes(raw.data(), raw.size()); !st)
        return fail(st.error());
    return Base64UrlEncode(raw.view());
}

} // namespace base
