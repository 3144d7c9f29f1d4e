// The REST contract of the testbed server: header, cookie and token rules, sign-in, guests,
// the vault, saved computers with their event stream, enrolment and diagnostics.

#include "testbed/server/server_test_support.h"

#include "internal/base/base64.h"

#include <QTcpSocket>

namespace testbed::testing {
namespace {

class RestTest : public ServerFixture
{
protected:
    void SetUp() override { startServer(); }
};

// Builds a table of requests that differ in one header, cookie, token or workspace at a time,
// sends each one and compares the status and error code. Together the cases show the order of
// checks: a wrong or missing Origin fails with 403 even on routes that need no sign-in, while a
// missing cookie fails with 401.
TEST_F(RestTest, HeaderCookieAndTokenRules)
{
    // One account sign-in and one guest are made up front and reused by every case. Their cookies
    // and tokens are combined crosswise below, so that an account token can be sent with a guest
    // cookie and the reverse.
    const Login demo = login("demo", "demo-password");
    const Login visitor = guest();
    ASSERT_FALSE(demo.cookie.isEmpty());
    // Real tokens are 43 characters long, and Token::Wrong is built with the same length, so the
    // wrong-token cases differ from valid ones only in content.
    ASSERT_EQ(demo.csrf.size(), 43u);

    // Origin::Ours sends the fixture's origin, Origin::None leaves the header out, and
    // Origin::Foreign sends another site's origin.
    enum class Origin { Ours, None, Foreign };
    // Cookie::OtherName sends the account cookie under its "__Host-" name, which a plain-HTTP
    // server refuses with AUTH_REQUIRED.
    enum class Cookie { Account, Guest, None, OtherName };
    enum class Token { Account, Guest, None, Wrong };
    // An empty error string goes with the success statuses, so r.error() is expected to be empty
    // there. The json flag defaults to true, so only the 415 case needs to turn off the
    // Content-Type header.
    struct Case
    {
        const char *name;
        QByteArray method;
        QByteArray path;
        Value body;
        Origin origin;
        Cookie cookie;
        Token token;
        QByteArray workspace;
        int status;
        const char *error;
        bool json = true;
    };
    // own is the demo account's workspace id and team is the shared team workspace. foreign has
    // the length of a real id but belongs to nobody, while the literal "team" is the malformed
    // case.
    const QByteArray own = QByteArray::fromStdString(kDemoId);
    const QByteArray team = QByteArray::fromStdString(kTeamId);
    const QByteArray foreign(43, 'x');
    // The contact body is valid for PUT /api/contacts, and the ids body is valid for the guest
    // status route; keeping the bodies valid isolates the header rules.
    const Value contact = {{"id", "123456789012"}, {"name", "Reception"}};
    const Value ids = {{"ids", {"123456789012"}}};
    // The workspace header gets 400 on account-level and guest routes that take none, and 403 when
    // it names a workspace the user may not use. The session check answers 200 with no token or a
    // wrong one, but a wrong token on another read fails. In the team workspace the demo user is
    // only a member, so the usage route answers ADMIN_REQUIRED.
    const Case cases[] = {
        {"all right", "GET", "/api/contacts", nullptr, Origin::Ours, Cookie::Account,
            Token::Account, "", 200, ""},
        {"no origin", "GET", "/api/contacts", nullptr, Origin::None, Cookie::Account,
            Token::Account, "", 403, "CSRF_DENIED"},
        {"foreign origin", "GET", "/api/contacts", nullptr, Origin::Foreign, Cookie::Account,
            Token::Account, "", 403, "CSRF_DENIED"},
        {"no cookie", "GET", "/api/contacts", nullptr, Origin::Ours, Cookie::None, Token::Account,
            "", 401, "AUTH_REQUIRED"},
        {"https cookie name on http", "GET", "/api/contacts", nullptr, Origin::Ours,
            Cookie::OtherName, Token::Account, "", 401, "AUTH_REQUIRED"},
        {"write without token", "PUT", "/api/contacts", contact, Origin::Ours, Cookie::Account,
            Token::None, "", 403, "CSRF_DENIED"},
        {"write with wrong token", "PUT", "/api/contacts", contact, Origin::Ours, Cookie::Account,
            Token::Wrong, "", 403, "CSRF_DENIED"},
        {"write with guest token", "PUT", "/api/contacts", contact, Origin::Ours, Cookie::Account,
            Token::Guest, "", 403, "CSRF_DENIED"},
        {"write all right", "PUT", "/api/contacts", contact, Origin::Ours, Cookie::Account,
            Token::Account, "", 200, ""},
        {"write without content type", "PUT", "/api/contacts", contact, Origin::Ours,
            Cookie::Account, Token::Account, "", 415, "INVALID_REQUEST", false},
        {"read without token", "GET", "/api/auth/session", nullptr, Origin::Ours, Cookie::Account,
            Token::None, "", 200, ""},
        {"read with wrong token", "GET", "/api/contacts", nullptr, Origin::Ours, Cookie::Account,
            Token::Wrong, "", 403, "CSRF_DENIED"},
        {"session check with wrong token", "GET", "/api/auth/session", nullptr, Origin::Ours,
            Cookie::Account, Token::Wrong, "", 200, ""},
        {"team workspace", "GET", "/api/contacts", nullptr, Origin::Ours, Cookie::Account,
            Token::Account, team, 200, ""},
        {"own workspace", "GET", "/api/workspace/sessions", nullptr, Origin::Ours, Cookie::Account,
            Token::Account, own, 200, ""},
        {"foreign workspace", "GET", "/api/contacts", nullptr, Origin::Ours, Cookie::Account,
            Token::Account, foreign, 403, "WORKSPACE_DENIED"},
        {"malformed workspace", "GET", "/api/contacts", nullptr, Origin::Ours, Cookie::Account,
            Token::Account, "team", 403, "WORKSPACE_DENIED"},
        {"workspace header on workspaces", "GET", "/api/workspaces", nullptr, Origin::Ours,
            Cookie::Account, Token::Account, own, 400, "WORKSPACE_DENIED"},
        {"workspace header on credentials", "GET", "/api/credentials/123456789012", nullptr,
            Origin::Ours, Cookie::Account, Token::Account, own, 400, "WORKSPACE_DENIED"},
        {"workspace header on metrics", "GET", "/api/devices/metrics", nullptr, Origin::Ours,
            Cookie::Account, Token::Account, own, 400, "WORKSPACE_DENIED"},
        {"usage as member", "GET", "/api/devices/usage", nullptr, Origin::Ours, Cookie::Account,
            Token::Account, team, 403, "ADMIN_REQUIRED"},
        {"usage in own workspace", "GET", "/api/devices/usage", nullptr, Origin::Ours,
            Cookie::Account, Token::Account, "", 200, ""},
        {"server sessions need an administrator", "GET", "/api/management/sessions", nullptr,
            Origin::Ours, Cookie::Account, Token::Account, "", 403, "ADMIN_REQUIRED"},
        {"query", "GET", "/api/contacts?x=1", nullptr, Origin::Ours, Cookie::Account,
            Token::Account, "", 400, "INVALID_REQUEST"},
        {"unknown path", "GET", "/api/nothing", nullptr, Origin::Ours, Cookie::Account,
            Token::Account, "", 404, "NOT_FOUND"},
        {"events without workspace header", "GET", "/api/workspaces/" + own + "/events", nullptr,
            Origin::Ours, Cookie::Account, Token::None, "", 403, "WORKSPACE_DENIED"},
        {"events without sign-in", "GET", "/api/workspaces/" + own + "/events", nullptr,
            Origin::Ours, Cookie::None, Token::None, own, 401, "AUTH_REQUIRED"},
        {"guest all right", "POST", "/api/guest/devices/status", ids, Origin::Ours, Cookie::Guest,
            Token::Guest, "", 200, ""},
        {"guest with account token", "POST", "/api/guest/devices/status", ids, Origin::Ours,
            Cookie::Guest, Token::Account, "", 403, "CSRF_DENIED"},
        {"guest without token", "POST", "/api/guest/devices/status", ids, Origin::Ours,
            Cookie::Guest, Token::None, "", 403, "CSRF_DENIED"},
        {"guest path with account cookie", "POST", "/api/guest/devices/status", ids, Origin::Ours,
            Cookie::Account, Token::Account, "", 401, "GUEST_REQUIRED"},
        {"guest path with workspace header", "POST", "/api/guest/devices/status", ids, Origin::Ours,
            Cookie::Guest, Token::Guest, own, 400, "WORKSPACE_DENIED"},
        {"guest session needs no token", "POST", "/api/guest/session", Value::object(),
            Origin::Ours, Cookie::None, Token::None, "", 200, ""},
        {"guest session needs our origin", "POST", "/api/guest/session", Value::object(),
            Origin::Foreign, Cookie::None, Token::None, "", 403, "CSRF_DENIED"},
        {"login with wrong password", "POST", "/api/auth/login",
            {{"username", "demo"}, {"password", "nope-nope"}}, Origin::Ours, Cookie::None,
            Token::None, "", 401, "INVALID_CREDENTIALS"},
    };

    for (const Case &c : cases) {
        // SCOPED_TRACE adds the case name to any failure inside this iteration, because the loop
        // runs many cases under one test.
        SCOPED_TRACE(c.name);
        Headers h;
        if (c.origin == Origin::Ours)
            h.emplace_back("Origin", QByteArray::fromStdString(origin));
        else if (c.origin == Origin::Foreign)
            h.emplace_back("Origin", "http://evil.example");
        // The header is added for GET requests with no body too, so only the 415 case runs without
        // it.
        if (c.json)
            h.emplace_back("Content-Type", "application/json");
        switch (c.cookie) {
        case Cookie::Account:
            h.emplace_back("Cookie", demo.cookie);
            break;
        case Cookie::Guest:
            h.emplace_back("Cookie", visitor.cookie);
            break;
        case Cookie::OtherName:
            // Prefixing the whole "tn_session=..." pair gives "__Host-tn_session=...", which is
            // the cookie name the HTTPS test expects.
            h.emplace_back("Cookie", "__Host-" + demo.cookie);
            break;
        case Cookie::None:
            break;
        }
        switch (c.token) {
        case Token::Account:
            h.emplace_back("X-CSRF-Token", QByteArray::fromStdString(demo.csrf));
            break;
        case Token::Guest:
            h.emplace_back("X-CSRF-Token", QByteArray::fromStdString(visitor.csrf));
            break;
        case Token::Wrong:
            h.emplace_back("X-CSRF-Token", QByteArray(43, 'A'));
            break;
        case Token::None:
            break;
        }
        // An empty workspace in the table means the header is left out altogether, not sent empty.
        if (!c.workspace.isEmpty())
            h.emplace_back("X-Workspace-ID", c.workspace);
        const Response r = request(c.method, c.path, h, c.body);
        // The response body is printed on a status mismatch, so the server's error text shows up
        // in the failure.
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        EXPECT_EQ(r.error(), c.error);
    }
}

// Follows one account from registration through refused registrations, sign-in, the session check,
// workspaces, token rotation, logout and server-side expiry.
TEST_F(RestTest, SignInLifecycle)
{
    const Response registered = api(
        "POST", "/api/auth/register", nullptr, {{"username", "carol"}, {"password", "pässwörd-1"}});
    ASSERT_EQ(registered.status, 200) << registered.body.toStdString();
    // Over plain HTTP the session cookie keeps its bare name and has no Secure attribute;
    // HttpsUsesHostPrefixedSecureCookies checks the opposite.
    const QByteArray setCookie = registered.header("set-cookie");
    EXPECT_TRUE(setCookie.startsWith("tn_session=")) << setCookie.toStdString();
    EXPECT_TRUE(setCookie.contains("Path=/"));
    EXPECT_TRUE(setCookie.contains("HttpOnly"));
    EXPECT_FALSE(setCookie.contains("Secure"));
    const Value answer = registered.json();
    const std::string id = answer["user"]["id"];
    EXPECT_EQ(id.size(), 43u);
    EXPECT_EQ(answer["user"]["username"], "carol");
    EXPECT_EQ(answer["user"]["admin"], false);
    EXPECT_EQ(answer["csrf"].get<std::string>().size(), 43u);
    EXPECT_FALSE(answer["vault_salt"].get<std::string>().empty());
    EXPECT_TRUE(answer["vault_origins"].is_array());
    EXPECT_GT(answer["expires_at"].get<double>(), 0);
    // "tn_session=" is 11 characters, so cookieOf is expected to give just the name=value pair: 11
    // + 43 = 54 characters.
    EXPECT_EQ(cookieOf(registered).size(), 11 + 43);

    // The rules checked here: a taken username is refused with 409 ACCOUNT_UNAVAILABLE, while a
    // short password, a password with a tab, or an empty username is refused with 400
    // INVALID_ACCOUNT.
    struct Refusal
    {
        const char *username;
        const char *password;
        int status;
        const char *error;
    };
    for (const Refusal &r : {Refusal {"carol", "another-password", 409, "ACCOUNT_UNAVAILABLE"},
             Refusal {"dave", "short", 400, "INVALID_ACCOUNT"},
             Refusal {"dave", "tab\there-and-more", 400, "INVALID_ACCOUNT"},
             Refusal {"", "long-enough-password", 400, "INVALID_ACCOUNT"}}) {
        const Response refused = api("POST", "/api/auth/register", nullptr,
            {{"username", r.username}, {"password", r.password}});
        EXPECT_EQ(refused.status, r.status) << r.username << " " << r.password;
        EXPECT_EQ(refused.error(), r.error);
    }

    // Signing in again gives the same id that registration returned, so the id is stable across
    // sessions.
    const Login carol = login("carol", "pässwörd-1");
    EXPECT_EQ(carol.id, id);
    const Response session = api("GET", "/api/auth/session", &carol);
    EXPECT_EQ(session.json()["csrf"], carol.csrf); // the token stays for the session's life
    EXPECT_EQ(session.json()["user"]["id"], id);

    // Own workspace first, with the role the core takes for the user.
    const Value workspaces = api("GET", "/api/workspaces", &carol).json()["workspaces"];
    // A new account sees exactly one workspace, its own, whose id equals the user id.
    ASSERT_EQ(workspaces.size(), 1u);
    EXPECT_EQ(workspaces[0]["id"], id);
    EXPECT_EQ(workspaces[0]["role"], "admin");

    // The control API changes carol's token on the server side, so the carol Login now holds a
    // stale token.
    control("POST", "rotate-csrf", {{"username", "carol"}});
    // The session check answers with the new token; other calls refuse the old one.
    const Response rotated = api("GET", "/api/auth/session", &carol);
    EXPECT_EQ(rotated.status, 200);
    EXPECT_NE(rotated.json()["csrf"], carol.csrf);
    // The stale token still passes the session check above, but the contacts read refuses it.
    EXPECT_EQ(api("GET", "/api/contacts", &carol).error(), "CSRF_DENIED");
    // A fresh sign-in gives a current cookie and token pair, which the logout request needs.
    const Login again = login("carol", "pässwörd-1");
    const Response out = api("POST", "/api/auth/logout", &again, Value::object());
    EXPECT_EQ(out.status, 200);
    // Max-Age=0 tells the browser to drop the cookie. The next line shows that the server has also
    // ended the session, since the same cookie is refused.
    EXPECT_TRUE(out.header("set-cookie").contains("Max-Age=0"));
    EXPECT_EQ(api("GET", "/api/auth/session", &again).error(), "AUTH_REQUIRED");

    const Login third = login("carol", "pässwörd-1");
    // Expiring carol's sign-in through the control API ends a session that is otherwise still
    // valid, without any logout call.
    control("POST", "expire", {{"username", "carol"}});
    EXPECT_EQ(api("GET", "/api/auth/session", &third).error(), "AUTH_REQUIRED");
}

// Guest sessions are recognised again by their cookie. A cookie the server does not know gets a
// new guest instead of an error.
TEST_F(RestTest, GuestKeepsItsCookieAndToken)
{
    const Login first = guest();
    ASSERT_TRUE(first.cookie.startsWith("tn_guest="));
    // "tn_guest=" is 9 characters, so the cookie is 9 + 43 = 52 characters long.
    EXPECT_EQ(first.cookie.size(), 9 + 43);
    EXPECT_EQ(first.csrf.size(), 43u);
    // A returning guest sends its cookie, and maybe a token it remembers; both stay.
    const Response again
        = request("POST", "/api/guest/session", base(&first, /*withCsrf=*/false), Value::object());
    EXPECT_EQ(cookieOf(again), first.cookie);
    EXPECT_EQ(again.json()["csrf"], first.csrf);
    // An unknown cookie makes a new guest.
    Login stale = first;
    // The value has the right name and length but was never issued, so it is treated as unknown.
    stale.cookie = "tn_guest=" + QByteArray(43, 'z');
    const Response fresh = request("POST", "/api/guest/session", base(&stale), Value::object());
    EXPECT_NE(cookieOf(fresh), first.cookie);
}

TEST_F(RestTest, HttpsUsesHostPrefixedSecureCookies)
{
    ServerOptions options;
    options.certificateFile = QStringLiteral(HALCYRA_TESTBED_KEY_DIR "/server_cert.pem");
    options.keyFile = QStringLiteral(HALCYRA_TESTBED_KEY_DIR "/server_key.pem");
    startServer(options);
    ASSERT_EQ(origin.substr(0, 8), "https://");

    const Response signedIn = api(
        "POST", "/api/auth/login", nullptr, {{"username", "demo"}, {"password", "demo-password"}});
    ASSERT_EQ(signedIn.status, 200);
    EXPECT_TRUE(signedIn.header("set-cookie").startsWith("__Host-tn_session="));
    EXPECT_TRUE(signedIn.header("set-cookie").contains("; Secure"));
    // The Login is assembled by hand from the login answer: cookie pair, token, and the demo id.
    const Login demo {cookieOf(signedIn), signedIn.json()["csrf"], kDemoId};
    EXPECT_EQ(api("GET", "/api/contacts", &demo).status, 200);
    Login plainName = demo;
    // mid(7) drops the 7 characters of "__Host-". Over HTTPS the bare name is refused, which
    // mirrors the plain-HTTP case where the prefixed name is refused.
    plainName.cookie = demo.cookie.mid(7); // "tn_session=..."
    EXPECT_EQ(api("GET", "/api/contacts", &plainName).error(), "AUTH_REQUIRED");
    EXPECT_TRUE(guest().cookie.startsWith("__Host-tn_guest="));
}

// Credentials are stored per contact id as sealed blobs tagged with the vault salt. Vault
// verification lists them, and an account change must re-seal them against the current vault
// revision.
TEST_F(RestTest, VaultAndProfileChange)
{
    Login demo = login("demo", "demo-password");
    const std::string salt = api("GET", "/api/auth/session", &demo).json()["vault_salt"];
    // The blob carries the account's current salt; a PUT with any other salt is refused with
    // ACCOUNT_CHANGED.
    const Value sealed = {{"version", 1}, {"iv", "AAAAAAAAAAAAAAAA"}, {"ciphertext", "c2VhbGVk"},
        {"vault_salt", salt}};

    EXPECT_EQ(api("GET", "/api/credentials/123456789012", &demo).error(), "CREDENTIAL_NOT_FOUND");
    Value staleSalt = sealed;
    staleSalt["vault_salt"] = "old";
    EXPECT_EQ(
        api("PUT", "/api/credentials/123456789012", &demo, staleSalt).error(), "ACCOUNT_CHANGED");
    EXPECT_EQ(api("PUT", "/api/credentials/123456789012", &demo, sealed).status, 200);
    // The GET returns exactly the stored object, vault_salt included.
    EXPECT_EQ(api("GET", "/api/credentials/123456789012", &demo).json(), sealed);

    EXPECT_EQ(
        api("POST", "/api/account/vault/verify", &demo, {{"password", "wrong-password"}}).error(),
        "INVALID_CREDENTIALS");
    const Value vault
        = api("POST", "/api/account/vault/verify", &demo, {{"password", "demo-password"}}).json();
    EXPECT_EQ(vault["salt"], salt);
    ASSERT_EQ(vault["credentials"].size(), 1u);
    // In the verify listing each credential carries its id and loses vault_salt, because the salt
    // is given once at the top.
    EXPECT_EQ(vault["credentials"][0],
        Value({{"id", "123456789012"}, {"version", 1}, {"iv", "AAAAAAAAAAAAAAAA"},
            {"ciphertext", "c2VhbGVk"}}));

    const Value resealed = {
        {"id", "123456789012"}, {"version", 1}, {"iv", "BBBBBBBBBBBBBBBB"}, {"ciphertext", "bmV3"}};
    Value change = {{"username", "demo"}, {"current_password", "demo-password"},
        {"new_password", "better-password"},
        {"vault", {{"salt", "new-salt"}, {"revision", "0"}, {"credentials", {resealed}}}}};
    // Revision "0" is not the current vault revision, so the change is refused. The next line
    // copies the revision from the verify answer.
    EXPECT_EQ(api("PATCH", "/api/account", &demo, change).error(), "ACCOUNT_CHANGED");
    change["vault"]["revision"] = vault["revision"];
    Value withoutVault = change;
    // A password change without the re-sealed vault is refused with INVALID_ACCOUNT.
    withoutVault.erase("vault");
    EXPECT_EQ(api("PATCH", "/api/account", &demo, withoutVault).error(), "INVALID_ACCOUNT");
    const Response changed = api("PATCH", "/api/account", &demo, change);
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_EQ(changed.json()["vault_salt"], "new-salt");
    // The session and its token survive the account change.
    EXPECT_EQ(changed.json()["csrf"], demo.csrf);
    EXPECT_EQ(api("GET", "/api/credentials/123456789012", &demo).json()["ciphertext"], "bmV3");
    // The old password no longer signs in; the following line signs in with the new one.
    EXPECT_EQ(api("POST", "/api/auth/login", nullptr,
                  {{"username", "demo"}, {"password", "demo-password"}})
                  .error(),
        "INVALID_CREDENTIALS");
    login("demo", "better-password");

    // Deleting a credential twice gives CREDENTIAL_NOT_FOUND the second time, unlike contacts,
    // where deleting an unknown id answers 200.
    EXPECT_EQ(api("DELETE", "/api/credentials/123456789012", &demo).status, 200);
    EXPECT_EQ(
        api("DELETE", "/api/credentials/123456789012", &demo).error(), "CREDENTIAL_NOT_FOUND");
}

// Opens the workspace event stream on a raw socket, makes contact saves that must each produce a
// directory event, then checks pushed events and that expiry closes the stream.
TEST_F(RestTest, ContactsAndDirectoryEvents)
{
    const Login demo = login("demo", "demo-password");
    const QByteArray own = QByteArray::fromStdString(kDemoId);

    // Follow the own workspace's events on a raw connection.
    QTcpSocket stream;
    // Every byte from the socket is appended here, headers and chunk framing included, so the
    // checks below search the raw text.
    QByteArray events;
    QObject::connect(&stream, &QTcpSocket::readyRead, [&] { events += stream.readAll(); });
    stream.connectToHost(QHostAddress::LocalHost, port);
    // The request has a cookie and a workspace header but no token, because GET on the event
    // stream needs none.
    stream.write("GET /api/workspaces/" + own + "/events HTTP/1.1\r\nHost: 127.0.0.1:"
        + QByteArray::number(port) + "\r\nOrigin: " + QByteArray::fromStdString(origin)
        + "\r\nCookie: " + demo.cookie + "\r\nX-Workspace-ID: " + own + "\r\n\r\n");
    // Waiting for the ": connected" line makes sure the subscription exists before any save, so no
    // directory event is missed.
    ASSERT_TRUE(spinUntil([&] { return events.contains(": connected"); }));
    EXPECT_TRUE(events.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(events.contains("Content-Type: text/event-stream"));

    struct Save
    {
        Value body;
        int status;
        const char *error;
    };
    // Names are trimmed, so "  Reception  " is stored as "Reception". A short id, a blank name, a
    // name of 161 characters or one with a newline is refused. old_id renames 210987654321 to
    // 123456789014, and renaming onto an existing id answers 409.
    const Save saves[] = {
        {{{"id", "123456789012"}, {"name", "  Reception  "}}, 200, ""},
        {{{"id", "210987654321"}, {"name", "Lab"}}, 200, ""},
        {{{"id", "12345678901"}, {"name", "Short id"}}, 400, "CONTACT_INVALID"},
        {{{"id", "123456789013"}, {"name", "   "}}, 400, "CONTACT_INVALID"},
        {{{"id", "123456789013"}, {"name", std::string(161, 'n')}}, 400, "CONTACT_INVALID"},
        {{{"id", "123456789013"}, {"name", "two\nlines"}}, 400, "CONTACT_INVALID"},
        {{{"id", "123456789014"}, {"old_id", "210987654321"}, {"name", "Lab 2"}}, 200, ""},
        {{{"id", "123456789012"}, {"old_id", "123456789014"}, {"name", "Clash"}}, 409,
            "CONTACT_INVALID"},
    };
    for (const Save &s : saves) {
        SCOPED_TRACE(base::json::Encode(s.body));
        const Response r = api("PUT", "/api/contacts", &demo, s.body);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.error(), s.error);
    }
    // Deleting a contact that does not exist still answers 200.
    EXPECT_EQ(api("DELETE", "/api/contacts/999999999999", &demo).status, 200);
    const Value list = api("GET", "/api/contacts", &demo).json();
    const Value expected = Value::array({Value {{"id", "123456789012"}, {"name", "Reception"}},
        Value {{"id", "123456789014"}, {"name", "Lab 2"}}});
    EXPECT_EQ(list["contacts"], expected);
    // The team workspace keeps its own list.
    EXPECT_EQ(api("GET", "/api/contacts", &demo, nullptr,
                  {{"X-Workspace-ID", QByteArray::fromStdString(kTeamId)}})
                  .json()["contacts"]
                  .size(),
        0u);

    // Three saves changed the list: three directory events for this account and workspace.
    ASSERT_TRUE(spinUntil([&] { return events.count("event: directory") >= 3; }));
    // The payload is taken from the last data line: at + 6 skips "data: ", and the length runs up
    // to that line's newline.
    const qsizetype at = events.lastIndexOf("data: ");
    const QByteArray line = events.mid(at + 6, events.indexOf('\n', at) - at - 6);
    // If the payload cannot be parsed, this gives a null Value, so the field checks below fail
    // instead of crashing.
    const Value last = base::json::Parse(line.toStdString()).value_or(Value());
    EXPECT_EQ(last["account_id"], kDemoId);
    EXPECT_EQ(last["workspace_id"], kDemoId);
    EXPECT_EQ(last["contacts"], list["contacts"]);

    // A test can push any event; expiring the sign-in ends the stream with auth_required.
    EXPECT_EQ(
        control("POST", "event", {{"event", "directory"}, {"data", "not json"}})["delivered"], 1);
    ASSERT_TRUE(spinUntil([&] { return events.contains("data: not json\n\n"); }));
    // Expiring with an empty object still ends this stream's sign-in, and the server then closes
    // the connection.
    control("POST", "expire", Value::object());
    ASSERT_TRUE(spinUntil([&] { return stream.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(events.contains("event: auth_required\ndata: {}\n\n"));
    // "0\r\n\r\n" is the last chunk of HTTP/1.1 chunked encoding, which shows the response was
    // ended properly and not cut off.
    EXPECT_TRUE(events.endsWith("0\r\n\r\n"));
}

// Enrolment needs no sign-in but does need a JSON object body. Each enrolment issues a new
// 12-digit device id and a secret, which then authenticate uploads of host error events.
TEST_F(RestTest, EnrolmentAndHostDiagnostics)
{
    const Headers json = {{"Content-Type", "application/json"}};
    EXPECT_EQ(request("POST", "/api/devices", {}, Value::object()).status, 415);
    // "[]" is valid JSON but not an object, so it is refused with 400 and not 415.
    EXPECT_EQ(call(port, tls, "POST", "/api/devices", json, "[]").status, 400);
    const Response enrolled = call(port, tls, "POST", "/api/devices", json, "{}");
    ASSERT_EQ(enrolled.status, 201);
    const Value identity = enrolled.json();
    const std::string device = identity["device_id"];
    EXPECT_TRUE(device.size() == 12 && device.find_first_not_of("0123456789") == std::string::npos);
    EXPECT_EQ(identity["device_secret"].get<std::string>().size(), 43u);
    EXPECT_EQ(identity["server"], origin);
    // A second enrolment gets a different id, so device ids are never reused between enrolments.
    EXPECT_NE(call(port, tls, "POST", "/api/devices", json, "{}").json()["device_id"], device);

    const Value events
        = Value::array({Value {{"id", std::string(32, 'a')}, {"code", "ENGINE_FAILED"}}});
    // Host uploads carry the device id and secret in the body instead of a cookie; a wrong secret
    // is refused with AUTH_REQUIRED.
    Value upload
        = {{"events", events}, {"device_id", device}, {"device_secret", identity["device_secret"]}};
    const Response accepted = request("POST", "/api/host/client-errors", json, upload);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, R"({"ok":true})");
    upload["device_secret"] = std::string(43, 'x');
    EXPECT_EQ(request("POST", "/api/host/client-errors", json, upload).error(), "AUTH_REQUIRED");

    // Only the accepted batch is recorded, so the refused upload left nothing behind.
    const Value uploads = control("GET", "diagnostics")["uploads"];
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["device_id"], device);
    EXPECT_EQ(uploads[0]["events"], events);
}

// Error batches are accepted from accounts and from guests. Base64 diagnostic reports are then
// checked against a configured size limit and a required header line.
TEST_F(RestTest, DiagnosticsUploadsAndReports)
{
    const Login demo = login("demo", "demo-password");
    const Login visitor = guest();
    const Value batch = {{"events", {{{"id", std::string(32, 'b')}}}}};
    EXPECT_EQ(api("POST", "/api/client-errors", &demo, batch).body, R"({"ok":true})");
    EXPECT_EQ(api("POST", "/api/guest/client-errors", &visitor, batch).body, R"({"ok":true})");
    // events must be an array; a number is refused with INVALID_DIAGNOSTIC.
    EXPECT_EQ(
        api("POST", "/api/client-errors", &demo, {{"events", 5}}).error(), "INVALID_DIAGNOSTIC");

    control("POST", "config", {{"report_limit", 64}});
    // The text is the header line padded with 'r' to exactly size bytes before encoding. The limit
    // applies to the decoded size: report(64) encodes to 88 characters and still passes.
    auto report = [](std::size_t size) {
        std::string text = "HALCYRA-DIAGNOSTICS-2\n";
        text.resize(size, 'r');
        return base::Base64Encode(text);
    };
    struct Case
    {
        const char *name;
        std::string data;
        int status;
        const char *error;
    };
    const Case cases[] = {
        {"at the limit", report(64), 200, ""},
        {"one byte over", report(65), 413, "DIAGNOSTIC_TOO_LARGE"},
        {"far over", report(4096), 413, "DIAGNOSTIC_TOO_LARGE"},
        {"not base64", "%%%%", 400, "INVALID_DIAGNOSTIC"},
        {"no header", base::Base64Encode("hello"), 400, "INVALID_DIAGNOSTIC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Value body = {{"data", c.data}, {"platform", "linux"}, {"version", "0.4.3"}};
        const Response r = api("POST", "/api/diagnostics", &demo, body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error(), c.error);
        // The guest route applies the same rules and gives the same status for every case.
        EXPECT_EQ(api("POST", "/api/guest/diagnostics", &visitor, body).status, c.status);
    }
    const Value diagnostics = control("GET", "diagnostics");
    // Only the two valid error batches were stored, one from the account and one from the guest,
    // and only the two at-the-limit reports were kept.
    EXPECT_EQ(diagnostics["uploads"].size(), 2u);
    ASSERT_EQ(diagnostics["reports"].size(), 2u);
    EXPECT_EQ(diagnostics["reports"][0]["bytes"], 64);
    EXPECT_EQ(diagnostics["reports"][1]["source"], "guest");
}

// Injects HTTP faults through the control API, checks how each one plays out on later requests,
// then reads the request log.
TEST_F(RestTest, InjectedFaultsAndRequestLog)
{
    const Login demo = login("demo", "demo-password");
    // This fault matches GET /api/contacts exactly, answers 503 with STORAGE_ERROR twice, and then
    // lets requests through.
    control("POST", "fault",
        {{"kind", "http"}, {"method", "GET"}, {"path", "/api/contacts"}, {"status", 503},
            {"error", "STORAGE_ERROR"}, {"count", 2}});
    control("POST", "fault", {{"kind", "http"}, {"path", "/api/workspaces"}, {"drop", true}});
    // prefix makes "/api/devices/" match any path under it, so the metrics route gets the
    // plain-text "gone" answer.
    control("POST", "fault",
        {{"kind", "http"}, {"path", "/api/devices/"}, {"prefix", true}, {"status", 404},
            {"body", "gone"}, {"content_type", "text/plain"}});
    EXPECT_EQ(api("GET", "/api/contacts", &demo).error(), "STORAGE_ERROR");
    EXPECT_EQ(api("GET", "/api/contacts", &demo).status, 503);
    EXPECT_EQ(api("GET", "/api/contacts", &demo).status, 200);
    // Status 0 stands for no response at all, because the connection was dropped. The next request
    // is answered normally.
    EXPECT_EQ(api("GET", "/api/workspaces", &demo).status, 0); // dropped without an answer
    EXPECT_EQ(api("GET", "/api/workspaces", &demo).status, 200);
    const Response metrics = api("GET", "/api/devices/metrics", &demo);
    EXPECT_EQ(metrics.status, 404);
    EXPECT_EQ(metrics.body, "gone");
    // Only the first metrics call got the fault; the second reaches the real handler.
    EXPECT_EQ(api("GET", "/api/devices/metrics", &demo).json()["supported"], true);

    // The log shows what a client sent, for tests that check a client's headers.
    const Value log = control("GET", "requests?since=0")["requests"];
    ASSERT_GE(log.size(), 1u);
    const Value &first = log[0];
    EXPECT_EQ(first["path"], "/api/auth/login");
    EXPECT_EQ(first["status"], 200);
    EXPECT_EQ(first["origin"], origin);
    // The last entry is the second metrics call, which carried the current token. cookies lists
    // cookie names only, not their values.
    const Value &last = log[log.size() - 1];
    EXPECT_EQ(last["x-csrf-token"], demo.csrf);
    EXPECT_EQ(last["cookies"], Value::array({"tn_session"}));

    // Without the flag the control API does not exist.
    ServerOptions plain;
    // This server is separate from the fixture's and has its own port. It is reached over plain
    // HTTP because tls is false.
    Server closed(plain);
    ASSERT_TRUE(closed.start());
    EXPECT_EQ(call(closed.port(), false, "GET", "/testbed/state").status, 404);
}

} // namespace
} // namespace testbed::testing
