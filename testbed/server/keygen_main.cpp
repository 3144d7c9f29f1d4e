// Makes the testbed's key material at build time, so that nothing secret is ever committed:
// the Ed25519 key that signs the update catalog, a test certificate authority and a server
// certificate for 127.0.0.1 and localhost signed by it, and a header with the catalog's
// public key for the test build.
//
//   halcyra-testbed-keygen <output folder>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Deleters that free OpenSSL objects and close files on every early return.
struct PkeyFree
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free
{
    void operator()(X509 *p) const { X509_free(p); }
};
struct ExtFree
{
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
struct FileClose
{
    void operator()(FILE *f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using File = std::unique_ptr<FILE, FileClose>;

// Prints the reason to stderr and returns false, so callers can return fail(...) directly.
bool fail(const char *what)
{
    std::fprintf(stderr, "halcyra-testbed-keygen: %s\n", what);
    return false;
}

File openForWrite(const std::filesystem::path &path)
{
    return File(std::fopen(path.c_str(), "wb"));
}

// Builds an extension from OpenSSL's config-string syntax. The context names issuer and subject,
// which the key identifier extensions need. The built extension is freed here whether or not
// adding it succeeds.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Cert makeCertificate(
    EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, bool authority)
{
    Cert cert(X509_new());
    if (!cert)
        return nullptr;
    // A random 16-byte serial. Clearing the top bit of the first byte keeps the integer positive.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return nullptr;
    serial[0] &= 0x7f; // positive
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Version value 2 means X.509 v3, which extensions require.
    if (!serialSet || X509_set_version(cert.get(), 2) != 1)
        return nullptr;
    // Valid from one day before now, allowing for clock differences, until ten years ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
        reinterpret_cast<const unsigned char *>("Halcyra Testbed"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    X509 *signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1
        || X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    // Every certificate gets a subject key identifier, and the server's authority key identifier
    // then refers to the CA's.
    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (authority) {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE")
            && addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE")
            && addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature")
            && addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth")
            && addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")
            && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signed with SHA-256 by the issuer's key, or by its own key when self-signed.
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

bool writeKey(const std::filesystem::path &path, EVP_PKEY *key)
{
    File f = openForWrite(path);
    return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool writeCert(const std::filesystem::path &path, X509 *cert)
{
    File f = openForWrite(path);
    return f && PEM_write_X509(f.get(), cert) == 1;
}

// Creates the folder, then the catalog key and its hex public key, then the TLS keys and
// certificates, the PEM files and the header. The first failure stops with a message.
bool run(const std::filesystem::path &dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return fail("cannot create the output folder");

    Pkey catalogKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    unsigned char pub[32];
    size_t pubLen = sizeof pub;
    // Ed25519 public keys are 32 bytes, and any other length counts as failure.
    if (!catalogKey || EVP_PKEY_get_raw_public_key(catalogKey.get(), pub, &pubLen) != 1
        || pubLen != sizeof pub)
        return fail("cannot make the catalog key");
    std::string hex;
    // Lowercase hex with two digits per byte, high nibble first, so byte 0x3a becomes "3a" and 32
    // bytes give 64 characters.
    for (unsigned char b : pub) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }

    Pkey caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Pkey serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!caKey || !serverKey)
        return fail("cannot make the TLS keys");
    Cert ca = makeCertificate(caKey.get(), "Halcyra Testbed CA", nullptr, nullptr, true);
    if (!ca)
        return fail("cannot make the CA certificate");
    // The server certificate is signed by the CA and has common name 127.0.0.1.
    Cert server = makeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false);
    if (!server)
        return fail("cannot make the server certificate");

    if (!writeKey(dir / "catalog_signing_key.pem", catalogKey.get())
        || !writeKey(dir / "server_key.pem", serverKey.get())
        || !writeCert(dir / "test_ca.pem", ca.get())
        || !writeCert(dir / "server_cert.pem", server.get()))
        return fail("cannot write the key files");

    // The header embeds only the public key, as a string macro.
    std::ofstream header(dir / "testbed_keys.h", std::ios::trunc);
    header << "#pragma once\n"
           << "// Generated at build time by halcyra-testbed-keygen; never committed.\n"
           << "#define HALCYRA_TEST_CATALOG_PUBLIC_KEY \"" << hex << "\"\n";
    header.close();
    // The stream state is checked after close, so a failed write or flush also counts as failure.
    if (!header)
        return fail("cannot write the header");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: halcyra-testbed-keygen <output folder>\n");
        return 2;
    }
    // Exits with 0 on success, 1 on failure and 2 on wrong usage.
    return run(argv[1]) ? 0 : 1;
}
