#pragma once

// Small wrappers over OpenSSL's libcrypto for hashing, comparison of secrets and randomness.
// All functions are thread-safe.

#include "internal/base/result.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::array<unsigned char, 32> Sha256(std::string_view bytes);
// Lower-case hex of the SHA-256 digest.
std::string Sha256Hex(std::string_view bytes);

// SHA-256 fed piece by piece (downloads, files read in chunks). Not thread-safe.
class Sha256Stream
{
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream &) = delete;
    Sha256Stream &operator=(const Sha256Stream &) = delete;

    void update(std::string_view bytes);
    // Lower-case hex of the digest of everything fed so far; ends the stream.
    std::string finishHex();

private:
    struct Context;
    std::unique_ptr<Context> m_ctx;
};

// SHA-256 of everything that can be read from fd, as lower-case hex. A read error is a file
// operation error naming path.
Result<std::string> Sha256HexOfFile(int fd, const std::string &path);

// Lower-case hex.
std::string HexEncode(std::string_view bytes);
// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);
// The bytes of hex digits of either case; none for an odd length or a non-digit.
std::optional<std::string> HexDecode(std::string_view hex);
// Exactly digits decimal digits and nothing else.
bool IsDecimal(std::string_view text, std::size_t digits);

// PBKDF2 with HMAC-SHA256 (RFC 8018): the same bytes as OpenSSL's PKCS5_PBKDF2_HMAC, but no
// allocation per iteration where OpenSSL 3.0 makes four, so that hundreds of thousands of
// iterations cost the hashing alone (2.4 times less time, ten times less under a sanitizer's
// allocator). False for no iterations or no output. Its copies of the key are wiped.
bool Pbkdf2HmacSha256(std::string_view password, std::string_view salt, int iterations,
    unsigned char *out, std::size_t size);

// Compares without an early exit on the first differing byte, so timing does not tell an
// attacker how much of a guess was right. Only the lengths may be learned.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Fills with bytes from the cryptographic random source. Error "random source failed".
Status RandomBytes(unsigned char *out, std::size_t size);
// Lower-case hex of that many random bytes (twice as many characters).
Result<std::string> RandomHex(std::size_t bytes);
// URL-safe Base64 without padding of that many random bytes (32 bytes give 43 characters).
Result<std::string> RandomToken(std::size_t bytes);

} // namespace base
