// Sign-in, guests, the profile and its password vault, signal tokens, enrolment and
// diagnostics uploads.

#include "testbed/server/server_impl.h"

#include "internal/base/base64.h"
#include "internal/base/crypto.h"

namespace testbed {

namespace {

// Serves the account and guest parts of the testbed's REST API. routeAccount hands login and
// register to signInOrRegister, which ends in startSession issuing a session cookie and a CSRF
// token. Every other account path first passes admitSignedIn, which turns the cookie into
// ctx.session and ctx.user, checks the CSRF header and sets ctx.workspaceId. It then goes to the
// logout, vault, credential, signal-token and diagnostics handlers, with routeDirectory as the
// last resort. routeGuest does the same for guests with a guest cookie and the guest's own CSRF
// token, while enrol and hostDiagnostics stand apart and check a device id and secret from the
// body.
constexpr std::int64_t kSessionLifetime = 30 * 24 * 3600;
// Lifetimes are in seconds and are added to now(): a guest lasts 365 days (31,536,000 s), an
// account session 30 days (2,592,000 s).
constexpr std::int64_t kGuestLifetime = 365 * 24 * 3600;
// A diagnostics report, once base64-decoded, must begin with exactly this line, newline included.
constexpr std::string_view kReportHeader = "HALCYRA-DIAGNOSTICS-2\n";

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so text shorter than the prefix simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool validUsername(std::string_view name)
{
    // The name must be 1 to 64 bytes with no control characters, DEL or space; bytes of 0x80 and
    // up pass, because each char is read as unsigned.
    return !name.empty() && name.size() <= 64
        && std::none_of(name.begin(), name.end(),
            [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ' '; });
}

HttpReply ok()
{
    return HttpReply::json(200, {{"ok", true}});
}

HttpReply methodNotAllowed()
{
    return HttpReply::error(405, "METHOD_NOT_ALLOWED");
}

// Unsafe methods must carry the session's token; a wrong token is refused on any method.
std::optional<HttpReply> checkCsrf(const ApiContext &ctx, const std::string &expected)
{
    const QByteArray sent = ctx.request->header("x-csrf-token");
    const bool unsafe = ctx.method != "GET" && ctx.method != "HEAD";
    if (sent.isEmpty()) {
        if (unsafe)
            return HttpReply::error(403, "CSRF_DENIED", "X-CSRF-Token missing");
        return std::nullopt;
    }
    // The comparison runs in constant time, so its timing does not show how much of the token
    // matched; a wrong token is refused even on GET.
    if (!base::ConstantTimeEqual(sent.toStdString(), expected))
        return HttpReply::error(403, "CSRF_DENIED", "X-CSRF-Token does not match the session");
    return std::nullopt;
}

bool validCredential(const Value &body)
{
    // A credential must be an object whose numeric version equals 1 and whose iv and ciphertext
    // are non-empty text.
    return body.is_object() && body.value("version", Value()).is_number()
        && body["version"].get<double>() == 1 && !textOf(body, "iv").empty()
        && !textOf(body, "ciphertext").empty();
}

} // namespace

Value Server::Impl::signInAnswer(const User &user, const AccountSession &session) const
{
    // Login, register, the session check and the account change all answer with this shape; csrf
    // is what the client must send back as X-CSRF-Token.
    return {{"user", {{"id", user.id}, {"username", user.username}, {"admin", user.admin}}},
        {"csrf", session.csrf}, {"vault_salt", user.vaultSalt},
        {"vault_origins", user.vaultOrigins}, {"expires_at", session.expiresAt}};
}

HttpReply Server::Impl::startSession(const ApiContext &, User &user)
{
    // Both the session token and its CSRF token are fresh; if either cannot be made, the reply is
    // 500 and nothing is stored.
    auto token = newToken();
    auto csrf = newToken();
    if (!token || !csrf)
        return HttpReply::error(500, "STORAGE_ERROR");
    AccountSession session {*token, user.id, *csrf, now() + kSessionLifetime};
    // Sessions are appended and never merged, so one user can hold several live sessions at once.
    state.sessions.push_back(session);
    changed();
    HttpReply reply = HttpReply::json(200, signInAnswer(user, session));
    // The cookie's lifetime equals the session's; false picks the account cookie, as true in
    // routeGuest picks the guest one.
    reply.setHeader("Set-Cookie", setCookie(false, session.token, kSessionLifetime));
    return reply;
}

HttpReply Server::Impl::routeAccount(ApiContext &ctx)
{
    const std::string &path = ctx.path;
    const std::string &method = ctx.method;

    // Login and register come before admitSignedIn because the caller has no session yet.
    if (path == "/api/auth/login" || path == "/api/auth/register") {
        if (method != "POST")
            return methodNotAllowed();
        return signInOrRegister(ctx);
    }

    // Everything else needs a live sign-in.
    if (auto refused = admitSignedIn(ctx))
        return *refused;
    // admitSignedIn returns nothing only after setting ctx.user and ctx.session, so both can be
    // dereferenced from here on.
    User &user = *ctx.user;

    if (path == "/api/auth/logout") {
        if (method != "POST")
            return methodNotAllowed();
        // The token is copied first because ctx.session points into state.sessions, which the
        // erase below changes.
        const std::string token = ctx.session->token;
        std::erase_if(state.sessions, [&](const AccountSession &s) { return s.token == token; });
        // Event streams opened with this session are told auth_required and closed.
        expireSubscribers([&](const Subscriber &s) { return s.sessionToken == token; });
        changed();
        HttpReply reply = ok();
        // An empty value with lifetime 0 replaces the client's session cookie.
        reply.setHeader("Set-Cookie", setCookie(false, "", 0));
        return reply;
    }
    if (path == "/api/auth/session") {
        if (method != "GET")
            return methodNotAllowed();
        return HttpReply::json(200, signInAnswer(user, *ctx.session));
    }
    if (path == "/api/account") {
        if (method != "PATCH")
            return methodNotAllowed();
        return changeAccount(ctx, user);
    }
    if (path == "/api/account/vault/verify") {
        if (method != "POST")
            return methodNotAllowed();
        // The account password is asked for again before the encrypted vault records are handed
        // out.
        if (!base::ConstantTimeEqual(user.password, textOf(ctx.body, "password")))
            return HttpReply::error(401, "INVALID_CREDENTIALS");
        Value credentials = Value::array();
        for (const auto &[id, c] : user.credentials) {
            // The stored version as it is: a client must see a record it cannot read.
            credentials.push_back({{"id", id}, {"version", c.value("version", Value(1))},
                {"iv", textOf(c, "iv")}, {"ciphertext", textOf(c, "ciphertext")}});
        }
        return HttpReply::json(200,
            {{"salt", user.vaultSalt}, {"revision", std::to_string(user.vaultRevision)},
                {"credentials", credentials}, {"origins", user.vaultOrigins}});
    }
    if (startsWith(path, "/api/credentials/")) {
        // The device id is whatever follows the prefix; routeCredential checks it.
        return routeCredential(ctx, user);
    }
    if (path == "/api/sessions") {
        if (method != "POST")
            return methodNotAllowed();
        // The signal token is bound to this session's token as well as the user.
        return signalTokenFor(ctx, Principal {false, user.id, user.username, ctx.session->token});
    }
    if (path == "/api/client-errors") {
        if (method != "POST")
            return methodNotAllowed();
        return diagnosticsEvents(ctx, "account", {{"user_id", user.id}});
    }
    if (path == "/api/diagnostics") {
        if (method != "POST")
            return methodNotAllowed();
        return diagnosticsReport(ctx, "account");
    }
    bool handled = false;
    // routeDirectory sets handled, and only when it leaves it false does the path end in 404.
    HttpReply reply = routeDirectory(ctx, handled);
    if (handled)
        return reply;
    return HttpReply::error(404, "NOT_FOUND");
}

HttpReply Server::Impl::routeGuest(ApiContext &ctx)
{
    const std::string &path = ctx.path;
    const std::string &method = ctx.method;
    std::optional<std::string> token = cookie(*ctx.request, true);
    // An absent cookie or an unknown token both leave ctx.guest null.
    ctx.guest = token ? state.findGuest(*token) : nullptr;

    if (path == "/api/guest/session") {
        if (method != "POST")
            return methodNotAllowed();
        // A known guest keeps its cookie and token; anyone else becomes a new guest. The token
        // is not asked for here: a restarted core knows the cookie but not the token.
        HttpReply reply;
        if (!ctx.guest) {
            auto value = newToken();
            auto id = base::RandomHex(16);
            auto csrf = newToken();
            if (!value || !id || !csrf)
                return HttpReply::error(500, "STORAGE_ERROR");
            // The new guest's token, id and CSRF token are each random; the reply below then reads
            // them through ctx.guest.
            state.guests.push_back({*value, "guest_" + *id, *csrf});
            ctx.guest = &state.guests.back();
            changed();
        }
        // expires_at and the cookie's lifetime are counted from now on every call, so a returning
        // guest's cookie is renewed too.
        reply = HttpReply::json(200,
            {{"csrf", ctx.guest->csrf}, {"guest_id", ctx.guest->guestId},
                {"expires_at", now() + kGuestLifetime}});
        reply.setHeader("Set-Cookie", setCookie(true, ctx.guest->token, kGuestLifetime));
        return reply;
    }
    // Every other guest path needs a known guest and, on POST, its CSRF token.
    if (!ctx.guest)
        return HttpReply::error(401, "GUEST_REQUIRED");
    if (auto refused = checkCsrf(ctx, ctx.guest->csrf))
        return *refused;
    // The guest principal carries the guest id and the fixed display name "Guest".
    const Principal guest {true, ctx.guest->guestId, "Guest", ctx.guest->token};

    if (path == "/api/guest/devices/status") {
        if (method != "POST")
            return methodNotAllowed();
        return deviceStatus(ctx);
    }
    if (path == "/api/guest/sessions") {
        if (method != "POST")
            return methodNotAllowed();
        return signalTokenFor(ctx, guest);
    }
    if (path == "/api/guest/client-errors") {
        if (method != "POST")
            return methodNotAllowed();
        return diagnosticsEvents(ctx, "guest", {{"guest_id", guest.id}});
    }
    if (path == "/api/guest/diagnostics") {
        if (method != "POST")
            return methodNotAllowed();
        return diagnosticsReport(ctx, "guest");
    }
    return HttpReply::error(404, "NOT_FOUND");
}

HttpReply Server::Impl::signalTokenFor(ApiContext &ctx, const Principal &owner)
{
    const std::string device = textOf(ctx.body, "device_id");
    // A token is given only for a well-formed device id whose host is connected, meaning a nonzero
    // peer.
    if (!isDeviceId(device))
        return HttpReply::error(400, "INVALID_REQUEST", "device_id");
    auto host = hosts.find(device);
    if (host == hosts.end() || host->second.peer == 0)
        return HttpReply::error(404, "DEVICE_UNAVAILABLE");
    auto token = newToken();
    if (!token)
        return HttpReply::error(500, "STORAGE_ERROR");
    // Expired tokens are pruned each time one is issued; tokens live in signalTokens, not in
    // state, so no changed() follows.
    std::erase_if(signalTokens, [&](const auto &entry) { return entry.second.expiresAt <= now(); });
    signalTokens[*token] = {device, owner, now() + options.signalTokenLifetime.count()};
    return HttpReply::json(200, {{"signal_token", *token}});
}

HttpReply Server::Impl::diagnosticsEvents(ApiContext &ctx, const std::string &source, Value who)
{
    // events must be an array of at most 100 objects; a missing field gives null, which is
    // refused.
    const Value events = ctx.body.is_object() ? ctx.body.value("events", Value()) : Value();
    if (!events.is_array() || events.size() > 100
        || !std::all_of(events.begin(), events.end(), [](const Value &e) { return e.is_object(); }))
        return HttpReply::error(400, "INVALID_DIAGNOSTIC");
    // The caller's identity, its source and its events are kept together as one upload entry.
    who["source"] = source;
    who["events"] = events;
    uploads.push_back(who);
    return ok();
}

HttpReply Server::Impl::diagnosticsReport(ApiContext &ctx, const std::string &source)
{
    const std::string data = textOf(ctx.body, "data");
    // Checked before decoding, so a huge upload costs nothing.
    if (static_cast<std::int64_t>(data.size()) > (reportLimit + 2) / 3 * 4)
        return HttpReply::error(413, "DIAGNOSTIC_TOO_LARGE");
    auto decoded = base::Base64Decode(data);
    if (!decoded || !startsWith(*decoded, kReportHeader))
        return HttpReply::error(400, "INVALID_DIAGNOSTIC");
    // The check is repeated after decoding, because 1336 characters can still decode to up to 1002
    // bytes, above a limit of 1000.
    if (static_cast<std::int64_t>(decoded->size()) > reportLimit)
        return HttpReply::error(413, "DIAGNOSTIC_TOO_LARGE");
    auto id = base::RandomHex(16);
    if (!id)
        return HttpReply::error(500, "DIAGNOSTIC_STORAGE_FULL");
    // Only the report's size, SHA-256 and details are kept, not the decoded bytes.
    reports.push_back({{"id", *id}, {"source", source}, {"platform", textOf(ctx.body, "platform")},
        {"version", textOf(ctx.body, "version")}, {"bytes", decoded->size()},
        {"sha256", base::Sha256Hex(*decoded)}});
    return HttpReply::json(200, {{"ok", true}, {"id", *id}});
}

HttpReply Server::Impl::enrol(const net::HttpServerRequest &request)
{
    if (!request.header("content-type").startsWith("application/json"))
        return HttpReply::error(415, "INVALID_REQUEST", "Content-Type application/json");
    // The body only has to be a JSON object; none of its fields are read.
    auto body = base::json::Parse(request.body.toStdString());
    if (!body || !body->is_object())
        return HttpReply::error(400, "INVALID_REQUEST", "body must be a JSON object");
    std::string id;
    // Up to 100 draws, stopping at the first id not yet taken. Eight random bytes form n
    // big-endian, n % 10^12 keeps twelve digits, and zeros fill the left: a remainder of 42 gives
    // "000000000042".
    for (int attempt = 0; attempt < 100 && (id.empty() || state.findDevice(id)); ++attempt) {
        unsigned char bytes[8];
        if (!base::RandomBytes(bytes, sizeof bytes))
            return HttpReply::error(500, "STORAGE_ERROR");
        std::uint64_t n = 0;
        for (unsigned char b : bytes)
            n = n << 8 | b;
        id = std::to_string(n % 1000000000000ULL);
        id.insert(0, 12 - id.size(), '0');
    }
    auto secret = newToken();
    // If every draw collided, the id is still taken and enrolment fails with 500.
    if (!secret || state.findDevice(id))
        return HttpReply::error(500, "STORAGE_ERROR");
    state.devices.push_back({id, *secret, {}});
    changed();
    return HttpReply::json(
        201, {{"device_id", id}, {"device_secret", *secret}, {"server", requestOrigin(request)}});
}

HttpReply Server::Impl::hostDiagnostics(const net::HttpServerRequest &request)
{
    if (!request.header("content-type").startsWith("application/json"))
        return HttpReply::error(415, "INVALID_REQUEST", "Content-Type application/json");
    auto body = base::json::Parse(request.body.toStdString());
    if (!body || !body->is_object())
        return HttpReply::error(400, "INVALID_DIAGNOSTIC");
    const std::string deviceId = textOf(*body, "device_id");
    Device *device = state.findDevice(deviceId);
    // A missing device and a wrong secret both give 401.
    if (!device || !base::ConstantTimeEqual(device->secret, textOf(*body, "device_secret")))
        return HttpReply::error(401, "AUTH_REQUIRED");
    // diagnosticsEvents reads only the body, so a context holding just the body is enough.
    ApiContext ctx;
    ctx.body = std::move(*body);
    return diagnosticsEvents(ctx, "host", {{"device_id", deviceId}});
}

// POST /api/auth/login and /api/auth/register.
HttpReply Server::Impl::signInOrRegister(ApiContext &ctx)
{
    const std::string &path = ctx.path;
    const std::string username = textOf(ctx.body, "username");
    const std::string password = textOf(ctx.body, "password");
    if (path == "/api/auth/login") {
        User *user = state.findUserByName(username);
        // An unknown name and a wrong password get the same 401.
        if (!user || !base::ConstantTimeEqual(user->password, password))
            return HttpReply::error(401, "INVALID_CREDENTIALS");
        return startSession(ctx, *user);
    }
    // Register checks the name and password, refuses a name already in use with 409, and makes a
    // user who is not an admin.
    if (!validUsername(username) || !validAccountPassword(password))
        return HttpReply::error(400, "INVALID_ACCOUNT");
    if (state.findUserByName(username))
        return HttpReply::error(409, "ACCOUNT_UNAVAILABLE");
    User *user = addUser(username, password, false);
    if (!user)
        return HttpReply::error(500, "STORAGE_ERROR");
    return startSession(ctx, *user);
}

User *Server::Impl::addUser(const std::string &username, const std::string &password, bool admin)
{
    // The user id and the vault salt both come from newToken; a failure returns null and stores no
    // user.
    auto id = newToken();
    auto salt = newToken();
    if (!id || !salt)
        return nullptr;
    User user;
    user.id = *id;
    user.username = username;
    user.password = password;
    user.admin = admin;
    user.vaultSalt = *salt;
    // changed() is not called here; startSession calls it once the session is stored.
    state.users.push_back(std::move(user));
    return &state.users.back();
}

// PATCH /api/account: a new name, and a new password with the vault sealed again.
HttpReply Server::Impl::changeAccount(ApiContext &ctx, User &user)
{
    // The current password is required even for a rename.
    if (!base::ConstantTimeEqual(user.password, textOf(ctx.body, "current_password")))
        return HttpReply::error(401, "INVALID_CREDENTIALS");
    const std::string username = textOf(ctx.body, "username");
    const std::string newPassword = textOf(ctx.body, "new_password");
    // username is always required, so a password-only change must resend the current name.
    if (!validUsername(username))
        return HttpReply::error(400, "INVALID_ACCOUNT");
    // Keeping one's own name is allowed; only a name held by another user is refused.
    if (User *other = state.findUserByName(username); other && other != &user)
        return HttpReply::error(409, "ACCOUNT_UNAVAILABLE");
    const bool hasVault = ctx.body.contains("vault") && ctx.body["vault"].is_object();
    // A new password needs a vault sealed again under it; a vault sent without a new password is
    // checked, but only a new password stores it.
    if (!newPassword.empty() && (!validAccountPassword(newPassword) || !hasVault))
        return HttpReply::error(400, "INVALID_ACCOUNT");
    std::map<std::string, Value> resealed;
    std::string newSalt;
    if (hasVault) {
        const Value &vault = ctx.body["vault"];
        // The revision must match the stored one, so a vault changed since the client read it, for
        // example by a credential PUT or DELETE, gives 409.
        if (textOf(vault, "revision") != std::to_string(user.vaultRevision))
            return HttpReply::error(409, "ACCOUNT_CHANGED");
        newSalt = textOf(vault, "salt");
        const Value credentials = vault.value("credentials", Value());
        if (newSalt.empty() || !(credentials.is_array() || credentials.is_null()))
            return HttpReply::error(400, "INVALID_ACCOUNT");
        // Null credentials count as none, which fits only a vault that holds none.
        for (const Value &c : credentials.is_array() ? credentials : Value::array()) {
            const std::string id = textOf(c, "id");
            if (!isDeviceId(id) || !validCredential(c))
                return HttpReply::error(400, "INVALID_ACCOUNT");
            // Records are keyed by device id, so a duplicate id leaves fewer entries than were
            // sent.
            resealed[id] = {{"version", 1}, {"iv", textOf(c, "iv")},
                {"ciphertext", textOf(c, "ciphertext")}, {"vault_salt", newSalt}};
        }
        // The resealed set must be as large as the stored one: with two stored credentials,
        // sending two records with the same id leaves one entry and gives 409.
        if (resealed.size() != user.credentials.size())
            return HttpReply::error(409, "ACCOUNT_CHANGED");
    }
    user.username = username;
    if (!newPassword.empty()) {
        user.password = newPassword;
        user.vaultSalt = newSalt;
        user.credentials = std::move(resealed);
        // The new salt, the records and a bumped revision replace the old vault together.
        ++user.vaultRevision;
    }
    changed();
    return HttpReply::json(200, signInAnswer(user, *ctx.session));
}

// /api/credentials/<device>: one saved credential of the vault.
HttpReply Server::Impl::routeCredential(ApiContext &ctx, User &user)
{
    const std::string &path = ctx.path;
    const std::string &method = ctx.method;
    // "/api/credentials/" is 17 characters, so the rest of the path is the device id.
    const std::string device = path.substr(17);
    if (!isDeviceId(device))
        return HttpReply::error(400, "CREDENTIAL_NOT_FOUND", "device id");
    if (method == "GET") {
        auto it = user.credentials.find(device);
        if (it == user.credentials.end())
            return HttpReply::error(404, "CREDENTIAL_NOT_FOUND");
        return HttpReply::json(200, it->second);
    }
    if (method == "PUT") {
        if (!validCredential(ctx.body))
            return HttpReply::error(400, "INVALID_REQUEST", "credential");
        // A record must be sealed under the current vault salt, so one made before a password
        // change gets 409.
        if (textOf(ctx.body, "vault_salt") != user.vaultSalt)
            return HttpReply::error(409, "ACCOUNT_CHANGED", "vault_salt");
        // The stored record is rebuilt with version 1 and the current salt, whatever other fields
        // were sent.
        user.credentials[device] = {{"version", 1}, {"iv", textOf(ctx.body, "iv")},
            {"ciphertext", textOf(ctx.body, "ciphertext")}, {"vault_salt", user.vaultSalt}};
        ++user.vaultRevision;
        changed();
        return ok();
    }
    if (method == "DELETE") {
        // erase returns how many entries it removed, so 0 means nothing was stored for that
        // device.
        if (user.credentials.erase(device) == 0)
            return HttpReply::error(404, "CREDENTIAL_NOT_FOUND");
        ++user.vaultRevision;
        changed();
        return ok();
    }
    return methodNotAllowed();
}

// Finds the caller's account session, checks its CSRF token and picks the workspace; an answer
// when the request is refused.
std::optional<HttpReply> Server::Impl::admitSignedIn(ApiContext &ctx)
{
    const std::string &path = ctx.path;
    const std::string &method = ctx.method;
    // With no cookie, an unknown session or an expired one, ctx.user stays null; expired sessions
    // are ignored here, not removed.
    if (auto token = cookie(*ctx.request, false)) {
        ctx.session = state.findSession(*token);
        if (ctx.session && ctx.session->expiresAt <= now())
            ctx.session = nullptr;
        if (ctx.session)
            ctx.user = state.findUser(ctx.session->userId);
    }
    if (!ctx.user)
        return HttpReply::error(401, "AUTH_REQUIRED");
    // The session check is how a client learns the session's current token, so a stale token
    // is no reason to refuse it.
    const bool sessionCheck = path == "/api/auth/session" && method == "GET";
    if (auto refused = checkCsrf(ctx, ctx.session->csrf); refused && !sessionCheck)
        return refused;
    const std::string workspace = ctx.request->header("x-workspace-id").toStdString();
    // A requested workspace must be a valid id in which the user has a role; with no header the
    // user's own id is used, where roleIn gives admin.
    if (!workspace.empty()) {
        if (!isWorkspaceId(workspace) || roleIn(*ctx.user, workspace).empty())
            return HttpReply::error(403, "WORKSPACE_DENIED");
        ctx.workspaceId = workspace;
    } else {
        ctx.workspaceId = ctx.user->id;
    }
    return std::nullopt;
}

} // namespace testbed
