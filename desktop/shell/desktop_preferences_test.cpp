/*
 * Exercises the preferences store through its public members: the exact JSON written for the
 * defaults, round trips that keep map order and nulls, which texts FromJson refuses, saving and
 * loading through the process-wide instance, concurrent SaveTo calls, ephemeral mode, language
 * choice and the one-time update-policy migration. Each test runs in a private home folder. The
 * fixture forgets the process-wide instance before and after every test, so no test sees another's
 * Current(), and TearDown also restores the C locale because EffectiveLanguage reads the default
 * QLocale.
 */
#include "desktop/shell/desktop_preferences.h"

#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <latch>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace desktop {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class PreferencesTest : public ::testing::Test
{
protected:
    void SetUp() override { DesktopPreferences::ResetForTesting(); }
    void TearDown() override
    {
        DesktopPreferences::ResetForTesting();
        QLocale::setDefault(QLocale::c());
    }
    // The tests assume FilePath() resolves to this path inside the private home, so they can
    // inspect the file that Current(), Load() and Save() use.
    std::string file() const { return m_home.configHome() + "/HalcyraRemote/desktop-ui.json"; }
    // F_OK only checks that the name exists, so this also reports files the test could not read.
    bool exists(const std::string &path) const { return ::access(path.c_str(), F_OK) == 0; }

    testing::PrivateHome m_home;
};

TEST_F(PreferencesTest, DefaultsWriteEveryKeyInOrder)
{
    // Defaults() puts the private home path into LocalDirectory, so the expected text is built
    // around it; whole doubles are written without a fraction (1100, not 1100.0) and unset
    // optionals as null.
    const std::string expected = R"({"LocalDirectory":")" + m_home.path()
        + R"(","RemoteDirectories":{},"Theme":"auto","Language":"auto",)"
          R"("ToolbarOpen":true,"Tiles":false,"WindowWidth":1100,)"
          R"("WindowHeight":760,"WindowLeft":null,"WindowTop":null,)"
          R"("WindowMaximized":false,"LastPages":{},"RecentConnections":[],)"
          R"("AutomaticUpdates":true,"UpdatePolicyVersion":0,)"
          R"("UpdateIntervalHours":12,"LastAutomaticUpdateAttemptUnix":0})";
    EXPECT_EQ(DesktopPreferences::Defaults().ToJson(), expected);
}

TEST_F(PreferencesTest, RoundTripKeepsValuesMapOrderAndNulls)
{
    DesktopPreferences p = DesktopPreferences::Defaults();
    p.LocalDirectory.reset();
    // OrderedMap keeps insertion order, so this key stays first even though it sorts after the
    // next one; the begin() check after the round trip relies on that.
    p.RemoteDirectories->Set("900000000002", {"drive-d", "Projekty/ą"});
    // A null Location inside an entry must come back as null, not as a missing member or an empty
    // string.
    p.RemoteDirectories->Set("100000000001", {std::nullopt, "."});
    p.Theme = "dark";
    p.Language.reset();
    p.ToolbarOpen = false;
    p.Tiles = true;
    p.WindowWidth = 1234.5;
    p.WindowLeft = -40;
    // The largest int32 value checks that the window position is neither narrowed nor refused at
    // its limit.
    p.WindowTop = 2147483647;
    p.LastPages.reset();
    // Text with angle brackets must come back unchanged after writing and reading.
    p.RecentConnections = std::vector<std::string> {"123456789012", "<script>"};
    p.UpdatePolicyVersion = 1;
    // A value beyond 32 bits checks that the 64-bit field keeps every digit.
    p.LastAutomaticUpdateAttemptUnix = 1893456000123;

    const std::string text = p.ToJson();
    EXPECT_NE(text.find(R"("RemoteDirectories":{"900000000002":{"Location":"drive-d","Path":)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("LocalDirectory":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("LastPages":null)"), std::string::npos);
    auto back = DesktopPreferences::FromJson(text);
    ASSERT_TRUE(back) << back.error().Message();
    // Writing the parsed result again must give the same bytes, which checks every member at once.
    EXPECT_EQ(back->ToJson(), text);
    EXPECT_EQ(back->RemoteDirectories->begin()->first, "900000000002");
    EXPECT_EQ(
        *back->RemoteDirectories->Find("100000000001"), (RemoteDirectory {std::nullopt, "."}));
    EXPECT_EQ(back->WindowLeft, -40);
    EXPECT_EQ(back->WindowWidth, 1234.5);
}

TEST_F(PreferencesTest, ReadingIsCaseSensitiveAndIgnoresUnknownKeys)
{
    // Keys match exactly, so "theme" does not override "Theme"; the unknown, nested "Extra" is
    // skipped; a repeated key keeps its last value, and inside RemoteDirectories the second "1"
    // replaces the whole entry instead of merging with the first.
    auto p = DesktopPreferences::FromJson(
        R"({"Theme":"dark","theme":"light","Extra":{"deep":[1,2]},"Tiles":true,"Tiles":false,)"
        R"("RemoteDirectories":{"1":{"Path":"x"},"1":{"Location":"y"}}})");
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Theme, "dark");
    EXPECT_FALSE(p->Tiles) << "a repeated key ends with its last value";
    // Keys that are absent keep their defaults.
    EXPECT_EQ(p->Language, "auto");
    EXPECT_EQ(p->WindowWidth, 1100.0);
    EXPECT_EQ(p->RemoteDirectories->size(), 1u);
    EXPECT_EQ(*p->RemoteDirectories->Find("1"), (RemoteDirectory {"y", std::nullopt}));
    EXPECT_EQ(p->ToJson().find("Extra"), std::string::npos);

    // For optional members, JSON null gives an empty optional rather than the default value.
    auto nulls = DesktopPreferences::FromJson(
        R"({"WindowLeft":null,"Theme":null,"RecentConnections":null,"RemoteDirectories":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->WindowLeft);
    EXPECT_FALSE(nulls->Theme);
    EXPECT_FALSE(nulls->RecentConnections);
    EXPECT_FALSE(nulls->RemoteDirectories);
}

TEST_F(PreferencesTest, UnacceptableTextGivesTheDefaults)
{
    // The outer object plus 64 arrays makes 65 levels, one more than the reader accepts; the next
    // test shows that 64 levels pass.
    const std::string deep = R"({"Extra":)" + std::string(64, '[') + std::string(64, ']') + "}";
    // Every text here must be refused: a wrong JSON type for a member, null for a plain bool, a
    // fractional, exponent or out-of-int32 number, a trailing comma, trailing text, a comment, a
    // non-object root and too deep nesting.
    const char *texts[] = {
        "",
        "{",
        R"({"WindowWidth":"1100"})",
        R"({"Tiles":null})",
        R"({"ToolbarOpen":1})",
        R"({"UpdateIntervalHours":12.5})",
        R"({"UpdateIntervalHours":1e1})",
        R"({"UpdatePolicyVersion":2147483648})",
        R"({"WindowLeft":"5"})",
        R"({"Theme":5})",
        R"({"RecentConnections":"123"})",
        R"({"LastPages":{"main":1}})",
        R"({"Theme":"dark",})",
        R"({"Theme":"dark"} {})",
        R"(/* c */ {"Theme":"dark"})",
        "[]",
        deep.c_str(),
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(DesktopPreferences::FromJson(text));
    }
    ::mkdir((m_home.configHome()).c_str(), 0700);
    ::mkdir((m_home.configHome() + "/HalcyraRemote").c_str(), 0700);
    // One bad member refuses the whole file, so even the valid Theme is lost and Load gives the
    // defaults.
    WriteFile(file(), R"({"Theme":"dark","Tiles":null})");
    EXPECT_EQ(DesktopPreferences::Load().ToJson(), DesktopPreferences::Defaults().ToJson());
    // Load never rewrites or removes a file it could not accept.
    EXPECT_EQ(ReadFile(file()), R"({"Theme":"dark","Tiles":null})") << "the bad file stays";

    // The literal null is accepted and means the defaults.
    WriteFile(file(), "null");
    EXPECT_EQ(DesktopPreferences::Load().ToJson(), DesktopPreferences::Defaults().ToJson());
    // A leading UTF-8 byte order mark is skipped before parsing.
    WriteFile(file(), "\xEF\xBB\xBF{\"Theme\":\"light\"}");
    EXPECT_EQ(DesktopPreferences::Load().Theme, "light");
}

TEST_F(PreferencesTest, NestingUpTo64IsRead)
{
    const std::string ok = R"({"Extra":)" + std::string(63, '[') + std::string(63, ']') + "}";
    EXPECT_TRUE(DesktopPreferences::FromJson(ok));
}

TEST_F(PreferencesTest, SaveReplacesTheFileWholeAndLoadReadsItBack)
{
    // The first Current() loads; with no file it holds the defaults and creates nothing.
    EXPECT_EQ(DesktopPreferences::Current().Theme, "auto");
    EXPECT_FALSE(exists(file())) << "nothing is written before the first Save";
    DesktopPreferences::Current().Theme = "dark";
    // Dereferencing is fine here because Defaults() sets RecentConnections to an empty list.
    DesktopPreferences::Current().RecentConnections->push_back("123456789012");
    DesktopPreferences::Save();
    EXPECT_EQ(ReadFile(file()), DesktopPreferences::Current().ToJson());
    // A successful save leaves no ".next" file behind, since it has been moved over the target.
    EXPECT_FALSE(exists(file() + ".next"));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(file().c_str(), &st), 0);

    // Forgetting the instance makes the next Current() read the saved file, so these values must
    // have come from disk.
    DesktopPreferences::ResetForTesting();
    EXPECT_EQ(DesktopPreferences::Current().Theme, "dark");
    EXPECT_EQ(DesktopPreferences::Current().RecentConnections->front(), "123456789012");
}

TEST_F(PreferencesTest, ReadOnlyFileStaysAndTheChangeStaysInMemory)
{
    // Saves the defaults so that a file exists before it is made read-only.
    DesktopPreferences::Save();
    const std::string before = ReadFile(file());
    ASSERT_EQ(::chmod(file().c_str(), 0444), 0);
    DesktopPreferences::Current().Theme = "light";
    // This save fails without telling the caller: the file keeps its old bytes and the in-memory
    // change is not undone.
    DesktopPreferences::Save();
    EXPECT_EQ(ReadFile(file()), before);
    EXPECT_EQ(DesktopPreferences::Current().Theme, "light");
}

TEST_F(PreferencesTest, SavesAtTheSameTimeNeverMix)
{
    // Two processes saving at one moment; files of unlike lengths, so that a mix would show.
    DesktopPreferences one = DesktopPreferences::Defaults();
    DesktopPreferences two = DesktopPreferences::Defaults();
    // 3000 and 700 entries make the two texts differ widely in length, so an interleaved or
    // truncated write would match neither.
    one.RecentConnections = std::vector<std::string>(3000, "111111111111");
    two.RecentConnections = std::vector<std::string>(700, "222222222222");
    const std::string texts[2] = {one.ToJson(), two.ToJson()};
    // The latch releases both threads together so their SaveTo calls overlap, and sixty rounds
    // give the overlap many chances.
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::latch start(2);
        bool saved[2] = {false, false};
        std::thread other([&] {
            start.arrive_and_wait();
            saved[1] = two.SaveTo(file());
        });
        start.arrive_and_wait();
        saved[0] = one.SaveTo(file());
        other.join();
        // Both saves must report success: the lock makes the second wait rather than fail.
        EXPECT_TRUE(saved[0] && saved[1]);
        const std::string text = ReadFile(file());
        // The file must equal one of the two texts exactly; which save wins does not matter.
        ASSERT_TRUE(text == texts[0] || text == texts[1]) << text.size() << " bytes";
        EXPECT_FALSE(exists(file() + ".next"));
    }
}

TEST_F(PreferencesTest, EphemeralPreferencesAreNeverWritten)
{
    // After UseEphemeral, Save() writes nothing to the preferences path, not even the ".next"
    // file.
    DesktopPreferences::UseEphemeral();
    DesktopPreferences::Current().Theme = "light";
    DesktopPreferences::Save();
    EXPECT_FALSE(exists(file()));
    EXPECT_FALSE(exists(file() + ".next"));
}

TEST_F(PreferencesTest, EffectiveLanguage)
{
    struct Case
    {
        std::optional<std::string> language;
        QLocale::Language locale;
        const char *effective;
    };
    // Language is compared exactly, so "PL" is not "pl" and falls back to the locale like "auto"
    // and null; any locale other than Polish gives "en".
    const Case cases[] = {
        {"pl", QLocale::English, "pl"},
        {"en", QLocale::Polish, "en"},
        {"auto", QLocale::Polish, "pl"},
        {"auto", QLocale::German, "en"},
        {"PL", QLocale::German, "en"},
        {"PL", QLocale::Polish, "pl"},
        {std::nullopt, QLocale::Polish, "pl"},
    };
    for (const auto &c : cases) {
        // EffectiveLanguage reads the default QLocale, which is why TearDown resets it.
        QLocale::setDefault(QLocale(c.locale));
        DesktopPreferences p = DesktopPreferences::Defaults();
        p.Language = c.language;
        EXPECT_EQ(p.EffectiveLanguage(), c.effective) << c.language.value_or("null");
    }
}

TEST_F(PreferencesTest, MigrateUpdatePolicyOnce)
{
    // Version 0 with updates off and a 24-hour interval is moved to updates on and 12 hours, and
    // the version becomes 1.
    auto p = DesktopPreferences::FromJson(
        R"({"UpdatePolicyVersion":0,"AutomaticUpdates":false,"UpdateIntervalHours":24})");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->MigrateUpdatePolicy());
    EXPECT_TRUE(p->AutomaticUpdates);
    EXPECT_EQ(p->UpdateIntervalHours, 12);
    EXPECT_EQ(p->UpdatePolicyVersion, 1);
    // With the version at 1 the migration does nothing, so a later choice to turn updates off is
    // kept.
    p->AutomaticUpdates = false;
    EXPECT_FALSE(p->MigrateUpdatePolicy());
    EXPECT_FALSE(p->AutomaticUpdates);
}

} // namespace
} // namespace desktop
