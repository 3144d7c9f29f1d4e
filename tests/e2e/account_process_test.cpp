// The account commands of the real halcyra-core against the testbed server, through the core's
// frames: sign-in, registration and sign-out, remembered and guest sessions, contacts, the
// password vault, management commands and directory events.

#include "tests/support/core_client.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using base::json::Value;
using namespace std::chrono_literals;
using testsupport::CoreClient;

// The ids the testbed server gives the demo user and the team workspace. Responses and events are
// compared with them verbatim.
const std::string kDemoId = "demoDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
const std::string kTeamId = "teamTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT";

class AccountProcessTest : public ::testing::Test
{
protected:
    // Ignoring SIGPIPE for the whole suite means a write to a core whose pipe has closed returns
    // an error instead of killing the test process.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // gtest builds a new fixture for each test, so each test gets a fresh server and a private
    // environment for the core. Remembered sign-ins and local contacts never carry over between
    // tests.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        env = testsupport::PrivateEnvironment(folder.sub("core"));
        startCore();
    }

    void startCore() { startCore(server.origin()); }
    // Taking the origin as a parameter lets a test start a core against the address of a server
    // that has already been stopped.
    void startCore(const std::string &origin)
    {
        core = std::make_unique<CoreClient>();
        ASSERT_TRUE(core->start(origin, env));
        ASSERT_TRUE(core->ready()) << core->process().stderrText();
    }
    void restartCore()
    {
        // The restarted core uses the same env, so it reads whatever the previous core left in its
        // config folder. The previous core must end with status 0.
        EXPECT_EQ(core->finish(), 0);
        startCore();
    }

    // A missing response counts as a test failure, but a null Value is still returned so the test
    // can continue.
    Value call(const std::string &command, const Value &arguments = Value::object())
    {
        auto response = core->call(command, arguments);
        EXPECT_TRUE(response) << command;
        return response ? *response : Value();
    }
    // The response's error, or "" for a success.
    std::string errorOf(const std::string &command, const Value &arguments = Value::object())
    {
        // value() gives "" when the response has no error field, so a success compares as empty.
        const Value response = call(command, arguments);
        return response.value("error", std::string());
    }
    Value resultOf(const std::string &command, const Value &arguments = Value::object())
    {
        // An error is reported as a failure, yet the result is still returned, or null when the
        // response has none.
        const Value response = call(command, arguments);
        EXPECT_FALSE(response.contains("error")) << command << ": " << response.dump();
        return response.value("result", Value());
    }
    Value login(const std::string &name, const std::string &password)
    {
        return resultOf("login", {{"name", name}, {"password", password}});
    }
    // Waits until the server holds an event stream for the user and workspace.
    bool streaming(const std::string &user, const std::string &workspace)
    {
        // Polls the server's state 500 times at 10 ms intervals, about five seconds in total.
        // Tests wait on this before expecting directory events for that user and workspace.
        for (int i = 0; i < 500; ++i) {
            for (const Value &s : server.state().value("streams", Value::array())) {
                if (s["user_id"] == user && s["workspace_id"] == workspace)
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::vector<std::string> pathsSince(std::int64_t since)
    {
        std::vector<std::string> out;
        // Only requests after the given sequence number are kept, and the server's own /testbed/
        // control paths are dropped, so just the core's calls remain.
        for (const Value &r : server.requests(since)) {
            const std::string path = r["path"].get<std::string>();
            if (!path.starts_with("/testbed/"))
                out.push_back(r["method"].get<std::string>() + " " + path);
        }
        return out;
    }
    std::int64_t lastRequest()
    {
        const Value all = server.requests();
        // The sequence number of the latest request, or 0 when there is none. It serves as a mark
        // taken before the calls under test.
        return all.empty() ? 0 : all.back()["seq"].get<std::int64_t>();
    }

    // folder is declared before server because server's constructor uses folder.sub. Members are
    // destroyed in reverse order, so the server goes before its folder and the core goes first of
    // all.
    testsupport::TempFolder folder;
    testsupport::TestbedServer server {folder.sub("server")};
    std::map<std::string, std::string> env;
    std::unique_ptr<CoreClient> core;
};

TEST_F(AccountProcessTest, SignInRegisterAndSignOut)
{
    // A wrong password gives an error with a diagnostic cause and a null result.
    const Value wrong = call("login", {{"name", "demo"}, {"password", "not-the-password"}});
    EXPECT_EQ(wrong["error"], "INVALID_CREDENTIALS");
    EXPECT_EQ(wrong["diagnostic_cause"], "OTHER");
    EXPECT_TRUE(wrong["result"].is_null());

    // The whole encoded user, key order included, must match exactly.
    EXPECT_EQ(base::json::Encode(login("demo", "demo-password")),
        R"({"id":")" + kDemoId + R"(","name":"demo","role":"admin","server_admin":false})");

    const Value registered
        = resultOf("login", {{"name", "ewa"}, {"password", "ewa-password-1"}, {"register", true}});
    EXPECT_EQ(registered["name"], "ewa");
    EXPECT_EQ(registered["role"], "admin");
    // Registering a name that already exists fails even when the password differs.
    EXPECT_EQ(
        errorOf("login", {{"name", "demo"}, {"password", "ewa-password-1"}, {"register", true}}),
        "ACCOUNT_UNAVAILABLE");

    login("ewa", "ewa-password-1");
    EXPECT_EQ(resultOf("logout"), Value(true));
    // Once signed out, server commands need authentication, and contacts falls back to the empty
    // local list.
    EXPECT_EQ(errorOf("usage"), "AUTH_REQUIRED");
    EXPECT_EQ(base::json::Encode(resultOf("contacts")), R"({"contacts":[],"local":true})");
    // Signed out for good: a restarted core has nothing to restore.
    restartCore();
    EXPECT_TRUE(resultOf("account-restore").is_null());
}

TEST_F(AccountProcessTest, RestartRestoresTheUserAndRefreshNoticesARotatedToken)
{
    login("demo", "demo-password");
    restartCore();
    EXPECT_EQ(base::json::Encode(resultOf("account-restore")),
        R"({"id":")" + kDemoId + R"(","name":"demo","role":"admin","server_admin":false})");
    // Without the "local" key, the list came from the server, so the restored sign-in is actually
    // in use.
    EXPECT_FALSE(resultOf("contacts").contains("local")); // the server's list
    EXPECT_TRUE(resultOf("account-refresh").is_null());

    // The server rotates demo's CSRF token, which leaves the core's stored one stale. Both refresh
    // and usage then report AUTH_REQUIRED, and after a restart nothing is restored.
    ASSERT_TRUE(server.post("rotate-csrf", {{"username", "demo"}}));
    EXPECT_EQ(errorOf("account-refresh"), "AUTH_REQUIRED");
    EXPECT_EQ(errorOf("usage"), "AUTH_REQUIRED");
    restartCore();
    EXPECT_TRUE(resultOf("account-restore").is_null());
}

TEST_F(AccountProcessTest, RestoreWithTheServerAwayKeepsTheRecord)
{
    login("demo", "demo-password");
    EXPECT_EQ(core->finish(), 0);
    // The record is the only file under the user's desktop-accounts folder.
    std::filesystem::path record;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(
             env["XDG_CONFIG_HOME"] + "/HalcyraRemote/desktop-accounts")) {
        if (entry.is_regular_file())
            record = entry.path();
    }
    ASSERT_FALSE(record.empty());
    // Its time and size are recorded so the test can show the failed restore left the record
    // untouched.
    const auto written = std::filesystem::last_write_time(record);
    const auto size = std::filesystem::file_size(record);

    const std::string origin = server.origin();
    // The core restarts against an origin where nothing listens any more.
    server.stop();
    startCore(origin);
    const Value away = call("account-restore");
    EXPECT_EQ(away["error"], "NETWORK_ERROR");
    EXPECT_EQ(errorOf("usage"), "AUTH_REQUIRED");
    // Not rewritten as a cleared record: the next start tries again.
    EXPECT_EQ(std::filesystem::last_write_time(record), written);
    EXPECT_EQ(std::filesystem::file_size(record), size);
}

TEST_F(AccountProcessTest, SignedOutWorkThroughAGuestSession)
{
    const std::int64_t before = lastRequest();
    // The value is a JSON array of device ids passed as a string.
    const Value presence = resultOf("presence", {{"value", R"(["123456789012"])"}});
    EXPECT_EQ(presence["devices"]["123456789012"], false);
    // Exactly two requests go out: a guest session is opened first, then the status is asked for.
    EXPECT_EQ(pathsSince(before),
        (std::vector<std::string> {"POST /api/guest/session", "POST /api/guest/devices/status"}));
    EXPECT_EQ(errorOf("lookup-device", {{"device", "123456789012"}}), "DEVICE_UNAVAILABLE");
    // A 12-digit unknown id is unavailable, while a 4-digit id fails the format check first.
    EXPECT_EQ(errorOf("lookup-device", {{"device", "1234"}}), "INVALID_DEVICE");
    EXPECT_EQ(server.state()["guests"], 1); // one guest, kept across the calls

    // connect without a password takes the local list's (the session's start then fails here,
    // where the core has no client bundle, but only after the password step).
    EXPECT_EQ(errorOf("connect", {{"device", "123456789012"}}), "PASSWORD_REQUIRED");
    EXPECT_EQ(resultOf("contact-save",
                  {{"device", "123456789012"}, {"name", " Office "}, {"password", "access-pass-1"},
                      {"remember", true}}),
        Value(true));
    EXPECT_NE(errorOf("connect", {{"device", "123456789012"}}), "PASSWORD_REQUIRED");
}

TEST_F(AccountProcessTest, ContactsSignedOutAndIn)
{
    // An 11-digit id is refused, and so is a 161-character name.
    EXPECT_EQ(
        errorOf("contact-save", {{"device", "12345678901"}, {"name", "x"}}), "CONTACT_INVALID");
    EXPECT_EQ(
        errorOf("contact-save", {{"device", "123456789012"}, {"name", std::string(161, 'n')}}),
        "CONTACT_INVALID");
    resultOf("contact-save", {{"device", "222222222222"}, {"name", "beta"}});
    resultOf("contact-save", {{"device", "111111111111"}, {"name", "alpha"}});
    // alpha comes first in the list although it was saved second.
    EXPECT_EQ(base::json::Encode(resultOf("contacts")),
        R"({"contacts":[{"id":"111111111111","name":"alpha"},{"id":"222222222222","name":"beta"}],)"
        R"("local":true})");
    // Deleting an id that is not in the local list still answers true.
    EXPECT_EQ(resultOf("contact-delete", {{"device", "999999999999"}}), Value(true));

    login("demo", "demo-password");
    ASSERT_TRUE(streaming(kDemoId, kDemoId));
    // Once signed in, the same 11-digit id gets INVALID_DEVICE rather than the CONTACT_INVALID
    // given while signed out.
    EXPECT_EQ(
        errorOf("contact-save", {{"device", "12345678901"}, {"name", "x"}}), "INVALID_DEVICE");
    const Value saved = resultOf("contact-save", {{"device", "123456789012"}, {"name", "Office"}});
    EXPECT_EQ(saved["ok"], true);
    // The server tells the application of the change through the event stream.
    auto changed = core->waitEvent("directory");
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["account_id"], kDemoId);
    EXPECT_EQ((*changed)["workspace_id"], kDemoId);
    EXPECT_EQ((*changed)["contacts"][0]["id"], "123456789012");

    EXPECT_EQ(base::json::Encode(resultOf("contacts")),
        R"({"contacts":[{"id":"123456789012","name":"Office"}]})");
    EXPECT_EQ(
        resultOf("contact-update",
            {{"device", "123456789013"}, {"value", "123456789012"}, {"name", "Front desk"}})["ok"],
        true);
    EXPECT_EQ(resultOf("contact-delete", {{"device", "123456789013"}}), Value(true));
    EXPECT_EQ(errorOf("contact-delete", {{"device", "1"}}), "INVALID_DEVICE");
    // The local list is still there for the next signed-out time.
    resultOf("logout");
    // Both local contacts, alpha and beta, remain after signing out.
    EXPECT_EQ(resultOf("contacts")["contacts"].size(), 2u);
    // Renaming a local contact answers true together with the list's error; changing its id is
    // refused outright.
    const Value renamed
        = call("contact-update", {{"device", "111111111111"}, {"name", std::string(161, 'n')}});
    EXPECT_EQ(renamed["error"], "CONTACT_INVALID");
    EXPECT_EQ(renamed["result"], true);
    const Value moved = call("contact-update",
        {{"device", "111111111111"}, {"value", "222222222222"}, {"name", "gamma"}});
    EXPECT_EQ(moved["error"], "CONTACT_INVALID");
    EXPECT_TRUE(moved["result"].is_null());
}

TEST_F(AccountProcessTest, VaultKeepsPasswordsAcrossAPasswordChange)
{
    login("demo", "demo-password");
    EXPECT_EQ(errorOf("connect", {{"device", "123456789012"}}), "PASSWORD_REQUIRED");
    resultOf("contact-save",
        {{"device", "123456789012"}, {"name", "Office"}, {"password", "access-pass-1"},
            {"remember", true}});
    // Found in the vault: connect gets past its password step (and fails later, without a
    // client bundle).
    EXPECT_NE(errorOf("connect", {{"device", "123456789012"}}), "PASSWORD_REQUIRED");
    // The salt is recorded before the password change. The change must replace it while the
    // remembered access password stays usable.
    const std::string saltBefore = server.state()["users"][1]["vault_salt"];

    EXPECT_EQ(base::json::Encode(resultOf("profile-change",
                  {{"name", "demo"}, {"password", "demo-password"}, {"value", "new-password-1"}})),
        R"({"id":")" + kDemoId + R"(","name":"demo","server_admin":false})");
    EXPECT_NE(server.state()["users"][1]["vault_salt"], saltBefore);
    EXPECT_NE(errorOf("connect", {{"device", "123456789012"}}), "PASSWORD_REQUIRED");

    resultOf("logout");
    // Once the password has changed, the old one is refused.
    EXPECT_EQ(
        errorOf("login", {{"name", "demo"}, {"password", "demo-password"}}), "INVALID_CREDENTIALS");
    login("demo", "new-password-1");
    EXPECT_NE(errorOf("connect", {{"device", "123456789012"}}), "PASSWORD_REQUIRED");

    // What the server keeps holds no password.
    std::ifstream in(server.statePath());
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(kept.find("123456789012"), std::string::npos);
    // The contact's id is stored, but the access password appears nowhere in the state file.
    EXPECT_EQ(kept.find("access-pass-1"), std::string::npos);
}

TEST_F(AccountProcessTest, ManagementCommands)
{
    EXPECT_EQ(errorOf("usage"), "AUTH_REQUIRED");
    login("demo", "demo-password");
    EXPECT_EQ(errorOf("global-sessions"), "ADMIN_REQUIRED");

    // Signing in as admin replaces demo's sign-in without a logout first.
    login("admin", "admin-password");
    EXPECT_TRUE(resultOf("usage").contains("summary"));
    EXPECT_TRUE(resultOf("sessions").contains("sessions"));
    EXPECT_TRUE(resultOf("global-sessions").contains("sessions"));
    EXPECT_EQ(resultOf("workspaces")["workspaces"].size(), 2u);
    EXPECT_EQ(resultOf("device-metrics")["supported"], true);
    // An injected 404 on the metrics path makes the core answer with empty metrics and supported
    // false instead of an error.
    ASSERT_TRUE(server.post(
        "fault", {{"kind", "http"}, {"path", "/api/devices/metrics"}, {"status", 404}}));
    EXPECT_EQ(
        base::json::Encode(resultOf("device-metrics")), R"({"metrics":{},"supported":false})");
    EXPECT_EQ(resultOf("device-metrics-refresh")["ok"], true);
    // Eleven digits after "client_" fail the format check, while twelve pass it and are then
    // looked up and not found.
    EXPECT_EQ(errorOf("session-end", {{"value", "client_12345678901"}}), "INVALID_COMMAND");
    EXPECT_EQ(errorOf("session-end", {{"value", "client_123456789012"}}), "SESSION_NOT_FOUND");
    EXPECT_EQ(
        errorOf("global-session-end", {{"value", "webclient_0123456789ab"}}), "SESSION_NOT_FOUND");
    EXPECT_EQ(
        errorOf("disconnect-own", {{"device", "123456789012"}, {"value", "client_123456789012"}}),
        "SESSION_NOT_FOUND");
    EXPECT_EQ(errorOf("credential-remove", {{"device", "123456789012"}}), "CREDENTIAL_NOT_FOUND");
    EXPECT_EQ(errorOf("workspace-select", {{"value", std::string(43, 'x')}}), "WORKSPACE_DENIED");

    // After a workspace is chosen, the events follow it.
    EXPECT_EQ(base::json::Encode(resultOf("workspace-select", {{"value", kTeamId}})),
        R"({"id":")" + kTeamId + R"(","name":"Demo team","role":"admin"})");
    ASSERT_TRUE(streaming("adminAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", kTeamId));
    resultOf("contact-save", {{"device", "555555555555"}, {"name", "Team PC"}});
    auto changed = core->waitEvent("directory");
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["workspace_id"], kTeamId);
    EXPECT_EQ(errorOf("no-such-command"), "INVALID_COMMAND");
}

TEST_F(AccountProcessTest, ExpiredSignInIsAnnounced)
{
    login("demo", "demo-password");
    ASSERT_TRUE(streaming(kDemoId, kDemoId));
    // An event for demo's own workspace is passed on, reason included.
    ASSERT_TRUE(server.post("event",
        {{"data", {{"account_id", kDemoId}, {"workspace_id", kDemoId}, {"reason", "test"}}}}));
    auto directory = core->waitEvent("directory");
    ASSERT_TRUE(directory);
    EXPECT_EQ((*directory)["reason"], "test");
    // Another workspace's event is not passed on; the sign-in's end is.
    ASSERT_TRUE(
        server.post("event", {{"data", {{"account_id", kDemoId}, {"workspace_id", kTeamId}}}}));
    ASSERT_TRUE(server.post("expire", {{"username", "demo"}}));
    auto expired = core->waitEvent("account-expired");
    ASSERT_TRUE(expired);
    EXPECT_EQ(base::json::Encode(*expired),
        R"({"account_id":")" + kDemoId + R"(","type":"account-expired"})");
    // The 200 ms wait confirms that the team workspace event posted earlier was never delivered.
    EXPECT_FALSE(core->waitEvent("directory", 200ms));
}

} // namespace
