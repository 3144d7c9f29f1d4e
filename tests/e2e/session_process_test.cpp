// A whole controller session on one machine: the testbed server, a host (halcyra-testbed-host
// running the host agent's signalling loop and engines) and a controller halcyra-core driven
// over its frames. Every byte between the two sides crosses the real programs. Besides whole
// sessions: how the application hears a controller refused by the core, the server, the host
// (busy, paused) and the host's engine (a wrong access password).

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/sessionfiles/protocol.h"
#include "tests/support/blocking_http.h"
#include "tests/support/core_client.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_host.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;
using testsupport::CoreClient;

const std::string kPassword = "Harbour-Light-42";

std::string textOf(const Value &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class SessionProcessTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        testsupport::TestbedOptions options;
        options.persist = false;
        ASSERT_TRUE(server.start(options)) << server.process().stderrText();
        ASSERT_TRUE(
            server.post("users", Value {{"username", "ola"}, {"password", "ola-password-1"}}));

        hostEnv = testsupport::PrivateEnvironment(folder.sub("host"));
        hostState = folder.sub("host") + "/state";
        ASSERT_TRUE(host.start(server.origin(), hostState, hostEnv, kPassword))
            << host.process().stderrText();
        auto id = host.waitFor("device_id");
        ASSERT_TRUE(id) << host.process().stderrText();
        deviceId = *id;
        auto online = host.waitFor("status");
        ASSERT_TRUE(online && *online == "ONLINE") << host.process().stderrText();

        coreEnv = testsupport::PrivateEnvironment(folder.sub("core"));
        core = std::make_unique<CoreClient>();
        ASSERT_TRUE(core->start(server.origin(), coreEnv,
            {"--client", std::string(HALCYRA_ENGINE_DIR) + "/brisko_client"}));
        ASSERT_TRUE(core->ready()) << core->process().stderrText();
        const Value signedIn = call("login", {{"name", "ola"}, {"password", "ola-password-1"}});
        ASSERT_FALSE(signedIn.contains("error")) << signedIn.dump();
    }

    void TearDown() override
    {
        if (core)
            core->finish();
        host.stop();
    }

    Value call(const std::string &command, const Value &arguments = Value::object(),
        std::chrono::milliseconds limit = 60s)
    {
        auto response = core->call(command, arguments, limit);
        EXPECT_TRUE(response) << command;
        return response ? *response : Value();
    }

    // Connects and waits until the engines have reached each other.
    std::string connect()
    {
        const Value answer = call("connect", {{"device", deviceId}, {"password", kPassword}});
        EXPECT_FALSE(answer.contains("error")) << answer.dump();
        const std::string id = textOf(answer.value("result", Value::object()), "connectionId");
        EXPECT_TRUE(nativeEvent("onHostConnected", id).has_value()) << id;
        return id;
    }

    // The next native event whose message has this type (and belongs to this connection when
    // one is given); native events before it are dropped.
    std::optional<Value> nativeEvent(const std::string &type, const std::string &connection = {},
        std::chrono::milliseconds limit = 15s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = core->waitEvent("native", 1s);
            if (event && textOf((*event)["message"], "type") == type
                && (connection.empty()
                    || textOf((*event)["message"], "connectionId") == connection))
                return (*event)["message"];
        }
        return std::nullopt;
    }

    // The sequence number of the last request the server logged.
    std::int64_t lastRequest()
    {
        const Value requests = server.requests();
        return requests.empty() ? 0 : requests.back().value("seq", std::int64_t(0));
    }

    // The error of a connect; a session that connects anyway is ended.
    std::string connectError(const std::string &password = kPassword)
    {
        const Value answer = call("connect", {{"device", deviceId}, {"password", password}});
        if (!answer.contains("error"))
            call("disconnect", {{"connection", textOf(answer["result"], "connectionId")}});
        return answer.value("error", std::string("(connected)"));
    }

    void toHost(const std::string &connection, const std::string &data)
    {
        const Value answer = call("native",
            {{"connection", connection},
                {"message", {{"type", "skillBridgeSend"}, {"data", data}}}});
        EXPECT_EQ(answer.value("result", Value()), true) << answer.dump();
    }

    // One file request and the host's answer.
    std::optional<sessionfiles::Response> fileRequest(
        const std::string &connection, sessionfiles::Request request)
    {
        request.protocol = std::string(sessionfiles::kProtocol);
        toHost(connection, sessionfiles::EncodeRequest(request));
        auto answer = nativeEvent("skillBridgeResponse");
        if (!answer)
            return std::nullopt;
        auto response = sessionfiles::DecodeResponse(textOf(*answer, "data"));
        if (!response || response->id != request.id)
            return std::nullopt;
        return *response;
    }

    testsupport::TempFolder folder;
    testsupport::TestbedServer server {folder.path()};
    std::map<std::string, std::string> hostEnv;
    std::map<std::string, std::string> coreEnv;
    std::string hostState;
    testsupport::TestbedHost host;
    std::string deviceId;
    std::unique_ptr<CoreClient> core;
};

TEST_F(SessionProcessTest, WholeSessionCarriesFilesAndChatAndEndsCleanly)
{
    // A 10 MB file in the host user's home.
    std::string content(10 * 1024 * 1024, '\0');
    std::uint32_t x = 2463534242u;
    for (char &c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    {
        std::ofstream(hostEnv.at("HOME") + "/big.bin", std::ios::binary) << content;
    }

    const std::string connection = connect();
    ASSERT_FALSE(connection.empty());
    auto chatUrl = host.waitFor("chat_url");
    ASSERT_TRUE(chatUrl);

    // The file session, then a chunked download through both engines.
    sessionfiles::Request hello;
    hello.id = 1;
    hello.op = "hello";
    auto greeted = fileRequest(connection, hello);
    ASSERT_TRUE(greeted && greeted->ok);
    sessionfiles::Request open;
    open.id = 2;
    open.op = "read-open";
    open.path = "big.bin";
    auto opened = fileRequest(connection, open);
    ASSERT_TRUE(opened && opened->ok) << (opened ? opened->error : "no answer");
    std::string received;
    for (std::int64_t id = 3; received.size() < content.size(); ++id) {
        sessionfiles::Request read;
        read.id = id;
        read.op = "read";
        read.offset = std::int64_t(received.size());
        auto chunk = fileRequest(connection, read);
        ASSERT_TRUE(chunk && chunk->ok) << "at " << received.size();
        ASSERT_FALSE(chunk->data.empty());
        received += chunk->data;
    }
    EXPECT_TRUE(received == content);

    // A chat message reaches the host's chat session, which the owner reads on its page.
    toHost(connection, R"({"protocol":"tn-chat-v1","type":"hello"})");
    toHost(connection, R"({"protocol":"tn-chat-v1","type":"message","text":"dzień dobry"})");
    const std::string url = *chatUrl;
    const std::string origin = url.substr(0, url.find("/#"));
    const std::string key = url.substr(url.find("#") + 1);
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        testsupport::BlockingRequest read;
        read.origin = origin;
        read.path = "/messages";
        read.headers = {{"X-Session-Key", key}};
        const auto answer = testsupport::SendBlocking(read);
        seen = answer.status == 200 && answer.body.find("dzień dobry") != std::string::npos;
        if (!seen)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen);

    // disconnect ends the engine and its private folder on this side, and the host's too.
    const Value done = call("disconnect", {{"connection", connection}});
    EXPECT_EQ(done.value("result", Value()), true);
    auto ended = core->waitEvent("session-ended", 15s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(textOf(*ended, "connectionId"), connection);
    EXPECT_FALSE(ended->contains("code"));
    std::optional<std::string> status;
    do
        status = host.waitFor("status");
    while (status && *status != "SESSION_ENDED");
    EXPECT_EQ(status, "SESSION_ENDED");
    bool clean = false;
    for (int i = 0; i < 200 && !clean; ++i) {
        clean = true;
        for (const auto &entry : fs::directory_iterator(hostState))
            clean = clean && entry.path().filename().string().rfind("native-", 0) != 0;
        for (const auto &entry : fs::directory_iterator(coreEnv.at("XDG_RUNTIME_DIR")))
            clean = clean && entry.path().filename().string().rfind("halcyra-controller-", 0) != 0;
        if (!clean)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(clean);
}

TEST_F(SessionProcessTest, RequestsRefusedBeforeTheServerIsAsked)
{
    struct Case
    {
        const char *name;
        Value arguments;
        std::string error;
    };
    // The core's own checks are not public codes: the application hears OPERATION_FAILED.
    const std::vector<Case> cases = {
        {"short device", {{"device", "12345678901"}, {"password", kPassword}}, "OPERATION_FAILED"},
        {"weak password", {{"device", deviceId}, {"password", "Short77"}}, "OPERATION_FAILED"},
        {"frame rate", {{"device", deviceId}, {"password", kPassword}, {"fps", 30}},
            "INVALID_COMMAND"},
    };
    const std::int64_t before = lastRequest();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Value answer = call("connect", c.arguments);
        EXPECT_EQ(answer.value("error", std::string()), c.error) << answer.dump();
    }
    const Value requests = server.requests(before);
    for (const Value &request : requests)
        EXPECT_NE(textOf(request, "path"), "/api/sessions");

    // native for a connection that was never issued.
    const Value unknown = call(
        "native", {{"connection", "client_000000000000"}, {"message", {{"type", "sendAction"}}}});
    EXPECT_EQ(unknown.value("error", std::string()), "SESSION_CLOSED");
}

TEST_F(SessionProcessTest, WrongAccessPasswordNeverConnects)
{
    // The host approves the request (it has an access password) and the core answers at once;
    // it is the host's engine that refuses the code when the engines meet.
    const Value answer = call("connect", {{"device", deviceId}, {"password", "Wrong-Password-99"}});
    ASSERT_FALSE(answer.contains("error")) << answer.dump();
    const std::string connection = textOf(answer["result"], "connectionId");
    auto first = core->waitEvent("native", 15s);
    ASSERT_TRUE(first);
    const Value &failed = (*first)["message"];
    EXPECT_EQ(textOf(failed, "type"), "onHostConnectionFailed") << first->dump();
    EXPECT_EQ(textOf(failed, "errorCode"), "4");
    EXPECT_EQ(textOf(failed, "connectionId"), connection);
    for (const Value &event : core->takeEvents())
        EXPECT_NE(textOf(event, "type"), "session-ended") << event.dump();
    // The server never hears the session become active.
    bool approvedOnly = false;
    const Value state = server.state();
    for (const Value &session : state["remote_sessions"]) {
        if (textOf(session, "client_id") == connection)
            approvedOnly = textOf(session, "phase") == "approved";
    }
    EXPECT_TRUE(approvedOnly);

    // The application ends it.
    call("disconnect", {{"connection", connection}});
    auto ended = core->waitEvent("session-ended", 15s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(textOf(*ended, "connectionId"), connection);
    EXPECT_FALSE(ended->contains("code"));
}

TEST_F(SessionProcessTest, FifthControllerFindsTheHostBusy)
{
    std::vector<std::string> connections;
    for (int i = 0; i < 4; ++i) {
        connections.push_back(connect());
        ASSERT_FALSE(connections.back().empty()) << i;
    }
    EXPECT_EQ(connectError(), "DEVICE_BUSY");

    // The refusal leaves the four sessions as they were.
    sessionfiles::Request hello;
    hello.id = 1;
    hello.op = "hello";
    for (const std::string &connection : {connections.front(), connections.back()}) {
        auto greeted = fileRequest(connection, hello);
        EXPECT_TRUE(greeted && greeted->ok) << connection;
    }
}

TEST_F(SessionProcessTest, PausedHostRefusesUntilResumed)
{
    const std::string paused = hostState + "/paused";
    std::ofstream(paused).close();
    EXPECT_EQ(connectError(), "HOST_PAUSED");
    fs::remove(paused);
    EXPECT_FALSE(connect().empty());
}

TEST_F(SessionProcessTest, OfflineHostIsRefusedByTheServer)
{
    host.stop();
    bool offline = false;
    for (int i = 0; i < 400 && !offline; ++i) {
        const Value state = server.state();
        for (const Value &device : state["devices"]) {
            if (textOf(device, "id") == deviceId)
                offline = device.value("online", true) == false;
        }
        if (!offline)
            std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(offline);

    // The server answers the signal token request with 404 DEVICE_UNAVAILABLE, a code the core
    // does not pass through from a server answer: the application hears OPERATION_FAILED, and
    // lookup-device names the reason.
    const std::int64_t before = lastRequest();
    EXPECT_EQ(connectError(), "OPERATION_FAILED");
    int refusals = 0;
    const Value requests = server.requests(before);
    for (const Value &request : requests) {
        if (textOf(request, "path") == "/api/sessions") {
            EXPECT_EQ(request.value("status", 0), 404);
            ++refusals;
        }
    }
    EXPECT_EQ(refusals, 1);
    const Value lookup = call("lookup-device", {{"device", deviceId}});
    EXPECT_EQ(lookup.value("error", std::string()), "DEVICE_UNAVAILABLE") << lookup.dump();
}

TEST_F(SessionProcessTest, OwnerEndingTheSessionReachesTheController)
{
    const std::string connection = connect();
    ASSERT_FALSE(connection.empty());
    // The server ends it as the owner would.
    ASSERT_TRUE(server.post(
        "end-session", Value {{"client_id", connection}, {"code", "OWNER_DISCONNECTED"}}));
    auto first = core->waitEvent("session-ended", 15s);
    ASSERT_TRUE(first);
    EXPECT_EQ(textOf(*first, "code"), "OWNER_DISCONNECTED");
    EXPECT_EQ(first->value("terminal", false), true);
    auto second = core->waitEvent("session-ended", 15s);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->contains("code"));
}

} // namespace
