/*
 * Implements AES-256-GCM over OpenSSL's EVP interface. Sealing builds a fresh context for each
 * call. Opening goes through AesGcmOpener, which selects the cipher and key once, so each message
 * only supplies its nonce. Both directions feed every associated-data part in order, then the
 * text, then the final step. Lengths above INT_MAX are refused up front because EVP takes int
 * lengths.
 */
#include "internal/base/aes_gcm.h"

#include "internal/base/openssl_handles.h"

#include <climits>

namespace base {
namespace {

const unsigned char *bytesOf(std::string_view text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

bool fitsInt(std::size_t size)
{
    return size <= static_cast<std::size_t>(INT_MAX);
}

// Checks the text and every associated-data part, because each one is later passed to EVP as an
// int.
bool sizesFit(std::initializer_list<std::string_view> associatedData, std::string_view data)
{
    if (!fitsInt(data.size()))
        return false;
    for (std::string_view part : associatedData) {
        if (!fitsInt(part.size()))
            return false;
    }
    return true;
}

} // namespace

bool AesGcmSeal(const unsigned char *key, const unsigned char *nonce,
    std::initializer_list<std::string_view> associatedData, std::string_view plain,
    unsigned char *cipher, unsigned char *tag)
{
    if (!sizesFit(associatedData, plain))
        return false;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The cipher is chosen without a key so the nonce length can be set before the key and nonce
    // are loaded in the second init.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceBytes, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1)
        return false;
    for (std::string_view part : associatedData) {
        // A null output buffer makes EVP treat the input as associated data. Parts go in back to
        // back, so a split gives the same tag as the joined form. Empty parts are skipped.
        if (!part.empty()
            && EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytesOf(part), int(part.size())) != 1)
            return false;
    }
    int written = 0;
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), cipher, &n, bytesOf(plain), int(plain.size())) != 1)
            return false;
        written = n;
    }
    unsigned char spare[16];
    // The final step writes no bytes in GCM but still needs a valid pointer. With empty text,
    // cipher may have no room, so spare is used instead. Otherwise the pointer is placed past the
    // bytes already written.
    return EVP_EncryptFinal_ex(ctx.get(), plain.empty() ? spare : cipher + written, &n) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagBytes, tag) == 1;
}

bool AesGcmOpen(const unsigned char *key, const unsigned char *nonce,
    std::initializer_list<std::string_view> associatedData, std::string_view cipher,
    const unsigned char *tag, unsigned char *plain)
{
    AesGcmOpener opener(key);
    return opener.Open(nonce, associatedData, cipher, tag, plain);
}

AesGcmOpener::AesGcmOpener(const unsigned char *key)
    : m_ctx(EVP_CIPHER_CTX_new())
{
    // If any setup step fails, the context is dropped, so valid() is false and Open refuses every
    // message.
    if (m_ctx
        && (EVP_DecryptInit_ex(m_ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
            || EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceBytes, nullptr)
                != 1
            || EVP_DecryptInit_ex(m_ctx.get(), nullptr, nullptr, key, nullptr) != 1))
        m_ctx.reset();
}

bool AesGcmOpener::Open(const unsigned char *nonce,
    std::initializer_list<std::string_view> associatedData, std::string_view cipher,
    const unsigned char *tag, unsigned char *plain)
{
    if (!m_ctx || !sizesFit(associatedData, cipher))
        return false;
    EVP_CIPHER_CTX *ctx = m_ctx.get();
    int n = 0;
    // A new nonce restarts the message; the key schedule stays.
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1)
        return false;
    for (std::string_view part : associatedData) {
        if (!part.empty()
            && EVP_DecryptUpdate(ctx, nullptr, &n, bytesOf(part), int(part.size())) != 1)
            return false;
    }
    int written = 0;
    if (!cipher.empty()) {
        if (EVP_DecryptUpdate(ctx, plain, &n, bytesOf(cipher), int(cipher.size())) != 1)
            return false;
        written = n;
    }
    unsigned char spare[16];
    // The tag is checked in the final step; the caller uses plain only when it passed.
    return EVP_CIPHER_CTX_ctrl(
               ctx, EVP_CTRL_GCM_SET_TAG, kAesGcmTagBytes, const_cast<unsigned char *>(tag))
        == 1
        && EVP_DecryptFinal_ex(ctx, cipher.empty() ? spare : plain + written, &n) == 1;
}

} // namespace base
