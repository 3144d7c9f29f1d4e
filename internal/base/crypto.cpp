#include "internal/base/crypto.h"
#include "internal/base/fd_io.h"

#include "internal/base/base64.h"
#include "internal/base/openssl_handles.h"
#include "internal/base/secure_bytes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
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
    return HexEncode({reinterpret_cast<const char *>(digest.data()), digest.size()});
}

struct Sha256Stream::Context
{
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
    if (!m_ctx->md || EVP_DigestFinal_ex(m_ctx->md.get(), digest, &length) != 1)
        return {};
    return HexEncode(std::string_view(reinterpret_cast<const char *>(digest), length));
}

Result<std::string> Sha256HexOfFile(int fd, const std::string &path)
{
    Sha256Stream hash;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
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
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

bool IsDecimal(std::string_view text, std::size_t digits)
{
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
