/*
 * Tests of the account records: the password rule, the JSON written for a profile change, and how
 * lists are bound from parsed JSON. Each test builds its input by hand and checks the exact
 * outcome, so the cases pin down the limits. A password has 8 to 128 code points, no control
 * characters and valid UTF-8. An absent vault is left out but an empty credentials list is kept.
 * Keys match in any case, later duplicates win, null reads as an empty list, and a mistyped field
 * fails the read.
 */
#include "internal/accounts/records.h"

#include <gtest/gtest.h>

namespace accounts {
namespace {

// Concatenates times copies of unit; a count of zero or less gives an empty string.
std::string repeat(std::string_view unit, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

TEST(AccountRecords, PasswordRuleCountsCodePoints)
{
    struct Case
    {
        std::string password;
        bool valid;
    };
    // Each bound is checked from both sides: 7 and 8 code points, 128 and 129. "ż" is two bytes in
    // UTF-8, so seven of them make 14 bytes and are still too short, which shows the rule counts
    // code points, not bytes. Tab, DEL, a C1 control and a truncated lead byte are each refused.
    const Case cases[] = {
        {"seven77", false},
        {"eight888", true},
        {repeat("ż", 8), true}, // 16 bytes, 8 code points
        {repeat("ż", 128), true},
        {repeat("a", 129), false},
        {repeat("ż", 7), false},
        {"tab\there!", false},
        {"del\x7fhere!", false},
        {"c1 \xc2\x85 control", false}, // U+0085
        {"broken \xc3 utf8", false},
        {"spaces are fine   ", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ValidPassword(c.password), c.valid) << c.password;
}

TEST(AccountRecords, ProfileChangeLeavesOutAnAbsentVaultButKeepsAnEmptyList)
{
    std::string text;
    {
        ProfileChange change;
        change.username = "ala";
        change.currentPassword = "old-password";
        base::json::Writer w(text);
        WriteProfileChange(w, change);
    }
    // With no vault the object ends after new_password, and an unset password is still written as
    // an empty string.
    EXPECT_EQ(text, R"({"username":"ala","current_password":"old-password","new_password":""})");

    text.clear();
    ProfileChange change;
    change.username = "ala";
    // An empty credentials list is written as [], so only an absent vault is left out.
    change.vault = VaultSnapshot {"salt", "7", {}};
    base::json::Writer w(text);
    WriteProfileChange(w, change);
    EXPECT_EQ(text,
        R"({"username":"ala","current_password":"","new_password":"","vault":)"
        R"({"salt":"salt","revision":"7","credentials":[]}})");
}

TEST(AccountRecords, ListsBindLeniently)
{
    base::json::Document doc;
    // The first element uses other-case keys plus an unknown key, and the second repeats id.
    ASSERT_TRUE(doc.parse(R"([{"ID":"a","Name":"A","role":"x","extra":1},{"id":"b","id":"c"}])"));
    std::vector<Workspace> list;
    ASSERT_TRUE(ReadWorkspaces(doc.root(), list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[0].name, "A");
    EXPECT_EQ(list[1].id, "c"); // the later of a repeated key

    // A null root is a valid empty list, and the read empties the two-element list left from
    // before.
    ASSERT_TRUE(doc.parse("null"));
    EXPECT_TRUE(ReadWorkspaces(doc.root(), list));
    EXPECT_TRUE(list.empty());

    ASSERT_TRUE(doc.parse(R"([{"id":"123456789012","version":"1"}])"));
    std::vector<VaultRecord> records;
    // Here version must be a JSON number, so the string "1" fails the whole read.
    EXPECT_FALSE(ReadVaultRecords(doc.root(), records)); // a version as text is the wrong type
}

} // namespace
} // namespace accounts
