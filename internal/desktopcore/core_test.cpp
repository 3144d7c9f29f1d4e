#include "internal/desktopcore/core.h"

#include "internal/agent/native_frame.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace desktopcore {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// A handler whose worker commands are scripted: "slow" waits for the gate, "huge" answers with
// more than a frame can carry, anything else answers its own name.
class ScriptedHandler : public CommandHandler
{
public:
    explicit ScriptedHandler(std::atomic<bool> &gate)
        : m_gate(gate)
    {}

    QCoro::Task<base::Result<Value>> dispatch(const Request &request) override
    {
        if (request.command == "slow") {
            while (!m_gate.load())
                co_await QCoro::sleepFor(2ms);
        }
        if (request.command == "huge")
            co_return Value(std::string(agent::kMaxNativeFrame, 'x'));
        if (request.command == "fail")
            co_return base::fail("SESSION_LIMIT");
        co_return Value(request.command);
    }

    base::Result<Value> dispatchInline(const Request &request) override
    {
        return Value("inline:" + request.command);
    }

private:
    std::atomic<bool> &m_gate;
};

class CoreTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        std::signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override
    {
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        m_coreIn = in[0];
        m_toCore = in[1];
        m_fromCore = out[0];
        m_coreOut = out[1];
    }

    void TearDown() override
    {
        for (int fd : {m_coreIn, m_toCore, m_fromCore, m_coreOut}) {
            if (fd >= 0)
                ::close(fd);
        }
        m_coreIn = m_toCore = m_fromCore = m_coreOut = -1;
    }

    // Runs the core on this thread while `client` talks to it from another.
    base::Status runWith(std::function<void()> client)
    {
        RunOptions options;
        options.inFd = m_coreIn;
        options.outFd = m_coreOut;
        options.origin = "http://127.0.0.1:9";
        options.privileged = [] { return false; };
        options.makeHandler = [this](CoreState &) {
            return std::make_unique<ScriptedHandler>(m_gate);
        };
        options.recordFailure = [this](const std::string &op, const base::Error &e,
                                       const std::string &) {
            std::lock_guard lock(m_recordMutex);
            m_records.push_back(op + ":" + e.text());
        };
        std::thread t(std::move(client));
        auto status = desktopcore::Run(std::move(options));
        t.join();
        return status;
    }

    void send(const Value &request)
    {
        base::FdWriter w(m_toCore);
        ASSERT_TRUE(agent::WriteNative(w, request));
    }
    void sendRaw(std::string_view bytes)
    {
        base::FdWriter w(m_toCore);
        ASSERT_TRUE(w.write(bytes));
    }
    Value receive()
    {
        base::FdReader r(m_fromCore);
        auto v = agent::ReadNative(r);
        EXPECT_TRUE(v) << v.error().describe();
        return v ? *v : Value();
    }
    void closeInput()
    {
        ::close(m_toCore);
        m_toCore = -1;
    }
    static Value req(int id, const char *command)
    {
        return Value{{"id", id}, {"command", command}};
    }

    int m_coreIn = -1, m_toCore = -1, m_fromCore = -1, m_coreOut = -1;
    std::atomic<bool> m_gate{false};
    std::mutex m_recordMutex;
    std::vector<std::string> m_records;
};

TEST_F(CoreTest, ReadyFirstThenAnswersAndCleanEnd)
{
    std::vector<Value> got;
    auto status = runWith([&] {
        got.push_back(receive());
        send(req(1, "ping"));
        send(req(2, "fail"));
        got.push_back(receive());
        got.push_back(receive());
        closeInput();
    });
    EXPECT_TRUE(status) << status.error().describe();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(base::json::Encode(got[0]), R"({"protocol":1,"server":"http://127.0.0.1:9","type":"ready"})");
    EXPECT_EQ(base::json::Encode(got[1]), R"({"id":1,"result":"ping"})");
    EXPECT_EQ(base::json::Encode(got[2]),
              R"({"diagnostic_cause":"OTHER","error":"SESSION_LIMIT","id":2,"result":null})");
    std::lock_guard lock(m_recordMutex);
    EXPECT_EQ(m_records, std::vector<std::string>{"fail:SESSION_LIMIT"});
}

TEST_F(CoreTest, QueuedRequestsStillAnsweredAfterInputCloses)
{
    std::vector<Value> got;
    auto status = runWith([&] {
        receive();
        send(req(1, "slow"));
        send(req(2, "a"));
        send(req(3, "b"));
        closeInput();
        m_gate = true;
        for (int i = 0; i < 3; ++i)
            got.push_back(receive());
    });
    EXPECT_TRUE(status);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["id"], 1);
    EXPECT_EQ(got[1]["id"], 2);
    EXPECT_EQ(got[2]["id"], 3);
}

TEST_F(CoreTest, InlineCommandsFlowWhileTheQueueIsFull)
{
    std::vector<Value> early;
    std::vector<Value> late;
    auto status = runWith([&] {
        receive();
        send(req(1, "slow"));
        // The worker holds request 1; 16 more fill every slot; the next is refused at once.
        for (int i = 2; i <= 17; ++i)
            send(req(i, "queued"));
        send(req(18, "overflow"));
        send(Value{{"id", 19}, {"command", "native"}, {"connection", "client_1"}});
        send(Value{{"id", 20}, {"command", "disconnect"}, {"connection", "client_1"}});
        for (int i = 0; i < 3; ++i)
            early.push_back(receive());
        m_gate = true;
        for (int i = 0; i < 17; ++i)
            late.push_back(receive());
        closeInput();
    });
    EXPECT_TRUE(status);
    ASSERT_EQ(early.size(), 3u);
    EXPECT_EQ(early[0]["id"], 18);
    EXPECT_EQ(early[0]["error"], "OPERATION_FAILED");
    EXPECT_EQ(early[1]["id"], 19);
    EXPECT_EQ(early[1]["result"], "inline:native");
    EXPECT_EQ(early[2]["id"], 20);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(late[i]["id"], i + 1);
}

TEST_F(CoreTest, OversizedAnswerIsReplacedAndTheCoreGoesOn)
{
    std::vector<Value> got;
    auto status = runWith([&] {
        receive();
        send(req(1, "huge"));
        send(req(2, "after"));
        got.push_back(receive());
        got.push_back(receive());
        closeInput();
    });
    EXPECT_TRUE(status);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["id"], 1);
    EXPECT_EQ(got[0]["error"], "OPERATION_FAILED");
    EXPECT_EQ(got[0]["result"], nullptr);
    EXPECT_EQ(got[1]["result"], "after");
    std::lock_guard lock(m_recordMutex);
    EXPECT_NE(std::find(m_records.begin(), m_records.end(), "huge:frame too large"), m_records.end());
}

TEST_F(CoreTest, BrokenInputEndsWithAnError)
{
    struct Case
    {
        const char *name;
        std::string bytes;
    };
    const Case cases[] = {
        {"array body", std::string("\x05\0\0\0[1,2]", 9)},
        {"truncated length", std::string("\x05\0", 2)},
        {"invalid request", std::string("\x1d\0\0\0{\"id\":0,\"command\":\"contacts\"}", 33)},
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        auto status = runWith([&] {
            receive();
            sendRaw(c.bytes);
            closeInput();
        });
        EXPECT_FALSE(status) << c.name;
    }
}

TEST_F(CoreTest, ClosedOutputEndsPromptlyWhileInputStaysOpen)
{
    auto status = runWith([&] {
        receive();
        ::close(m_fromCore);
        m_fromCore = -1;
        // The answer cannot be written; the core must end although its input stays open.
        send(req(1, "ping"));
    });
    EXPECT_FALSE(status);
}

} // namespace
} // namespace desktopcore
