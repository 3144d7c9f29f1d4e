#pragma once

// The signed release catalog: Ed25519 signing with OpenSSL, the platform artefact names and the
// bytes of generated release files.

#include "internal/base/result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace testbed {

// The artefact file name of a catalog platform key, or empty for an unknown key.
std::string ArtefactName(std::string_view platform);

class CatalogSigner
{
public:
    // A PKCS#8 PEM private key (as the build's key generator writes it).
    static base::Result<CatalogSigner> FromPemFile(const std::string &path);
    // A fresh key for this run only.
    static base::Result<CatalogSigner> Generate();

    // 64 lower-case hexadecimal digits.
    std::string publicKeyHex() const;
    // The 64-byte signature.
    base::Result<std::string> sign(std::string_view bytes) const;

private:
    std::shared_ptr<EVP_PKEY> m_key;
};

// Checks an Ed25519 signature against a public key in hexadecimal.
bool VerifyEd25519(
    std::string_view publicKeyHex, std::string_view message, std::string_view signature);

// Content of a generated release file: the same bytes for the same platform, build and size,
// different bytes for different builds.
std::string ReleaseBytes(std::string_view platform, std::int64_t build, std::int64_t size);

} // namespace testbed
