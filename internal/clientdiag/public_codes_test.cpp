/*
 * Checks the fixed list of public error codes: its size, the codes at its front, tenth place and
 * back, that no code repeats, and that each code uses only upper-case letters and underscores;
 * then checks that membership is exact.
 */
#include "internal/clientdiag/public_codes.h"

#include <gtest/gtest.h>

#include <set>

namespace clientdiag {
namespace {

TEST(PublicCodes, FixedOrderAndShape)
{
    auto codes = PublicCodes();
    ASSERT_EQ(codes.size(), 78u);
    EXPECT_EQ(codes.front(), "OPERATION_FAILED");
    EXPECT_EQ(codes[10], "AUTH_REQUIRED");
    EXPECT_EQ(codes.back(), "NOT_SUPPORTED");
    // A duplicate code would make the set smaller than the list.
    std::set<std::string> unique(codes.begin(), codes.end());
    EXPECT_EQ(unique.size(), codes.size());
    for (const auto &code : codes) {
        for (char c : code)
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || c == '_') << code;
    }
}

TEST(PublicCodes, ExactMembership)
{
    struct Case
    {
        const char *text;
        bool member;
    };
    // Near misses fail: a trailing space, lower case, or a part of a real code.
    const Case cases[] = {
        {"SESSION_LIMIT", true},
        {"CSRF_DENIED", true},
        {"SESSION_LIMIT ", false},
        {"operation_failed", false},
        {"HTTP_404", false},
        {"DENIED", false},
        {"OWNER_SERVER_MISMATCH", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsPublicCode(c.text), c.member) << c.text;
}

} // namespace
} // namespace clientdiag
