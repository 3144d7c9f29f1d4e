// Remembered sign-ins (the session cookie and the vault key, kept across restarts of the core)
// and the guest session of a signed-out user.

#include "internal/desktopcore/account.h"
#include "internal/desktopcore/account_answers.h"
#include "internal/desktopcore/vault_crypto.h"
#include "internal/identity/identity.h"

namespace desktopcore {

using base::json::Value;

namespace {

// Required length of the account cookie, the guest cookie and the CSRF tokens; any other length is
// refused.
constexpr std::size_t kTokenChars = 43;

} // namespace

// Writes the cookie token from the jar, the vault key, the id, the name and the salt. It fails
// with SESSION_STORAGE_ERROR when the token or key has the wrong length or the expiry has already
// passed.
base::Status Account::rememberSession(std::int64_t expiry)
{
    // With no store, remembering is skipped and reported as success.
    if (!m_sessionStore)
        return {};
    const base::Error refused("SESSION_STORAGE_ERROR");
    std::string token = cookieValue(accountCookieName(m_origin));
    WipeOnExit wipeToken {token};
    if (token.size() != kTokenChars || m_key.size() != kVaultKeyBytes)
        return base::fail(refused);
    // With m_sessionExpires 5000 and a clock of 4000, passing 0 saves with 5000; at a clock of
    // 5000 the check below refuses.
    if (expiry == 0)
        expiry = m_sessionExpires;
    if (nowSeconds() >= expiry)
        return base::fail(refused);
    // Set before Save, so the new expiry is kept even if writing fails.
    m_sessionExpires = expiry;
    accountSession session;
    session.ID = m_id;
    session.Name = m_name;
    session.Salt = m_salt;
    session.Token = token;
    session.Key = Base64RawEncode(m_key.view());
    session.Expires = expiry;
    return m_sessionStore->Save(m_origin, session);
}

// Writes a record marked Cleared instead of deleting the file; the store's Load then reports a
// missing file.
base::Status Account::forgetSession()
{
    if (!m_sessionStore)
        return {};
    accountSession cleared;
    cleared.Cleared = true;
    return m_sessionStore->Save(m_origin, cleared);
}

QCoro::Task<base::Result<Account::SignInAnswer>> Account::sessionCheck(base::CancellationToken ctx)
{
    SignInAnswer answer;
    auto status = co_await request(
        std::move(ctx), "GET", "/api/auth/session", std::nullopt, answer.reader());
    if (!status)
        co_return base::fail(status.error());
    co_return answer;
}

QCoro::Task<base::Result<Value>> Account::RestoreSession(base::CancellationToken ctx)
{
    if (!m_sessionStore)
        co_return Value();
    auto stored = m_sessionStore->Load(m_origin);
    // A missing file means nothing was remembered; any other load error is reported as storage
    // trouble.
    if (!stored) {
        if (identity::isMissingFile(stored.error()))
            co_return Value();
        co_return base::fail("SESSION_STORAGE_ERROR");
    }
    auto decoded = Base64RawDecode(stored->Key);
    // A failed decode leaves the key empty, which the length test below rejects.
    base::SecureBytes key(decoded ? std::string_view(*decoded) : std::string_view());
    if (decoded)
        base::wipe(*decoded);
    // A broken or expired record is dropped and treated as nothing to restore, not as an error.
    if (key.size() != kVaultKeyBytes || stored->Token.size() != kTokenChars || stored->ID.empty()
        || nowSeconds() >= stored->Expires) {
        (void)forgetSession();
        co_return Value();
    }

    // The token must be in the jar before the check, because the request carries it as the cookie.
    putCookie(accountCookieName(m_origin), stored->Token, stored->Expires);
    auto answer = co_await sessionCheck(ctx);
    if (!answer) {
        // Close resets the jar so the stored token does not linger. Only AUTH_REQUIRED forgets the
        // record; other errors keep it for a later try.
        Close();
        if (answer.error() == "AUTH_REQUIRED") {
            (void)forgetSession();
            co_return Value();
        }
        // Kept for the next start: the server may only be out of reach.
        co_return base::fail(answer.error());
    }
    // The stored key was remembered with this user and salt, so a session that now names others no
    // longer fits it.
    if (answer->user.id != stored->ID || answer->vaultSalt != stored->Salt
        || answer->csrf.size() != kTokenChars) {
        Close();
        (void)forgetSession();
        co_return base::fail("SESSION_STORAGE_ERROR");
    }

    // Order matters: rememberSession reads m_id, m_name, m_salt and m_key, so both setSignedIn and
    // setKey must come first.
    setSignedIn(*answer);
    m_sessionExpires = answer->expiresAt;
    setKey(std::move(key));
    if (!rememberSession(answer->expiresAt)) {
        Close();
        co_return base::fail("SESSION_STORAGE_ERROR");
    }
    // Falls back to "member", so a failed workspace list never fails the restore.
    const std::string role = co_await ownRole(ctx, "member");
    co_return Value {
        {"id", m_id}, {"name", m_name}, {"role", role}, {"server_admin", answer->user.admin}};
}

// Only AUTH_REQUIRED from the server signs out; network and other errors leave the account signed
// in. A changed user, salt or CSRF token ends the session.
QCoro::Task<base::Status> Account::RefreshSession(base::CancellationToken ctx)
{
    if (!signedIn())
        co_return base::fail("AUTH_REQUIRED");
    auto answer = co_await sessionCheck(std::move(ctx));
    if (!answer) {
        if (answer.error() == "AUTH_REQUIRED") {
            (void)forgetSession();
            Close();
        }
        co_return base::fail(answer.error());
    }
    if (answer->user.id == m_id && answer->vaultSalt == m_salt && answer->csrf == m_csrf)
        co_return rememberSession(answer->expiresAt);
    (void)forgetSession();
    Close();
    co_return base::fail("AUTH_REQUIRED");
}

QCoro::Task<base::Status> Account::EnsureGuest(
    base::CancellationToken ctx, std::chrono::milliseconds limit)
{
    const std::string cookieName = guestCookieName(m_origin);
    // Puts the stored guest cookie into the jar at most once per account, so the server can renew
    // that session.
    if (!m_guestLoaded) {
        auto stored = guestStore().Load(m_origin);
        if (!stored && !identity::isMissingFile(stored.error()))
            co_return base::fail("GUEST_STORAGE_ERROR");
        if (stored) {
            putCookie(cookieName, *stored, 0);
            base::wipe(*stored);
        }
        // Set even when no file exists, so a missing file is not looked for again.
        m_guestLoaded = true;
    }

    std::string csrf;
    AnswerReader reader = [&csrf](simdjson::dom::element root) {
        base::json::RecordReader r;
        r.field("csrf", csrf);
        return r.read(root);
    };
    WipeOnExit wipeCsrf {csrf};
    auto status = co_await request(
        std::move(ctx), "POST", "/api/guest/session", std::string("{}"), std::move(reader), limit);
    if (!status)
        co_return status;
    // The CSRF token and the cookie the server left in the jar must both have the token length.
    if (csrf.size() != kTokenChars)
        co_return base::fail("INVALID_RESPONSE");
    std::string value = cookieValue(cookieName);
    WipeOnExit wipeValue {value};
    if (value.size() != kTokenChars)
        co_return base::fail("INVALID_RESPONSE");
    // The store is written only when the cookie differs from the value last saved.
    if (value != m_guestSaved) {
        if (!guestStore().Save(m_origin, value))
            co_return base::fail("GUEST_STORAGE_ERROR");
        base::wipe(m_guestSaved);
        m_guestSaved = value;
    }
    // The guest CSRF token changes only after every check and the save have passed.
    base::wipe(m_guestCsrf);
    m_guestCsrf = csrf;
    co_return base::Status();
}

// Creates the protected store on first use, with the account's protection and config root, when
// none was set.
guestCredentialStore &Account::guestStore()
{
    if (!m_guestStore)
        m_guestStore = std::make_shared<protectedGuestStore>(*m_protection, m_options.configRoot);
    return *m_guestStore;
}

} // namespace desktopcore
