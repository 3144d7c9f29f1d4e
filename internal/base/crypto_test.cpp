/*
 * Checks Pbkdf2HmacSha256 against stored outputs and against OpenSSL's PKCS5_PBKDF2_HMAC, with key
 * lengths around the 64-byte SHA-256 block. Then covers SHA-256 digests, hex encoding and
 * decoding, ConstantTimeEqual in both argument orders, random hex and tokens, the decimal check,
 * and hashing a temporary file.
 */
#include "internal/base/base64.h"
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <unistd.h>

namespace base {
namespace {

std::string pbkdf2(
    std::string_view password, std::string_view salt, int iterations, std::size_t size)
{
    // The buffer is zero-filled at the requested size and success is checked inside the helper, so
    // callers only compare bytes.
    std::string out(size, '\0');
    EXPECT_TRUE(Pbkdf2HmacSha256(
        password, salt, iterations, reinterpret_cast<unsigned char *>(out.data()), out.size()));
    return out;
}

// The published vectors of RFC 7914 (section 11), and OpenSSL's own derivation wherever HMAC
// and PBKDF2 have an edge: keys shorter than, as long as and longer than a SHA-256 block (a
// long one is hashed first), empty password and salt, one iteration, outputs of part of a
// block and of several.
TEST(Pbkdf2HmacSha256, GivesTheBytesOfThePublishedVectorsAndOfOpenSsl)
{
    EXPECT_EQ(HexEncode(pbkdf2("passwd", "salt", 1, 64)),
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
        "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    EXPECT_EQ(HexEncode(pbkdf2("Password", "NaCl", 80000, 64)),
        "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
        "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");

    const std::string longPassword(200, 'p');
    // Keys of 63, 64 and 65 bytes sit below, at and just over the block size, so only the last is
    // hashed first. Sizes 1, 31, 33 and 100 give part of a block, one block plus one byte, and
    // four blocks with a partial last one.
    const struct
    {
        std::string password;
        std::string salt;
        int iterations;
        std::size_t size;
    } cases[] = {
        {"", "", 1, 32},
        {"x", "salt", 2, 1},
        {std::string(63, 'k'), "salt", 3, 31},
        {std::string(64, 'k'), "salt", 3, 33},
        {std::string(65, 'k'), "salt", 3, 32},
        {longPassword, std::string(300, 's'), 1000, 100},
        {"zażółć", "halcyra.vault.key-derivation.v1user:salt", 4096, 32},
    };
    for (const auto &c : cases) {
        std::string expected(c.size, '\0');
        // The expected bytes come from OpenSSL's own PBKDF2 on the same inputs, so each case tests
        // equality with the library rather than with a stored value.
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                      reinterpret_cast<const unsigned char *>(c.salt.data()),
                      static_cast<int>(c.salt.size()), c.iterations, EVP_sha256(),
                      static_cast<int>(c.size), reinterpret_cast<unsigned char *>(expected.data())),
            1);
        EXPECT_EQ(HexEncode(pbkdf2(c.password, c.salt, c.iterations, c.size)), HexEncode(expected))
            << c.password.size() << " bytes of password, " << c.iterations << " iterations";
    }

    unsigned char out[32];
    // Zero iterations and a zero output size are both rejected.
    EXPECT_FALSE(Pbkdf2HmacSha256("pw", "salt", 0, out, sizeof out));
    EXPECT_FALSE(Pbkdf2HmacSha256("pw", "salt", 1, out, 0));
}

TEST(Crypto, Sha256KnownVectors)
{
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto raw = Sha256("abc");
    // The first and last raw bytes match the first and last hex pairs of the digest of "abc".
    EXPECT_EQ(raw[0], 0xba);
    EXPECT_EQ(raw[31], 0xad);
}

TEST(Crypto, HexEncodeIsLowerCase)
{
    EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(HexEncode(""), "");
}

TEST(Crypto, ConstantTimeEqual)
{
    struct Case
    {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"token", "token", true},
        {"token", "tokeN", false},
        {"token", "toke", false},
        {"", "x", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        // Both orders are checked because, when the lengths differ, only the first argument is
        // compared, with itself.
        EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(Crypto, RandomHexAndToken)
{
    auto hex = RandomHex(16);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 32u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*hex, *RandomHex(16));

    auto token = RandomToken(32);
    ASSERT_TRUE(token);
    // 32 bytes are 256 bits, which take 43 six-bit characters when there is no padding.
    EXPECT_EQ(token->size(), 43u);
    auto bytes = Base64UrlDecode(*token);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);

    EXPECT_EQ(RandomToken(0).value(), "");
    // Size zero succeeds without writing anything, even with a null pointer.
    EXPECT_TRUE(RandomBytes(nullptr, 0));
}

TEST(Hex, DecodesEitherCaseAndRefusesTheRest)
{
    EXPECT_EQ(HexDecode("00ff7Fa0").value(), std::string("\x00\xff\x7f\xa0", 4));
    EXPECT_EQ(HexDecode("").value(), "");
    // An odd length, non-hex characters, a leading space and a 0x prefix are all refused.
    for (const char *bad : {"0", "0g", "zz", " 0", "0x"})
        EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
    EXPECT_EQ(HexDecode(HexEncode("any bytes \x01\x80")).value(), "any bytes \x01\x80");
}

TEST(Decimal, ExactlyThatManyDigits)
{
    EXPECT_TRUE(IsDecimal("012345678901", 12));
    // One digit short, one digit too many, a letter, a sign and an empty text all fail.
    for (const char *bad : {"01234567890", "0123456789012", "01234567890a", "-12345678901", ""})
        EXPECT_FALSE(IsDecimal(bad, 12)) << bad;
}

TEST(Sha256, OfAFileAsOfItsBytes)
{
    char path[] = "/tmp/halcyra-sha-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // 200000 bytes is more than three 64 KiB reads, so the hash has to span four reads.
    const std::string content(200000, 'q');
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    // The write leaves the offset at the end; rewinding lets Sha256HexOfFile read from the start.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(Sha256HexOfFile(fd, path).value(), Sha256Hex(content));
    ::close(fd);
    ::unlink(path);
}

} // namespace
} // namespace base
