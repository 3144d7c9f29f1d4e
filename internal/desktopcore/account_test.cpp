// The account client against a scripted server: the one request path, sign-in, device look-up,
// guest and remembered sessions, and the checks of the management commands.

#include "internal/desktopcore/account_test_support.h"

#include "internal/identity/identity.h"
#include "internal/net/http_client.h"

#include <QFile>
#include <QNetworkCookieJar>

namespace desktopcore {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Fixture for the account tests: each test gets a fresh scripted server, a temporary folder, a
// fake data protection and an account built against the server's origin inside that folder.
class AccountTest : public ::testing::Test
{
protected:
    // The application object is made once for the whole suite, before any test builds an account.
    static void SetUpTestSuite() { ensureApp(); }

    void SetUp() override
    {
        // The account's files live under the test's temporary folder, and it seals them with the
        // fake protection.
        account = makeAccount(api.origin(), folder, protection);
        // An assertion in SetUp ends the test here, so no test body runs with a null account.
        ASSERT_TRUE(account);
    }

    // Sends one request through the account's single request path. The reader is called only for a
    // successful answer with a body, and no body is sent when body is empty.
    base::Status call(const std::string &method, const std::string &path,
        Account::AnswerReader reader = {}, std::optional<std::string> body = std::nullopt)
    {
        return run(account->request(
            {}, QByteArray::fromStdString(method), path, std::move(body), std::move(reader)));
    }

    void signIn()
    {
        // The scripted answers must be in place before Login, which asks the server for the
        // sign-in and then the role.
        api.signInAnswers();
        // The last argument picks registration (true) or plain sign-in (false).
        auto answer = run(account->Login({}, "ala", "account-password", false));
        ASSERT_TRUE(answer) << answer.error().describe();
    }

    std::shared_ptr<protectedAccountSessions> rememberInFolder()
    {
        // Records go under "<temp>/config", so remembered sessions stay inside this test's folder.
        // The store is returned so tests can load the record directly and check it.
        auto store = std::make_shared<protectedAccountSessions>(
            protection, folder.path().toStdString() + "/config");
        account->setSessionStore(store);
        return store;
    }

    // Members are built in declaration order and destroyed in reverse. The account is built in
    // SetUp after the server, folder and protection exist, and it is destroyed before any of them.
    ScriptedApi api;
    QTemporaryDir folder;
    platform::FakeDataProtection protection;
    std::unique_ptr<Account> account;
};

// Anything that is not a plain path under "/api/" is refused: a look-alike prefix, a query, a
// fragment, a backslash, another root, and the empty path.
TEST_F(AccountTest, PathsOutsideTheApiAreRefusedWithoutARequest)
{
    for (const char *path : {"/apix/contacts", "/api/contacts?x=1", "/api/contacts#top",
             "/api/contacts\\x", "/other", ""}) {
        EXPECT_EQ(errorOf(call("GET", path)), "invalid API path") << path;
    }
    // api.seen lists every request the server received. An empty list proves the refusal comes
    // before anything is sent.
    EXPECT_TRUE(api.seen.isEmpty());
}

TEST_F(AccountTest, AnswersMapToCodes)
{
    // One scripted answer per row, with the error text it must give; rows run in order against the
    // same account.
    struct Case
    {
        const char *name;
        std::string path;
        int status;
        QByteArray body;
        std::string error; // empty: success
        // Whether IsAPIError accepts the failure as that code; it is checked only when the call
        // fails.
        bool apiError;
    };
    // Shared by the 413 rows. On either diagnostics path a 413 gives DIAGNOSTIC_TOO_LARGE whatever
    // code the body holds. On "/api/diagnostics/x" the body's code is used instead.
    const QByteArray code = R"({"error":"RATE_LIMITED"})";
    // The wrapper {"value":"…"} adds 12 bytes (10 before the letters, 2 after). So kMaxAnswerBytes
    // - 12 letters makes an answer of exactly kMaxAnswerBytes, which is accepted, and - 11 makes
    // it one byte over, which gives INVALID_RESPONSE.
    const Case cases[] = {
        {"listed code", "/api/x", 404, R"({"error":"SESSION_NOT_FOUND"})", "SESSION_NOT_FOUND",
            true},
        {"unlisted code", "/api/x", 404, R"({"error":"NOPE"})", "HTTP_404", true},
        {"code of the wrong type", "/api/x", 409, R"({"error":7})", "HTTP_409", true},
        {"not JSON", "/api/x", 500, "oops", "HTTP_500", true},
        {"report too large", "/api/diagnostics", 413, code, "DIAGNOSTIC_TOO_LARGE", true},
        {"guest report too large", "/api/guest/diagnostics", 413, code, "DIAGNOSTIC_TOO_LARGE",
            true},
        {"413 elsewhere", "/api/diagnostics/x", 413, code, "RATE_LIMITED", true},
        {"redirect", "/api/x", 302, "", "HTTP_302", true},
        {"redirect with a code", "/api/x", 302, R"({"error":"AUTH_REQUIRED"})", "AUTH_REQUIRED",
            true},
        {"undecodable success", "/api/x", 200, "[1,", "INVALID_RESPONSE", false},
        {"wrong type in success", "/api/x", 200, R"({"value":1})", "INVALID_RESPONSE", false},
        {"empty success", "/api/x", 200, "", "", false},
        {"largest answer", "/api/x", 200,
            "{\"value\":\"" + QByteArray(kMaxAnswerBytes - 12, 'a') + "\"}", "", false},
        {"one byte too many", "/api/x", 200,
            "{\"value\":\"" + QByteArray(kMaxAnswerBytes - 11, 'a') + "\"}", "INVALID_RESPONSE",
            false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts the status and the raw body for that path; the row's path is also the one
        // requested.
        api.answerRaw(c.path, c.status, c.body);
        // The sentinel shows whether the reader ran at all.
        std::string value = "untouched";
        // The reader wants "value" as a string, so {"value":1} and an undecodable body turn a 200
        // into INVALID_RESPONSE.
        auto status = call("GET", c.path, [&value](simdjson::dom::element root) {
            base::json::RecordReader r;
            r.field("value", value);
            return r.read(root);
        });
        EXPECT_EQ(errorOf(status), c.error);
        if (!status) {
            EXPECT_EQ(IsAPIError(status.error(), c.error), c.apiError);
        }
        // An empty 200 succeeds without calling the reader, so the sentinel is left as it was.
        if (c.body.isEmpty() && status) {
            EXPECT_EQ(value, "untouched");
        }
    }
    // An account whose origin has no scripted server behind it reports NETWORK_ERROR.
    EXPECT_EQ(
        errorOf(run(
            makeAccount("http://127.0.0.1:9", folder, protection)->request({}, "GET", "/api/x"))),
        "NETWORK_ERROR");
}

TEST_F(AccountTest, HeadersFollowThePath)
{
    // A guest session comes first so the guest's CSRF token exists while signed in, for the last
    // row below.
    api.guestAnswers();
    ASSERT_TRUE(run(account->EnsureGuest({})));
    signIn();
    api.answer("GET /api/workspaces", 200,
        {{"workspaces", {{{"id", std::string(43, 't')}, {"name", "Team"}, {"role", "admin"}}}}});
    Request select;
    select.command = "workspace-select";
    select.value = std::string(43, 't');
    // Selecting the 43-character workspace is what makes workspace-scoped paths carry
    // X-Workspace-ID.
    ASSERT_TRUE(run(account->management({}, select)));
    // Cleared so that request i lines up with case i.
    api.seen.clear();

    struct Case
    {
        const char *path;
        bool workspace;
        // A reference to kCsrf or guestCsrf; both outlive the table.
        const std::string &csrf;
    };
    const std::string guestCsrf(43, 'g');
    const Case cases[] = {
        {"/api/workspaces", false, kCsrf}, {"/api/workspace/sessions", true, kCsrf},
        {"/api/contacts", true, kCsrf}, {"/api/contacts/123456789012", true, kCsrf},
        {"/api/team/x", true, kCsrf}, {"/api/sessions", true, kCsrf},
        {"/api/devices/usage", true, kCsrf}, {"/api/devices/metrics", false, kCsrf},
        {"/api/management/sessions", false, kCsrf}, {"/api/credentials/123456789012", false, kCsrf},
        {"/api/guest/devices/status", false, guestCsrf}, // the guest's token while signed in
    };
    // Outcomes are ignored; only the headers each request carried are checked.
    for (const Case &c : cases)
        (void)call("GET", c.path);
    ASSERT_EQ(api.seen.size(), qsizetype(std::size(cases)));
    for (qsizetype i = 0; i < api.seen.size(); ++i) {
        const auto &r = api.seen[i];
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(r.header("Origin").toStdString(), api.origin());
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // Only workspace-scoped paths carry the selected workspace. Note "/api/devices/usage" does
        // and "/api/devices/metrics" does not.
        EXPECT_EQ(r.header("X-Workspace-ID").toStdString(),
            cases[i].workspace ? std::string(43, 't') : std::string());
        // Each path carries the account's CSRF token, except the guest path, which carries the
        // guest's token even while signed in.
        EXPECT_EQ(r.header("X-CSRF-Token").toStdString(), cases[i].csrf);
        // The unprefixed cookie name is expected, as for a non-https origin. The session cookie
        // goes with every request, the guest path included.
        EXPECT_TRUE(r.header("Cookie").contains("tn_session=" + kSessionCookie));
    }
}

TEST_F(AccountTest, LoginSetsTheAccountAndTakesTheRoleOfTheOwnWorkspace)
{
    api.signInAnswers();
    auto answer = run(account->Login({}, "ala", "account-password", false));
    ASSERT_TRUE(answer) << answer.error().describe();
    // The role comes from the workspace whose id is the user's own; server_admin is reported too.
    EXPECT_EQ(base::json::Encode(*answer),
        R"({"id":")" + kUserId + R"(","name":"ala","role":"admin","server_admin":true})");
    EXPECT_EQ(api.seen[0].target, "/api/auth/login");
    // The request body holds exactly the user name and the password.
    EXPECT_EQ(api.seen[0].body, R"({"username":"ala","password":"account-password"})");

    // Registration goes to its own path; no workspace of the user's own id leaves the role empty.
    api.answer("POST /api/auth/register", 200,
        {{"user", {{"id", "other-user"}, {"username", "ola"}}}, {"csrf", kCsrf}});
    // true sends the request to the registration path.
    answer = run(account->Login({}, "ola", "account-password", true));
    ASSERT_TRUE(answer);
    // This user has no workspace of its own id, so the role is empty.
    EXPECT_EQ((*answer)["role"], "");
    EXPECT_EQ(account->userId(), "other-user");
}

TEST_F(AccountTest, FailedLoginChangesNothingAndUnrememberableLoginFails)
{
    // A 401 with a listed code fails the sign-in with that code and leaves the account signed out.
    api.answer("POST /api/auth/login", 401, {{"error", "INVALID_CREDENTIALS"}});
    EXPECT_EQ(
        errorOf(run(account->Login({}, "ala", "wrong-password", false))), "INVALID_CREDENTIALS");
    EXPECT_FALSE(account->signedIn());

    // An answer without a session cookie cannot be remembered.
    rememberInFolder();
    api.signInAnswers();
    // With the answer's headers gone there is no session cookie. With a store set, the sign-in
    // fails as a storage error rather than succeeding unremembered.
    api.answers["POST /api/auth/login"].headers.clear();
    EXPECT_EQ(errorOf(run(account->Login({}, "ala", "account-password", false))),
        "SESSION_STORAGE_ERROR");
}

TEST_F(AccountTest, BodiesCarryingPasswordsAreWipedWhenTheCallReturns)
{
    std::vector<QByteArray> bodies; // shared copies of what went to the transport
    AccountOptions options;
    // Fed to Account::NewAccount.
    options.vaultIterations = 2;
    options.protection = &protection;
    options.configRoot = folder.path().toStdString() + "/config";
    // Called for each body handed to the transport. The copy kept here is what the wipe check
    // reads.
    options.bodySentForTesting = [&bodies](const QByteArray &body) { bodies.push_back(body); };
    auto watched = Account::NewAccount(api.origin(), options);
    ASSERT_TRUE(watched);
    api.signInAnswers();
    // Registration is answered like sign-in, so both loop passes see the same sequence of answers.
    api.answers["POST /api/auth/register"] = api.answers["POST /api/auth/login"];

    for (const bool registering : {false, true}) {
        SCOPED_TRACE(registering ? "registration" : "sign-in");
        bodies.clear();
        ASSERT_TRUE(run((*watched)->Login({}, "ala", "account-password", registering)));
        // The role look-up has no body, so the password went in the request before it.
        EXPECT_TRUE(api.seen.last().body.isEmpty()); // the role look-up came after
        EXPECT_TRUE(api.seen[api.seen.size() - 2].body.contains("account-password"));
        // Of the two requests, only one body passes through the hook per login.
        ASSERT_EQ(bodies.size(), 1u);
        const QByteArray &sent = bodies.front();
        EXPECT_GT(sent.size(), 0);
        // Every byte must read as zero after the call. EXPECT_GT above keeps an empty body from
        // passing this check.
        EXPECT_EQ(sent.count('\0'), sent.size()) << "not wiped: " << sent.toStdString();
    }
}

TEST_F(AccountTest, LookupDeviceChecksBeforeAndAfterTheStatusRequest)
{
    api.guestAnswers();
    const std::string id = "123456789012";
    // Scripts the status answer. The device appears in "devices" only when online, while "paused"
    // and "busy" always hold an entry for it.
    auto status = [&](bool online, bool paused, bool busy) {
        Value devices = Value::object(), p = Value::object(), b = Value::object();
        if (online)
            devices[id] = true;
        p[id] = paused;
        b[id] = busy;
        api.answer("POST /api/guest/devices/status", 200,
            {{"devices", devices}, {"paused", p}, {"busy", b}});
    };
    struct Case
    {
        bool online, paused, busy;
        const char *error;
    };
    // The row order shows the precedence. Offline gives DEVICE_UNAVAILABLE whatever the flags,
    // paused wins over busy, and only an online, idle device that is not paused succeeds.
    for (const Case &c :
        {Case {false, false, false, "DEVICE_UNAVAILABLE"}, Case {true, true, true, "HOST_PAUSED"},
            Case {true, false, true, "DEVICE_BUSY"}, Case {true, false, false, ""}}) {
        status(c.online, c.paused, c.busy);
        EXPECT_EQ(errorOf(run(account->LookupDevice({}, id))), c.error);
    }
    // An 11-digit id is refused before any request.
    EXPECT_EQ(errorOf(run(account->LookupDevice({}, "12345678901"))), "INVALID_DEVICE");
    // Signed out, every look-up renews the guest session first.
    ASSERT_EQ(api.seen.size(), 8);
    for (int i = 0; i < 8; i += 2) {
        EXPECT_EQ(api.seen[i].target, "/api/guest/session");
        EXPECT_EQ(api.seen[i + 1].target, "/api/guest/devices/status");
        EXPECT_EQ(api.seen[i + 1].body, R"({"ids":["123456789012"]})");
    }
}

TEST_F(AccountTest, GuestCookieIsKeptAcrossAccounts)
{
    api.guestAnswers();
    ASSERT_TRUE(run(account->EnsureGuest({})));
    // The guest's CSRF token is the 43-character value the scripted server gives.
    EXPECT_EQ(account->guestCsrf(), std::string(43, 'g'));

    // A new core with the same folder sends the stored cookie with its first guest request.
    auto again = makeAccount(api.origin(), folder, protection);
    api.seen.clear();
    ASSERT_TRUE(run(again->EnsureGuest({})));
    EXPECT_TRUE(api.seen[0].header("Cookie").contains("tn_guest=" + QByteArray(43, 'q')));

    // A guest answer without a proper token or cookie is refused.
    api.answer("POST /api/guest/session", 200, {{"csrf", "short"}});
    EXPECT_EQ(errorOf(run(again->EnsureGuest({}))), "INVALID_RESPONSE");

    // An unreadable stored cookie is a storage error, tried again on the next call.
    protection.setFailUnprotect(true);
    auto third = makeAccount(api.origin(), folder, protection);
    EXPECT_EQ(errorOf(run(third->EnsureGuest({}))), "GUEST_STORAGE_ERROR");
}

TEST_F(AccountTest, CloseForgetsTheSessionAndItsCookies)
{
    signIn();
    QNetworkCookieJar *before = account->cookieJar();
    account->Close();
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(account->csrf().empty());
    // Close puts a new jar in place of the old one.
    EXPECT_NE(account->cookieJar(), before);
    api.seen.clear();
    (void)call("GET", "/api/contacts");
    EXPECT_TRUE(api.seen[0].header("Cookie").isEmpty());
    EXPECT_TRUE(api.seen[0].header("X-CSRF-Token").isEmpty());
}

// The old jar goes only once the client no longer points at it: Qt reads the jar it replaces,
// so a client still holding the old one would read freed memory.
TEST_F(AccountTest, CloseLetsTheOldJarGoOnlyAfterTheClientLetGoOfIt)
{
    // The account's own end comes last because it resets account; a later pass would then work on
    // a null pointer.
    for (const char *when : {"signed out", "signed in", "the account's end"}) {
        SCOPED_TRACE(when);
        const std::string_view step = when;
        if (step == "signed in")
            signIn();
        // Kept raw so the handler can still reach the client while account.reset() runs the
        // destructor.
        Account *raw = account.get();
        QNetworkCookieJar *old = raw->cookieJar();
        bool destroyed = false;
        QNetworkCookieJar *heldByClient = nullptr;
        // Reads which jar the client holds at the moment the old jar is destroyed.
        QObject::connect(old, &QObject::destroyed, [&] {
            destroyed = true;
            heldByClient = raw->http().cookieJar();
        });
        if (step == "the account's end")
            account.reset(); // closes it while its client is still there
        else
            raw->Close();
        // The old jar must be gone once Close or the destructor returns.
        ASSERT_TRUE(destroyed) << "the account held the last share";
        // By then the client no longer points at the old jar.
        EXPECT_NE(heldByClient, old);
        // account is null after the reset, so the new jar is compared only in the two Close
        // passes.
        if (account) {
            EXPECT_EQ(heldByClient, account->cookieJar());
        }
    }
}

TEST(AccountCookies, NamesFollowTheScheme)
{
    EXPECT_EQ(accountCookieName("https://remote.example"), "__Host-tn_session");
    EXPECT_EQ(guestCookieName("https://remote.example"), "__Host-tn_guest");
    EXPECT_EQ(accountCookieName("http://127.0.0.1:8080"), "tn_session");
    EXPECT_EQ(guestCookieName("http://localhost"), "tn_guest");
    // Folders are keyed by the exact origin text.
    EXPECT_EQ(originKey("https://a.example").size(), 32u);
    // A trailing slash gives a different key; the origin text is not normalised.
    EXPECT_NE(originKey("https://a.example"), originKey("https://a.example/"));
    // Layout: <root>/HalcyraRemote/desktop-accounts/<originKey>.
    EXPECT_EQ(accountSessionDirectory("https://a.example", "/r"),
        "/r/HalcyraRemote/desktop-accounts/" + originKey("https://a.example"));
}

// --- remembered sessions ---------------------------------------------------------------------

class RememberedSessionTest : public AccountTest
{
protected:
    void SetUp() override
    {
        // Each test starts signed in with a store in the folder, so a remembered record already
        // exists.
        AccountTest::SetUp();
        store = rememberInFolder();
        signIn();
    }
    // The next core with the same folder.
    std::unique_ptr<Account> restart(base::Clock *clock = nullptr)
    {
        // The clock goes to the new core; tests pass a fake one to fix the current time.
        auto next = makeAccount(api.origin(), folder, protection, clock);
        // The same store object, so this core reads the record the first core wrote.
        next->setSessionStore(store);
        return next;
    }
    bool cleared()
    {
        auto loaded = store->Load(api.origin());
        // A missing file and a cleared record both load as missing-file, so this is true in either
        // case.
        return !loaded && identity::isMissingFile(loaded.error());
    }
    std::shared_ptr<protectedAccountSessions> store;
};

TEST_F(RememberedSessionTest, RestoreSignsInAgainWithTheKeptKey)
{
    auto loaded = store->Load(api.origin());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Token, kSessionCookie.toStdString());
    // The vault key is kept as 43 characters of unpadded Base64.
    EXPECT_EQ(loaded->Key.size(), 43u);

    auto next = restart();
    api.seen.clear();
    auto answer = run(next->RestoreSession({}));
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ((*answer)["id"], kUserId);
    EXPECT_EQ((*answer)["role"], "admin");
    // The first restored request carries the remembered session cookie.
    EXPECT_TRUE(api.seen[0].header("Cookie").contains("tn_session=" + kSessionCookie));
    EXPECT_TRUE(next->signedIn());
    EXPECT_EQ(next->csrf(), kCsrf);
}

TEST_F(RememberedSessionTest, RestoreOutcomes)
{
    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        const char *error;
        // answersNull: success with a null answer, meaning there was nothing to restore.
        bool answersNull;
        // clearedAfter: whether the record must be gone, or cleared, after the restore.
        bool clearedAfter;
    };
    const Case cases[] = {
        {"server refuses",
            [&] {
                // A refusal is not an error. The restore answers null and clears the record.
                api.answer("GET /api/auth/session", 401, {{"error", "AUTH_REQUIRED"}});
            },
            "", true, true},
        {"server error", [&] { api.answers["GET /api/auth/session"].status = 503; }, "HTTP_503",
            false, false},
        {"another user",
            [&] {
                // The session now names a different 43-character user, so the record does not
                // match and is cleared.
                api.answers["GET /api/auth/session"].body.replace(
                    QByteArray::fromStdString(kUserId), QByteArray(43, 'x'));
            },
            "SESSION_STORAGE_ERROR", false, true},
        {"rotated salt",
            [&] {
                // A changed vault salt also voids the record.
                api.answers["GET /api/auth/session"].body.replace("vault-salt-1", "vault-salt-2");
            },
            "SESSION_STORAGE_ERROR", false, true},
        {"short token", [&] { api.signInAnswers("short"); }, "SESSION_STORAGE_ERROR", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row signs in again first, because earlier rows cleared the record.
        api.signInAnswers();
        ASSERT_TRUE(run(account->Login({}, "ala", "account-password", false)));
        // Arranged after the sign-in, so only the restore sees the altered answer.
        c.arrange();
        auto next = restart();
        auto answer = run(next->RestoreSession({}));
        EXPECT_EQ(errorOf(answer), c.error);
        if (answer) {
            EXPECT_EQ(answer->is_null(), c.answersNull);
        }
        // No row leaves the new core signed in.
        EXPECT_FALSE(next->signedIn());
        EXPECT_EQ(cleared(), c.clearedAfter);
    }
    // Nothing remembered, or a cleared record: nothing to restore and no request.
    api.seen.clear();
    // The last row cleared the record, so there is nothing to restore and no request is made.
    auto answer = run(restart()->RestoreSession({}));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(api.seen.isEmpty());
}

TEST_F(RememberedSessionTest, ExpiryIsExclusive)
{
    auto loaded = store->Load(api.origin());
    ASSERT_TRUE(loaded);
    // The clock stands exactly at Expires. At that second the record already counts as expired.
    base::FakeClock atExpiry(
        std::chrono::system_clock::time_point(std::chrono::seconds(loaded->Expires)));
    api.seen.clear();
    auto answer = run(restart(&atExpiry)->RestoreSession({}));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(api.seen.isEmpty());
    EXPECT_TRUE(cleared());
}

TEST_F(RememberedSessionTest, RecordOfAnotherOriginIsAStorageError)
{
    // A second store on the same root, used to write a record for a different origin.
    protectedAccountSessions other(protection, folder.path().toStdString() + "/config");
    accountSession session;
    session.ID = kUserId;
    ASSERT_TRUE(other.Save("http://127.0.0.1:1", session));
    // Copy the other origin's record into this origin's place.
    const std::string from
        = accountSessionDirectory("http://127.0.0.1:1", folder.path().toStdString() + "/config");
    const std::string to
        = accountSessionDirectory(api.origin(), folder.path().toStdString() + "/config");
    // SetUp's sign-in wrote this file. QFile::copy does not overwrite, so the file is removed
    // first.
    ASSERT_TRUE(QFile::remove(QString::fromStdString(to + "/identity.dpapi")));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(from + "/identity.dpapi"),
        QString::fromStdString(to + "/identity.dpapi")));
    // A properly sealed record moved into this origin's folder is still refused.
    EXPECT_EQ(errorOf(run(restart()->RestoreSession({}))), "SESSION_STORAGE_ERROR");
}

TEST_F(RememberedSessionTest, RefreshSignsOutWhenTheServerChangedTheSession)
{
    // An unchanged session refreshes and keeps the record.
    EXPECT_TRUE(run(account->RefreshSession({})));
    EXPECT_FALSE(cleared());

    api.answer("GET /api/auth/session", 503, Value::object());
    // A server error is passed through without signing out.
    EXPECT_EQ(errorOf(run(account->RefreshSession({}))), "HTTP_503");
    EXPECT_TRUE(account->signedIn());

    // The scripted session now answers with a different CSRF token.
    api.signInAnswers(std::string(43, 'r')); // the server rotated the CSRF token
    // A changed session signs out and clears the record, and later refreshes keep answering
    // AUTH_REQUIRED.
    EXPECT_EQ(errorOf(run(account->RefreshSession({}))), "AUTH_REQUIRED");
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(cleared());
    EXPECT_EQ(errorOf(run(account->RefreshSession({}))), "AUTH_REQUIRED");
}

TEST_F(RememberedSessionTest, LogoutClearsTheRecordUnlessItCannot)
{
    // Clearing the record is a sealed write. While sealing fails, logout fails and the user stays
    // signed in.
    protection.setFailProtect(true);
    EXPECT_FALSE(run(account->Logout({})));
    EXPECT_TRUE(account->signedIn());
    protection.setFailProtect(false);
    EXPECT_TRUE(run(account->Logout({})));
    EXPECT_FALSE(account->signedIn());
    EXPECT_TRUE(cleared());
    // Logout also tells the server.
    EXPECT_TRUE(api.targets().contains("POST /api/auth/logout"));
}

// --- management ------------------------------------------------------------------------------

TEST_F(AccountTest, ManagementChecksBeforeAnyRequest)
{
    // Builds one management request and gives back its error text, empty on success.
    auto manage = [&](const char *command, std::string value = {}, std::string device = {}) {
        Request r;
        r.command = command;
        r.value = std::move(value);
        r.device = std::move(device);
        return errorOf(run(account->management({}, r)));
    };
    EXPECT_EQ(manage("no-such"), "INVALID_COMMAND");
    // Commands that need an account answer AUTH_REQUIRED while signed out, before any request.
    EXPECT_EQ(manage("usage"), "AUTH_REQUIRED");
    EXPECT_EQ(manage("profile-change"), "AUTH_REQUIRED");
    EXPECT_TRUE(api.seen.isEmpty());

    signIn();
    api.seen.clear();
    const std::string device = "123456789012";
    struct Case
    {
        const char *command;
        std::string value, device;
        const char *error;
    };
    // Each row is refused before any request. The faults are wrong digit counts (11 and 13),
    // upper-case letters, a short or lettered device, a "peer_" prefix, and missing devices. A
    // workspace id that is not 43 characters gives WORKSPACE_DENIED.
    const Case cases[] = {
        {"session-end", "client_12345678901", "", "INVALID_COMMAND"},
        {"session-end", "webclient_ABCDEF123456", "", "INVALID_COMMAND"},
        {"global-session-end", "client_1234567890123", "", "INVALID_COMMAND"},
        {"disconnect-own", "client_123456789012", "12345", "INVALID_COMMAND"},
        {"disconnect-own", "peer_123456789012", device, "INVALID_COMMAND"},
        {"device-metrics-refresh", "", "1234567890ab", "INVALID_DEVICE"},
        {"contact-update", "", device, "INVALID_DEVICE"},
        {"credential-remove", "", "", "INVALID_DEVICE"},
        {"workspace-select", "short", "", "WORKSPACE_DENIED"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(manage(c.command, c.value, c.device), c.error) << c.command << " " << c.value;
    EXPECT_TRUE(api.seen.isEmpty());

    // Well-formed ids reach the server.
    api.answer(
        "POST /api/workspace/sessions/webclient_abcdef123456/disconnect", 200, {{"ok", true}});
    // A lower-case webclient id goes to its disconnect path.
    EXPECT_EQ(manage("session-end", "webclient_abcdef123456"), "");
    api.answer("POST /api/devices/metrics/refresh", 200, {{"ok", true}});
    EXPECT_EQ(manage("device-metrics-refresh"), "");
    // With no device given, the refresh sends an empty id list.
    EXPECT_EQ(api.seen.back().body, R"({"ids":[]})");
    api.answer("GET /api/devices/metrics", 404, {{"error", "SESSION_NOT_FOUND"}});
    // A 404 carrying a JSON code passes that code through.
    EXPECT_EQ(manage("device-metrics"), "SESSION_NOT_FOUND");
    // A 404 without a JSON code means the server lacks metrics: success with empty metrics and
    // supported false.
    api.answerRaw("GET /api/devices/metrics", 404, "not here");
    Request metrics;
    metrics.command = "device-metrics";
    auto unsupported = run(account->management({}, metrics));
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(base::json::Encode(*unsupported), R"({"metrics":{},"supported":false})");
}

TEST_F(AccountTest, WorkspaceSelectKeepsThePreviousSelectionWhenRefused)
{
    signIn();
    Request select;
    select.command = "workspace-select";
    select.value = std::string(43, 't');
    auto chosen = run(account->management({}, select));
    ASSERT_TRUE(chosen);
    // The selection answers with the workspace's id, name and the user's role in it.
    EXPECT_EQ(base::json::Encode(*chosen),
        R"({"id":")" + std::string(43, 't') + R"(","name":"Team","role":"member"})");
    // Well formed, so the refusal comes from the workspace list, not from the shape check.
    select.value = std::string(43, 'z'); // well formed, but not the user's
    EXPECT_EQ(errorOf(run(account->management({}, select))), "WORKSPACE_DENIED");
    // A refused selection leaves the earlier workspace selected.
    EXPECT_EQ(account->workspace(), std::string(43, 't'));
}

} // namespace
} // namespace desktopcore
