/*
 * Table-driven tests pin the strict decoder, the replacing decoder and the encoder against one
 * list of byte sequences. They also check the white-space and control predicates at each edge of
 * their ranges, and the byte counts that LeadingWhiteSpace returns. Each row carries a name or
 * code point passed to SCOPED_TRACE, so a failure names its case.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace base {
namespace {

// Every decoder in the tree reads text through Utf8Next: one table of well-formed and
// ill-formed sequences (Unicode table 3-7) pins what they all accept.
TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest)
{
    struct Case
    {
        const char *name;
        std::string bytes;
        std::optional<char32_t> cp; // none: ill-formed
        // Zero for ill-formed rows, so the expected pos stays at its starting offset.
        std::size_t length;
    };
    // The well-formed rows take the lowest and highest value of each length and both sides of the
    // surrogate gap. The ill-formed rows hit each check in Utf8SequenceLength; for example, E0 9F
    // BF fails because lead E0 requires a second byte of at least 0xA0.
    const Case cases[] = {
        {"NUL", std::string(1, '\0'), U'\0', 1},
        {"ASCII", "A", U'A', 1},
        {"DEL", "\x7f", 0x7F, 1},
        {"two bytes, lowest", "\xc2\x80", 0x80, 2},
        {"two bytes, Polish", "\xc5\x82", 0x142, 2},
        {"three bytes, lowest", "\xe0\xa0\x80", 0x800, 3},
        {"three bytes, before surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
        {"three bytes, after surrogates", "\xee\x80\x80", 0xE000, 3},
        {"three bytes, highest", "\xef\xbf\xbf", 0xFFFF, 3},
        {"four bytes, lowest", "\xf0\x90\x80\x80", 0x10000, 4},
        {"four bytes, highest", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"continuation byte alone", "\x80", std::nullopt, 0},
        {"overlong two bytes C0", "\xc0\x80", std::nullopt, 0},
        {"overlong two bytes C1", "\xc1\xbf", std::nullopt, 0},
        {"overlong three bytes", "\xe0\x9f\xbf", std::nullopt, 0},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", std::nullopt, 0},
        {"surrogate", "\xed\xa0\x80", std::nullopt, 0},
        {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt, 0},
        {"lead F5", "\xf5\x80\x80\x80", std::nullopt, 0},
        {"lead FF", "\xff", std::nullopt, 0},
        {"cut two bytes", "\xc5", std::nullopt, 0},
        {"cut three bytes", "\xe2\x80", std::nullopt, 0},
        {"cut four bytes", "\xf0\x9f\x98", std::nullopt, 0},
        {"bad continuation", "\xe2\x28\xa1", std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Behind a prefix, so that decoding at an offset is checked as well.
        const std::string text = "ab" + c.bytes + "z";
        std::size_t pos = 2;
        const auto cp = Utf8Next(text, pos);
        EXPECT_EQ(cp, c.cp);
        // For ill-formed rows this is 2 + 0: pos stays where it was.
        EXPECT_EQ(pos, 2 + c.length);
        const auto *p = reinterpret_cast<const unsigned char *>(c.bytes.data());
        EXPECT_EQ(Utf8SequenceLength(p, c.bytes.size()), c.length);

        const auto [lenient, used] = Utf8DecodeOrReplace(c.bytes);
        EXPECT_EQ(lenient, c.cp.value_or(kReplacementCharacter));
        // An ill-formed sequence consumes exactly one byte here, whatever its intended length.
        EXPECT_EQ(used, c.cp ? c.length : 1u);

        // Re-encoding each accepted code point must give back the same bytes, which holds only if
        // the decoder accepts shortest forms alone.
        if (c.cp) {
            std::string encoded;
            AppendUtf8(encoded, *c.cp);
            EXPECT_EQ(encoded, c.bytes);
        }
    }
    // pos equal to the size is past the last byte: nothing is decoded and pos stays put.
    std::size_t end = 1;
    EXPECT_EQ(Utf8Next("a", end), std::nullopt);
    EXPECT_EQ(end, 1u);
}

TEST(Utf8, WhiteSpaceAndControlCharacters)
{
    struct Case
    {
        char32_t cp;
        bool space;
        bool control;
    };
    // Rows sit on both sides of each range edge (0x08/0x09, 0x0D/0x0E, 0x1F/0x20, 0x7E/0x7F,
    // 0x9F/0xA0). 0x09 to 0x0D and 0x85 are both white space and control characters.
    const Case cases[] = {
        {0x00, false, true},
        {0x08, false, true},
        {0x09, true, true},
        {0x0D, true, true},
        {0x0E, false, true},
        {0x1F, false, true},
        {0x20, true, false},
        {U'a', false, false},
        {0x7E, false, false},
        {0x7F, false, true},
        {0x85, true, true},
        {0x9F, false, true},
        {0xA0, true, false},
        {0xA1, false, false},
        {0x1680, true, false},
        {0x180E, false, false}, // no longer white space since Unicode 6.3
        {0x2000, true, false},
        {0x200A, true, false},
        {0x200B, false, false}, // zero width space is not White_Space
        {0x2028, true, false},
        {0x2029, true, false},
        {0x202F, true, false},
        {0x205F, true, false},
        {0x3000, true, false},
        {0xFEFF, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uint32_t(c.cp));
        EXPECT_EQ(IsUnicodeWhiteSpace(c.cp), c.space);
        EXPECT_EQ(IsControlCharacter(c.cp), c.control);
    }
}

TEST(Utf8, LeadingWhiteSpaceCountsBytesUpToTheFirstOtherCharacter)
{
    struct Case
    {
        const char *name;
        std::string text;
        std::size_t bytes;
    };
    // The no-break space row counts C2 A0 (2 bytes) plus E3 80 80 (3 bytes) for 5. The stopping
    // rows show that a non-space character, an invalid byte or a truncated sequence ends the count
    // after the leading ASCII space.
    const Case cases[] = {
        {"empty", "", 0},
        {"none", "<a>", 0},
        {"ASCII", " \t\r\n<a>", 4},
        {"all space", "  ", 2},
        {"no-break space and ideographic space", "\xc2\xa0\xe3\x80\x80<", 5},
        {"line separator", "\xe2\x80\xa8x", 3},
        {"zero width space stops", " \xe2\x80\x8b", 1},
        {"an invalid byte stops", " \xff ", 1},
        {"a cut sequence stops", " \xe3\x80", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LeadingWhiteSpace(c.text), c.bytes);
    }
}

} // namespace
} // namespace base
