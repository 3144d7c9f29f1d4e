/*
 * Keeps one user's signed-in state for a single server origin and sends its REST calls. Every call
 * goes through request. It checks the path, adds Origin, JSON, workspace and CSRF headers, and
 * sends through exchangeCapped with a capped answer. It maps error answers to codes and hands a
 * 2xx body to a reader, wiping body and answer bytes when it returns. Login sets user, CSRF token
 * and vault salt, derives the vault key, then calls rememberSession. Close wipes this state and
 * gives the HTTP client a fresh cookie jar.
 */
#include "internal/desktopcore/account.h"

#include "internal/base/origin.h"
#include "internal/base/secret_json.h"
#include "internal/clientdiag/http_exchange.h"
#include "internal/desktopcore/account_answers.h"
#include "internal/desktopcore/patterns.h"
#include "internal/net/http_client.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QUrl>

#include <array>

namespace desktopcore {

using base::json::Value;

namespace {

// Server codes that reach the caller unchanged; any other error answer becomes HTTP_<status>.
constexpr std::array<std::string_view, 22> kPassThroughCodes = {
    "ACCESS_DENIED",
    "ACCOUNT_CHANGED",
    "ACCOUNT_UNAVAILABLE",
    "ADMIN_REQUIRED",
    "AUTH_REQUIRED",
    "CONTACT_INVALID",
    "CONTACT_LIMIT",
    "CREDENTIAL_NOT_FOUND",
    "CSRF_DENIED",
    "DEVICE_BUSY",
    "DIAGNOSTIC_STORAGE_FULL",
    "GUEST_REQUIRED",
    "HOST_PAUSED",
    "INVALID_ACCOUNT",
    "INVALID_CREDENTIALS",
    "INVALID_DIAGNOSTIC",
    "INVITATION_INVALID",
    "LOGIN_FAILED",
    "RATE_LIMITED",
    "SESSION_NOT_FOUND",
    "STORAGE_ERROR",
    "WORKSPACE_DENIED",
};

// Linear scan of the 22 codes. An empty code, as when the answer has no "error" field, is not
// among them and becomes HTTP_<status>.
bool isPassThrough(std::string_view code)
{
    for (std::string_view known : kPassThroughCodes) {
        if (code == known)
            return true;
    }
    return false;
}

// Prefix matches for contacts, team and workspace/ paths, exact matches for the other two:
// "/api/sessions/7" gets no workspace header.
bool carriesWorkspace(std::string_view path)
{
    return path.starts_with("/api/contacts") || path.starts_with("/api/team")
        || path.starts_with("/api/workspace/") || path == "/api/sessions"
        || path == "/api/devices/usage";
}

// A map from device id to flag, as the device status answer carries them.
base::Status readFlags(simdjson::dom::element element, std::map<std::string, bool> &out)
{
    // Cleared first, so a null field yields an empty map, which holdsTrue reads as false for every
    // device.
    out.clear();
    if (element.is_null())
        return {};
    simdjson::dom::object object;
    if (element.get(object) != simdjson::SUCCESS)
        return base::fail("json: not an object");
    for (simdjson::dom::key_value_pair field : object) {
        bool flag = false;
        // One non-boolean value fails the whole answer, not just that device's entry.
        if (field.value.get(flag) != simdjson::SUCCESS)
            return base::fail("json: not a boolean");
        out[std::string(field.key)] = flag;
    }
    return {};
}

bool holdsTrue(const std::map<std::string, bool> &flags, const std::string &device)
{
    auto it = flags.find(device);
    return it != flags.end() && it->second;
}

} // namespace

base::Error APIError(int status, std::string code)
{
    return base::Error::httpStatus(status, std::move(code));
}

// Matches only errors built by APIError, by code: IsAPIError(e, "RATE_LIMITED") holds for a 429
// answer carrying that code.
bool IsAPIError(const base::Error &error, std::string_view code)
{
    return error.kind() == base::ErrorKind::HttpStatus && error.text() == code;
}

base::Result<std::unique_ptr<Account>> Account::NewAccount(
    std::string origin, AccountOptions options)
{
    // The origin is checked before any object exists, so NewAccount never builds an Account for an
    // origin ValidateServer rejects.
    if (auto valid = base::ValidateServer(origin); !valid)
        return base::fail(valid.error());
    return std::unique_ptr<Account>(new Account(std::move(origin), std::move(options)));
}

// m_clock and m_protection read m_options after it is moved into, which needs m_options declared
// before them. Each falls back to the system one when left null.
Account::Account(std::string origin, AccountOptions options)
    : m_origin(std::move(origin))
    , m_options(std::move(options))
    , m_clock(m_options.clock ? m_options.clock : &base::SystemClock())
    , m_protection(m_options.protection ? m_options.protection : &platform::SystemDataProtection())
    , m_jar(std::make_shared<QNetworkCookieJar>())
    , m_http(std::make_unique<net::HttpClient>())
{
    // The client gets a raw pointer while m_jar keeps ownership, which is why the destructor drops
    // the client first.
    m_http->setCookieJar(m_jar.get());
}

Account::~Account()
{
    Close();
    // The client goes before the jars it may still point at.
    m_http.reset();
}

void Account::setSessionStore(std::shared_ptr<accountSessionStore> store)
{
    m_sessionStore = std::move(store);
}

void Account::setGuestStore(std::shared_ptr<guestCredentialStore> store)
{
    m_guestStore = std::move(store);
}

void Account::setLocalStore(std::shared_ptr<localContactStore> store)
{
    m_localStore = std::move(store);
}

std::int64_t Account::nowSeconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(m_clock->now().time_since_epoch())
        .count();
}

// A limit of zero or less means the default: limitOr(0ms) gives m_options.requestLimit.
std::chrono::milliseconds Account::limitOr(std::chrono::milliseconds limit) const
{
    return limit.count() > 0 ? limit : m_options.requestLimit;
}

// --- REST ------------------------------------------------------------------------------------

QCoro::Task<base::Status> Account::request(base::CancellationToken ctx, QByteArray method,
    std::string path, std::optional<std::string> body, AnswerReader answer,
    std::chrono::milliseconds limit)
{
    // Moved out so WipeOnExit wipes the body on every exit from the coroutine, the early returns
    // included.
    std::string encoded = body ? std::move(*body) : std::string();
    WipeOnExit wipeBody {encoded};
    // Example: "/api/x?y=1" or "/apix" fails before any header is built.
    if (!path.starts_with("/api/") || path.find_first_of("?#\\") != std::string::npos)
        co_return base::fail("invalid API path");

    net::HttpRequest req;
    req.method = method;
    req.url = QUrl(QString::fromStdString(m_origin + path));
    req.headers.append(qMakePair(QByteArray("Origin"), QByteArray::fromStdString(m_origin)));
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    if (!m_workspace.empty() && carriesWorkspace(path))
        req.headers.append(
            qMakePair(QByteArray("X-Workspace-ID"), QByteArray::fromStdString(m_workspace)));
    // Guest paths carry the guest token and every other path the signed-in one; an empty token
    // sends no header.
    const std::string &token = path.starts_with("/api/guest/") ? m_guestCsrf : m_csrf;
    if (!token.empty())
        req.headers.append(qMakePair(QByteArray("X-CSRF-Token"), QByteArray::fromStdString(token)));
    // The transport keeps shared copies of the body (Qt's implicit sharing): zeroing it in place
    // when the call returns wipes them all.
    QByteArray sent;
    struct WipeSent
    {
        QByteArray &bytes;
        ~WipeSent() { base::wipeShared(bytes); }
    } wipeSent {sent};
    if (body) {
        sent = QByteArray(encoded.data(), qsizetype(encoded.size()));
        req.body = sent;
#ifdef HALCYRA_TESTING
        if (m_options.bodySentForTesting)
            m_options.bodySentForTesting(sent);
#endif
    }

    auto exchanged = co_await clientdiag::exchangeCapped(
        *m_http, std::move(req), kMaxAnswerBytes, ctx, QDeadlineTimer(limitOr(limit)));
    // A status of 0 counts as a network failure even when the exchange itself returned.
    if (!exchanged || exchanged->status == 0)
        co_return base::fail("NETWORK_ERROR");
    QByteArray &text = exchanged->body;
    struct WipeAnswer
    {
        QByteArray &text;
        ~WipeAnswer() { base::wipe(text); }
    } wipeAnswer {text};
    // Rejected before any parsing, so a body cut at kMaxAnswerBytes is never read as JSON.
    if (exchanged->truncated)
        co_return base::fail("INVALID_RESPONSE");

    const int status = exchanged->status;
    const std::string_view view(text.constData(), std::size_t(text.size()));
    if (status < 200 || status > 299) {
        // Checked before the error body is read: a 413 on a path ending in /diagnostics gets this
        // code whatever the server sent.
        if (status == 413 && path.ends_with("/diagnostics"))
            co_return base::fail(APIError(status, "DIAGNOSTIC_TOO_LARGE"));
        std::string code;
        (void)base::json::ReadSecretJson(view, [&code](simdjson::dom::element root) {
            base::json::RecordReader r;
            r.field("error", code);
            return r.read(root);
        });
        if (isPassThrough(code))
            co_return base::fail(APIError(status, code));
        co_return base::fail(APIError(status, "HTTP_" + std::to_string(status)));
    }
    // No reader or an empty 2xx body is success with nothing read; a reader's failure is wrapped
    // as INVALID_RESPONSE.
    if (!answer || text.isEmpty())
        co_return base::Status();
    if (auto bound = base::json::ReadSecretJson(view, answer); !bound)
        co_return base::fail(base::Error::wrap("INVALID_RESPONSE", bound.error()));
    co_return base::Status();
}

QCoro::Task<base::Result<Value>> Account::requestValue(base::CancellationToken ctx,
    QByteArray method, std::string path, std::optional<std::string> body)
{
    Value value;
    // Captures value by reference; the coroutine frame keeps it alive across the awaited request.
    AnswerReader reader = [&value](simdjson::dom::element root) -> base::Status {
        auto converted = base::json::ToValue(root);
        if (!converted)
            return base::fail(converted.error());
        value = std::move(*converted);
        return {};
    };
    auto status = co_await request(
        std::move(ctx), std::move(method), std::move(path), std::move(body), std::move(reader));
    if (!status)
        co_return base::fail(status.error());
    co_return value;
}

// --- sign-in ---------------------------------------------------------------------------------

void Account::setSignedIn(const SignInAnswer &answer)
{
    m_id = answer.user.id;
    m_name = answer.user.username;
    // The old token is wiped before the new one is copied in.
    base::wipe(m_csrf);
    m_csrf = answer.csrf;
    m_salt = answer.vaultSalt;
    m_origins = answer.vaultOrigins;
}

void Account::setKey(base::SecureBytes key)
{
    m_key = std::move(key); // the old key's bytes are wiped by the move
}

base::Result<const base::SecureBytes *> Account::gcm() const
{
    // A key of any other length, including the empty one left by Close or by Login before
    // derivation, gives AUTH_REQUIRED.
    if (m_key.size() != kVaultKeyBytes)
        return base::fail("AUTH_REQUIRED");
    return &m_key;
}

QCoro::Task<std::string> Account::ownRole(base::CancellationToken ctx, std::string fallback)
{
    std::vector<accounts::Workspace> list;
    // On failure the fallback is returned; otherwise the role comes from the workspace whose id
    // equals the user's id, the last one if several match.
    auto status = co_await request(
        std::move(ctx), "GET", "/api/workspaces", std::nullopt, workspaceListReader(list));
    if (!status)
        co_return fallback;
    std::string role = fallback;
    for (const accounts::Workspace &w : list) {
        if (w.id == m_id)
            role = w.role;
    }
    co_return role;
}

QCoro::Task<base::Result<Value>> Account::Login(
    base::CancellationToken ctx, std::string name, std::string password, bool registerAccount)
{
    WipeOnExit wipePassword {password};
    SignInAnswer answer;
    std::string body = encodeTexts({{"username", name}, {"password", password}});
    auto status
        = co_await request(ctx, "POST", registerAccount ? "/api/auth/register" : "/api/auth/login",
            std::move(body), answer.reader());
    if (!status)
        co_return base::fail(status.error());

    // The key is cleared before the new user's state is set, so a failed derivation leaves no old
    // key beside the new id. setSignedIn must run first because derivation reads m_id and m_salt.
    m_key.clear();
    setSignedIn(answer);
    auto key = co_await DeriveVaultKeyAsync(password, m_id, m_salt, m_options.vaultIterations);
    if (!key)
        co_return base::fail(key.error());
    setKey(std::move(**key));
    if (!rememberSession(answer.expiresAt))
        co_return base::fail("SESSION_STORAGE_ERROR");

    // The role lookup cannot fail the login: on any error the role is empty.
    const std::string role = co_await ownRole(ctx, std::string());
    co_return Value {
        {"id", m_id}, {"name", m_name}, {"role", role}, {"server_admin", answer.user.admin}};
}

QCoro::Task<base::Result<Value>> Account::LookupDevice(
    base::CancellationToken ctx, std::string device)
{
    if (!IsDeviceId(device))
        co_return base::fail("INVALID_DEVICE");
    // Without a sign-in this first sets up a guest and uses the guest path.
    auto path = co_await sessionPath(ctx, "devices/status");
    if (!path)
        co_return base::fail(path.error());

    std::string body;
    base::json::Writer w(body);
    w.beginObject();
    w.key("ids");
    w.beginArray();
    w.string(device);
    w.endArray();
    w.endObject();

    std::map<std::string, bool> devices, paused, busy;
    AnswerReader reader = [&](simdjson::dom::element root) {
        base::json::RecordReader r;
        r.field("devices", [&](simdjson::dom::element e) { return readFlags(e, devices); })
            .field("paused", [&](simdjson::dom::element e) { return readFlags(e, paused); })
            .field("busy", [&](simdjson::dom::element e) { return readFlags(e, busy); });
        return r.read(root);
    };
    auto status = co_await request(ctx, "POST", *path, std::move(body), std::move(reader));
    if (!status)
        co_return base::fail(status.error());
    // Checks in this order: a device listed as both paused and busy gives HOST_PAUSED, and one not
    // true in devices gives DEVICE_UNAVAILABLE whatever the other maps say.
    if (!holdsTrue(devices, device))
        co_return base::fail("DEVICE_UNAVAILABLE");
    if (holdsTrue(paused, device))
        co_return base::fail("HOST_PAUSED");
    if (holdsTrue(busy, device))
        co_return base::fail("DEVICE_BUSY");
    co_return Value {{"device", device}, {"available", true}};
}

QCoro::Task<base::Result<std::string>> Account::sessionPath(
    base::CancellationToken ctx, std::string tail)
{
    // Example: "devices/status" becomes "/api/devices/status" when signed in, else
    // "/api/guest/devices/status", which request pairs with the guest CSRF token.
    if (signedIn())
        co_return "/api/" + tail;
    if (auto guest = co_await EnsureGuest(std::move(ctx)); !guest)
        co_return base::fail(guest.error());
    co_return "/api/guest/" + tail;
}

void Account::Close()
{
    // Called by the destructor and by Logout; tokens and saved guest data are wiped, not just
    // cleared.
    m_key.clear();
    base::wipe(m_csrf);
    m_id.clear();
    m_name.clear();
    base::wipe(m_guestCsrf);
    base::wipe(m_guestSaved);
    m_guestLoaded = false;
    m_workspace.clear();
    // The client lets go of the old jar before it may go: Qt reads the jar it replaces. A
    // reader or an upload that still uses the old jar keeps it alive through its own share.
    auto jar = std::make_shared<QNetworkCookieJar>();
    if (m_http)
        m_http->setCookieJar(jar.get());
    m_jar = std::move(jar);
}

QCoro::Task<base::Status> Account::Logout(base::CancellationToken ctx)
{
    // The server's answer does not matter: the session ends here either way.
    (void)co_await request(ctx, "POST", "/api/auth/logout", std::string("{}"));
    // If forgetting the stored session fails, that error returns before Close, so the in-memory
    // sign-in stays.
    if (auto forgotten = forgetSession(); !forgotten)
        co_return forgotten;
    Close();
    co_return base::Status();
}

// --- cookies ---------------------------------------------------------------------------------

std::string Account::cookieValue(const std::string &name) const
{
    std::string value;
    const QByteArray wanted = QByteArray::fromStdString(name);
    // Reads the cookies the jar would send to the origin's root; with several of one name the last
    // wins, and none gives an empty string.
    for (const QNetworkCookie &cookie :
        m_jar->cookiesForUrl(QUrl(QString::fromStdString(m_origin) + "/"))) {
        if (cookie.name() == wanted)
            value = cookie.value().toStdString();
    }
    return value;
}

void Account::putCookie(const std::string &name, const std::string &value, std::int64_t expires)
{
    QNetworkCookie cookie(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    cookie.setPath("/");
    // Secure only for an https origin; expires of zero or less leaves a session cookie with no
    // expiry date.
    cookie.setSecure(m_origin.starts_with("https:"));
    cookie.setHttpOnly(true);
    if (expires > 0)
        cookie.setExpirationDate(QDateTime::fromSecsSinceEpoch(expires, Qt::UTC));
    m_jar->setCookiesFromUrl({cookie}, QUrl(QString::fromStdString(m_origin) + "/"));
}

} // namespace desktopcore
