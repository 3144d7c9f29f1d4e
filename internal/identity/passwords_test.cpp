/*
 * Table tests for the access-password rules: how ValidateAccessPassword checks length and control
 * characters, TemporaryPassword's length and alphabet, how UpgradeRandomPassword lowers generated
 * passwords, and the commands of ChangeAccessPassword. Most tests loop over a case table and tag
 * each failure with the case's name. ChangeAccessPassword is checked one command at a time, from
 * identities built by start(). It is also checked as a chain of commands in which each call's
 * result feeds the next, because the owner password kept in permanentPassword only matters across
 * calls.
 */
#include "internal/identity/passwords.h"

#include <gtest/gtest.h>

#include <set>

namespace identity {
namespace {

// Error texts are compared whole, so these must match what ValidateAccessPassword returns
// character for character, including the en dash.
constexpr const char *kLength
    = "Hasło musi mieć 8–128 znaków / password must contain 8–128 characters";
constexpr const char *kControl
    = "Hasło nie może zawierać znaków sterujących / password must not contain control characters";

// Recognises a password from TemporaryPassword by its shape alone: the generated length and no
// character outside the alphabet.
bool isGenerated(const std::string &password)
{
    return password.size() == kGeneratedPasswordLength
        && password.find_first_not_of(kPasswordAlphabet) == std::string::npos;
}

TEST(ValidateAccessPassword, Table)
{
    struct Case
    {
        const char *name;
        std::string password;
        const char *error; // null: acceptable
    };
    // Length is counted in code points, not bytes. Fourteen bytes of two-byte letters are still
    // seven characters and fail, while 128 two-byte letters (256 bytes) pass. Length is checked
    // first, so a short password with a tab reports the length error. A malformed UTF-8 sequence
    // also yields the length error rather than a control error. C0 controls, DEL and C1 controls
    // are refused, U+00A0 is not, and surrounding spaces are neither trimmed nor refused.
    const Case cases[] = {
        {"7 characters", "abcdefg", kLength},
        {"8 characters", "abcdefgh", nullptr},
        {"128 characters", std::string(128, 'x'), nullptr},
        {"129 characters", std::string(129, 'x'), kLength},
        {"empty", "", kLength},
        {"eight two-byte letters", "ąćęłńóśź", nullptr},
        {"seven two-byte letters (14 bytes)", "ąćęłńóś", kLength},
        {"four-byte characters count once", "😀😀😀😀😀😀😀😀", nullptr},
        {"128 two-byte letters",
            [] {
                std::string s;
                for (int i = 0; i < 128; ++i)
                    s += "ż";
                return s;
            }(),
            nullptr},
        {"tab", "abcd\tefgh", kControl},
        {"line break", "abcdefgh\n", kControl},
        {"NUL", std::string("abcd\0efgh", 9), kControl},
        {"DEL",
            "abcd\x7f"
            "efgh",
            kControl},
        {"U+0085",
            "abcd\xc2\x85"
            "efgh",
            kControl},
        {"U+009F",
            "abcd\xc2\x9f"
            "efgh",
            kControl},
        {"U+00A0 is not a control",
            "abcd\xc2\xa0"
            "efgh",
            nullptr},
        {"spaces kept and allowed", "  pass word  ", nullptr},
        {"short with a control character", "abc\tdef", kLength},
        {"lone continuation byte", "abcdefgh\x80", kLength},
        {"invalid byte", "abcdefgh\xff", kLength},
        {"overlong slash", "abcdefgh\xc0\xaf", kLength},
        {"surrogate", "abcdefgh\xed\xa0\x80", kLength},
        {"above U+10FFFF", "abcdefgh\xf4\x90\x80\x80", kLength},
        {"truncated sequence", "abcdefgh\xe2\x82", kLength},
    };
    for (const auto &c : cases) {
        auto st = ValidateAccessPassword(c.password);
        if (!c.error) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().text();
        } else {
            // ASSERT_FALSE returns from the whole test, so error() is never read from an accepted
            // result, but the remaining cases are then skipped.
            ASSERT_FALSE(st) << c.name;
            EXPECT_EQ(st.error().text(), c.error) << c.name;
        }
    }
}

TEST(TemporaryPassword, TwentyCharactersOfTheAlphabetEachUsed)
{
    // Collects every character drawn across all passwords, to check that each alphabet character
    // shows up at least once.
    std::set<char> seen;
    // 400 passwords of 20 characters give the 8000 draws that the comment below relies on.
    for (int i = 0; i < 400; ++i) {
        const std::string p = TemporaryPassword();
        ASSERT_EQ(p.size(), 20u);
        ASSERT_EQ(p.find_first_not_of(kPasswordAlphabet), std::string::npos) << p;
        seen.insert(p.begin(), p.end());
    }
    // 8000 draws from 32 characters: a character never drawn means the mapping is biased.
    EXPECT_EQ(seen.size(), kPasswordAlphabet.size());
    // The alphabet leaves out i, o, 0 and 1; only their absence is checked, not the alphabet's
    // full content.
    EXPECT_EQ(kPasswordAlphabet.find_first_of("io01"), std::string_view::npos);
}

TEST(UpgradeRandomPassword, LowersOnlyGeneratedPasswords)
{
    struct Case
    {
        bool generated;
        const char *password;
        const char *after;
        bool changed;
    };
    // Only generated passwords change, and only their ASCII capitals: in the third case the
    // two-byte Ä stays while B and C are lowered. The return value reports whether anything
    // changed, so an already lower-case generated password gives false.
    const Case cases[] = {
        {true, "AbCd2345wxyz", "abcd2345wxyz", true},
        {true, "abcd2345wxyz", "abcd2345wxyz", false},
        {true, "ÄBC", "Äbc", true}, // only ASCII capitals
        {false, "OwnerPassWord", "OwnerPassWord", false},
    };
    for (const auto &c : cases) {
        Identity id;
        id.generatedPassword = c.generated;
        id.unattendedPassword = c.password;
        id.deviceId = "123456789012";
        EXPECT_EQ(UpgradeRandomPassword(id), c.changed) << c.password;
        EXPECT_EQ(id.unattendedPassword, c.after);
        EXPECT_EQ(id.generatedPassword, c.generated);
        EXPECT_EQ(id.deviceId, "123456789012");
    }
}

// The identity a command starts from: owner password, generated password, or none.
Identity start(const char *unattended, const char *permanent, bool generated)
{
    Identity id;
    id.server = "https://remote.example.com";
    id.deviceId = "123456789012";
    id.secret = std::string(43, 's');
    id.displayName = "desk";
    id.unattendedPassword = unattended;
    id.permanentPassword = permanent;
    id.generatedPassword = generated;
    return id;
}

TEST(ChangeAccessPassword, CommandTable)
{
    // "*" in the expected unattended password: a newly generated one.
    struct Case
    {
        const char *name;
        Identity before;
        const char *command;
        const char *value;
        const char *error;
        const char *unattended;
        const char *permanent;
        bool generated;
    };
    // Four starting points. owner has the owner password in force. random has a generated one in
    // force with the owner password kept. randomOnly has a generated one and no owner password.
    // empty has neither.
    const Identity owner = start("owner-pass", "owner-pass", false);
    const Identity random = start("abcdefgh2345", "owner-pass", true);
    const Identity randomOnly = start("abcdefgh2345", "", true);
    const Identity empty = start("", "", false);
    // Each case expects either an error text or the unattended password, permanent password and
    // generated flag afterwards. password-mode compares its value exactly, so Random is refused,
    // and password-random ignores its value. password-remove refuses any value, clears the
    // permanent password and draws a new one only when the password in force is not generated.
    // Permanent mode copies a non-generated password in force into permanentPassword, and fails
    // when there is none.
    const Case cases[] = {
        {"password sets both", random, "password", "new-secret", nullptr, "new-secret",
            "new-secret", false},
        {"password checked", owner, "password", "short", kLength, nullptr, nullptr, false},
        {"random keeps owner password", owner, "password-mode", "random", nullptr, "*",
            "owner-pass", true},
        {"random when generated changes nothing", random, "password-mode", "random", nullptr,
            "abcdefgh2345", "owner-pass", true},
        {"random from nothing", empty, "password-mode", "random", nullptr, "*", "", true},
        {"permanent restores owner password", random, "password-mode", "permanent", nullptr,
            "owner-pass", "owner-pass", false},
        {"permanent keeps password in force", start("mine-only", "", false), "password-mode",
            "permanent", nullptr, "mine-only", "mine-only", false},
        {"permanent without one", randomOnly, "password-mode", "permanent",
            "permanent password not configured", nullptr, nullptr, false},
        {"permanent from nothing", empty, "password-mode", "permanent",
            "permanent password not configured", nullptr, nullptr, false},
        {"mode compared exactly", owner, "password-mode", "Random", "invalid password mode",
            nullptr, nullptr, false},
        {"random draws and keeps owner password", owner, "password-random", "ignored", nullptr, "*",
            "owner-pass", true},
        {"random again keeps the older owner password", random, "password-random", "", nullptr, "*",
            "owner-pass", true},
        {"remove with a value", owner, "password-remove", "x", "invalid password removal", nullptr,
            nullptr, false},
        {"remove replaces owner password", owner, "password-remove", "", nullptr, "*", "", true},
        {"remove keeps generated password", random, "password-remove", "", nullptr, "abcdefgh2345",
            "", true},
        {"unknown command", owner, "Password", "new-secret", "unsupported password command",
            nullptr, nullptr, false},
    };
    for (const auto &c : cases) {
        auto after = ChangeAccessPassword(c.command, c.value, c.before);
        if (c.error) {
            ASSERT_FALSE(after) << c.name;
            EXPECT_EQ(after.error().text(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(after) << c.name << ": " << after.error().text();
        // A fresh draw has no known value, so the test checks its shape, that it differs from the
        // password before, and that it passes validation.
        if (std::string(c.unattended) == "*") {
            EXPECT_TRUE(isGenerated(after->unattendedPassword)) << c.name;
            EXPECT_NE(after->unattendedPassword, c.before.unattendedPassword) << c.name;
            EXPECT_TRUE(ValidateAccessPassword(after->unattendedPassword)) << c.name;
        } else {
            EXPECT_EQ(after->unattendedPassword, c.unattended) << c.name;
        }
        EXPECT_EQ(after->permanentPassword, c.permanent) << c.name;
        EXPECT_EQ(after->generatedPassword, c.generated) << c.name;
        // Nothing else of the identity is touched.
        EXPECT_EQ(after->deviceId, c.before.deviceId) << c.name;
        EXPECT_EQ(after->secret, c.before.secret) << c.name;
        EXPECT_EQ(after->displayName, c.before.displayName) << c.name;
    }
}

TEST(ChangeAccessPassword, Sequences)
{
    Identity id = start("owner-pass", "owner-pass", false);
    // Two draws in a row keep the owner's password from before the first.
    id = *ChangeAccessPassword("password-random", "", id);
    const std::string first = id.unattendedPassword;
    id = *ChangeAccessPassword("password-random", "", id);
    // The second draw replaces the first, yet permanentPassword still holds the owner password, so
    // switching to permanent mode brings it back.
    EXPECT_NE(id.unattendedPassword, first);
    EXPECT_EQ(id.permanentPassword, "owner-pass");
    id = *ChangeAccessPassword("password-mode", "permanent", id);
    EXPECT_EQ(id.unattendedPassword, "owner-pass");

    // After removal there is nothing to go back to, and the password in force stays.
    id = *ChangeAccessPassword("password-remove", "", id);
    const std::string inForce = id.unattendedPassword;
    // The failed result is not assigned back, so id still holds the password drawn before removal.
    auto back = ChangeAccessPassword("password-mode", "permanent", id);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().text(), "permanent password not configured");
    EXPECT_EQ(id.unattendedPassword, inForce);
    EXPECT_TRUE(isGenerated(inForce));
}

} // namespace
} // namespace identity
