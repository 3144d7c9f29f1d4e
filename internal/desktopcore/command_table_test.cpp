/*
 * Exercises CommandTable through its two entry points, with a fake controller session and a fake
 * identity, against an account whose origin refuses connections or, in AccountRowsTest, a scripted
 * server. run routes each request by the same isInline test the core uses, and errorOf reduces the
 * outcome to its error text. Each test gets a fresh CoreState and CommandTable from the fixture,
 * and TearDown stops any directory-events reader a sign-in left running. SessionTableTest checks
 * which done() tokens endAll hands back for the core's end to wait on.
 */
#include "internal/desktopcore/command_table.h"

#include "internal/desktopcore/account_test_support.h"
#include "internal/platform/identity_fake.h"

#include <QCoro/QCoroTask>

#include <algorithm>

#include <gtest/gtest.h>

namespace desktopcore {
namespace {

using base::json::Value;

// end() only counts calls and does not cancel ends, so a session the table ends stays not done
// until a test cancels ends itself; ended() follows the same token.
class FakeSession : public ControllerSession
{
public:
    base::Status command(const Value &message) override
    {
        messages.push_back(message);
        return {};
    }
    void end() override { endCalls++; }
    base::CancellationToken done() const override { return ends; }

    std::vector<Value> messages;
    int endCalls = 0;
    base::CancellationToken ends;
};

class CommandTableTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, before any fixture is built.
    static void SetUpTestSuite() { net::testing::ensureApp(); }

    // native and disconnect go synchronously to dispatchInline; every other command goes to the
    // worker's dispatch, and QCoro::waitFor blocks until that task finishes.
    base::Result<Value> run(Request r)
    {
        if (CommandTable::isInline(r.command))
            return table.dispatchInline(r);
        return QCoro::waitFor(table.dispatch(r));
    }

    // The id is fixed at 1 because no test here looks at it; value defaults to empty, which some
    // commands accept and others refuse.
    static Request req(std::string command, std::string value = {})
    {
        Request r;
        r.id = 1;
        r.command = std::move(command);
        r.value = std::move(value);
        return r;
    }

    // An empty string means the command succeeded, so EXPECT_EQ(errorOf(...), "") asserts that it
    // passed.
    std::string errorOf(Request r)
    {
        auto out = run(std::move(r));
        return out ? std::string() : out.error().text();
    }

    void SetUp() override
    {
        // Nothing listens on port 9: a command that gets past its checks fails on the network.
        account = testing::makeAccount("http://127.0.0.1:9", folder, protection);
        state.account = account.get();
        // An ordinary user with no service installed.
        state.portableOptions.identity = &owner;
        // Every event is kept in events for the tests to search; the callback returns true for
        // each one.
        state.emit = [this](const Value &event) {
            events.push_back(event);
            return true;
        };
    }

    void TearDown() override
    {
        // A sign-in during a test starts the directory-events reader and sets stopDirectoryEvents;
        // it is stopped here, before the fixture's members are destroyed.
        if (state.stopDirectoryEvents)
            state.stopDirectoryEvents();
    }

    // Member order matters: members are destroyed in reverse, so table, which holds a reference to
    // state, goes before state, and state, which points at account, goes before account.
    QTemporaryDir folder;
    platform::FakeDataProtection protection;
    std::unique_ptr<Account> account;
    std::vector<Value> events;
    platform::FakeIdentity owner;
    CoreState state;
    CommandTable table {state};
};

// Names are matched exactly: case and a trailing space both make a command unknown.
TEST_F(CommandTableTest, CommandNamesAreExact)
{
    EXPECT_EQ(errorOf(req("no-such-command")), "INVALID_COMMAND");
    EXPECT_EQ(errorOf(req("Contacts")), "INVALID_COMMAND");
    EXPECT_EQ(errorOf(req("diagnostics-flush ")), "INVALID_COMMAND");
    // Known commands whose feature is not built answer NOT_SUPPORTED, never INVALID_COMMAND.
    EXPECT_EQ(errorOf(req("host-status")), "HOST_ATTACHMENT_UNAVAILABLE");
    // Management commands need a signed-in account; the local list needs none.
    EXPECT_EQ(errorOf(req("usage")), "AUTH_REQUIRED");
    // Signed out, contacts is served from the local list, so it succeeds with an empty error.
    EXPECT_EQ(errorOf(req("contacts")), "");
}

TEST_F(CommandTableTest, ArgumentChecks)
{
    struct Case
    {
        const char *command;
        std::string value;
        const char *error;
    };
    // Builds a JSON array of 100 twelve-digit ids; ids101 copies the open array and adds one more
    // entry before closing it, giving 101.
    std::string ids100 = "[";
    for (int i = 0; i < 100; ++i)
        ids100 += std::string(i ? "," : "") + "\"123456789012\"";
    const std::string ids101 = ids100 + ",\"123456789012\"]";
    ids100 += "]";
    // A network error in a row means the value passed the table's check and only then failed on
    // the unreachable origin. presence takes up to 100 string ids or null. update-launch parses
    // "-5" and "0" as numbers but refuses them as parents, and "+12" passes both checks, then
    // fails because nothing was downloaded.
    const Case cases[] = {
        {"presence", ids100, "NETWORK_ERROR"}, // passed the check
        {"presence", "null", "NETWORK_ERROR"},
        {"presence", ids101, "INVALID_DEVICE"},
        {"presence", "", "INVALID_DEVICE"},
        {"presence", "[\"1\",2]", "INVALID_DEVICE"},
        {"presence", "{}", "INVALID_DEVICE"},
        {"update-download", "0", "INVALID_COMMAND"},
        {"update-download", "abc", "INVALID_COMMAND"},
        {"update-download", "-5", "INVALID_COMMAND"},
        // The core has no server origin here: a download that passed its check fails on
        // the network.
        {"update-download", "", "network error"},
        {"update-download", "63", "network error"},
        {"update-launch", "", "INVALID_COMMAND"},
        {"update-launch", "12a", "INVALID_COMMAND"},
        {"update-launch", "--5", "INVALID_COMMAND"},
        {"update-launch", "-5", "INVALID_UPDATE_PARENT"},
        {"update-launch", "0", "INVALID_UPDATE_PARENT"},
        {"update-launch", "+12", "UPDATE_NOT_VERIFIED"}, // nothing downloaded
        {"update-launch", "99999999999999999999", "INVALID_COMMAND"},
        {"diagnostics-seal", std::string(524289, 'A'), "INVALID_COMMAND"},
        {"diagnostics-seal", "not base64!", "INVALID_COMMAND"},
        {"diagnostics-seal", "aGVsbG8=", "INVALID_COMMAND"}, // no password
        {"diagnostics-upload", "%%%", "INVALID_DIAGNOSTIC"},
        {"diagnostics-upload", "aGVsbG8=", "INVALID_DIAGNOSTIC"},
    };
    // Only the first 20 characters of the value are printed, so a failing row with ids100 or the
    // long seal value stays readable.
    for (const auto &c : cases)
        EXPECT_EQ(errorOf(req(c.command, c.value)), c.error)
            << c.command << " " << c.value.substr(0, 20);
}

TEST_F(CommandTableTest, NativeAndDisconnectUseTheSessionTable)
{
    // With no session under that connection, native fails with SESSION_CLOSED, while disconnect
    // still answers true.
    Request native = req("native");
    native.connection = "client_123456789012";
    native.message = Value {{"type", "keyEvent"}};
    EXPECT_EQ(errorOf(native), "SESSION_CLOSED");

    Request disconnect = req("disconnect");
    disconnect.connection = "client_000000000000";
    auto answer = run(disconnect);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, Value(true));

    // Once the session is inserted, native hands the message to its command(); disconnect then
    // calls end() once and removes it, so native fails again.
    auto session = std::make_shared<FakeSession>();
    state.sessions.insert("client_123456789012", session);
    answer = run(native);
    ASSERT_TRUE(answer);
    ASSERT_EQ(session->messages.size(), 1u);
    EXPECT_EQ(session->messages[0]["type"], "keyEvent");

    disconnect.connection = "client_123456789012";
    EXPECT_TRUE(run(disconnect));
    EXPECT_EQ(session->endCalls, 1);
    EXPECT_EQ(errorOf(native), "SESSION_CLOSED");
}

TEST_F(CommandTableTest, SessionLimitCountsOnlyLiveSessions)
{
    std::vector<std::shared_ptr<FakeSession>> sessions;
    // The ids come out as client_000000000000 through client_000000000007, eight sessions in all,
    // which fills kMaxSessions.
    for (int i = 0; i < 8; ++i) {
        sessions.push_back(std::make_shared<FakeSession>());
        state.sessions.insert("client_00000000000" + std::to_string(i), sessions.back());
    }
    EXPECT_EQ(errorOf(req("connect")), "SESSION_LIMIT");
    // Cancelling one session's token marks it ended; connect no longer hits the limit, the ended
    // session is dropped, and the failed connect inserts nothing, leaving 7.
    sessions[3]->ends.cancel();
    EXPECT_NE(errorOf(req("connect")), "SESSION_LIMIT");
    EXPECT_EQ(state.sessions.size(), 7u);
}

// The core's end waits for every session that still cleans up: open ones, and those the
// application or a sign-in ended that are not done yet.
TEST(SessionTableTest, EndAllNamesEverySessionNotDoneYet)
{
    SessionTable table;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    for (int i = 0; i < 4; ++i) {
        sessions.push_back(std::make_shared<FakeSession>());
        table.insert("client_00000000000" + std::to_string(i), sessions.back());
    }
    EXPECT_TRUE(table.endAndRemove("client_000000000000"));
    EXPECT_TRUE(table.endAndRemove("client_000000000001"));
    sessions[1]->ends.cancel(); // done already
    sessions[2]->ends.cancel(); // ended by itself while still in the table
    table.removeEnded();
    EXPECT_EQ(table.size(), 1u);

    // Traced: sessions 0 and 1 were ended and removed early, and 1 is done, so it is pruned;
    // session 2 ended by itself and removeEnded dropped it without end(); endAll ends 3. The two
    // tokens returned are those of 0 and 3, in that order.
    const auto waited = table.endAll();
    EXPECT_EQ(table.size(), 0u);
    ASSERT_EQ(waited.size(), 2u);
    for (const auto &session : sessions)
        EXPECT_EQ(session->endCalls, session == sessions[2] ? 0 : 1);
    // They are the sessions' own done() tokens.
    sessions[0]->ends.cancel();
    EXPECT_TRUE(waited[0].isCanceled());
    EXPECT_FALSE(waited[1].isCanceled());
    sessions[3]->ends.cancel();
    EXPECT_TRUE(waited[1].isCanceled());

    // Once done, nothing is left to wait for.
    EXPECT_TRUE(table.endAll().empty());
}

// The rows served by the account client, against a scripted server.
class AccountRowsTest : public CommandTableTest
{
protected:
    // Replaces the base SetUp instead of calling it: the account points at the scripted server,
    // and no identity is set for the portable options.
    void SetUp() override
    {
        account = testing::makeAccount(api.origin(), folder, protection);
        state.account = account.get();
        state.emit = [this](const Value &event) {
            events.push_back(event);
            return true;
        };
        api.signInAnswers();
        api.guestAnswers();
    }
    // A sign-in request carrying a name and password in the request's own fields.
    Request login()
    {
        Request r = req("login");
        r.name = "ala";
        r.password = "account-password";
        return r;
    }

    testing::ScriptedApi api;
};

// Signed out, a save goes only to the local list, whose check gives CONTACT_INVALID for an
// 11-digit id and which sends nothing to the server. Signed in, the table's own check answers
// INVALID_DEVICE for both save and delete, and a save with a password and remember set sends a
// contact PUT followed by a credential PUT.
TEST_F(AccountRowsTest, ContactsGoToTheServerOnlyWhileSignedIn)
{
    Request save = req("contact-save");
    save.device = "12345678901";
    save.name = "Office";
    EXPECT_EQ(errorOf(save), "CONTACT_INVALID"); // the local list's own check
    save.device = "123456789012";
    EXPECT_EQ(run(save).value_or(Value()), Value(true));
    EXPECT_EQ(account->localContacts()->size(), 1u);
    EXPECT_TRUE(api.seen.isEmpty());

    ASSERT_TRUE(run(login()));
    save.device = "12345678901";
    EXPECT_EQ(errorOf(save), "INVALID_DEVICE");
    Request remove = req("contact-delete");
    remove.device = "12345";
    EXPECT_EQ(errorOf(remove), "INVALID_DEVICE");

    api.answer("PUT /api/contacts", 200, {{"ok", true}});
    api.answer("PUT /api/credentials/123456789012", 200, {{"ok", true}});
    save.device = "123456789012";
    save.password = "access-pass-1";
    save.remember = true;
    auto answer = run(save);
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(*answer, (Value {{"ok", true}}));
    // The directory-events reader started at sign-in makes requests of its own.
    QList<net::HttpServerRequest> puts;
    for (const auto &r : api.seen) {
        if (r.method == "PUT")
            puts.append(r);
    }
    ASSERT_EQ(puts.size(), 2);
    EXPECT_EQ(puts[0].target, "/api/contacts");
    EXPECT_EQ(puts[0].body, R"({"id":"123456789012","name":"Office"})");
    EXPECT_EQ(puts[1].target, "/api/credentials/123456789012");

    // A refused password store fails the command, though the contact is saved.
    api.answer("PUT /api/credentials/123456789012", 409, {{"error", "ACCOUNT_CHANGED"}});
    // The contact PUT still succeeds; the 409 on the credential store makes the server's error
    // text the command's error.
    EXPECT_EQ(errorOf(save), "ACCOUNT_CHANGED");
}

// Without a password, connect asks the vault only while signed in; both a signed-out core and a
// 404 from the vault give PASSWORD_REQUIRED.
TEST_F(AccountRowsTest, ConnectWithoutPasswordAsksTheVault)
{
    Request connect = req("connect");
    connect.device = "123456789012";
    EXPECT_EQ(errorOf(connect), "PASSWORD_REQUIRED"); // signed out, nothing saved locally
    ASSERT_TRUE(run(login()));
    api.answer("GET /api/credentials/123456789012", 404, {{"error", "CREDENTIAL_NOT_FOUND"}});
    EXPECT_EQ(errorOf(connect), "PASSWORD_REQUIRED");
    connect.password = "typed-password";
    // The typed password goes on to the session's start, which finds no client bundle here.
    EXPECT_EQ(errorOf(connect), "INVALID_NATIVE_CLIENT");
}

// The value is passed through unchecked beyond its shape: null and a string that is not a
// twelve-digit id both reach the request body as given.
TEST_F(AccountRowsTest, PresenceSendsTheListAsGiven)
{
    Request presence = req("presence", "null");
    api.answer("POST /api/guest/devices/status", 200, {{"devices", Value::object()}});
    auto answer = run(presence);
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(api.seen.back().body, R"({"ids":null})");
    presence.value = R"(["123456789012","x"])";
    ASSERT_TRUE(run(presence));
    EXPECT_EQ(api.seen.back().body, R"({"ids":["123456789012","x"]})");
}

// With a session store the sign-in can be restored. The events stream first answers 401, which
// ends the reader and emits account-expired but leaves stopDirectoryEvents set; after
// account-restore returns the user, the restarted reader receives the scripted directory event.
TEST_F(AccountRowsTest, RestoreStartsTheEventsReaderAgainAfterItExpired)
{
    account->setSessionStore(std::make_shared<protectedAccountSessions>(
        protection, folder.path().toStdString() + "/config"));
    const std::string stream = "GET /api/workspaces/" + testing::kUserId + "/events";
    api.answer(stream, 401, {{"error", "AUTH_REQUIRED"}});
    const auto seen = [this](const char *type) {
        return std::any_of(events.begin(), events.end(),
            [type](const Value &e) { return e.value("type", "") == type; });
    };
    ASSERT_TRUE(run(login()));
    ASSERT_TRUE(net::testing::spinUntil([&] { return !account->directoryEventsRunning(); }));
    EXPECT_TRUE(seen("account-expired"));
    ASSERT_TRUE(state.stopDirectoryEvents); // held, though its reader ended

    // The server takes the session again and has news for the restored reader.
    api.answers[stream] = {200,
        QByteArray::fromStdString("event: directory\ndata: "
            + base::json::Encode(
                Value {{"account_id", testing::kUserId}, {"workspace_id", testing::kUserId}})
            + "\n"),
        {{"Content-Type", "text/event-stream"}}};
    auto restored = run(req("account-restore"));
    ASSERT_TRUE(restored) << restored.error().describe();
    EXPECT_EQ(restored->value("id", ""), testing::kUserId);
    EXPECT_TRUE(net::testing::spinUntil([&] { return seen("directory"); }));
}

// Signing in ends and removes every open session and starts the events reader. Logging out answers
// true despite the server's 500, clears stopDirectoryEvents and signs out, and a refused sign-in
// starts no reader.
TEST_F(AccountRowsTest, SignInAndOutEndSessionsAndTheEventsReader)
{
    auto session = std::make_shared<FakeSession>();
    state.sessions.insert("client_123456789012", session);
    ASSERT_TRUE(run(login()));
    EXPECT_EQ(session->endCalls, 1);
    EXPECT_EQ(state.sessions.size(), 0u);
    ASSERT_TRUE(state.stopDirectoryEvents);

    api.answer("POST /api/auth/logout", 500, Value::object()); // ignored
    auto out = run(req("logout"));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, Value(true));
    EXPECT_FALSE(state.stopDirectoryEvents);
    EXPECT_FALSE(account->signedIn());

    // A failed sign-in leaves no reader behind either.
    api.answer("POST /api/auth/login", 401, {{"error", "INVALID_CREDENTIALS"}});
    EXPECT_EQ(errorOf(login()), "INVALID_CREDENTIALS");
    EXPECT_FALSE(state.stopDirectoryEvents);
}

} // namespace
} // namespace desktopcore
