/*
 * Exercises the session control socket end to end: a server runs on its own thread with a
 * recording handler, and clients are callSession, a bare system-call client, or the service's
 * probe run as another user. The fixture points the code at a test root and makes the nobody user
 * the console user of session 7. The fake-clock tests instead drive serveIPC or callSession on the
 * test thread, where advancing the clock resumes the waiting coroutine, so each limit is checked
 * to the millisecond. ServerThread's destructor cancels and joins its thread.
 */
#include "internal/winagent/control_socket.h"

#include "internal/base/unique_fd.h"
#include "internal/platform/test_env.h"
#include "internal/winagent/protected_path.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace winagent {
namespace {

using namespace std::chrono_literals;
using testsupport::kNobodyGid;
using testsupport::kNobodyUid;
using testsupport::kUnlistedUid;

constexpr std::int64_t kSession = 7;

sockaddr_un addressOf(const std::string &path)
{
    // The zero-initialized address keeps every byte after the copied path zero, so the path stays
    // terminated while it is shorter than sun_path.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// A client made of system calls only, so it also runs in a forked child.
enum class Exchange { Replied, Closed, Silent };
// Closed covers a failed connect, a failed send and a peer that ends the connection without a
// message; Silent means nothing arrived within waitMs; only Replied fills reply.
Exchange rawExchange(const std::string &path, std::string_view request,
    std::string *reply = nullptr, int waitMs = 5000)
{
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return Exchange::Closed;
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
        return Exchange::Closed;
    pollfd p {fd.get(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0)
        return Exchange::Silent;
    char buffer[8192];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0)
        return Exchange::Closed;
    if (reply)
        reply->assign(buffer, static_cast<std::size_t>(n));
    return Exchange::Replied;
}

// serveIPC on a thread of its own, as the worker runs it, with a handler that records calls.
class ServerThread
{
public:
    struct Seen
    {
        std::string command;
        std::string argument;
        std::string caller;
    };

    ServerThread(std::int64_t session, Response reply)
        : m_reply(std::move(reply))
    {
        // The thread runs its own event loop, on which serveIPC's coroutines resume.
        m_thread.reset(QThread::create([this, session] {
            QEventLoop loop;
            bool finished = false;
            // finished and loop live on the thread's stack, so the coroutine must end before the
            // lambda returns; the loop below only exits once it has.
            auto run = [&]() -> QCoro::Task<> {
                auto result = co_await serveIPC(m_stop, session,
                    [this](const std::string &command, const std::string &argument,
                        const std::string &caller) {
                        // The handler runs on the server thread while tests read m_seen from
                        // theirs, hence the mutex.
                        std::lock_guard lock(m_mutex);
                        m_seen.push_back({command, argument, caller});
                        return m_reply;
                    });
                {
                    std::lock_guard lock(m_mutex);
                    m_result = result;
                }
                finished = true;
                loop.quit();
            };
            auto task = run();
            // serveIPC can end before its first suspension, as on a creation error; quit() then
            // ran before any loop existed, so exec() is skipped or the thread would never end.
            if (!finished)
                loop.exec();
        }));
        m_thread->start();
    }
    // Tests that care about how the server ended call stop() themselves and check it.
    ~ServerThread() { (void)stop(); }

    base::Status stop()
    {
        // Cancelling ends serveIPC, which stores m_result and quits the loop; waiting for the
        // thread first makes m_result final. An empty status comes back only if no result was
        // stored.
        m_stop.cancel();
        m_thread->wait();
        std::lock_guard lock(m_mutex);
        return m_result.value_or(base::Status {});
    }
    // A first call that waits for the socket (the client retries while it is absent).
    void waitReady(std::int64_t session)
    {
        const CallResult ready = QCoro::waitFor(callSession("ready", "", session));
        // A failing reply is tolerated, since some tests give the handler an error reply; only an
        // absent or refusing socket fails here. Clearing afterwards keeps this "ready" call out of
        // each test's counts.
        if (!ready.error) {
            const base::Error *system = ready.error.error().find(base::ErrorKind::System);
            ASSERT_FALSE(
                system && (system->systemCode() == ENOENT || system->systemCode() == ECONNREFUSED))
                << ready.error.error().describe();
        }
        std::lock_guard lock(m_mutex);
        m_seen.clear();
    }
    std::vector<Seen> seen()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    Response m_reply;
    base::CancellationToken m_stop;
    std::unique_ptr<QThread> m_thread;
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    std::optional<base::Status> m_result;
};

class ControlSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        m_env.set("HALCYRA_TEST_SESSION", std::to_string(kSession));
        // Unset, so the process's own identity decides the client's checks; these tests run as
        // root, as the "uid:0" caller below shows.
        m_env.set("HALCYRA_TEST_IDENTITY", std::nullopt);
        // Makes the nobody user (uid 65534 in the checks below) the console user of session 7.
        testsupport::WriteSeatFile(
            m_install.testRoot(), kSession, {{kSession, kNobodyUid, "/nonexistent", {}}});
        m_reply.status.id = "123456789012";
        // HTML special characters in the name for the escaping check; the random password is there
        // to be hidden from non-root callers.
        m_reply.status.name = "<a&b>";
        m_reply.status.randomPassword = "secret-pass";
        m_reply.status.service = true;
    }
    void TearDown() override
    {
        // Flushes objects queued for deferred deletion on this thread so none outlive the test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Runs the probe as a given user; returns its exit code and standard output.
    std::pair<int, std::string> probeAs(uid_t uid, gid_t gid)
    {
        // The exit code is -1 when the child has not ended within 10 s; standard error is appended
        // so assertion messages show it.
        testsupport::ChildProcess child;
        child.setUser(uid, gid);
        EXPECT_TRUE(child.start(testsupport::ProgramPath("tovrin-service"), {"--probe"},
            {{"HALCYRA_TEST_ROOT", m_install.testRoot()},
                {"HALCYRA_TEST_SESSION", std::to_string(kSession)}, {"HOME", "/nonexistent"}}));
        std::string out = child.readAllStdout(10s);
        const auto code = child.wait(10s);
        return {code.value_or(-1), out + child.stderrText()};
    }

    testsupport::InstallFixture m_install;
    platform::ScopedEnv m_env;
    Response m_reply;
};

TEST_F(ControlSocketTest, SocketLaidOutForEveryCallerButAdmittingRootAndTheSessionUser)
{
    ServerThread server(kSession, m_reply);
    server.waitReady(kSession);
    const std::string path = socketPath(kSession);
    EXPECT_EQ(path, m_install.testRoot() + "/run/TovrinAgent/TovrinAgent-7-v1");
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // With 0666 any user can connect, so the refusals below come from credentials alone.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_TRUE(protectedPath(socketFolder(), false));

    // The console user's probe: one line, no random password, HTML characters escaped.
    auto [code, out] = probeAs(kNobodyUid, kNobodyGid);
    EXPECT_EQ(code, 0) << out;
    // Exactly one newline: the probe printed a single line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.find("random_password"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("name":"\u003ca\u0026b\u003e")"), std::string::npos) << out;

    // Another user reaches the socket but gets no reply.
    std::tie(code, out) = probeAs(kUnlistedUid, kUnlistedUid);
    // Exit code 1 with no "id" means the unlisted user got no status.
    EXPECT_EQ(code, 1) << out;
    EXPECT_EQ(out.find("\"id\""), std::string::npos) << out;
    // A bare exchange as that user sees the connection closed without a reply, not a timeout.
    const int raw = testsupport::RunAsUser(kUnlistedUid, kUnlistedUid,
        [&] { return static_cast<int>(rawExchange(path, R"({"command":"status"})")); });
    EXPECT_EQ(raw, static_cast<int>(Exchange::Closed));

    // Root from anywhere; the caller's SID comes from its credentials.
    const CallResult root = QCoro::waitFor(callSession("status", "", kSession));
    ASSERT_TRUE(root.error);
    EXPECT_EQ(root.status.randomPassword, "secret-pass");
    const auto seen = server.seen();
    // Only two calls reached the handler, the nobody probe first and then root; the unlisted
    // user's attempts never did.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].caller, "uid:65534");
    EXPECT_EQ(seen[1].caller, "uid:0");
    EXPECT_EQ(seen[1].command, "status");

    // A new console user is picked up at the next connection.
    testsupport::WriteSeatFile(
        m_install.testRoot(), kSession, {{kSession, kUnlistedUid, "/nonexistent", {}}});
    // With the seat file naming the unlisted user, admission flips between the two users without
    // restarting the server.
    EXPECT_EQ(probeAs(kNobodyUid, kNobodyGid).first, 1);
    EXPECT_EQ(probeAs(kUnlistedUid, kUnlistedUid).first, 0);
}

TEST_F(ControlSocketTest, MessageSizeLimitAndExactKeys)
{
    ServerThread server(kSession, m_reply);
    server.waitReady(kSession);
    const std::string path = socketPath(kSession);
    // The head is 30 bytes and the tail 2, so a 4096-byte request carries 4064 'n' characters, the
    // 4096 - 32 the handler sees as argument, taken from the "password" key.
    const auto requestOfSize = [](std::size_t size) {
        const std::string head = R"({"command":"name","password":")";
        return head + std::string(size - head.size() - 2, 'n') + "\"}";
    };
    std::string reply;
    EXPECT_EQ(rawExchange(path, requestOfSize(4096), &reply), Exchange::Replied);
    EXPECT_NE(reply.find("123456789012"), std::string::npos);
    // One byte past the 4096 limit gets no reply at all.
    EXPECT_EQ(rawExchange(path, requestOfSize(4097)), Exchange::Closed);
    EXPECT_EQ(rawExchange(path, requestOfSize(5000)), Exchange::Closed);
    // A repeated "command" or "password" key is refused outright rather than one value winning.
    EXPECT_EQ(rawExchange(path, R"({"command":"status","command":"quit"})"), Exchange::Closed);
    EXPECT_EQ(
        rawExchange(path, R"({"password":"a","command":"x","password":"b"})"), Exchange::Closed);
    EXPECT_EQ(rawExchange(path, "not json"), Exchange::Closed);
    // Keys match by exact case: "Command" and "Password" are ignored, so this reads as command
    // "status" with an empty argument.
    EXPECT_EQ(rawExchange(path, R"({"Command":"quit","command":"status","Password":"p"})"),
        Exchange::Replied);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].argument.size(), 4096u - 32u);
    EXPECT_EQ(seen[1].command, "status");
    EXPECT_EQ(seen[1].argument, "");
}

TEST_F(ControlSocketTest, FailedActionKeepsItsStatusAndOversizedMessagesFailWithTheirReason)
{
    // The failing reply still carries a status, which the client keeps beside the error text.
    m_reply.error = "Local action failed";
    {
        ServerThread server(kSession, m_reply);
        server.waitReady(kSession);
        const CallResult failed = QCoro::waitFor(callSession("resume", "", kSession));
        ASSERT_FALSE(failed.error);
        EXPECT_EQ(failed.error.error().text(), "Local action failed");
        EXPECT_EQ(failed.status.id, "123456789012");
    }
    m_reply.error.clear();
    // A 5000-character name cannot fit a 4096-byte reply; the handler still ran once, and the
    // client gets the too-large error with an empty status.
    m_reply.status.name = std::string(5000, 'n');
    ServerThread server(kSession, m_reply);
    server.waitReady(kSession);
    const CallResult oversized = QCoro::waitFor(callSession("status", "", kSession));
    ASSERT_FALSE(oversized.error);
    EXPECT_EQ(oversized.error.error().text(), kReplyTooLargeText);
    EXPECT_EQ(oversized.status, Status {});
    EXPECT_EQ(server.seen().size(), 1u);

    // Short enough to read, too long once its escapes are written: refused before it is sent.
    const CallResult request = QCoro::waitFor(callSession("name", std::string(683, '<'), kSession));
    ASSERT_FALSE(request.error);
    EXPECT_EQ(request.error.error().text(), kRequestTooLargeText);
    EXPECT_EQ(request.status, Status {});
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(ControlSocketTest, OneServerPerSessionAndStaleSocketsReplaced)
{
    // A socket left behind by a server that died.
    const std::string path = socketPath(kSession);
    m_install.makeFolder("run/TovrinAgent");
    {
        // Binding and then closing leaves the socket file with no listener, as a server that died
        // would.
        base::UniqueFd stale(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
        const sockaddr_un address = addressOf(path);
        ASSERT_EQ(
            ::bind(stale.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    }
    ServerThread first(kSession, m_reply);
    // waitReady succeeding shows the stale file did not stop the first server from starting.
    first.waitReady(kSession);
    ServerThread second(kSession, m_reply);
    // The second server ends at creation, so stop() returns its error at once.
    const auto result = second.stop();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "local agent endpoint in use");
    // The first server keeps serving after the second one failed.
    EXPECT_TRUE(QCoro::waitFor(callSession("status", "", kSession)).error);
    const auto stopped = first.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), base::ErrorKind::Canceled);
    // Ending by cancellation removes the socket file.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(ControlSocketTest, ServerRefusesAFolderOthersCanChange)
{
    const std::string folder = m_install.makeFolder("run/TovrinAgent");
    // A socket folder owned by nobody fails protectedPath, so the server ends with that error
    // before creating the socket.
    ASSERT_EQ(::chown(folder.c_str(), kNobodyUid, kNobodyGid), 0);
    ServerThread server(kSession, m_reply);
    const auto result = server.stop();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "untrusted owner: " + folder);
    EXPECT_NE(::access(socketPath(kSession).c_str(), F_OK), 0);
}

TEST_F(ControlSocketTest, ClientRefusesEndpointsNotRootsInAnOpenFolder)
{
    const std::string folder = m_install.makeFolder("run/TovrinAgent");
    const std::string path = socketPath(kSession);
    base::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0));
    const sockaddr_un address = addressOf(path);
    ASSERT_EQ(
        ::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    const auto expectRefused = [&](const char *label) {
        SCOPED_TRACE(label);
        const CallResult result = QCoro::waitFor(callSession("password", "secret", kSession));
        ASSERT_FALSE(result.error);
        EXPECT_EQ(result.error.error().text(), "untrusted local agent endpoint");
        // Nothing was sent.
        base::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
        ASSERT_TRUE(accepted.valid());
        char byte = 0;
        EXPECT_LE(::recv(accepted.get(), &byte, 1, MSG_DONTWAIT), 0);
    };
    // A socket file not owned by root is refused.
    ASSERT_EQ(::chown(path.c_str(), kNobodyUid, kNobodyGid), 0);
    expectRefused("socket owned by nobody");
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    // A root-owned socket in a folder anyone can write is refused too; 0755 restores the folder
    // before the next part.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    expectRefused("folder open to everyone");
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    listener.reset();
    ::unlink(path.c_str());

    // A server running as nobody: its socket moved into place and given to root.
    const std::string stage = m_install.makeFolder("stage", 0777);
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The child listens as nobody; the ready pipe tells the parent it listens, and the release
    // pipe keeps it, and so its socket, alive until the call has been tried.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(kNobodyGid) != 0 || ::setuid(kNobodyUid) != 0)
            ::_exit(1);
        const sockaddr_un staged = addressOf(stage + "/s");
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&staged), sizeof staged) != 0
            || ::listen(fd, 8) != 0)
            ::_exit(1);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // After the rename and chown the file is a root-owned socket in the protected folder, yet the
    // call is refused, so the check rests on the listening process, not only on the file.
    ASSERT_EQ(::rename((stage + "/s").c_str(), path.c_str()), 0);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    const CallResult result = QCoro::waitFor(callSession("status", "", kSession));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.error.error().text(), "untrusted local agent endpoint");
    (void)!::write(release[1], &byte, 1);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

TEST_F(ControlSocketTest, NoServerMeansTwelveTriesFortyMillisecondsApart)
{
    base::FakeClock clock;
    std::optional<CallResult> result;
    auto run = [&]() -> QCoro::Task<> {
        result = co_await callSession("status", "", kSession, {&clock});
    };
    auto task = run();
    // Each of the 11 pauses between 12 tries is one 40 ms sleep on the fake clock: after 39 ms no
    // new try has run, the last millisecond starts the next. After 440 ms the call ends with
    // ENOENT, as the socket was never created.
    for (int pause = 1; pause < kIpcConnectAttempts; ++pause) {
        ASSERT_FALSE(result) << "ended after " << pause << " tries";
        ASSERT_EQ(clock.sleeperCount(), 1u);
        clock.advance(39ms);
        ASSERT_FALSE(result);
        clock.advance(1ms);
    }
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->error);
    ASSERT_NE(result->error.error().find(base::ErrorKind::System), nullptr);
    EXPECT_EQ(result->error.error().find(base::ErrorKind::System)->systemCode(), ENOENT);
}

TEST_F(ControlSocketTest, RefusedConnectionsAreRetriedAndASilentServerTimesOut)
{
    m_install.makeFolder("run/TovrinAgent");
    const std::string path = socketPath(kSession);
    // Bound but not listening, so connects fail with ECONNREFUSED, which the client retries.
    base::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0));
    const sockaddr_un address = addressOf(path);
    ASSERT_EQ(
        ::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ::chmod(path.c_str(), 0666);

    base::FakeClock clock;
    std::optional<CallResult> result;
    auto run = [&]() -> QCoro::Task<> {
        result = co_await callSession("password", "secret", kSession, {&clock});
    };
    auto task = run();
    // The tries at 0 and 40 ms are refused; listening before the one at 80 ms lets it connect.
    clock.advance(40ms);
    ASSERT_FALSE(result);
    // The server comes up between two tries.
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    clock.advance(40ms);
    ASSERT_FALSE(result);
    base::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    char request[256] = {};
    // The request arrives as exactly this JSON, the argument under "password".
    EXPECT_EQ(::recv(accepted.get(), request, sizeof request, MSG_DONTWAIT),
        static_cast<ssize_t>(std::strlen(R"({"command":"password","password":"secret"})")));

    // With no reply the read ends 2000 ms after the connection, the per-operation limit, well
    // inside the 4 s call limit.
    clock.advance(1999ms);
    ASSERT_FALSE(result);
    clock.advance(1ms);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->error);
    EXPECT_EQ(result->error.error().text(), "local IPC timeout or cancellation");
}

TEST_F(ControlSocketTest, ServerDropsASilentClientAfterTwoSeconds)
{
    base::FakeClock clock;
    base::CancellationToken stop;
    std::optional<base::Status> served;
    auto run = [&]() -> QCoro::Task<> {
        served = co_await serveIPC(stop, kSession,
            [](const std::string &, const std::string &, const std::string &) {
                return Response {};
            },
            {&clock});
    };
    auto task = run();
    ASSERT_FALSE(served);
    base::UniqueFd client(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    const sockaddr_un address = addressOf(socketPath(kSession));
    ASSERT_EQ(
        ::connect(client.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    clock.advance(2000ms); // the idle wait ends and the client is accepted
    pollfd p {client.get(), POLLIN, 0};
    // Nothing during the next 1999 ms either; at 2000 ms the server drops the connection, which
    // poll shows as readable and recv as end of stream, with no reply.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    clock.advance(1999ms);
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    clock.advance(1ms);
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    char byte = 0;
    EXPECT_EQ(::recv(client.get(), &byte, 1, MSG_DONTWAIT), 0);
    // Cancelling ends serveIPC at once, so served is set without running any loop.
    stop.cancel();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->error().kind(), base::ErrorKind::Canceled);
}

TEST_F(ControlSocketTest, CallInSessionNeedsRootAndCallUsesOwnSession)
{
    m_env.set("HALCYRA_TEST_IDENTITY", "user");
    // With an ordinary identity CallInSession refuses before connecting and leaves the status
    // empty.
    const CallResult refused = QCoro::waitFor(CallInSession("status", "", kSession));
    ASSERT_FALSE(refused.error);
    EXPECT_EQ(refused.error.error().text(), "SYSTEM required");
    EXPECT_EQ(refused.status, Status {});

    m_env.set("HALCYRA_TEST_IDENTITY", "system");
    ServerThread server(kSession, m_reply);
    server.waitReady(kSession);
    EXPECT_TRUE(QCoro::waitFor(CallInSession("status", "", kSession)).error);
    // Call reaches the same server because the test session variable names session 7; it is the
    // second call the handler saw.
    EXPECT_TRUE(QCoro::waitFor(Call("pause", "")).error);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].command, "pause");
    EXPECT_EQ(pipeName(12), "TovrinAgent-12-v1");
}

} // namespace
} // namespace winagent
