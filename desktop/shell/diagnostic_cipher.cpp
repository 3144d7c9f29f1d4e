/*
 * Builds the sealed envelope for one diagnostic line: a random AES-GCM key and nonce encrypt the
 * text with the fixed associated-data label, then RSA-OAEP, with SHA-256 as both digest and MGF1
 * hash, wraps that key for the built-in public key. The public key is decoded from base64 DER once
 * and shared for the life of the process. Seal writes the version, the key identifier and the
 * base64 of the wrapped key, nonce, ciphertext and tag as one compact JSON object, and IsEncrypted
 * recognises such objects by their version, key identifier and the presence of the wrapped key.
 */
#include "desktop/shell/diagnostic_cipher.h"

#include "desktop/shell/diagnostic_key_values.h"
#include "internal/base/aes_gcm.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/openssl_handles.h"
#include "internal/base/secure_bytes.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace desktop {
namespace {

constexpr std::size_t kKeyBytes = base::kAesGcmKeyBytes;
constexpr std::size_t kNonceBytes = base::kAesGcmNonceBytes;
constexpr std::size_t kTagBytes = base::kAesGcmTagBytes;

// Every failure from this file is tagged as raised in Seal, including those that come from
// wrapKey.
Failure cipherFailure(const char *what)
{
    return Failure(FailureKind::Other, std::string("diagnostic cipher: ") + what)
        .At("DiagnosticCipher.Seal");
}

// The built-in public key, decoded once.
EVP_PKEY *publicKey()
{
    // A function-local static is set up once even with concurrent callers; bad base64 or DER
    // leaves an empty handle, and every later call then fails with "no public key".
    static const base::PkeyHandle key = []() {
        auto der = base::Base64Decode(HALCYRA_DIAGNOSTIC_PUBLIC_KEY);
        if (!der)
            return base::PkeyHandle();
        // d2i_PUBKEY advances the pointer it is given, so a separate pointer is passed.
        const auto *p = reinterpret_cast<const unsigned char *>(der->data());
        return base::PkeyHandle(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    }();
    return key.get();
}

// Returns the raw RSA ciphertext of the AES key; Seal base64-encodes it.
Outcome<std::string> wrapKey(const base::SecureBytes &key)
{
    EVP_PKEY *pkey = publicKey();
    if (!pkey)
        return Fail(cipherFailure("no public key"));
    base::PkeyContext ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0
        || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0
        || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        return Fail(cipherFailure("cannot set up key wrapping"));
    // With a null output the first call only reports the largest output size; the second writes
    // the ciphertext and sets size to its real length, which the resize keeps.
    std::size_t size = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, key.data(), key.size()) <= 0)
        return Fail(cipherFailure("cannot wrap key"));
    std::string wrapped(size, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(wrapped.data()), &size,
            key.data(), key.size())
        <= 0)
        return Fail(cipherFailure("cannot wrap key"));
    wrapped.resize(size);
    return wrapped;
}

} // namespace

std::string_view DiagnosticCipher::KeyId()
{
    return HALCYRA_DIAGNOSTIC_KEY_ID;
}

std::string_view DiagnosticCipher::AssociatedData()
{
    return HALCYRA_DIAGNOSTIC_LABEL;
}

std::string_view DiagnosticCipher::PublicKeyBase64()
{
    return HALCYRA_DIAGNOSTIC_PUBLIC_KEY;
}

Outcome<std::string> DiagnosticCipher::Seal(std::string_view plaintext)
{
    // Key and nonce are fresh for every call, so no two lines share a key; SecureBytes lets the
    // key be cleared afterwards.
    base::SecureBytes key(kKeyBytes);
    unsigned char nonce[kNonceBytes];
    if (!base::RandomBytes(key.data(), key.size()) || !base::RandomBytes(nonce, sizeof nonce))
        return Fail(cipherFailure("random source failed"));

    // GCM adds no padding, so the ciphertext has the plaintext's length and the tag goes to its
    // own buffer.
    std::string sealed(plaintext.size(), '\0');
    unsigned char tag[kTagBytes];
    if (!base::AesGcmSeal(key.data(), nonce, {AssociatedData()}, plaintext,
            reinterpret_cast<unsigned char *>(sealed.data()), tag))
        return Fail(cipherFailure("cannot encrypt"));

    auto wrapped = wrapKey(key);
    // The plain key is cleared before the wrap result is checked, so it is cleared when wrapping
    // fails too.
    key.clear();
    if (!wrapped)
        return Fail(wrapped.error());

    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    // Members go out as v, k, w, n, d, t; IsEncrypted looks at v, k and w only.
    w.field("v", 2);
    w.field("k", KeyId());
    w.field("w", base::Base64Encode(*wrapped));
    w.field(
        "n", base::Base64Encode(std::string_view(reinterpret_cast<char *>(nonce), sizeof nonce)));
    w.field("d", base::Base64Encode(sealed));
    w.field("t", base::Base64Encode(std::string_view(reinterpret_cast<char *>(tag), sizeof tag)));
    w.endObject();
    return out;
}

bool DiagnosticCipher::IsEncrypted(std::string_view line)
{
    // Any parse error, including an empty line, makes the result false rather than a failure.
    simdjson::dom::parser parser;
    simdjson::padded_string padded(line);
    auto doc = parser.parse(padded);
    if (doc.error() || !doc.value_unsafe().is_object())
        return false;
    bool version = false, key = false, wrapped = false;
    // The last of a repeated member counts, as for every record we read.
    simdjson::dom::object members;
    if (doc.value_unsafe().get(members) != simdjson::SUCCESS)
        return false;
    for (auto member : members) {
        if (member.key == "v") {
            // Only an integer 2 counts; 2.0, read as a double, and "2", a string, do not.
            version = member.value.type() == simdjson::dom::element_type::INT64
                && member.value.get_int64().value_unsafe() == 2;
        } else if (member.key == "k") {
            key = member.value.is_string() && member.value.get_string().value_unsafe() == KeyId();
        } else if (member.key == "w") {
            // Only the presence of "w" is checked, not its value.
            wrapped = true;
        }
    }
    return version && key && wrapped;
}

} // namespace desktop
