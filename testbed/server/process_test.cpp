// halcyra-testbed-server as a process, started by the test harness the end-to-end tests use.

#include "tests/support/core_client.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

namespace {

using base::json::Value;
using testsupport::BlockingRequest;
using testsupport::BlockingResponse;

// Runs the testbed server as a separate process in a fresh temporary folder and talks to it over
// HTTP or HTTPS, as the end-to-end tests do. One test checks that an account, its session cookie
// and its sign-in outlive a stop and start, and that an injected HTTP fault reaches the client.
// The other checks that a core client started in a private environment reaches the server. SIGPIPE
// is ignored once per suite, because by default a write to a closed socket would end the test
// binary, and post() sends JSON with the server's own origin in the Origin header.
class ServerProcessTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    BlockingResponse post(
        const testsupport::TestbedServer &server, const std::string &path, const Value &body)
    {
        BlockingRequest r;
        r.method = "POST";
        r.path = path;
        r.body = base::json::Encode(body);
        r.headers = {{"Origin", server.origin()}, {"Content-Type", "application/json"}};
        return server.send(r);
    }

    // Each test gets its own folder, and the server and core are given it or subfolders of it.
    testsupport::TempFolder folder;
};

TEST_F(ServerProcessTest, HttpsServerKeepsItsStateAcrossRestarts)
{
    testsupport::TestbedServer server(folder.path());
    testsupport::TestbedOptions options;
    options.https = true;
    ASSERT_TRUE(server.start(options)) << server.process().stderrText();
    // rfind(prefix, 0) == 0 is a starts-with test: with https set, the origin must be https on the
    // loopback address.
    ASSERT_EQ(server.origin().rfind("https://127.0.0.1:", 0), 0u) << server.origin();

    const BlockingResponse registered
        = post(server, "/api/auth/register", {{"username", "erin"}, {"password", "erin-password"}});
    ASSERT_EQ(registered.status, 200) << registered.error << registered.body;
    EXPECT_EQ(registered.header("set-cookie").rfind("__Host-tn_session=", 0), 0u);
    // Only name=value is kept, cut at the first ';', so the attributes are not sent back;
    // "__Host-tn_session=abc; Path=/" becomes "__Host-tn_session=abc".
    const std::string cookie
        = registered.header("set-cookie").substr(0, registered.header("set-cookie").find(';'));

    const Value state = server.state();
    ASSERT_TRUE(state.is_object());
    // Once erin has registered, the saved state holds three users.
    EXPECT_EQ(state["users"].size(), 3u);
    // The injected fault makes the next login answer 429 RATE_LIMITED even though the password is
    // right.
    ASSERT_TRUE(server.post("fault",
        {{"kind", "http"}, {"path", "/api/auth/login"}, {"status", 429},
            {"error", "RATE_LIMITED"}}));
    EXPECT_EQ(post(server, "/api/auth/login", {{"username", "erin"}, {"password", "erin-password"}})
                  .status,
        429);
    const Value log = server.requests();
    // The register request is first in the log, so the log is in arrival order.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0]["path"], "/api/auth/register");

    // Restarted from its saved state: the account and its sign-in are still there.
    server.stop();
    ASSERT_TRUE(server.start(options));
    // A 200 here shows the account was saved and that the 429 fault is no longer in force after
    // the restart.
    EXPECT_EQ(post(server, "/api/auth/login", {{"username", "erin"}, {"password", "erin-password"}})
                  .status,
        200);
    BlockingRequest check;
    check.path = "/api/auth/session";
    // The cookie from before the restart still opens the session; no X-CSRF-Token is sent, which a
    // GET without the header is allowed.
    check.headers = {{"Origin", server.origin()}, {"Cookie", cookie}};
    EXPECT_EQ(server.send(check).status, 200);
}

TEST_F(ServerProcessTest, CoreTalksToTheTestbedInAPrivateHome)
{
    testsupport::TestbedServer server(folder.sub("server"));
    ASSERT_TRUE(server.start());
    const auto env = testsupport::PrivateEnvironment(folder.sub("core"));
    // Each private directory must exist, be owner-only (0700) and lie under the test folder, so
    // the core touches nothing of the real user.
    for (const char *name :
        {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "HALCYRA_TEST_ROOT"}) {
        struct stat st
        {
        };
        ASSERT_EQ(::stat(env.at(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
        EXPECT_EQ(env.at(name).rfind(folder.path(), 0), 0u) << name;
    }

    testsupport::CoreClient core;
    ASSERT_TRUE(core.start(server.origin(), env));
    const auto ready = core.ready();
    ASSERT_TRUE(ready);
    // The core's ready message must name the origin it was started with.
    EXPECT_EQ((*ready)["server"], server.origin());
    // An unknown command gets an INVALID_COMMAND error rather than ending the core, and being the
    // first call it carries id 1; finish() must then report exit code 0.
    const auto answer = core.call("no-such-command");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 1);
    EXPECT_EQ((*answer)["error"], "INVALID_COMMAND");
    EXPECT_EQ(core.finish(), 0);
}

} // namespace
