/*
 * Checks how CoreException turns core error codes into user text and into the "label: text"
 * notice, in Polish and in English. Each test resets DesktopPreferences and sets Language on the
 * shared current preferences before it builds exceptions. A code's text in one language is then
 * compared with its text in the other. SCOPED_TRACE names the code in each table row, so a failing
 * row shows which code broke.
 */
#include "desktop/shell/core_exception.h"

#include "desktop/shell/desktop_preferences.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

class CoreExceptionTest : public ::testing::Test
{
protected:
    // The reset runs in SetUp as well as TearDown. After a reset, the next Current() reloads from
    // the preferences file, so a language left by any earlier code cannot change these results.
    void SetUp() override { DesktopPreferences::ResetForTesting(); }
    void TearDown() override { DesktopPreferences::ResetForTesting(); }
    // Writes into the process-wide preferences that the messages depend on. Nothing is saved to
    // disk.
    static void language(const char *l) { DesktopPreferences::Current().Language = l; }
};

TEST_F(CoreExceptionTest, PublicMessagesInPolish)
{
    language("pl");
    struct Case
    {
        const char *code;
        const char *text;
    };
    // Several codes share one text, such as VAULT_LOCKED and PASSWORD_REQUIRED. The lookup is
    // case-sensitive: "vault_locked" and the empty code both fall back to the OPERATION_FAILED
    // text.
    const Case cases[] = {
        {"AUTH_REQUIRED", "Zaloguj się ponownie."},
        {"VAULT_LOCKED", "Wpisz hasło zdalnego komputera."},
        {"PASSWORD_REQUIRED", "Wpisz hasło zdalnego komputera."},
        {"NATIVE_BUNDLE_MISSING", "Sprawdź kompletność paczki aplikacji."},
        {"NATIVE_BUNDLE_INVALID", "Sprawdź kompletność paczki aplikacji."},
        {"INSTALL_SERVICE_FAILED",
            "Instalacja usługi nie powiodła się. Etap i kod błędu zapisano w diagnostyce."},
        {"INSTALL_STAGE_FAILED",
            "Instalacja usługi nie powiodła się. Etap i kod błędu zapisano w diagnostyce."},
        {"INVALID_DEVICE", "Wpisz 12-cyfrowe ID komputera."},
        {"OPERATION_FAILED",
            "Nie udało się wykonać operacji. Sprawdź połączenie i spróbuj ponownie."},
        {"vault_locked", "Nie udało się wykonać operacji. Sprawdź połączenie i spróbuj ponownie."},
        {"", "Nie udało się wykonać operacji. Sprawdź połączenie i spróbuj ponownie."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Only the code matters for PublicMessage. The command is used by OperationMessage.
        EXPECT_EQ(CoreException(c.code, "login").PublicMessage(), QString::fromUtf8(c.text));
    }
}

TEST_F(CoreExceptionTest, EnglishExceptForTextsKeptInPolish)
{
    language("en");
    EXPECT_EQ(CoreException("DEVICE_BUSY", "connect").PublicMessage(),
        QString("This computer is already connected."));
    EXPECT_EQ(CoreException("OPERATION_FAILED", "x").PublicMessage(),
        QString("The operation failed. Check the connection and try again."));
    // These codes keep their Polish text, so with "en" they must give exactly what "pl" gives.
    const char *polishOnly[]
        = {"INVALID_DEVICE", "INSTALLATION_NOT_COMPLETED", "INSTALL_OWNER_MISMATCH",
            "INSTALL_PAYLOAD_INVALID", "INSTALL_RESULT_MISSING", "INSTALL_SERVICE_FAILED",
            "INSTALL_STAGE_FAILED", "INSTALL_UAC_CANCELLED", "INSTALL_UAC_FAILED"};
    for (const char *code : polishOnly) {
        SCOPED_TRACE(code);
        // The English text is read first and then compared with the Polish one. The language is
        // set back to "en" so the next code starts in English again.
        const QString english = CoreException(code, "x").PublicMessage();
        language("pl");
        EXPECT_EQ(english, CoreException(code, "x").PublicMessage());
        language("en");
    }
}

TEST_F(CoreExceptionTest, EveryTranslatedCodeHasEnglish)
{
    // A text marked for translation but missing from the table would stay Polish.
    const char *translated[] = {"AUTH_REQUIRED", "DEVICE_BUSY", "DEVICE_UNAVAILABLE",
        "DIAGNOSTIC_STORAGE_FULL", "DIAGNOSTIC_TOO_LARGE", "EXISTING_SERVICE_UNAVAILABLE",
        "GUEST_STORAGE_ERROR", "HOST_APPROVAL_TIMEOUT", "HOST_ATTACHMENT_UNAVAILABLE",
        "HOST_PAUSED", "INSTALL_SERVICE_REQUIRED", "INVALID_CREDENTIALS", "INVALID_DIAGNOSTIC",
        "LOCAL_CONTACT_STORAGE_ERROR", "NATIVE_BUNDLE_INVALID", "NATIVE_BUNDLE_MISSING",
        "NATIVE_CLIENT_NOT_VERIFIED_ON_PLATFORM", "PASSWORD_REQUIRED", "PORTABLE_ENROLL_FAILED",
        "PORTABLE_IDENTITY_UNAVAILABLE", "PORTABLE_STATE_WRITE_FAILED", "RATE_LIMITED",
        "SESSION_STORAGE_ERROR", "UPDATE_NOT_NEWER", "UPDATE_NOT_VERIFIED", "UPDATE_UNAVAILABLE",
        "VAULT_LOCKED", "UNKNOWN"};
    // Polish is read first and English second, and they must differ. An English entry identical to
    // the Polish text fails too.
    for (const char *code : translated) {
        SCOPED_TRACE(code);
        language("pl");
        const QString polish = CoreException(code, "x").PublicMessage();
        language("en");
        EXPECT_NE(CoreException(code, "x").PublicMessage(), polish);
    }
}

TEST_F(CoreExceptionTest, OperationMessages)
{
    language("pl");
    // A known command gets its label before ": " and the code's text.
    EXPECT_EQ(CoreException("AUTH_REQUIRED", "contacts").OperationMessage(),
        QString("Pobranie listy urządzeń: Zaloguj się ponownie."));
    EXPECT_EQ(CoreException("OPERATION_FAILED", "presence").OperationMessage(),
        QString("Odświeżenie dostępności urządzeń: Nie udało się wykonać operacji. Sprawdź "
                "połączenie i spróbuj ponownie."));
    EXPECT_EQ(CoreException("RATE_LIMITED", "global-sessions").OperationMessage(),
        QString("Pobranie historii połączeń: Zbyt wiele prób. Spróbuj ponownie za chwilę."));
    // Command labels are case-sensitive. "Contacts" is not recognised and gets the generic Polish
    // label.
    EXPECT_EQ(CoreException("RATE_LIMITED", "Contacts").OperationMessage(),
        QString("Operacja: Zbyt wiele prób. Spróbuj ponownie za chwilę."));
    language("en");
    // English labels come from the same lookup once the language is "en".
    EXPECT_EQ(CoreException("UPDATE_UNAVAILABLE", "update-check").OperationMessage(),
        QString("Checking for updates: Cannot check for updates now. Try later."));
}

} // namespace
} // namespace desktop
