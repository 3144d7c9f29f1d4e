// The account vault's key derivation (PBKDF2-HMAC-SHA256, 600000 iterations, 32 bytes) beside
// OpenSSL's own PKCS5_PBKDF2_HMAC with the same input. Prints the milliseconds of both and their
// ratio (OpenSSL's time over ours: above 1 is faster). A sign-in waits for one derivation, a
// password change for two.

#include "internal/base/crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIterations = 600000;
constexpr int kRounds = 7;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template<class Derive>
double milliseconds(Derive derive)
{
    const auto start = Clock::now();
    derive();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main()
{
    const std::string password = "demo-password";
    // The vault's salt: its 31-byte label, a user id, ":" and the vault salt.
    const std::string salt = "halcyra.vault.key-derivation.v1"
                             "demoDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD:"
                             "salt-demo-DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
    unsigned char ours[32], reference[32];
    std::vector<double> oursMs, referenceMs;
    for (int round = 0; round < kRounds; ++round) {
        oursMs.push_back(milliseconds(
            [&] { base::Pbkdf2HmacSha256(password, salt, kIterations, ours, sizeof ours); }));
        referenceMs.push_back(milliseconds([&] {
            PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()),
                kIterations, EVP_sha256(), sizeof reference, reference);
        }));
    }
    if (std::memcmp(ours, reference, sizeof ours) != 0) {
        std::fprintf(stderr, "vault_key: the two derivations differ\n");
        return 1;
    }
    const double oursMedian = median(oursMs);
    const double referenceMedian = median(referenceMs);
    std::printf(
        "vault_key: %d iterations %.1f ms (median of %d)\n", kIterations, oursMedian, kRounds);
    std::printf("vault_key: PKCS5_PBKDF2_HMAC %.1f ms\n", referenceMedian);
    std::printf(
        "vault_key: derivation against OpenSSL's ratio %.2f\n", referenceMedian / oursMedian);
    return 0;
}
