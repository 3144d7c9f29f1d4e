/*
 * Drives desktopcore::Run over two pipes: the core runs its event loop on the test thread while a
 * client thread writes native frames into its input and reads frames from its output.
 * ScriptedHandler stands in for the command table, so ordering, queue overflow, oversized answers,
 * shutdown and failure recording can be checked without a server. CoreFlushTest seeds three
 * diagnostic events before the core starts and checks when and through which session the flush
 * uploads them. CoreSessionTest runs the real command table against the testbed server to check
 * that a session left behind after Run returns reaches neither the output nor the failure record.
 */
#include "internal/desktopcore/core.h"

#include "internal/base/build_info.h"
#include "internal/base/native_frame.h"
#include "internal/clientdiag/queue.h"
#include "internal/net/http_client.h"
#include "internal/net/loopback_server.h"
#include "internal/net/test_support.h"
#include "internal/platform/data_protection_fake.h"
#include "internal/platform/test_env.h"
#include "testbed/server/server_test_support.h"

#include <QCoro/QCoroTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace desktopcore {
namespace {

namespace tb = testbed::testing;
using base::json::Value;
using namespace std::chrono_literals;

// A handler whose worker commands are scripted: "slow" waits for the gate, "huge" answers with
// more than a frame can carry, anything else answers its own name.
class ScriptedHandler : public CommandHandler
{
public:
    ScriptedHandler(std::atomic<bool> &gate, std::atomic<bool> &slowStarted)
        : m_gate(gate)
        , m_slowStarted(slowStarted)
    { }

    // Runs on the core's worker. "slow" polls the shared gate every 2 ms with co_await rather than
    // blocking, so the core's event loop keeps running (timers, requests posted by the reader)
    // while the worker stays occupied and later requests wait in the queue.
    QCoro::Task<base::Result<Value>> dispatch(const Request &request) override
    {
        if (request.command == "slow") {
            m_slowStarted = true;
            while (!m_gate.load())
                co_await QCoro::sleepFor(2ms);
        }
        // A string of kMaxNativeFrame characters no longer fits once wrapped in a response frame,
        // so the emitter must replace the answer; the tests expect OPERATION_FAILED and a recorded
        // "huge:frame too large".
        if (request.command == "huge")
            co_return Value(std::string(base::kMaxNativeFrame, 'x'));
        // "Fail" fails the same way as "fail", but its capitalised operation name breaks the
        // diagnostic queue's rules, so FailuresAreQueuedAsCoreEvents expects no event for it.
        if (request.command == "fail" || request.command == "Fail")
            co_return base::fail("SESSION_LIMIT");
        // A file operation refused with EACCES; in the queue it shows as code OPERATION_FAILED
        // with kind FILE_ACCESS.
        if (request.command == "broken")
            co_return base::fail(base::Error::fileOperation("open", "/x", EACCES));
        // The core's respond() holds this id when it passes IsDeviceId, and every later core event
        // carries it as its device id, which FailuresAreQueuedAsCoreEvents checks.
        if (request.command == "host-status")
            co_return Value {{"id", "123456789012"}};
        co_return Value(request.command);
    }

    // Runs on the reader thread for commands CommandTable::isInline accepts; the "inline:" prefix
    // lets a test tell these answers from the worker's.
    base::Result<Value> dispatchInline(const Request &request) override
    {
        return Value("inline:" + request.command);
    }

private:
    // Both refer to fixture members, which outlive every core the fixture runs.
    std::atomic<bool> &m_gate;
    std::atomic<bool> &m_slowStarted;
};

class CoreTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Run needs a Qt application on its thread, which ensureApp provides for the whole suite.
        // SIGPIPE is ignored so a write to a pipe whose reader has been closed fails with an error
        // instead of ending the test process.
        net::testing::ensureApp();
        std::signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override
    {
        int in[2], out[2];
        // The core reads in[0] while the test writes in[1]; the core writes out[1] while the test
        // reads out[0]. O_CLOEXEC keeps processes the core starts from inheriting these ends,
        // which could otherwise keep a pipe from reaching end of stream.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        m_coreIn = in[0];
        m_toCore = in[1];
        m_fromCore = out[0];
        m_coreOut = out[1];
    }

    void TearDown() override
    {
        // Each end is closed only if still open and then set to -1, so BrokenInputEndsWithAnError
        // can call TearDown and SetUp between its cases and the final TearDown never closes a
        // descriptor twice.
        for (int fd : {m_coreIn, m_toCore, m_fromCore, m_coreOut}) {
            if (fd >= 0)
                ::close(fd);
        }
        m_coreIn = m_toCore = m_fromCore = m_coreOut = -1;
    }

    // Runs the core on this thread while `client` talks to it from another.
    base::Status runWith(
        std::function<void()> client, std::function<void(RunOptions &)> adjust = {})
    {
        RunOptions options;
        // Diagnostic events go to the test's temporary folder, so FailuresAreQueuedAsCoreEvents
        // and CoreFlushTest can read them back with their own Queue.
        options.diagnosticsDirectory = m_queueDir;
        options.inFd = m_coreIn;
        options.outFd = m_coreOut;
        options.origin = "http://127.0.0.1:9";
        // Always false, so the start check passes whichever user runs the tests.
        options.privileged = [] { return false; };
        // The account's stores stay in the test's folder, sealed without real keys.
        options.account.configRoot = m_tmp.path().toStdString() + "/config";
        options.account.protection = &m_protection;
        options.makeHandler = [this](CoreState &) {
            return std::make_unique<ScriptedHandler>(m_gate, m_slowStarted);
        };
        // Called by the core from the reader, the worker and any emitting thread, hence the mutex;
        // each failure is kept as "operation:text".
        options.recordFailure
            = [this](const std::string &op, const base::Error &e, const std::string &) {
                  std::lock_guard lock(m_recordMutex);
                  m_records.push_back(op + ":" + e.text());
              };
        // Applied last, so a test can override any default set above, including clearing
        // makeHandler or recordFailure.
        if (adjust)
            adjust(options);
        // Run blocks this thread in the core's loop until the input ends, so the client talks from
        // its own thread; joining after Run returns makes its last reads finish before the test
        // checks them.
        std::thread t(std::move(client));
        auto status = desktopcore::Run(std::move(options));
        t.join();
        return status;
    }

    void send(const Value &request)
    {
        base::FdWriter w(m_toCore);
        ASSERT_TRUE(base::WriteNative(w, request));
    }
    void sendRaw(std::string_view bytes)
    {
        base::FdWriter w(m_toCore);
        ASSERT_TRUE(w.write(bytes));
    }
    Value receive()
    {
        // Blocks until a whole frame arrives; on failure the expectation fails and a null Value
        // comes back, which also ends CoreSessionTest's read loop.
        base::FdReader r(m_fromCore);
        auto v = base::ReadNative(r);
        EXPECT_TRUE(v) << v.error().describe();
        return v ? *v : Value();
    }
    // Closing the only write end gives the core's reader end of stream at a frame boundary, which
    // Run reports as success.
    void closeInput()
    {
        ::close(m_toCore);
        m_toCore = -1;
    }
    static Value req(int id, const char *command)
    {
        return Value {{"id", id}, {"command", command}};
    }

    QTemporaryDir m_tmp;
    platform::FakeDataProtection m_protection;
    // Built from m_tmp, which is declared earlier and so already holds its folder when this is
    // initialised.
    const std::string m_queueDir = m_tmp.path().toStdString() + "/diagnostics";
    int m_coreIn = -1, m_toCore = -1, m_fromCore = -1, m_coreOut = -1;
    std::atomic<bool> m_gate {false};
    std::atomic<bool> m_slowStarted {false};
    std::mutex m_recordMutex;
    std::vector<std::string> m_records;
};

TEST_F(CoreTest, ReadyFirstThenAnswersAndCleanEnd)
{
    std::vector<Value> got;
    auto status = runWith([&] {
        // The ready event comes before any answer; the failed request is answered with an error
        // and a null result and recorded once, while the successful ping records nothing.
        got.push_back(receive());
        send(req(1, "ping"));
        send(req(2, "fail"));
        got.push_back(receive());
        got.push_back(receive());
        closeInput();
    });
    EXPECT_TRUE(status) << status.error().describe();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(base::json::Encode(got[0]),
        R"({"protocol":1,"server":"http://127.0.0.1:9","type":"ready"})");
    EXPECT_EQ(base::json::Encode(got[1]), R"({"id":1,"result":"ping"})");
    EXPECT_EQ(base::json::Encode(got[2]),
        R"({"diagnostic_cause":"OTHER","error":"SESSION_LIMIT","id":2,"result":null})");
    std::lock_guard lock(m_recordMutex);
    EXPECT_EQ(m_records, std::vector<std::string> {"fail:SESSION_LIMIT"});
}

TEST_F(CoreTest, QueuedRequestsStillAnsweredAfterInputCloses)
{
    std::vector<Value> got;
    auto status = runWith([&] {
        receive();
        // "slow" holds the worker while "a" and "b" wait behind it, and the input closes before
        // the gate opens. Shutdown therefore begins with a busy worker and a non-empty queue, and
        // all three must still be answered, in order.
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
    auto status = runWith(
        [&] {
            receive();
            // The start's own diagnostics flush is out of the queue (or ahead of what follows) once
            // a request sent after it is answered; no other one comes while the test runs.
            send(req(99, "sync"));
            EXPECT_EQ(receive()["id"], 99);
            send(req(1, "slow"));
            // Once the worker holds request 1, 16 more fill every slot; the next is refused at
            // once.
            while (!m_slowStarted)
                std::this_thread::sleep_for(1ms);
            // Request 1 sits in the worker, not the queue, so these 16 requests fill all
            // kQueueSlots.
            for (int i = 2; i <= 17; ++i)
                send(req(i, "queued"));
            // The reader answers 18 at once with OPERATION_FAILED, then answers 19 and 20 inline
            // itself, so the early answers arrive as 18, 19, 20 while the worker is still held.
            send(req(18, "overflow"));
            send(Value {{"id", 19}, {"command", "native"}, {"connection", "client_1"}});
            send(Value {{"id", 20}, {"command", "disconnect"}, {"connection", "client_1"}});
            for (int i = 0; i < 3; ++i)
                early.push_back(receive());
            m_gate = true;
            // Once the gate opens, the worker answers 1 through 17, one at a time, in arrival
            // order.
            for (int i = 0; i < 17; ++i)
                late.push_back(receive());
            closeInput();
        },
        [](RunOptions &options) { options.flushInterval = std::chrono::hours(1); });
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
        // The oversized answer is replaced with an error, the failure is recorded under the
        // operation's name, and the next request is served normally.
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
    EXPECT_NE(
        std::find(m_records.begin(), m_records.end(), "huge:frame too large"), m_records.end());
}

TEST_F(CoreTest, BrokenInputEndsWithAnError)
{
    struct Case
    {
        const char *name;
        std::string bytes;
    };
    // Each byte string ends the core with an error: a frame body that is not an object, input that
    // stops inside a frame's length, and a frame whose object DecodeRequest refuses.
    const Case cases[] = {
        {"array body", std::string("\x05\0\0\0[1,2]", 9)},
        {"truncated length", std::string("\x05\0", 2)},
        {"invalid request", std::string("\x1d\0\0\0{\"id\":0,\"command\":\"contacts\"}", 33)},
    };
    for (const auto &c : cases) {
        // Each case needs fresh pipes, since the previous run's input was closed.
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
    // After ready, the test closes its read end, so the ping's answer cannot be written. The
    // emitter's write-failure callback cancels the context and wakes the reader, which would
    // otherwise wait on the input that stays open, and Run returns the reader's "core stopped"
    // failure.
    auto status = runWith([&] {
        receive();
        ::close(m_fromCore);
        m_fromCore = -1;
        // The answer cannot be written; the core must end although its input stays open.
        send(req(1, "ping"));
    });
    EXPECT_FALSE(status);
}

// Waits (bounded) on the client's thread for something the core does on its own.
bool eventually(const std::function<bool()> &done)
{
    // At most 2500 polls 2 ms apart, about 5 s; the last check after the loop lets a condition met
    // during the final sleep count.
    for (int i = 0; i < 2500 && !done(); ++i)
        std::this_thread::sleep_for(2ms);
    return done();
}

TEST_F(CoreTest, FailuresAreQueuedAsCoreEvents)
{
    // With recordFailure cleared the core records into the real queue folder. "host-status" comes
    // first so the held device id is set before any failure is recorded; of the four failures,
    // "Fail" is dropped, which leaves three operations.
    auto status = runWith(
        [&] {
            receive();
            send(req(1, "host-status"));
            send(req(2, "fail"));
            send(req(3, "Fail")); // not an operation name: dropped by the queue's rules
            send(req(4, "broken"));
            send(req(5, "huge"));
            for (int i = 0; i < 5; ++i)
                receive();
            closeInput();
        },
        [](RunOptions &o) { o.recordFailure = nullptr; });
    EXPECT_TRUE(status);
    std::map<std::string, clientdiag::Event> byOperation;
    for (auto &e : clientdiag::Queue(m_queueDir).Pending())
        byOperation[e.operation] = e;
    ASSERT_EQ(byOperation.size(), 3u);
    const struct
    {
        const char *operation;
        const char *code;
        const char *kind;
    } expected[] = {
        {"fail", "SESSION_LIMIT", "OTHER"}, {"broken", "OPERATION_FAILED", "FILE_ACCESS"},
        {"huge", "OPERATION_FAILED", "OTHER"}, // its answer was too large to send
    };
    for (const auto &x : expected) {
        ASSERT_TRUE(byOperation.contains(x.operation)) << x.operation;
        const auto &e = byOperation[x.operation];
        EXPECT_EQ(e.component, "core");
        EXPECT_EQ(e.platform, "linux");
        EXPECT_EQ(e.code, x.code) << x.operation;
        EXPECT_EQ(e.kind, x.kind) << x.operation;
        EXPECT_EQ(e.version, base::VersionText());
        EXPECT_EQ(e.build, base::BuildNumber());
        EXPECT_EQ(e.deviceId, "123456789012");
    }
}

class CoreFlushTest : public CoreTest
{
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // Three events queued before the core starts, so the flush scheduled for the start of the
        // loop has something to upload.
        clientdiag::Queue queue(m_queueDir);
        for (int n = 0; n < 3; ++n)
            queue.Record(clientdiag::New("core", "op-" + std::to_string(n), "DNS", "0.4.3", 62));
    }
    // A fresh Queue each time reads the folder's current contents, which lets the client thread
    // watch uploads while the core runs.
    std::size_t queued() { return clientdiag::Queue(m_queueDir).Pending().size(); }

    // Adjusts the core to upload through `client` to `origin`, counting the requests for a
    // session.
    std::function<void(RunOptions &)> session(net::HttpClient *client, std::string origin)
    {
        return [this, client, origin](RunOptions &o) {
            o.origin = origin;
            // Counts every time the core asks for a target; a null client means no session, so
            // events stay queued, while any other client uploads with a fixed path and token the
            // server can check.
            o.diagnosticsTarget
                = [this, client]() -> QCoro::Task<std::optional<DiagnosticsUploadTarget>> {
                ++m_targetCalls;
                if (!client)
                    co_return std::nullopt;
                co_return DiagnosticsUploadTarget {client, "/api/client-errors", "csrf-9"};
            };
        };
    }

    std::atomic<int> m_targetCalls {0};
};

TEST_F(CoreFlushTest, UploadsThroughTheSessionOneFlushAtATime)
{
    net::LoopbackServer server;
    ASSERT_TRUE(server.listen());
    std::atomic<bool> release {false};
    std::atomic<int> uploads {0};
    QList<net::HttpServerRequest> seen;
    server.setHandler([&](net::HttpServerRequest r) -> QCoro::Task<net::HttpServerResponse> {
        seen.append(r);
        ++uploads;
        while (!release)
            co_await QCoro::sleepFor(2ms);
        co_return net::HttpServerResponse::text(200, R"({"ok":true})", "application/json");
    });
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    net::HttpClient client;

    std::vector<Value> answers;
    auto status = runWith(
        [&] {
            receive();
            // The start flush has asked for its target once and its upload is held open by the
            // server. While it runs, requests 1 and 2 find the flush busy and do nothing, so the
            // ping's answer is the first the client sees.
            ASSERT_TRUE(eventually([&] { return uploads == 1; }));
            // While the upload runs, further flushes (the application may ask too) do nothing
            // and are never answered.
            send(req(1, "diagnostics-flush"));
            send(req(2, "diagnostics-flush"));
            send(req(3, "ping"));
            answers.push_back(receive());
            release = true;
            EXPECT_TRUE(eventually([&] { return queued() == 0; }));
            // With nothing pending, prepareFlush returns before asking for a target, so
            // m_targetCalls stays at 1.
            send(req(4, "diagnostics-flush")); // nothing queued: no session asked for
            send(req(5, "ping"));
            answers.push_back(receive());
            closeInput();
        },
        session(&client, origin));
    EXPECT_TRUE(status);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["id"], 3);
    EXPECT_EQ(answers[1]["id"], 5);
    EXPECT_EQ(m_targetCalls, 1);
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].target, "/api/client-errors");
    EXPECT_EQ(seen[0].header("X-CSRF-Token"), "csrf-9");
    EXPECT_EQ(seen[0].header("Origin"), QByteArray::fromStdString(origin));
    // All three seeded events went in the single upload request.
    EXPECT_EQ(seen[0].body.count("\"operation\":\"op-"), 3);
}

TEST_F(CoreFlushTest, WithoutASessionEventsWait)
{
    auto status = runWith(
        [&] {
            receive();
            send(req(1, "diagnostics-flush"));
            send(req(2, "ping"));
            receive();
            closeInput();
        },
        session(nullptr, "http://127.0.0.1:9"));
    EXPECT_TRUE(status);
    // The flush at start and the one requested by 1 each asked, got nothing, and left the events
    // queued; the ping's answer shows request 1 was handled first.
    EXPECT_EQ(m_targetCalls, 2); // at start and on request
    EXPECT_EQ(queued(), 3u);
}

TEST_F(CoreFlushTest, SignedOutUploadsThroughTheAccountsGuestSession)
{
    net::LoopbackServer server;
    ASSERT_TRUE(server.listen());
    const QByteArray guestToken(43, 'g'), guestCookie(43, 'c');
    QList<net::HttpServerRequest> seen;
    server.setHandler([&](net::HttpServerRequest r) -> QCoro::Task<net::HttpServerResponse> {
        seen.append(r);
        // Without diagnosticsTarget the core uses accountTarget: signed out and with no guest
        // token, it first makes a guest session here, then uploads with that session's token and
        // cookie, hence exactly two requests.
        if (r.target == "/api/guest/session") {
            auto reply = net::HttpServerResponse::text(
                200, R"({"csrf":")" + guestToken + R"("})", "application/json");
            reply.setHeader("Set-Cookie", "tn_guest=" + guestCookie + "; Path=/; HttpOnly");
            co_return reply;
        }
        co_return net::HttpServerResponse::text(200, R"({"ok":true})", "application/json");
    });
    EXPECT_TRUE(runWith(
        [&] {
            receive();
            EXPECT_TRUE(eventually([&] { return queued() == 0; }));
            closeInput();
        },
        [&](RunOptions &o) { o.origin = "http://127.0.0.1:" + std::to_string(server.port()); }));
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[1].target, "/api/guest/client-errors");
    EXPECT_EQ(seen[1].header("X-CSRF-Token"), guestToken);
    EXPECT_TRUE(seen[1].header("Cookie").contains("tn_guest=" + guestCookie));
}

TEST_F(CoreFlushTest, WithoutAReachableServerEventsWait)
{
    // The default target cannot make a guest session, so nothing is uploaded and all three events
    // remain.
    EXPECT_TRUE(runWith([&] {
        receive();
        send(req(1, "diagnostics-flush"));
        send(req(2, "ping"));
        receive();
        closeInput();
    }));
    EXPECT_EQ(queued(), 3u);
}

TEST_F(CoreFlushTest, ShutdownEndsARunningUpload)
{
    // The server accepts connections and never answers, and the upload limit is five minutes, so
    // only the shutdown's cancellation can end the upload; the events stay queued and Run still
    // ends cleanly.
    net::testing::ScriptedServer silent([](QTcpSocket *) {});
    net::HttpClient client;
    auto status = runWith(
        [&] {
            receive();
            // Waits until the flush has its target, so the upload is under way when the input
            // closes.
            ASSERT_TRUE(eventually([&] { return m_targetCalls == 1; }));
            closeInput();
        },
        [&](RunOptions &o) {
            session(&client, "http://127.0.0.1:" + std::to_string(silent.port()))(o);
            o.flushLimit = std::chrono::minutes(5);
        });
    EXPECT_TRUE(status);
    EXPECT_EQ(queued(), 3u);
}

// The real command table against the testbed server, with the test as the host that allows
// every session and the testbed's client engine as the controller's.
class CoreSessionTest : public CoreTest
{
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        testbed::ServerOptions serverOptions;
        // The testbed server gets a registered device and a signed-in host peer that allows every
        // session request, so a "connect" through the real command table succeeds.
        serverOptions.control = true;
        m_server = std::make_unique<testbed::Server>(serverOptions);
        ASSERT_TRUE(m_server->start());
        const auto added = tb::call(m_server->port(), false, "POST", "/testbed/devices", {},
            QByteArray::fromStdString(base::json::Encode(
                Value {{"id", kDevice}, {"secret", kSecret}, {"name", "Desk"}})));
        ASSERT_EQ(added.status, 200) << added.body.toStdString();
        m_host = tb::signedInHostAt(m_server->origin(), kDevice, kSecret);
        ASSERT_TRUE(m_host);
        // Answered on this thread, which runs the core's loop while the core runs.
        QObject::connect(&m_host->socket(), &QWebSocket::textMessageReceived, &m_host->socket(),
            [this](const QString &text) {
                const auto message = base::json::Parse(text.toStdString());
                if (!message || message->value("type", "") != "session_request")
                    return;
                m_host->send(
                    {{"type", "session_decision"}, {"client_id", message->value("client_id", "")},
                        {"allow", true}, {"host_mode", ""}, {"reason", "DENIED"}});
            });
    }
    void TearDown() override
    {
        // Kills the holder if the test stopped before signalling it; the peer goes, pending
        // network work is drained, and only then does the server go.
        if (m_holder > 0)
            ::kill(m_holder, SIGKILL);
        m_host.reset();
        net::testing::drain();
        m_server.reset();
        CoreTest::TearDown();
    }

    base::Status runCore(std::function<void()> client)
    {
        // Clearing makeHandler makes the core build its real command table; the one-hour interval
        // keeps flush traffic out of the run.
        return runWith(std::move(client), [this](RunOptions &options) {
            options.origin = m_server->origin();
            options.clientPath = std::string(HALCYRA_ENGINE_DIR) + "/brisko_client";
            options.makeHandler = {};
            options.flushInterval = std::chrono::hours(1);
        });
    }

    // What the core wrote that has not been read yet.
    std::string unread()
    {
        std::string bytes;
        char buffer[4096];
        // Reads until read returns zero or an error; needs m_fromCore non-blocking, otherwise it
        // would block once nothing is left.
        for (;;) {
            const ssize_t n = ::read(m_fromCore, buffer, sizeof buffer);
            if (n <= 0)
                return bytes;
            bytes.append(buffer, std::size_t(n));
        }
    }

    static inline const std::string kDevice = "111122223333";
    static inline const std::string kSecret = std::string(43, 's');
    std::unique_ptr<testbed::Server> m_server;
    std::unique_ptr<tb::Peer> m_host;
    pid_t m_holder = -1;
};

// An engine whose output outlives it keeps its session from ending, and the core stops waiting
// for it after a few seconds. What that session's event reader reports after Run has returned
// must reach nothing of the core: neither its output nor its failure record.
TEST_F(CoreSessionTest, ASessionLeftBehindReachesNothingOnceTheCoreHasGone)
{
    QTemporaryDir runtime;
    platform::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.path().toStdString());
    env.set("BRISKO_CLIENT_FAULT", "lingering-output");
    Value answer;
    auto status = runCore([&] {
        receive();
        send(Value {{"id", 1}, {"command", "connect"}, {"device", kDevice},
            {"password", "Harbour-Light-42"}});
        // Frames other than the answer to request 1 are skipped.
        for (Value frame = receive(); !frame.is_null(); frame = receive()) {
            if (frame.value("id", 0) == 1) {
                answer = frame;
                break;
            }
        }
        closeInput();
    });
    EXPECT_TRUE(status) << status.error().describe();
    ASSERT_TRUE(answer.value("result", Value::object()).contains("connectionId")) << answer.dump();

    // The engine is gone; what holds its output is still there, and so is its private copy.
    std::string pidFile;
    // The pid file sits in the runtime folder's entry, which the fault mode writes once its holder
    // is running.
    for (const auto &entry : std::filesystem::directory_iterator(runtime.path().toStdString()))
        pidFile = entry.path().string() + "/lingering-output.pid";
    ASSERT_TRUE(tb::spinUntil([&] { return std::filesystem::exists(pidFile); }));
    {
        std::ifstream in(pidFile);
        in >> m_holder;
    }
    ASSERT_GT(m_holder, 0);
    // Drains whatever the core wrote before returning, and counts the failures recorded so far, so
    // anything new after this point can only come from the session left behind.
    ASSERT_EQ(::fcntl(m_fromCore, F_SETFL, O_NONBLOCK), 0);
    (void)unread();
    const std::size_t recorded = [&] {
        std::lock_guard lock(m_recordMutex);
        return m_records.size();
    }();

    // Told to go, the holder writes one error event and closes the output; the session's reader
    // takes it, reaches its end and removes the private copy.
    ASSERT_EQ(::kill(m_holder, SIGTERM), 0);
    // The session's reader ends by removing its private copy, which leaves the runtime folder
    // empty; by then its error event has been read and found the gate closed, so nothing new is
    // written or recorded.
    EXPECT_TRUE(tb::spinUntil(
        [&] { return std::filesystem::is_empty(runtime.path().toStdString()); }, 15s));
    m_holder = -1;
    EXPECT_EQ(unread(), "");
    std::lock_guard lock(m_recordMutex);
    EXPECT_EQ(m_records.size(), recorded);
}

} // namespace
} // namespace desktopcore
