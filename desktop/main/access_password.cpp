#include "desktop/main/access_password.h"

#include "internal/base/secure_bytes.h"

#include <openssl/rand.h>

#include <array>

namespace desktop {

static_assert(AccessPassword::kAlphabet.size() == 57);

std::string AccessPassword::Generate()
{
    // Bytes at or above the largest multiple of 57 are thrown away, so that every character is
    // equally likely; about one byte in nine is lost that way.
    constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
    std::string out;
    out.reserve(kLength);
    std::array<unsigned char, 64> pool {};
    while (out.size() < kLength) {
        if (RAND_bytes(pool.data(), int(pool.size())) != 1) {
            base::wipe(out);
            out.clear();
            break;
        }
        for (unsigned char byte : pool) {
            if (byte >= kLimit)
                continue;
            out.push_back(kAlphabet[byte % kAlphabet.size()]);
            if (out.size() == kLength)
                break;
        }
    }
    OPENSSL_cleanse(pool.data(), pool.size());
    return out;
}

} // namespace desktop
