#include "internal/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

struct Vector
{
    std::string_view bytes, standard, url;
};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific characters.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {std::string_view("\x00\x00\x00", 3), "AAAA", "AAAA"},
};

TEST(Base64, KnownVectors)
{
    for (const auto &v : kVectors) {
        EXPECT_EQ(Base64Encode(v.bytes), v.standard);
        EXPECT_EQ(Base64UrlEncode(v.bytes), v.url);
        EXPECT_EQ(Base64Decode(v.standard).value(), v.bytes) << v.standard;
        EXPECT_EQ(Base64UrlDecode(v.url).value(), v.bytes) << v.url;
    }
}

TEST(Base64, StandardDecoderRefuses)
{
    const std::string_view bad[] = {
        "QR==", // unused bits of the last character are not zero
        "Zm9=", // the same with one padding character
        "Zg", // padding missing
        "Zg=", // length not a multiple of four
        "Zg===", // too much padding
        "A===", // three padding characters
        "====", // padding only
        "Zg==Zm9v", // padding in the middle
        "Zm=v", // padding inside a group
        "Zm9v\n", // whitespace
        " Zm9v", // whitespace
        "Zm 9v", // whitespace inside
        "-_8=", // URL-safe alphabet
        "Zm9v\x80"
        "AAA", // byte outside ASCII
        std::string_view("Zm\0v", 4),
    };
    for (const auto text : bad) {
        auto r = Base64Decode(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text(), "invalid base64");
    }
    EXPECT_EQ(Base64Decode("QQ==").value(), "A");
}

TEST(Base64, UrlDecoderRefuses)
{
    const std::string_view bad[] = {
        "Zg==", // padding is not allowed
        "Zm8=", // padding is not allowed
        "Z", // one character cannot hold a byte
        "Zm9vY", // the same after a full group
        "Zh", // unused bits not zero
        "Zm9", // unused bits not zero
        "+/8", // standard alphabet
        "Zm9v ", // whitespace
    };
    for (const auto text : bad) {
        auto r = Base64UrlDecode(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text(), "invalid base64");
    }
    EXPECT_EQ(Base64UrlDecode("QQ").value(), "A");
}

TEST(Base64, RoundTripsEveryByteAndLength)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // Every length through several groups, so each tail shape meets every byte position.
    for (std::size_t len = 0; len <= all.size(); ++len) {
        const std::string_view bytes(all.data() + (256 - len) / 2, len);
        EXPECT_EQ(Base64Decode(Base64Encode(bytes)).value(), bytes) << len;
        EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)).value(), bytes) << len;
    }
}

TEST(Base64, FileChunkRoundTrips)
{
    std::string chunk(32 * 1024, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>((i * 7919) >> 3);
    const std::string text = Base64Encode(chunk);
    EXPECT_EQ(text.size(), (chunk.size() + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(text).value(), chunk);
}

} // namespace
} // namespace base
