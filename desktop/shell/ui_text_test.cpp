#include "desktop/shell/ui_text.h"

#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <atomic>
#include <thread>
#include <vector>

namespace desktop {
namespace {

class UiTextTest : public ::testing::Test
{
protected:
    void SetUp() override { DesktopPreferences::ResetForTesting(); }
    void TearDown() override
    {
        DesktopPreferences::ResetForTesting();
        QLocale::setDefault(QLocale::c());
    }
    static void language(const char *l) { DesktopPreferences::Current().Language = l; }
};

TEST_F(UiTextTest, KeyVectors)
{
    EXPECT_EQ(UiText::Key("Ten komputer"), QString("Text54DC76DAD597"));
    // SHA-256 of nothing begins e3b0c44298fc.
    EXPECT_EQ(UiText::Key(""), QString("TextE3B0C44298FC"));
    EXPECT_NE(UiText::Key("Ten komputer"), UiText::Key("Ten komputer "));
    language("en");
    EXPECT_EQ(UiText::Key("Ten komputer"), QString("Text54DC76DAD597")) << "same in every language";
}

TEST_F(UiTextTest, GetFollowsTheEffectiveLanguage)
{
    language("pl");
    EXPECT_EQ(UiText::Get("Tak"), QString("Tak"));
    language("en");
    EXPECT_EQ(UiText::Get("Tak"), QString("Yes"));
    EXPECT_EQ(UiText::Get("Powtórz hasło"), QString("Confirm password"))
        << "the later setting stands";
    EXPECT_EQ(UiText::Get("Przenieś do"), QString("Move to"));
    EXPECT_EQ(UiText::Get("tak"), QString("tak"));
    EXPECT_EQ(UiText::Get("Tak "), QString("Tak "));
    EXPECT_EQ(UiText::Get("Nie ma tego w tabeli"), QString("Nie ma tego w tabeli"));

    language("auto");
    QLocale::setDefault(QLocale(QLocale::Polish, QLocale::Poland));
    EXPECT_EQ(UiText::Get("Tak"), QString("Tak"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(UiText::Get("Tak"), QString("Yes"));
}

TEST_F(UiTextTest, OtherThreadsFollowTheInterfaceThreadWithoutTouchingThePreferences)
{
    testing::PrivateHome home;
    language("en");
    EXPECT_EQ(UiText::Get("Tak"), QString("Yes"));
    // Preferences not loaded yet, whose file says Polish: only the interface thread reads them.
    DesktopPreferences::ResetForTesting();
    DesktopPreferences::Current().Language = "pl";
    DesktopPreferences::Save();
    DesktopPreferences::ResetForTesting();
    const auto fromWorker = [] {
        QString text;
        std::thread([&text] { text = UiText::Get("Tak"); }).join();
        return text;
    };
    EXPECT_EQ(fromWorker(), QString("Yes"));
    EXPECT_EQ(UiText::Get("Tak"), QString("Tak"));
    EXPECT_EQ(fromWorker(), QString("Tak"));
}

TEST_F(UiTextTest, CallsFromManyThreadsWhileTheLanguageChanges)
{
    std::atomic<bool> wrong {false};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&wrong] {
            for (int n = 0; n < 20000; ++n) {
                const QString text = UiText::Get("Tak");
                if (text != "Tak" && text != "Yes")
                    wrong = true;
            }
        });
    }
    for (int n = 0; n < 2000; ++n) {
        language(n % 2 ? "en" : "pl");
        EXPECT_EQ(UiText::Get("Tak"), QString(n % 2 ? "Yes" : "Tak"));
    }
    for (auto &w : workers)
        w.join();
    EXPECT_FALSE(wrong);
    language("en");
    (void)UiText::Get("Tak");
    std::thread([] { EXPECT_EQ(UiText::Get("Tak"), QString("Yes")); }).join();
}

TEST_F(UiTextTest, EveryPolishTextHasEnglish)
{
    EXPECT_EQ(UiText::Keys().size(), 357);
    for (const QString &key : UiText::Keys()) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(UiText::English(key).trimmed().isEmpty());
    }
    EXPECT_EQ(UiText::English("Działa już inna paczka Halcyra Remote. Ta paczka nie wymaga "
                              "instalacji.\n\nW zasobniku przy zegarze kliknij ikonę Halcyra "
                              "Remote i wybierz „Zamknij aplikację”. Zamknięcie samego okna "
                              "tylko je chowa.\n\nNastępnie kliknij „Ponów próbę”, aby "
                              "uruchomić tę paczkę."),
        QString("Another Halcyra Remote build is running. This package does not require "
                "installation.\n\nOpen the Halcyra Remote tray icon next to the clock and choose "
                "Quit application. Closing the window only hides it.\n\nThen click Retry to "
                "start this package."));
}

TEST_F(UiTextTest, InitializePublishesEveryEntryAndTheNamedResources)
{
    language("en");
    ResourceDictionary resources;
    UiText::Initialize(resources);
    EXPECT_EQ(resources.size(), 4 + UiText::Keys().size());
    EXPECT_EQ(resources.value("SupportThisComputer"), QString("This computer"));
    EXPECT_EQ(resources.value("Text54DC76DAD597"), QString("This computer"));
    EXPECT_EQ(resources.value("RemoteDeviceIdLabel"), QString("Remote device ID"));
    EXPECT_EQ(resources.value(UiText::Key("Zamknij aplikację")), QString("Quit application"));

    language("pl");
    ResourceDictionary polish;
    UiText::Initialize(polish);
    EXPECT_EQ(polish.value("SupportYourId"), QString("Twoje ID"));
    EXPECT_EQ(polish.value(UiText::Key("Łączenie…")), QString("Łączenie…"));
}

} // namespace
} // namespace desktop
