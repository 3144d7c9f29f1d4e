/*
 * Tests that SecureBytes keeps embedded zero bytes, survives moves and growth, zero-fills on
 * resize and frees its storage on clear, and that the wipe helpers zero the whole capacity of a
 * string or vector while a QByteArray sharing data with another copy leaves that copy intact. The
 * storage tests read raw memory beyond size(), so they depend on wipe keeping the allocation.
 */
#include "internal/base/secure_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace base {
namespace {

// Reads n bytes from p, so the tests pass capacity() and read past size() on purpose.
bool allZero(const char *p, std::size_t n)
{
    return std::all_of(p, p + n, [](char c) { return c == 0; });
}

TEST(SecureBytes, HoldsBytesAndMoves)
{
    // The explicit length keeps the embedded NUL; a plain C string would stop at it.
    SecureBytes a(std::string_view("k\0ey", 4));
    EXPECT_EQ(a.view(), std::string_view("k\0ey", 4));
    ASSERT_EQ(a.span().size(), 4u);
    EXPECT_EQ(a.span()[3], 'y');

    SecureBytes b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), std::string_view("k\0ey", 4));

    SecureBytes c("other");
    c = std::move(b);
    EXPECT_EQ(c.size(), 4u);
    EXPECT_TRUE(b.empty());
}

TEST(SecureBytes, GrowsShrinksAndClears)
{
    SecureBytes s;
    std::string expected;
    // Enough appends to move the bytes to new storage several times.
    for (int i = 0; i < 50; ++i) {
        // Part i is i + 1 copies of one letter, so the total is 1 + 2 + ... + 50 = 1275 bytes, and
        // the first six bytes are "abbccc".
        const std::string part(i + 1, static_cast<char>('a' + i % 26));
        s.append(part);
        expected += part;
    }
    EXPECT_EQ(s.view(), expected);

    s.resize(3);
    EXPECT_EQ(s.view(), "abb");
    s.resize(5);
    // Positions 3 and 4 held "cc" before the shrink; reading back zeros shows that resize(3) wiped
    // them and resize(5) did not bring them back.
    EXPECT_EQ(s.view(), std::string_view("abb\0\0", 5));

    SecureBytes zeros(4);
    EXPECT_EQ(zeros.view(), std::string_view("\0\0\0\0", 4));

    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), nullptr);
}

TEST(Wipe, StringZeroesWholeStorage)
{
    std::string s(100, 'S');
    s.resize(10); // the old tail still sits beyond size()
    const std::size_t capacity = s.capacity();
    wipe(s);
    EXPECT_TRUE(s.empty());
    // If wipe had released or reallocated the storage, the check below would read memory this
    // string no longer owns.
    ASSERT_EQ(s.capacity(), capacity);
    EXPECT_TRUE(allZero(s.data(), capacity));
}

TEST(Wipe, VectorZeroesWholeStorage)
{
    std::vector<unsigned char> v(64, 0xAB);
    v.resize(8);
    const std::size_t capacity = v.capacity();
    wipe(v);
    EXPECT_TRUE(v.empty());
    ASSERT_EQ(v.capacity(), capacity);
    EXPECT_TRUE(allZero(reinterpret_cast<const char *>(v.data()), capacity));
}

TEST(Wipe, ByteArrayLeavesSharedCopyAlone)
{
    QByteArray original("secret");
    // Both arrays share one buffer until wipe detaches the copy.
    QByteArray copy = original;
    wipe(copy);
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_EQ(original, QByteArray("secret"));

    QByteArray alone(1000, 'x');
    wipe(alone);
    EXPECT_TRUE(alone.isEmpty());
}

} // namespace
} // namespace base
