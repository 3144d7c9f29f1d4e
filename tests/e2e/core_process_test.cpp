// The real halcyra-core as a child process: start checks, ready event, answers and exit codes.

#include "internal/base/native_frame.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

using base::json::Value;
using testsupport::ChildProcess;

const std::map<std::string, std::string> kAsUser = {{"HALCYRA_TEST_IDENTITY", "user"}};

class CoreProcessTest : public ::testing::Test
{
protected:
    // Ignoring SIGPIPE keeps the test binary alive when it writes to the stdin of a core that has
    // already exited. The write then fails with EPIPE instead of the signal ending the whole
    // suite.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // The ready event echoes the --server value back, and the first test checks that it matches
    // this default.
    bool start(std::vector<std::string> args = {"--server", "http://127.0.0.1:9"},
        std::map<std::string, std::string> env = kAsUser)
    {
        return core.start(testsupport::ProgramPath("halcyra-core"), args, env);
    }
    // Each call writes exactly one native frame. ASSERT_TRUE inside a void helper only returns
    // from the helper, so a failed write does not stop the calling test by itself.
    void send(const Value &v)
    {
        base::FdWriter w(core.stdinFd());
        ASSERT_TRUE(base::WriteNative(w, v));
    }
    // Waits up to ten seconds for one frame. On a timeout or an unreadable frame it records a
    // non-fatal failure and returns an empty Value, so the caller's comparisons fail instead of
    // the test stopping here.
    Value receive()
    {
        EXPECT_TRUE(core.stdoutReadable(std::chrono::seconds(10)));
        base::FdReader r(core.stdoutFd());
        auto v = base::ReadNative(r);
        EXPECT_TRUE(v) << v.error().describe();
        return v ? *v : Value();
    }

    // Each TEST_F gets a new fixture instance, so each test has its own core child.
    ChildProcess core;
};

TEST_F(CoreProcessTest, ReadyFirstUnknownCommandAndCleanExit)
{
    ASSERT_TRUE(start());
    // The ready event must be the first frame on stdout, sent before any request is written.
    EXPECT_EQ(base::json::Encode(receive()),
        R"({"protocol":1,"server":"http://127.0.0.1:9","type":"ready"})");
    send({{"id", 1}, {"command", "no-such-command"}});
    send({{"id", 2}, {"Command", "disconnect"}, {"connection", "client_123456789012"}});
    send({{"id", 3}, {"command", "native"}, {"connection", "client_123456789012"}});
    // All three requests are written before any answer is read, so the core has to accept queued
    // input.
    Value a = receive(), b = receive(), c = receive();
    // Answers are matched by id, so the test does not depend on the order in which the core
    // replies.
    std::map<int, Value> byId;
    for (const Value &v : {a, b, c})
        byId[v["id"].get<int>()] = v;
    EXPECT_EQ(byId[1]["error"], "INVALID_COMMAND");
    EXPECT_EQ(byId[1]["diagnostic_cause"], "OTHER");
    EXPECT_EQ(byId[2]["result"], true);
    EXPECT_EQ(byId[3]["error"], "SESSION_CLOSED");
    // Closing stdin is the only shutdown signal here, and a clean end must give exit code 0.
    core.closeStdin();
    EXPECT_EQ(core.wait(), 0);
}

TEST_F(CoreProcessTest, QueuedRequestsAnsweredBeforeExit)
{
    ASSERT_TRUE(start());
    // Discards the ready event so the next two frames are the answers.
    receive();
    send({{"id", 1}, {"command", "usage"}});
    send({{"id", 2}, {"command", "bogus"}});
    // Stdin is closed while both requests are still unanswered. Both answers must still arrive, id
    // 1 then id 2, before the exit, and the unknown "bogus" command is answered too.
    core.closeStdin();
    Value first = receive(), second = receive();
    EXPECT_EQ(first["id"], 1);
    EXPECT_EQ(second["id"], 2);
    EXPECT_EQ(core.wait(), 0);
}

TEST_F(CoreProcessTest, ExitCodes)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> args;
        std::string input; // written after the ready event
        int code;
        // When false, the core is expected to exit during its argument checks without sending a
        // ready event. Nothing is then written, and stdout must stay empty.
        bool ready;
    };
    // The framed inputs use the std::string(pointer, length) constructor so that their zero bytes
    // are kept; a plain literal would stop at the first NUL. A complete length prefix followed by
    // end of input exits with 0, while the same prefix cut to 3 bytes exits with 1.
    const Case cases[] = {
        {"end right after a length", {"--server=http://localhost"}, std::string("\x09\0\0\0", 4), 0,
            true},
        {"broken frame", {"--server=http://localhost"}, std::string("\x09\0\0", 3), 1, true},
        {"body not an object", {"--server=http://localhost"}, std::string("\x02\0\0\0[]", 6), 1,
            true},
        {"invalid request", {"--server=http://localhost"},
            std::string("\x0a\0\0\0{\"id\":\"1\"}", 14), 1, true},
        {"bad option", {"--bogus"}, "", 2, false},
        {"missing value", {"--server"}, "", 2, false},
        {"help", {"-h"}, "", 0, false},
        {"invalid origin", {"--server", "http://example.com"}, "", 1, false},
        {"origin with path", {"--server", "https://example.com/"}, "", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts its own child rather than the fixture's core, so earlier cases cannot
        // affect later ones.
        ChildProcess p;
        ASSERT_TRUE(p.start(testsupport::ProgramPath("halcyra-core"), c.args, kAsUser));
        if (c.ready) {
            base::FdReader r(p.stdoutFd());
            auto ready = base::ReadNative(r);
            ASSERT_TRUE(ready);
            EXPECT_EQ((*ready)["type"], "ready");
            base::FdWriter w(p.stdinFd());
            // Bytes are written raw, not through WriteNative, so malformed frames reach the core
            // exactly as listed.
            ASSERT_TRUE(w.write(c.input));
        }
        // Stdin is closed in every case, so a core still reading input sees its end.
        p.closeStdin();
        EXPECT_EQ(p.wait(), c.code);
        if (!c.ready) {
            // Refused starts must print nothing on stdout, even after the process has exited.
            EXPECT_EQ(p.readAllStdout(std::chrono::milliseconds(200)), "");
        }
    }
}

TEST_F(CoreProcessTest, RefusesTheServiceAccount)
{
    // As root without the testing switch, and as the presented service account.
    std::vector<std::map<std::string, std::string>> envs = {{{"HALCYRA_TEST_IDENTITY", "system"}}};
    // The second environment is tried only when the test itself runs with effective uid 0,
    // matching the "as root without the testing switch" case above.
    if (::geteuid() == 0)
        envs.push_back({{"HALCYRA_TEST_IDENTITY", ""}});
    for (const auto &env : envs) {
        ChildProcess p;
        ASSERT_TRUE(p.start(
            testsupport::ProgramPath("halcyra-core"), {"--server", "http://127.0.0.1:9"}, env));
        // A refusal happens before the ready event: exit code 1, empty stdout, and the reason
        // named on stderr.
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(p.readAllStdout(std::chrono::milliseconds(200)), "");
        EXPECT_NE(p.stderrText().find("OWNER_USER_REQUIRED"), std::string::npos);
    }
}

} // namespace
