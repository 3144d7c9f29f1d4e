/*
 * Turns a core error code into the text shown to the user, and a command into the label for the
 * operation that failed, using two constant tables that are searched in order. A code row marked
 * translated goes through UiText::Get; the other rows are returned as written in every language.
 * Unknown codes fall back to a default text passed through t, and unknown commands to the label
 * "Operacja". CoreException stores only the code and the command and builds its texts on each
 * call, so they follow the language current at that moment.
 */
#include "desktop/shell/core_exception.h"

#include "desktop/shell/ui_text.h"

#include <string_view>

namespace desktop {
namespace {

// One row of the code table. The code is matched exactly, with no change of case.
struct CodeText
{
    std::string_view code;
    const char *text;
    bool translated; // through the English table
};

// Installation texts stay Polish in both languages: they point at Windows-side steps whose
// wording support staff match against.
constexpr CodeText kCodeTexts[] = {
    {"AUTH_REQUIRED", "Zaloguj się ponownie.", true},
    {"DEVICE_BUSY", "Ten komputer jest już połączony.", true},
    {"DEVICE_UNAVAILABLE", "Komputer jest niedostępny. Sprawdź ID i czy agent jest uruchomiony.",
        true},
    {"DIAGNOSTIC_STORAGE_FULL",
        "Skrzynka diagnostyki jest pełna. Zapisz plik i przekaż go pomocy technicznej.", true},
    {"DIAGNOSTIC_TOO_LARGE",
        "Serwer odrzucił rozmiar logu. Zapisz plik i spróbuj ponownie po aktualizacji serwera.",
        true},
    {"EXISTING_SERVICE_UNAVAILABLE",
        "Agent jest zainstalowany, ale usługa nie odpowiada. Uruchom ją lub napraw instalację.",
        true},
    {"GUEST_STORAGE_ERROR",
        "Nie udało się zapisać dostępu gościnnego. Odblokuj systemowy magazyn kluczy i spróbuj "
        "ponownie.",
        true},
    {"HOST_APPROVAL_TIMEOUT", "Komputer nie zatwierdził połączenia.", true},
    {"HOST_ATTACHMENT_UNAVAILABLE", "Nie udało się połączyć z lokalnym agentem.", true},
    {"HOST_PAUSED", "Udostępnianie na tym komputerze jest wstrzymane.", true},
    {"INSTALLATION_NOT_COMPLETED",
        "Instalacja nie została zakończona. Nie otrzymano szczegółowego wyniku instalatora; "
        "sprawdź diagnostykę.",
        false},
    {"INSTALL_OWNER_MISMATCH",
        "Istniejąca instalacja należy do innego konta Windows lub serwera. Uruchom aktualizację "
        "jako jej właściciel.",
        false},
    {"INSTALL_PAYLOAD_INVALID",
        "Pliki instalatora są niekompletne lub mają nieprawidłowe sumy kontrolne. Pobierz pełną, "
        "aktualną paczkę.",
        false},
    {"INSTALL_RESULT_MISSING",
        "Instalator zakończył się bez potwierdzenia wyniku. Sprawdź diagnostykę i zabezpieczenia "
        "Windows.",
        false},
    {"INSTALL_SERVICE_FAILED",
        "Instalacja usługi nie powiodła się. Etap i kod błędu zapisano w diagnostyce.", false},
    {"INSTALL_SERVICE_REQUIRED", "Autostart wymaga zainstalowania usługi agenta.", true},
    {"INSTALL_STAGE_FAILED",
        "Instalacja usługi nie powiodła się. Etap i kod błędu zapisano w diagnostyce.", false},
    {"INSTALL_UAC_CANCELLED",
        "Anulowano zatwierdzenie instalacji w Windows. Aby zainstalować usługę, uruchom "
        "instalację ponownie i zatwierdź UAC.",
        false},
    {"INSTALL_UAC_FAILED",
        "Windows nie uruchomił instalatora z uprawnieniami administratora. Szczegóły zapisano w "
        "diagnostyce.",
        false},
    {"INVALID_CREDENTIALS", "Sprawdź nazwę konta i hasło.", true},
    {"INVALID_DEVICE", "Wpisz 12-cyfrowe ID komputera.", false},
    {"INVALID_DIAGNOSTIC",
        "Nie można wysłać tego logu. Zapisz plik i przekaż go pomocy technicznej.", true},
    {"LOCAL_CONTACT_STORAGE_ERROR",
        "Nie można odczytać lub zapisać lokalnych kontaktów. Sprawdź systemowy magazyn kluczy i "
        "uprawnienia.",
        true},
    {"NATIVE_BUNDLE_INVALID", "Sprawdź kompletność paczki aplikacji.", true},
    {"NATIVE_BUNDLE_MISSING", "Sprawdź kompletność paczki aplikacji.", true},
    {"NATIVE_CLIENT_NOT_VERIFIED_ON_PLATFORM",
        "Natywny silnik sterowania nie został jeszcze zweryfikowany na tym systemie.", true},
    {"PASSWORD_REQUIRED", "Wpisz hasło zdalnego komputera.", true},
    {"PORTABLE_ENROLL_FAILED",
        "Nie można zarejestrować komputera. Sprawdź połączenie z serwerem; program ponowi próbę.",
        true},
    {"PORTABLE_IDENTITY_UNAVAILABLE",
        "Nie można odczytać danych tego komputera. Nie usuwaj ich; sprawdź log diagnostyczny.",
        true},
    {"PORTABLE_STATE_WRITE_FAILED",
        "Nie można zapisać danych komputera w profilu użytkownika. Sprawdź uprawnienia i wolne "
        "miejsce.",
        true},
    {"RATE_LIMITED", "Zbyt wiele prób. Spróbuj ponownie za chwilę.", true},
    {"SESSION_STORAGE_ERROR",
        "Nie można zapamiętać sesji konta. Odblokuj systemowy magazyn kluczy i spróbuj ponownie.",
        true},
    {"UPDATE_NOT_NEWER", "Aplikacja jest aktualna.", true},
    {"UPDATE_NOT_VERIFIED", "Nie udało się zweryfikować aktualizacji. Nic nie zainstalowano.",
        true},
    {"UPDATE_UNAVAILABLE", "Nie można teraz sprawdzić aktualizacji. Spróbuj później.", true},
    {"VAULT_LOCKED", "Wpisz hasło zdalnego komputera.", true},
};

// The text for a code with no row, an empty code included.
constexpr const char *kDefaultText
    = "Nie udało się wykonać operacji. Sprawdź połączenie i spróbuj ponownie.";

struct CommandLabel
{
    std::string_view command;
    const char *label;
};

// Commands without a row get the generic label. Both session-history commands share one label.
constexpr CommandLabel kLabels[] = {
    {"contacts", "Pobranie listy urządzeń"},
    {"presence", "Odświeżenie dostępności urządzeń"},
    {"sessions", "Pobranie historii połączeń"},
    {"global-sessions", "Pobranie historii połączeń"},
    {"device-metrics", "Pobranie pomiarów urządzeń"},
    {"update-check", "Sprawdzenie aktualizacji"},
};

} // namespace

CoreException::CoreException(std::string code, std::string command)
    : m_code(std::move(code))
    , m_command(std::move(command))
{ }

// Returns the first row that matches. For example, INVALID_DEVICE is not translated, so the Polish
// text comes back unchanged, while VAULT_LOCKED goes through UiText::Get. PASSWORD_REQUIRED and
// VAULT_LOCKED share one text.
QString CoreException::PublicMessageFor(const std::string &code)
{
    for (const auto &row : kCodeTexts) {
        if (row.code == code) {
            const QString text = QString::fromUtf8(row.text);
            return row.translated ? UiText::Get(text) : text;
        }
    }
    // Reached for any code not in the table; the default text is passed through t, unlike the
    // untranslated rows.
    return t(kDefaultText);
}

// Labels found in the table go through t; the fallback goes through UiText::Get.
QString CoreException::OperationLabelFor(const std::string &command)
{
    for (const auto &row : kLabels) {
        if (row.command == command)
            return t(row.label);
    }
    return UiText::Get(QStringLiteral("Operacja"));
}

QString CoreException::PublicMessage() const
{
    return PublicMessageFor(m_code);
}

// For example, code RATE_LIMITED with command "contacts" gives the contacts label, ": ", then the
// rate-limit text.
QString CoreException::OperationMessage() const
{
    return OperationLabelFor(m_command) + QStringLiteral(": ") + PublicMessage();
}

} // namespace desktop
