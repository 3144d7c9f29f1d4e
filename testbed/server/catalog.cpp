/*
 * Signs and verifies Ed25519 data with OpenSSL for the release catalog, maps platform keys to
 * artefact file names and builds the contents of generated release files. A CatalogSigner holds
 * one private key, read from a PEM file or generated, and its copies share that key. publicKeyHex
 * exports the public half as hex, sign makes 64-byte signatures, and VerifyEd25519 checks them
 * against that hex text.
 */
#include "testbed/server/catalog.h"

#include "internal/base/crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

namespace testbed {

namespace {

// A deleter for unique_ptr, so signing and verifying contexts are freed on every return path,
// failures included.
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Wraps a raw key with EVP_PKEY_free as its deleter; shared ownership lets copies of a
// CatalogSigner hold the same key.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY *key)
{
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

} // namespace

// Only these five exact keys are known; a near miss such as "Linux-amd64" or "windows-arm64" falls
// through.
std::string ArtefactName(std::string_view platform)
{
    if (platform == "windows-amd64")
        return "Tovrin-Windows-Setup.exe";
    if (platform == "darwin-arm64")
        return "Tovrin-macOS-arm64.dmg";
    if (platform == "darwin-amd64")
        return "Tovrin-macOS-x64.dmg";
    if (platform == "linux-amd64")
        return "Tovrin-Linux-amd64.deb";
    if (platform == "android-arm64")
        return "Halcyra-Remote-Android.apk";
    return {};
}

base::Result<CatalogSigner> CatalogSigner::FromPemFile(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return base::fail("catalog key: cannot read " + path);
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key)
        return base::fail("catalog key: not a PEM private key");
    // The signer owns the key before the type check, so a PEM key of another type is still freed
    // when the failed result returns.
    CatalogSigner signer;
    signer.m_key = ownKey(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519)
        return base::fail("catalog key: not an Ed25519 key");
    return signer;
}

base::Result<CatalogSigner> CatalogSigner::Generate()
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key)
        return base::fail("catalog key: cannot generate");
    CatalogSigner signer;
    signer.m_key = ownKey(key);
    return signer;
}

std::string CatalogSigner::publicKeyHex() const
{
    unsigned char pub[32];
    size_t len = sizeof pub;
    // Ed25519 raw public keys are 32 bytes; a missing key, a failed export or any other length
    // gives an empty string.
    if (!m_key || EVP_PKEY_get_raw_public_key(m_key.get(), pub, &len) != 1 || len != sizeof pub)
        return {};
    return base::HexEncode(std::string_view(reinterpret_cast<const char *>(pub), len));
}

base::Result<std::string> CatalogSigner::sign(std::string_view bytes) const
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    size_t len = signature.size();
    // Ed25519 signs in one shot with no separate digest, hence the null digest in init and a
    // single EVP_DigestSign over all the bytes.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1
        || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &len,
               reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size())
            != 1
        || len != 64)
        return base::fail("catalog: signing failed");
    return signature;
}

bool VerifyEd25519(
    std::string_view publicKeyHex, std::string_view message, std::string_view signature)
{
    // 64 hex digits are the 32 raw bytes of an Ed25519 public key; text of any other length fails
    // before decoding.
    if (publicKeyHex.size() != 64)
        return false;
    const auto decoded = base::HexDecode(publicKeyHex);
    if (!decoded)
        return false;
    unsigned char pub[32];
    std::copy(decoded->begin(), decoded->end(), pub);
    auto key = ownKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, sizeof pub));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
               signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
               message.size())
        == 1;
}

std::string ReleaseBytes(std::string_view platform, std::int64_t build, std::int64_t size)
{
    // A hash chain: cheap, deterministic and unlike any other build's bytes.
    std::string out;
    out.reserve(static_cast<size_t>(size));
    // The seed is the platform and build, e.g. "linux-amd64/7", so another build changes every
    // block that follows.
    std::string block = std::string(platform) + "/" + std::to_string(build);
    // Each round hashes the previous block, so blocks are 32 bytes: for size 70 the rounds append
    // 32, 32 and then 6 bytes. A size of 0 gives the empty string.
    while (static_cast<std::int64_t>(out.size()) < size) {
        const auto digest = base::Sha256(block);
        block.assign(reinterpret_cast<const char *>(digest.data()), digest.size());
        out.append(block, 0, std::min<size_t>(block.size(), size - out.size()));
    }
    return out;
}

} // namespace testbed
