/*
 * Checks AES-GCM against fixed known answers and checks that associated data split into parts
 * seals exactly like the joined form. It also checks that opening fails when any single input is
 * changed, and succeeds on the unchanged ones.
 */
#include "internal/base/aes_gcm.h"

#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// value() is taken without a check, because every literal passed here is valid hex.
std::string hex(std::string_view text)
{
    return HexDecode(text).value();
}

const unsigned char *bytesOf(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

// Known answers of the GCM definition (AES-256, 96-bit nonce): the vault, data protection and
// diagnostic records all stand on this output, so stored files keep opening.
TEST(AesGcm, SealsToTheKnownAnswersAndOpensThemAgain)
{
    struct Case
    {
        const char *name;
        std::string key, nonce, aad, plain, cipher, tag;
    };
    const std::string zeroKey(32, '\0');
    const std::string zeroNonce(12, '\0');
    const Case cases[] = {
        {"empty", zeroKey, zeroNonce, "", "", "", hex("530f8afbc74536b9a963b4f1c4cb738b")},
        {"one block", zeroKey, zeroNonce, "", std::string(16, '\0'),
            hex("cea7403d4d606b6e074ec5d3baf39d18"), hex("d0d1c8a799996bf0265b98b5d48ab919")},
        {"associated data and a partial block",
            hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
            hex("cafebabefacedbaddecaf888"), hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
            hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"),
            hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"),
            hex("76fc6ece0f4e1768cddf8853bb2d551b")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The output buffers are sized exactly: the cipher matches the plain length, and the tag
        // is kAesGcmTagBytes.
        std::string cipher(c.plain.size(), '\0');
        std::string tag(kAesGcmTagBytes, '\0');
        ASSERT_TRUE(AesGcmSeal(bytesOf(c.key), bytesOf(c.nonce), {c.aad}, c.plain,
            reinterpret_cast<unsigned char *>(cipher.data()),
            reinterpret_cast<unsigned char *>(tag.data())));
        EXPECT_EQ(HexEncode(cipher), HexEncode(c.cipher));
        EXPECT_EQ(HexEncode(tag), HexEncode(c.tag));

        // Associated data given in parts is the same as given joined (data protection passes
        // its header and the caller's entropy apart).
        const std::size_t half = c.aad.size() / 2;
        std::string splitTag(kAesGcmTagBytes, '\0');
        std::string splitCipher(c.plain.size(), '\0');
        ASSERT_TRUE(AesGcmSeal(bytesOf(c.key), bytesOf(c.nonce),
            {std::string_view(c.aad).substr(0, half), std::string_view(c.aad).substr(half), ""},
            c.plain, reinterpret_cast<unsigned char *>(splitCipher.data()),
            reinterpret_cast<unsigned char *>(splitTag.data())));
        EXPECT_EQ(splitCipher, cipher);
        EXPECT_EQ(splitTag, tag);

        std::string plain(c.cipher.size(), '\0');
        ASSERT_TRUE(AesGcmOpen(bytesOf(c.key), bytesOf(c.nonce), {c.aad}, c.cipher, bytesOf(c.tag),
            reinterpret_cast<unsigned char *>(plain.data())));
        EXPECT_EQ(plain, c.plain);
    }
}

TEST(AesGcm, OpenRefusesAnythingChanged)
{
    const std::string key(32, 'k');
    const std::string nonce(12, 'n');
    const std::string aad = "label";
    const std::string plain = "the secret the vault keeps";
    std::string cipher(plain.size(), '\0');
    std::string tag(kAesGcmTagBytes, '\0');
    ASSERT_TRUE(AesGcmSeal(bytesOf(key), bytesOf(nonce), {aad}, plain,
        reinterpret_cast<unsigned char *>(cipher.data()),
        reinterpret_cast<unsigned char *>(tag.data())));

    struct Case
    {
        const char *name;
        std::string key, nonce, aad, cipher, tag;
    };
    // Flips the lowest bit of one byte, the smallest possible change.
    const auto flip = [](std::string text, std::size_t at) {
        text[at] = char(text[at] ^ 1);
        return text;
    };
    // Each case differs from the sealed message in exactly one input. A cut ciphertext is one byte
    // short, and missing associated data is empty.
    const Case cases[] = {
        {"wrong key", flip(key, 31), nonce, aad, cipher, tag},
        {"wrong nonce", key, flip(nonce, 0), aad, cipher, tag},
        {"changed associated data", key, nonce, "labem", cipher, tag},
        {"missing associated data", key, nonce, "", cipher, tag},
        {"changed ciphertext", key, nonce, aad, flip(cipher, 5), tag},
        {"cut ciphertext", key, nonce, aad, cipher.substr(0, cipher.size() - 1), tag},
        {"changed tag", key, nonce, aad, cipher, flip(tag, 15)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out(c.cipher.size(), '\0');
        EXPECT_FALSE(AesGcmOpen(bytesOf(c.key), bytesOf(c.nonce), {c.aad}, c.cipher, bytesOf(c.tag),
            reinterpret_cast<unsigned char *>(out.data())));
    }
    // The control case: the unchanged inputs open to the original text, so each failure above
    // comes from its single change.
    std::string out(cipher.size(), '\0');
    EXPECT_TRUE(AesGcmOpen(bytesOf(key), bytesOf(nonce), {aad}, cipher, bytesOf(tag),
        reinterpret_cast<unsigned char *>(out.data())));
    EXPECT_EQ(out, plain);
}

} // namespace
} // namespace base
