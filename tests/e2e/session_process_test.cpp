// A whole controller session on one machine: the testbed server, a second halcyra-core as the
// portable host (its own home, its owner's overlay on a private X server) and a controller
// halcyra-core, both driven over their frames. Every byte between the two sides crosses the
// real programs. Besides whole sessions: what the host's owner sees and does (the bar, the chat
// window, closing the bar, pausing), how the application hears a controller refused by the
// core, the server, the host (busy, paused) and the host's engine (a wrong access password), a
// host without a display, and the discovery endpoint on its real port.

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/platform/x11_test_support.h"
#include "internal/sessionfiles/protocol.h"
#include "tests/support/blocking_http.h"
#include "tests/support/core_client.h"
#include "tests/support/e2e_util.h"
#include "tests/support/file_channel.h"
#include "tests/support/host_core.h"
#include "tests/support/private_env.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;
using testsupport::CoreClient;

constexpr char kBar[] = "TovrinOwnerIndicator";
constexpr char kChat[] = "TovrinOwnerChat";

// Asks until the condition holds; false when the limit passes first.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 15s)
{
    return testsupport::Eventually(condition, limit);
}

class SessionProcessTest : public ::testing::Test
{
protected:
    // One X server for the suite: the desktop of the host's owner.
    static void SetUpTestSuite()
    {
        std::signal(SIGPIPE, SIG_IGN);
        if (platform::PrivateXServer::available())
            xserver = new platform::PrivateXServer("1024x768x24");
    }
    static void TearDownTestSuite()
    {
        delete xserver;
        xserver = nullptr;
    }

    // How a test's host differs from one whose overlay shows on the private display.
    virtual void configureHost(testsupport::HostCore &core)
    {
        core.env()["DISPLAY"] = xserver->display();
    }

    void SetUp() override
    {
        ASSERT_TRUE(xserver && xserver->up()) << "Xvfb did not start";
        testsupport::TestbedOptions options;
        options.persist = false;
        ASSERT_TRUE(server.start(options)) << server.process().stderrText();
        ASSERT_TRUE(
            server.post("users", Value {{"username", "ola"}, {"password", "ola-password-1"}}));

        host = std::make_unique<testsupport::HostCore>(folder.sub("host"));
        configureHost(*host);
        ASSERT_TRUE(host->start(server.origin(), clientEngine())) << host->error();
        deviceId = host->deviceId();
        password = host->password();
        ASSERT_EQ(deviceId.size(), 12u);
        ASSERT_EQ(password.size(), 12u);

        coreEnv = testsupport::PrivateEnvironment(folder.sub("core"));
        // A controller shows no overlay.
        coreEnv["DISPLAY"] = "";
        core = std::make_unique<CoreClient>();
        ASSERT_TRUE(core->start(server.origin(), coreEnv, {"--client", clientEngine()}));
        ASSERT_TRUE(core->ready()) << core->process().stderrText();
        const Value signedIn = call("login", {{"name", "ola"}, {"password", "ola-password-1"}});
        ASSERT_FALSE(signedIn.contains("error")) << signedIn.dump();
    }

    void TearDown() override
    {
        // Both cores end as the application ends them, with their sessions still open, and
        // must end cleanly.
        if (core && core->process().pid() > 0 && !core->process().ended()) {
            EXPECT_EQ(core->finish(30s), 0) << core->process().stderrText();
        }
        if (host)
            host->stop();
    }

    static std::string clientEngine() { return std::string(HALCYRA_ENGINE_DIR) + "/brisko_client"; }

    // The mapped windows of a class on the owner's desktop.
    std::size_t windows(const char *cls) { return desktop().mapped(cls).size(); }
    platform::XWindows &desktop()
    {
        if (!view)
            view = std::make_unique<platform::XWindows>(xserver->display().c_str());
        return *view;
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
        const Value answer = call("connect", {{"device", deviceId}, {"password", password}});
        EXPECT_FALSE(answer.contains("error")) << answer.dump();
        const std::string id
            = testsupport::TextOf(answer.value("result", Value::object()), "connectionId");
        EXPECT_TRUE(nativeEvent("onHostConnected", id).has_value()) << id;
        return id;
    }

    // The next native event whose message has this type (and belongs to this connection when
    // one is given); native events before it are dropped.
    std::optional<Value> nativeEvent(const std::string &type, const std::string &connection = {},
        std::chrono::milliseconds limit = 15s)
    {
        return testsupport::NextNativeEvent(*core, type, connection, limit);
    }

    // The sequence number of the last request the server logged.
    std::int64_t lastRequest()
    {
        const Value requests = server.requests();
        return requests.empty() ? 0 : requests.back().value("seq", std::int64_t(0));
    }

    // The error of a connect; a session that connects anyway is ended.
    std::string connectError()
    {
        const Value answer = call("connect", {{"device", deviceId}, {"password", password}});
        if (!answer.contains("error"))
            call("disconnect",
                {{"connection", testsupport::TextOf(answer["result"], "connectionId")}});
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
        const std::string &connection, const sessionfiles::Request &request)
    {
        return testsupport::FileRequestThroughCore(*core, connection, request);
    }

    // The session-ended events of a connection, in order, until its last (the one without a
    // code); events of other types are kept.
    std::vector<Value> sessionEnds(const std::string &connection)
    {
        std::vector<Value> ends;
        while (auto event = core->waitEvent("session-ended", 15s)) {
            EXPECT_EQ(testsupport::TextOf(*event, "connectionId"), connection) << event->dump();
            ends.push_back(*event);
            if (!event->contains("code"))
                break;
        }
        return ends;
    }

    static inline platform::PrivateXServer *xserver = nullptr;
    testsupport::TempFolder folder;
    testsupport::TestbedServer server {folder.path()};
    std::map<std::string, std::string> coreEnv;
    std::unique_ptr<testsupport::HostCore> host;
    std::string deviceId;
    std::string password;
    std::unique_ptr<CoreClient> core;
    std::unique_ptr<platform::XWindows> view;
};

TEST_F(SessionProcessTest, WholeSessionCarriesFilesAndChatAndEndsCleanly)
{
    // A 10 MB file in the host user's home.
    const std::string content = testsupport::PseudoRandomBytes(10 * 1024 * 1024);
    {
        std::ofstream(host->home() + "/big.bin", std::ios::binary) << content;
    }
    EXPECT_EQ(windows(kBar), 0u);

    // The owner sees the bar while the controller works.
    const std::string connection = connect();
    ASSERT_FALSE(connection.empty());
    EXPECT_TRUE(eventually([&] { return windows(kBar) == 1; }));
    EXPECT_TRUE(host->waitStatus("connected", true));

    // The client engine's picture section: "/brisko_video_<engine pid>_<suffix>".
    const auto frame = nativeEvent("videoFrameReady", connection);
    ASSERT_TRUE(frame);
    const std::string section = testsupport::TextOf(*frame, "sharedMemoryName");
    ASSERT_EQ(section.rfind("/brisko_video_", 0), 0u) << section;
    const std::string engineSections = section.substr(1, section.rfind('_'));
    EXPECT_TRUE(fs::exists("/dev/shm" + section));

    // The file session, then a chunked download through both engines.
    std::string failure;
    const std::string received = testsupport::DownloadThroughFileChannel(
        [&](const sessionfiles::Request &request) { return fileRequest(connection, request); },
        "big.bin", content.size(), failure);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(received == content);

    // The controller's chat message opens the owner's chat window.
    EXPECT_EQ(windows(kChat), 0u);
    toHost(connection, R"({"protocol":"tn-chat-v1","type":"hello"})");
    toHost(connection, R"({"protocol":"tn-chat-v1","type":"message","text":"dzień dobry"})");
    EXPECT_TRUE(eventually([&] { return windows(kChat) == 1; }));

    // disconnect ends the engine and its private folder on this side, and the host's too; the
    // bar and the chat window go with the session.
    const Value done = call("disconnect", {{"connection", connection}});
    EXPECT_EQ(done.value("result", Value()), true);
    auto ended = core->waitEvent("session-ended", 15s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(testsupport::TextOf(*ended, "connectionId"), connection);
    EXPECT_FALSE(ended->contains("code"));
    EXPECT_TRUE(eventually([&] { return windows(kBar) == 0 && windows(kChat) == 0; }));
    EXPECT_TRUE(host->waitStatus("connected", false));
    const std::string hostState = host->stateDirectory();
    ASSERT_FALSE(hostState.empty());
    EXPECT_TRUE(eventually([&] {
        for (const auto &entry : fs::directory_iterator(hostState))
            if (entry.path().filename().string().rfind("native-", 0) == 0)
                return false;
        for (const auto &entry : fs::directory_iterator(coreEnv.at("XDG_RUNTIME_DIR")))
            if (entry.path().filename().string().rfind("halcyra-controller-", 0) == 0)
                return false;
        return true;
    }));
    // The engine was killed; the core removed the sections it left.
    EXPECT_TRUE(eventually([&] {
        for (const auto &entry : fs::directory_iterator("/dev/shm"))
            if (entry.path().filename().string().rfind(engineSections, 0) == 0)
                return false;
        return true;
    })) << engineSections;
    // The host stays online for the next controller.
    EXPECT_EQ(host->status().value("online", false), true);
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
        {"short device", {{"device", "12345678901"}, {"password", password}}, "OPERATION_FAILED"},
        {"weak password", {{"device", deviceId}, {"password", "Short77"}}, "OPERATION_FAILED"},
        {"frame rate", {{"device", deviceId}, {"password", password}, {"fps", 30}},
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
        EXPECT_NE(testsupport::TextOf(request, "path"), "/api/sessions");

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
    const std::string connection = testsupport::TextOf(answer["result"], "connectionId");
    auto first = core->waitEvent("native", 15s);
    ASSERT_TRUE(first);
    const Value &failed = (*first)["message"];
    EXPECT_EQ(testsupport::TextOf(failed, "type"), "onHostConnectionFailed") << first->dump();
    EXPECT_EQ(testsupport::TextOf(failed, "errorCode"), "4");
    EXPECT_EQ(testsupport::TextOf(failed, "connectionId"), connection);
    for (const Value &event : core->takeEvents())
        EXPECT_NE(testsupport::TextOf(event, "type"), "session-ended") << event.dump();
    // The server never hears the session become active.
    bool approvedOnly = false;
    const Value state = server.state();
    for (const Value &session : state["remote_sessions"]) {
        if (testsupport::TextOf(session, "client_id") == connection)
            approvedOnly = testsupport::TextOf(session, "phase") == "approved";
    }
    EXPECT_TRUE(approvedOnly);

    // The owner never saw a controller.
    EXPECT_EQ(windows(kBar), 0u);
    EXPECT_EQ(host->status().value("connected", true), false);

    // The application ends it.
    call("disconnect", {{"connection", connection}});
    auto ended = core->waitEvent("session-ended", 15s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(testsupport::TextOf(*ended, "connectionId"), connection);
    EXPECT_FALSE(ended->contains("code"));
}

// The controller's engine counts its traffic; the core passes the counts on to the server as
// the session's statistics, which only grow while the picture streams.
TEST_F(SessionProcessTest, TheEnginesTrafficReachesTheServer)
{
    const std::string connection = connect();
    ASSERT_FALSE(connection.empty());
    const auto session = [&] {
        const Value state = server.state();
        for (const Value &s : state["remote_sessions"]) {
            if (testsupport::TextOf(s, "client_id") == connection)
                return s;
        }
        return Value();
    };
    std::int64_t received = 0;
    ASSERT_TRUE(eventually([&] {
        received = session().value("received_bytes", std::int64_t(0));
        return received > 0;
    })) << session().dump();
    EXPECT_GT(session().value("sent_bytes", std::int64_t(0)), 0) << session().dump();
    EXPECT_EQ(testsupport::TextOf(session(), "route"), "direct");
    EXPECT_TRUE(eventually([&] {
        return session().value("received_bytes", std::int64_t(0)) > received;
    })) << session().dump();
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

TEST_F(SessionProcessTest, PausingEndsTheSessionAndRefusesUntilResumed)
{
    const std::string connection = connect();
    ASSERT_FALSE(connection.empty());
    ASSERT_TRUE(host->waitStatus("connected", true));

    // Pausing ends the running session at once, and the host comes back paused.
    EXPECT_EQ(host->action("pause")["result"].value("paused", false), true);
    EXPECT_FALSE(sessionEnds(connection).empty());
    EXPECT_TRUE(eventually([&] { return windows(kBar) == 0; }));
    ASSERT_TRUE(host->waitStatus("online", true));
    EXPECT_EQ(connectError(), "HOST_PAUSED");

    // Resuming needs no new connection to the server.
    EXPECT_EQ(host->action("resume")["result"].value("paused", true), false);
    EXPECT_FALSE(connect().empty());
    EXPECT_TRUE(eventually([&] { return windows(kBar) == 1; }));
}

TEST_F(SessionProcessTest, OfflineHostIsRefusedByTheServer)
{
    // The owner quits hosting; the host state still answers.
    ASSERT_TRUE(host->action("quit")["result"].is_object());
    EXPECT_TRUE(host->waitStatus("online", false));
    bool offline = false;
    for (int i = 0; i < 400 && !offline; ++i) {
        const Value state = server.state();
        for (const Value &device : state["devices"]) {
            if (testsupport::TextOf(device, "id") == deviceId)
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
        if (testsupport::TextOf(request, "path") == "/api/sessions") {
            EXPECT_EQ(request.value("status", 0), 404);
            ++refusals;
        }
    }
    EXPECT_EQ(refusals, 1);
    const Value lookup = call("lookup-device", {{"device", deviceId}});
    EXPECT_EQ(lookup.value("error", std::string()), "DEVICE_UNAVAILABLE") << lookup.dump();
}

TEST_F(SessionProcessTest, ClosingTheBarReachesTheControllerAsOwnerDisconnected)
{
    const std::string connection = connect();
    ASSERT_FALSE(connection.empty());
    ASSERT_TRUE(eventually([&] { return windows(kBar) == 1; }));

    // The owner closes the bar as a window manager asks a window to close.
    desktop().askToClose(desktop().mapped(kBar).front());
    const std::vector<Value> ends = sessionEnds(connection);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(testsupport::TextOf(ends[0], "code"), "OWNER_DISCONNECTED") << ends[0].dump();
    EXPECT_EQ(ends[0].value("terminal", false), true);
    EXPECT_FALSE(ends[1].contains("code"));
    EXPECT_TRUE(eventually([&] { return windows(kBar) == 0; }));
    EXPECT_TRUE(host->waitStatus("connected", false));
    EXPECT_EQ(host->status().value("online", false), true);
}

// A host core whose session overlay cannot be shown.
class HeadlessHostTest : public SessionProcessTest
{
protected:
    void configureHost(testsupport::HostCore &) override { }
};

TEST_F(HeadlessHostTest, EndsEverySessionAndStaysOnline)
{
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Value answer = call("connect", {{"device", deviceId}, {"password", password}});
        ASSERT_FALSE(answer.contains("error")) << answer.dump();
        const std::string connection = testsupport::TextOf(answer["result"], "connectionId");
        EXPECT_FALSE(sessionEnds(connection).empty());
        EXPECT_EQ(host->status().value("connected", true), false);
        EXPECT_EQ(host->status().value("online", false), true);
    }
    EXPECT_EQ(windows(kBar), 0u);

    // Each ended session is a failed operation in the host's diagnostic queue, or already with
    // the server when a flush came between. The server is read first: an event that goes up in
    // between is missed for one round rather than counted twice.
    int recorded = 0;
    const fs::path queue = fs::path(host->stateDirectory()) / "diagnostics-auto";
    EXPECT_TRUE(eventually([&] {
        recorded = 0;
        const auto received = base::json::Parse(server.control("GET", "diagnostics").body);
        if (!received || !received->is_object())
            return false;
        for (const Value &upload : (*received)["uploads"]) {
            for (const Value &event : upload["events"]) {
                if (testsupport::TextOf(event, "operation") == "session-ui")
                    recorded += int(event.value("count", std::int64_t(1)));
            }
        }
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(queue, ec)) {
            if (entry.path().extension() != ".json")
                continue;
            std::ifstream in(entry.path());
            auto event = base::json::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
            if (event && testsupport::TextOf(*event, "operation") == "session-ui")
                recorded += int(event->value("count", std::int64_t(1)));
        }
        return recorded == 2;
    })) << recorded;
}

// A host core started as an owner starts it: discovery on its own port.
class DefaultDiscoveryPortTest : public SessionProcessTest
{
protected:
    void configureHost(testsupport::HostCore &core) override
    {
        core.env()["HALCYRA_TEST_DISCOVERY_PORT"] = "";
    }
};

TEST_F(DefaultDiscoveryPortTest, PageOfTheServerLearnsTheDevice)
{
    testsupport::BlockingRequest request;
    request.origin = "http://127.0.0.1:47321";
    request.path = "/v1/device";
    request.headers = {{"Origin", server.origin()}};
    const testsupport::BlockingResponse device = testsupport::SendBlocking(request);
    ASSERT_EQ(device.status, 200) << device.error;
    auto body = base::json::Parse(device.body);
    ASSERT_TRUE(body && body->is_object()) << device.body;
    EXPECT_EQ(testsupport::TextOf(*body, "id"), deviceId);
    EXPECT_EQ((*body)["online"], true);
}

} // namespace
