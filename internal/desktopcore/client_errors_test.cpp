// The session's own refusals, with the test playing the host on the testbed server's
// signalling: a server whose signalling does not open, and a message from the application
// before the engine has reached the host's. And what a session leaves of the access password.

#include "internal/desktopcore/client.h"

#include "internal/desktopcore/account_test_support.h"
#include "testbed/server/server_test_support.h"
#include "tests/support/freed_bytes_watch.h"

#include <QTemporaryDir>

namespace desktopcore {
namespace {

namespace dt = desktopcore::testing;
namespace tb = testbed::testing;
using base::json::Value;
using namespace std::chrono_literals;

const std::string kHostDevice = "444455556666";
const std::string kPassword = "Harbour-Light-42";

class ClientErrorsTest : public tb::ServerFixture
{
public:
    static void SetUpTestSuite() { dt::ensureApp(); }

    void SetUp() override
    {
        startServer();
        control("POST", "devices", {{"id", kHostDevice}, {"secret", std::string(43, 'h')}});
        host = signedInHost(kHostDevice, std::string(43, 'h'));
        ASSERT_TRUE(host);
        account = dt::makeAccount(origin, folder, protection);
        ASSERT_TRUE(account);
    }

    void TearDown() override
    {
        host.reset();
        net::testing::drain();
    }

    base::Result<std::shared_ptr<Client>> start(bool approve)
    {
        auto task = StartClient({}, *account, std::string(HALCYRA_ENGINE_DIR) + "/brisko_client",
            kHostDevice, kPassword, [](const Value &) { return true; });
        if (approve) {
            const Value request = host->nextOfType("session_request", 10s);
            EXPECT_TRUE(request.is_object());
            host->send({{"type", "session_decision"}, {"client_id", request.value("client_id", "")},
                {"allow", true}, {"host_mode", ""}, {"reason", "DENIED"}});
        }
        if (!tb::spinUntil([&] { return task.isReady(); }, 15s))
            return base::fail("(still running)");
        return QCoro::waitFor(task);
    }

    QTemporaryDir folder;
    platform::FakeDataProtection protection;
    std::unique_ptr<Account> account;
    std::unique_ptr<tb::Peer> host;
};

TEST_F(ClientErrorsTest, SignallingThatDoesNotOpenIsUnavailable)
{
    control("POST", "fault",
        {{"kind", "http"}, {"path", "/v1/realtime/signal"}, {"status", 503}, {"count", 1}});
    const auto started = start(false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "SIGNALING_UNAVAILABLE");
    // The host never heard of it.
    EXPECT_EQ(host->pending(), 0u);
}

TEST_F(ClientErrorsTest, MessagesBeforeTheEnginesMeetAreNotAuthenticated)
{
    // The host approves, but nothing answers the engine's payloads: it never connects.
    const auto started = start(true);
    ASSERT_TRUE(started) << started.error().describe();
    std::shared_ptr<Client> client = *started;
    EXPECT_FALSE(client->connected());
    const base::Status sent = client->Command(Value {
        {"type", "skillBridgeSend"}, {"data", R"({"protocol":"tn-chat-v1","type":"hello"})"}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "SESSION_NOT_AUTHENTICATED");
    client->Close();
    EXPECT_TRUE(tb::spinUntil([&] { return client->done().isCanceled(); }, 15s));
}

// The engine's connect frame carries the access password ahead of the ICE list the server
// gave: however long the list, no copy of the password goes back to the allocator unwiped.
TEST_F(ClientErrorsTest, TheConnectFrameLeavesNoCopyOfThePasswordBehind)
{
    Value ice = Value::array();
    for (int i = 0; i < 64; ++i) {
        ice.push_back(
            Value {{"urls", "turn:relay-" + std::to_string(i) + ".example.net:3478?transport=udp"},
                {"username", "relay-user"}, {"credential", "relay-credential"}});
    }
    control("POST", "config", {{"ice_servers", ice}});
    testsupport::FreedBytesWatch watch(kPassword);
    const auto started = start(true);
    ASSERT_TRUE(started) << started.error().describe();
    std::shared_ptr<Client> client = *started;
    client->Close();
    EXPECT_TRUE(tb::spinUntil([&] { return client->done().isCanceled(); }, 15s));
    client.reset();
    EXPECT_EQ(watch.found(), 0);
}

} // namespace
} // namespace desktopcore
