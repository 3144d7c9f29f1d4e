#pragma once

// Owning handles for OpenSSL objects: each frees its object with the matching OpenSSL call when it
// goes out of scope. A null handle is allowed (the *_new call failed) and frees nothing.

#include <openssl/evp.h>

#include <memory>

namespace base {

struct OpensslFree
{
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, OpensslFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, OpensslFree>;
using PkeyHandle = std::unique_ptr<EVP_PKEY, OpensslFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, OpensslFree>;

} // namespace base
