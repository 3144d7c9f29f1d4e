// The real halcyra-core as this computer's host: host-action start makes the portable host,
// host-status follows it online, a page of the server learns the device on the discovery port,
// and a second core of the same user is refused.

#include "tests/support/blocking_http.h"
#include "tests/support/core_client.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using base::json::Value;
using testsupport::CoreClient;
using namespace std::chrono_literals;

// A port nobody listens on right now.
int freePort()
{
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
    // back. If socket, bind or getsockname fails, the function returns 0, and SetUp rejects that
    // value.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

class PortableProcessTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        testsupport::TestbedOptions options;
        options.persist = false;
        ASSERT_TRUE(server.start(options)) << server.process().stderrText();
        // Both cores in a test share this environment, so they count as the same user.
        env = testsupport::PrivateEnvironment(folder.sub("user"));
        discoveryPort = freePort();
        ASSERT_NE(discoveryPort, 0);
        env["HALCYRA_TEST_DISCOVERY_PORT"] = std::to_string(discoveryPort);
    }

    // EXPECT rather than ASSERT, so the core is returned even when it failed to start. Later calls
    // on it then yield empty Values.
    std::unique_ptr<CoreClient> startCore()
    {
        auto core = std::make_unique<CoreClient>();
        EXPECT_TRUE(core->start(server.origin(), env,
            {"--client", std::string(HALCYRA_ENGINE_DIR) + "/brisko_client"}));
        EXPECT_TRUE(core->ready()) << core->process().stderrText();
        return core;
    }

    static Value call(
        CoreClient &core, const std::string &command, const Value &arguments = Value::object())
    {
        // Waits up to 60 seconds. With no answer, the caller gets an empty Value, so its field
        // comparisons fail.
        auto answer = core.call(command, arguments, 60s);
        return answer ? *answer : Value();
    }

    // The request carries the server's origin as Origin. The test expects that same origin back in
    // Access-Control-Allow-Origin.
    testsupport::BlockingResponse askDevice() const
    {
        testsupport::BlockingRequest request;
        request.origin = "http://127.0.0.1:" + std::to_string(discoveryPort);
        request.path = "/v1/device";
        request.headers = {{"Origin", server.origin()}};
        return testsupport::SendBlocking(request);
    }

    testsupport::TempFolder folder;
    testsupport::TestbedServer server {folder.path()};
    std::map<std::string, std::string> env;
    int discoveryPort = 0;
};

TEST_F(PortableProcessTest, StartOnlineDiscoveryPauseAndQuit)
{
    auto core = startCore();
    // Before host-action start, no host is attached.
    EXPECT_EQ(call(*core, "host-status")["error"], "HOST_ATTACHMENT_UNAVAILABLE");

    const Value started = call(*core, "host-action", {{"name", "start"}})["result"];
    ASSERT_TRUE(started.is_object()) << core->process().stderrText();
    const std::string id = started.value("id", "");
    // Both the ID and the random password are expected to be 12 characters long.
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(started.value("random_password", "").size(), 12u);

    // Polls host-status every 100 ms for up to 30 seconds until the host reports online.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Value status;
    while (std::chrono::steady_clock::now() < deadline) {
        status = call(*core, "host-status")["result"];
        if (status.is_object() && status["online"] == true)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(status["online"], true) << status.dump();

    // A page of the server learns which device this is.
    const testsupport::BlockingResponse device = askDevice();
    ASSERT_EQ(device.status, 200) << device.error;
    auto body = base::json::Parse(device.body);
    ASSERT_TRUE(body && body->is_object());
    EXPECT_EQ((*body)["id"], id);
    EXPECT_EQ((*body)["online"], true);
    EXPECT_EQ(device.header("Access-Control-Allow-Origin"), server.origin());

    EXPECT_EQ(call(*core, "host-action", {{"name", "pause"}})["result"]["paused"], true);
    EXPECT_EQ(call(*core, "host-action", {{"name", "resume"}})["result"]["paused"], false);

    // A second core of the same user may not host the same identity.
    auto second = startCore();
    // The second core's refusal still leaves it able to finish with exit code 0.
    EXPECT_EQ(call(*second, "host-action", {{"name", "start"}})["error"], "OPERATION_FAILED");
    EXPECT_EQ(second->finish(), 0);

    EXPECT_TRUE(call(*core, "host-action", {{"name", "quit"}})["result"].is_object());
    // After quit, start is rejected as INVALID_COMMAND and the host reports offline.
    EXPECT_EQ(call(*core, "host-action", {{"name", "start"}})["error"], "INVALID_COMMAND");
    EXPECT_EQ(call(*core, "host-status")["result"]["online"], false);
    EXPECT_EQ(core->finish(), 0);
    // A status of 0 is what the test treats as no endpoint answering on the discovery port.
    EXPECT_EQ(askDevice().status, 0) << "the discovery endpoint outlived the host";
}

} // namespace
