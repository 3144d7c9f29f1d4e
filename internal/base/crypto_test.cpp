#include "internal/base/base64.h"
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace base {
namespace {

TEST(Crypto, Sha256KnownVectors)
{
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto raw = Sha256("abc");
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
    EXPECT_EQ(token->size(), 43u);
    auto bytes = Base64UrlDecode(*token);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);

    EXPECT_EQ(RandomToken(0).value(), "");
    EXPECT_TRUE(RandomBytes(nullptr, 0));
}

TEST(Hex, DecodesEitherCaseAndRefusesTheRest)
{
    EXPECT_EQ(HexDecode("00ff7Fa0").value(), std::string("\x00\xff\x7f\xa0", 4));
    EXPECT_EQ(HexDecode("").value(), "");
    for (const char *bad : {"0", "0g", "zz", " 0", "0x"})
        EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
    EXPECT_EQ(HexDecode(HexEncode("any bytes \x01\x80")).value(), "any bytes \x01\x80");
}

TEST(Decimal, ExactlyThatManyDigits)
{
    EXPECT_TRUE(IsDecimal("012345678901", 12));
    for (const char *bad : {"01234567890", "0123456789012", "01234567890a", "-12345678901", ""})
        EXPECT_FALSE(IsDecimal(bad, 12)) << bad;
}

TEST(Sha256, OfAFileAsOfItsBytes)
{
    char path[] = "/tmp/halcyra-sha-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string content(200000, 'q');
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(Sha256HexOfFile(fd, path).value(), Sha256Hex(content));
    ::close(fd);
    ::unlink(path);
}

} // namespace
} // namespace base
