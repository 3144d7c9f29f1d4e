#include "desktop/main/access_password.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace desktop {
namespace {

TEST(AccessPasswordTest, AlphabetIsTheFiftySevenUnambiguousCharacters)
{
    const std::string_view alphabet = AccessPassword::kAlphabet;
    EXPECT_EQ(alphabet.size(), 57u);
    EXPECT_EQ(std::set<char>(alphabet.begin(), alphabet.end()).size(), 57u) << "no repeats";
    for (char excluded : std::string_view("IOl01"))
        EXPECT_EQ(alphabet.find(excluded), std::string_view::npos) << excluded;
}

// Over many draws every password has 20 allowed characters, every character turns up, and no
// character is favoured: each count stays within a wide band around the mean (a modulo bias of
// 256 % 57 would lift the first 28 characters by about a fifth, far outside it).
TEST(AccessPasswordTest, ManyDrawsAreWellFormedAndEvenlySpread)
{
    constexpr int kDraws = 20000;
    std::array<int, 57> counts {};
    std::set<std::string> seen;
    for (int i = 0; i < kDraws; ++i) {
        const std::string password = AccessPassword::Generate();
        ASSERT_EQ(password.size(), AccessPassword::kLength);
        for (char c : password) {
            const auto at = AccessPassword::kAlphabet.find(c);
            ASSERT_NE(at, std::string_view::npos) << c;
            ++counts[at];
        }
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), std::size_t(kDraws)) << "no two passwords alike";
    const double mean = double(kDraws) * AccessPassword::kLength / 57.0; // about 7017
    int firstHalf = 0, secondHalf = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        EXPECT_GT(counts[i], mean * 0.93) << AccessPassword::kAlphabet[i];
        EXPECT_LT(counts[i], mean * 1.07) << AccessPassword::kAlphabet[i];
        (i < 28 ? firstHalf : secondHalf) += counts[i];
    }
    // The 28 characters a modulo would favour against the 29 others, per character.
    EXPECT_NEAR(firstHalf / 28.0 / (secondHalf / 29.0), 1.0, 0.03);
}

} // namespace
} // namespace desktop
