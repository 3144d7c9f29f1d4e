#include "desktop/shell/ui_text.h"

#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "tests/support/read_file.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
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
    EXPECT_EQ(UiText::Keys().size(), 368);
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
    EXPECT_EQ(UiText::English("Oczekiwanie na pomiar zasobów…"), "Waiting for resource readings…");
    EXPECT_EQ(UiText::English("Przeciągnij tutaj komputer."), "Drag a computer here.");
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

// The string literals of a C++ source, adjacent pieces joined; comments and character literals
// are skipped. Escapes other than \" and \\ are kept as written: no Polish text uses them.
std::vector<std::string> stringLiterals(const std::string &source)
{
    std::vector<std::string> out;
    std::string current;
    bool joining = false; // only white space since the last literal ended
    for (std::size_t i = 0; i < source.size();) {
        const char c = source[i];
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
            i = i == std::string::npos ? source.size() : i;
            continue;
        }
        if (source.compare(i, 2, "/*") == 0) {
            i = source.find("*/", i + 2);
            i = i == std::string::npos ? source.size() : i + 2;
            continue;
        }
        if (c == '\'') {
            for (++i; i < source.size() && source[i] != '\''; ++i)
                i += source[i] == '\\' ? 1 : 0;
            ++i;
            continue;
        }
        if (c == '"' && i > 0 && source[i - 1] == 'R') {
            // A raw literal: R"delimiter( ... )delimiter", with no escapes inside.
            const std::size_t open = source.find('(', i);
            const std::string end = ")" + source.substr(i + 1, open - i - 1) + "\"";
            const std::size_t close = source.find(end, open);
            i = close == std::string::npos ? source.size() : close + end.size();
            joining = false;
            continue;
        }
        if (c == '"') {
            if (!joining && !current.empty()) {
                out.push_back(current);
                current.clear();
            }
            for (++i; i < source.size() && source[i] != '"'; ++i) {
                if (source[i] == '\\' && i + 1 < source.size()
                    && (source[i + 1] == '"' || source[i + 1] == '\\'))
                    ++i;
                current += source[i];
            }
            ++i;
            joining = true;
            continue;
        }
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
            joining = false;
        ++i;
    }
    if (!current.empty())
        out.push_back(current);
    return out;
}

bool hasPolishLetter(const std::string &text)
{
    for (const char *letter : {"ą", "ć", "ę", "ł", "ń", "ó", "ś", "ź", "ż", "Ą", "Ć", "Ę", "Ł", "Ń",
             "Ó", "Ś", "Ź", "Ż"}) {
        if (text.find(letter) != std::string::npos)
            return true;
    }
    return false;
}

TEST(UiTextSources, EveryPolishTextTheCodeShowsHasATableEntry)
{
    // Shown as they stand in both languages, by design: accessible names and literal labels of
    // the main window, the overwrite question built around a file name, the notice about the
    // language, and the installer's outcomes.
    const std::set<std::string> shownAsTheyStand = {
        "Więcej opcji",
        "Stan urządzeń",
        "Opcje urządzeń",
        "Nadpisać plik „",
        "Uruchom aplikację ponownie, aby zastosować język we wszystkich oknach.",
        "Instalacja nie została zakończona. Nie otrzymano szczegółowego wyniku instalatora; "
        "sprawdź diagnostykę.",
        "Istniejąca instalacja należy do innego konta Windows lub serwera. Uruchom aktualizację "
        "jako jej właściciel.",
        "Pliki instalatora są niekompletne lub mają nieprawidłowe sumy kontrolne. Pobierz pełną, "
        "aktualną paczkę.",
        "Instalator zakończył się bez potwierdzenia wyniku. Sprawdź diagnostykę i zabezpieczenia "
        "Windows.",
        "Instalacja usługi nie powiodła się. Etap i kod błędu zapisano w diagnostyce.",
        "Anulowano zatwierdzenie instalacji w Windows. Aby zainstalować usługę, uruchom instalację "
        "ponownie i zatwierdź UAC.",
        "Windows nie uruchomił instalatora z uprawnieniami administratora. Szczegóły zapisano w "
        "diagnostyce.",
        // The session window's reconnect status and button, the rail's devices tab without an
        // account, and the Android home button, which stay in Polish.
        "Połączenie zostało przerwane.",
        "Nie udało się przywrócić połączenia. Możesz spróbować ponownie.",
        "Ponowne łączenie…",
        "Ponowne łączenie… %1 s",
        "Ponowne łączenie… Czekam na obraz.",
        "Połącz ponownie",
        "Zaloguj się, aby synchronizować urządzenia.",
        // The chat panel's button for older messages.
        "Wcześniejsze wiadomości",
        "Ekran główny",
        // The question before a saved computer is removed, in Polish in both languages.
        "Usunąć komputer „",
        "” z listy?",
        // The agent installation's question and its notice, which have no English form.
        "Instalacja przerwie bieżące połączenia. Kontynuować?",
        "Aplikacja została zainstalowana. ID i hasło zostały zachowane.",
        // The file window's status line for a failed action, before the failure's message.
        "Nie udało się wykonać operacji. ",
        // The file window's texts that have no English form: the maximise tip, the delete
        // question and the file clipboards' messages.
        "Powiększ / przywróć",
        "Usunąć zaznaczone elementy (%1)?",
        "Dowiązania nie są kopiowane.",
        "Pliki skopiowane do schowka. Możesz wkleić je także w Eksploratorze.",
        "Pliki mają takie same nazwy. Skopiuj je osobno.",
        "Pliki pobrane. Przeciągnij zaznaczenie ponownie albo użyj Ctrl+C i Ctrl+V.",
        "Przeciąganie przerwane. Możesz użyć Ctrl+C i Ctrl+V.",
        "Poczekaj na zakończenie bieżącego transferu.",
        "Zaktualizuj aplikację na zdalnym komputerze, aby wklejać pliki do Eksploratora.",
        "Wybierz do 100 plików lub folderów o różnych nazwach.",
        // The session settings' reconnection time, with no English form.
        "Ponawiaj po zerwaniu połączenia",
        "Wyłączone",
        // The caption and the legend of a session's traffic chart.
        "Wykres połączenia · pobieranie / wysyłanie",
        "Niebieski: pobieranie · zielony: wysyłanie · ostatnie 120 pomiarów",
        // The session view's file clipboard status, which has no English form.
        "Przesyłanie plików…",
        "Pliki gotowe w schowku zdalnego komputera.",
        "Pliki skopiowane. Wklej je u siebie przez Ctrl+V.",
    };
    namespace fs = std::filesystem;
    const fs::path root = fs::path(HALCYRA_SOURCE_DIR) / "desktop";
    int files = 0;
    int texts = 0;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".cpp" || name.ends_with("_test.cpp")
            || name == "ui_text_table.cpp" || name == "test_support.cpp")
            continue;
        ++files;
        for (const std::string &text : stringLiterals(testsupport::ReadWholeFile(entry.path()))) {
            if (!hasPolishLetter(text) || shownAsTheyStand.count(text))
                continue;
            ++texts;
            EXPECT_FALSE(UiText::English(QString::fromStdString(text)).isEmpty())
                << entry.path().string() << ": \"" << text << "\" has no table entry";
        }
    }
    // The scan found the sources and the texts in them.
    EXPECT_GT(files, 20);
    EXPECT_GT(texts, 50);
}

} // namespace
} // namespace desktop
