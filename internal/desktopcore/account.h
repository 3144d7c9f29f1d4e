#pragma once

// The core's client of the server's REST interface for one origin: sign-in and registration,
// remembered and guest sessions, the device password vault, contacts (on the server or, signed
// out, in a protected local list), the management commands and the directory-events reader.
//
// Every call to "/api/..." goes through request(), which fixes the headers (Origin,
// Content-Type, X-CSRF-Token, X-Workspace-ID where it belongs), refuses paths with a query, a
// fragment or a backslash, caps answers at 2 MiB and maps error answers to codes: the server's
// own codes that pass through, "HTTP_<status>" for the rest (both as APIError), and
// "NETWORK_ERROR" / "INVALID_RESPONSE" when no usable answer came.
//
// Ownership and threads: one Account per core, owned by the core and used only by its worker
// (the thread that made it, which runs a Qt event loop); no lock guards its fields. Two other
// tasks on that thread share its cookie jar: the directory-events reader (with the jar the
// account held when the reader started) and the diagnostics upload (through http()). Key
// derivation runs on a pool thread, so the worker's event loop keeps running meanwhile.
//
// Secrets (passwords, the vault key, tokens, encoded bodies and answers) are wiped as soon as
// they are no longer needed.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/secure_bytes.h"
#include "internal/desktopcore/account_stores.h"
#include "internal/desktopcore/request.h"
#include "internal/desktopcore/vault_crypto.h"
#include "internal/platform/data_protection.h"

#include <QByteArray>
#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QNetworkCookieJar;

namespace net {
class HttpClient;
}

namespace desktopcore {

inline constexpr qsizetype kMaxAnswerBytes = 2097152;

// The error of a server answer: its code (a pass-through server code, "HTTP_<status>" or
// "DIAGNOSTIC_TOO_LARGE") is the text. Two are equal when their codes are.
base::Error APIError(int status, std::string code);
bool IsAPIError(const base::Error &error, std::string_view code);

struct AccountOptions
{
    base::Clock *clock = nullptr; // the system clock when null
    int vaultIterations = kVaultIterations;
    std::chrono::milliseconds requestLimit {20000};
    // The wait of the directory-events reader before it connects again.
    std::chrono::milliseconds eventsRetry {5000};
    platform::DataProtection *protection = nullptr; // the system's when null
    std::string configRoot; // the roaming folder of the stores; platform::configHome() when empty
#ifdef HALCYRA_TESTING
    // Sees each request body as it is handed to the transport (a shared copy of it).
    std::function<void(const QByteArray &body)> bodySentForTesting;
#endif
};

using EmitFunction = std::function<bool(const base::json::Value &)>;

class Account
{
public:
    // Fails with the error of ValidateServer for an origin that is not acceptable.
    static base::Result<std::unique_ptr<Account>> NewAccount(
        std::string origin, AccountOptions options = {});
    ~Account();
    Account(const Account &) = delete;
    Account &operator=(const Account &) = delete;

    const std::string &origin() const { return m_origin; }
    // Empty while signed out.
    const std::string &userId() const { return m_id; }
    const std::string &userName() const { return m_name; }
    const std::string &csrf() const { return m_csrf; }
    const std::string &guestCsrf() const { return m_guestCsrf; }
    const std::string &workspace() const { return m_workspace; }
    bool signedIn() const { return !m_id.empty(); }
    // The client that carries the account's cookies (the diagnostics upload sends through it).
    net::HttpClient &http() { return *m_http; }
    QNetworkCookieJar *cookieJar() const { return m_jar.get(); }

    // Without a session store nothing is remembered.
    void setSessionStore(std::shared_ptr<accountSessionStore> store);
    void setGuestStore(std::shared_ptr<guestCredentialStore> store);
    void setLocalStore(std::shared_ptr<localContactStore> store);

    // --- REST ----------------------------------------------------------------------------------

    // Binds a 2xx answer's body; not called for an empty body.
    using AnswerReader = std::function<base::Status(simdjson::dom::element)>;
    // body: JSON text, wiped when the call returns. limit 0: the client's 20 s.
    QCoro::Task<base::Status> request(base::CancellationToken ctx, QByteArray method,
        std::string path, std::optional<std::string> body = std::nullopt, AnswerReader answer = {},
        std::chrono::milliseconds limit = {});
    // The server's answer as it is: any JSON value, null for an empty body.
    QCoro::Task<base::Result<base::json::Value>> requestValue(base::CancellationToken ctx,
        QByteArray method, std::string path, std::optional<std::string> body = std::nullopt);

    // --- sign-in -------------------------------------------------------------------------------

    // {id, name, role, server_admin}. A failed sign-in changes nothing.
    QCoro::Task<base::Result<base::json::Value>> Login(
        base::CancellationToken ctx, std::string name, std::string password, bool registerAccount);
    // {device, available: true}, or INVALID_DEVICE, DEVICE_UNAVAILABLE, HOST_PAUSED, DEVICE_BUSY.
    QCoro::Task<base::Result<base::json::Value>> LookupDevice(
        base::CancellationToken ctx, std::string device);
    // "/api/<tail>" signed in, else "/api/guest/<tail>" after renewing the guest session.
    QCoro::Task<base::Result<std::string>> sessionPath(
        base::CancellationToken ctx, std::string tail);
    // Signed out, no guest session, new empty cookie jar; the stores stay.
    void Close();
    // Tells the server, clears the remembered sign-in (its failure is returned and the account
    // stays signed in), then Close().
    QCoro::Task<base::Status> Logout(base::CancellationToken ctx);

    // --- password vault ------------------------------------------------------------------------

    // The associated data of a sealed password: ["<record label>", origin, user id, device].
    std::string aad(std::string_view origin, std::string_view device) const;
    QCoro::Task<base::Status> SavePassword(
        base::CancellationToken ctx, std::string device, std::string password);
    // The stored password of a device: from the server's vault when signed in, else from the
    // local contacts.
    QCoro::Task<base::Result<std::string>> Password(
        base::CancellationToken ctx, std::string device);
    // Renames the account and, with a new password, re-seals every stored password under the
    // new key in the same request. {id, name, server_admin}.
    QCoro::Task<base::Result<base::json::Value>> ChangeProfile(base::CancellationToken ctx,
        std::string name, std::string currentPassword, std::string newPassword);

    // --- remembered and guest sessions ---------------------------------------------------------

    // expiry 0: the expiry last remembered.
    base::Status rememberSession(std::int64_t expiry);
    base::Status forgetSession();
    // null when there is nothing to restore, else {id, name, role, server_admin}.
    QCoro::Task<base::Result<base::json::Value>> RestoreSession(base::CancellationToken ctx);
    QCoro::Task<base::Status> RefreshSession(base::CancellationToken ctx);
    QCoro::Task<base::Status> EnsureGuest(
        base::CancellationToken ctx, std::chrono::milliseconds limit = {});

    // --- contacts ------------------------------------------------------------------------------

    base::Result<std::vector<localContact>> localContacts();
    QCoro::Task<base::Result<base::json::Value>> Contacts(base::CancellationToken ctx);
    base::Status saveLocalContact(std::string_view device, std::string_view name,
        std::string_view password, bool withPassword);
    base::Status deleteLocalContact(std::string_view device);

    // --- management ----------------------------------------------------------------------------

    static bool isManagementCommand(std::string_view command);
    // The request's copy of password and value is wiped when the command ends.
    QCoro::Task<base::Result<base::json::Value>> management(
        base::CancellationToken ctx, Request req);

    // --- directory events ----------------------------------------------------------------------

    // Starts the reader for the selected workspace (or the user's own) and returns its stop
    // function. A followed id that is not a workspace id is never put into a URL: the reader
    // then ends at once.
    std::function<void()> directoryEvents(base::CancellationToken ctx, EmitFunction emit);
    // True while the reader last started runs: false once it was stopped or ended by itself
    // (a 401 ends it).
    bool directoryEventsRunning() const;
    // The readers started that have not ended yet, stopped ones included: each token is
    // cancelled once its reader has ended and closed its connection. A reader ends through the
    // event loop, so the loop must run until then.
    std::vector<base::CancellationToken> directoryEventReadersLeft();

private:
    Account(std::string origin, AccountOptions options);

    struct SignInAnswer;
    // The vault key, or AUTH_REQUIRED while the account holds none (signed out).
    base::Result<const base::SecureBytes *> gcm() const;
    QCoro::Task<base::Result<SignInAnswer>> sessionCheck(base::CancellationToken ctx);
    // The role of the user's own workspace, or fallback when none matches or the list fails.
    QCoro::Task<std::string> ownRole(base::CancellationToken ctx, std::string fallback);
    void setSignedIn(const SignInAnswer &answer);
    void setKey(base::SecureBytes key);
    std::string cookieValue(const std::string &name) const;
    void putCookie(const std::string &name, const std::string &value, std::int64_t expires);
    guestCredentialStore &guestStore();
    localContactStore &localStore();
    std::int64_t nowSeconds() const;
    std::chrono::milliseconds limitOr(std::chrono::milliseconds limit) const;

    std::string m_origin;
    AccountOptions m_options;
    base::Clock *m_clock;
    platform::DataProtection *m_protection;
    std::shared_ptr<QNetworkCookieJar> m_jar;
    std::unique_ptr<net::HttpClient> m_http;

    std::string m_csrf;
    std::string m_id;
    std::string m_name;
    std::string m_salt;
    std::vector<std::string> m_origins;
    base::SecureBytes m_key;

    std::shared_ptr<guestCredentialStore> m_guestStore;
    std::string m_guestCsrf;
    std::string m_guestSaved;
    bool m_guestLoaded = false;

    std::string m_workspace;

    std::shared_ptr<accountSessionStore> m_sessionStore;
    std::int64_t m_sessionExpires = 0;

    std::shared_ptr<localContactStore> m_localStore;

    // Of the reader last started; the reader cancels it when it ends.
    std::optional<base::CancellationToken> m_eventsToken;
    // Of every reader not seen ended yet; each is cancelled once its reader has ended.
    std::vector<base::CancellationToken> m_eventReadersDone;
};

} // namespace desktopcore
