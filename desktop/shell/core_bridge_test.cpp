/*
 * Runs CoreBridge against real programs: each test links a built program into a temporary
 * application folder as its core, and a FakeClock drives reply timers and the exit wait, so a
 * time-out fires only when a test advances the clock. The fake-core program reads a script from
 * HALCYRA_FAKE_CORE that says what it sends back for each command. The bridge's reader thread
 * delivers events and records while the test thread reads them, so the fixture keeps both behind
 * one mutex. PendingCall lets a test look at a call while it is still waiting. Polish is set as
 * the language, so user texts are compared in Polish.
 */
#include "desktop/shell/core_bridge.h"

#include "desktop/shell/core_exception.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <QDir>

#include <csignal>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace desktop {
namespace {

using base::json::Value;
using namespace std::chrono_literals;
using testing::Await;
using testing::AwaitVoid;
using testing::WaitUntil;

// One Recorder call. Only whether a Failure was passed is kept, so a whole expected list can be
// compared with ==.
struct Recorded
{
    std::string component, event, code;
    bool failure = false;
    bool operator==(const Recorded &) const = default;
};

// Lets gtest print a mismatched record as component/event/code, with "/failure" added when a
// Failure was passed.
std::ostream &operator<<(std::ostream &out, const Recorded &r)
{
    return out << r.component << "/" << r.event << "/" << r.code << (r.failure ? "/failure" : "");
}

// A process that is gone or a zombie waiting for its new parent.
bool processEnded(pid_t pid)
{
    // A missing stat file counts as ended. The state letter sits two characters after the last
    // ')', because the process name in parentheses may itself hold ')'. For "42 (a) b) Z 1", rfind
    // finds the ')' before " Z", and close + 2 is 'Z'.
    return WaitUntil([pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        // The size check keeps close + 2 inside a line that was cut short after the name.
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    });
}

class CoreBridgeTest : public ::testing::Test
{
protected:
    // Preferences are reset and Polish is forced so that expected messages match. Every test uses
    // m_base as its application folder, so a failed temporary folder stops the test here.
    void SetUp() override
    {
        DesktopPreferences::ResetForTesting();
        DesktopPreferences::Current().Language = "pl";
        ASSERT_TRUE(m_base.isValid());
    }
    // Resets the preferences again so the language set by a test does not reach the next one.
    void TearDown() override { DesktopPreferences::ResetForTesting(); }

    std::string base() const { return m_base.path().toStdString(); }

    // The application folder gets a "halcyra-core" that is the given built program.
    void useCore(const std::string &program)
    {
        // The link gets the name CorePath gives, the file the bridge runs. symlink fails if that
        // name already exists, so each test can call this only once.
        ASSERT_EQ(::symlink((testing::BinDir() + "/" + program).c_str(),
                      CoreBridge::CorePath(base()).c_str()),
            0);
    }
    // Every test sets the script before Start.
    void script(const std::string &json) { m_env.set("HALCYRA_FAKE_CORE", json); }

    CoreBridge::Options options()
    {
        // The clock and recorder point into the fixture, so a bridge built from these options must
        // not outlive it.
        CoreBridge::Options o;
        o.baseDir = base();
        o.clock = &m_clock;
        // Runs on the bridge's threads, so it locks. The views are copied into strings so the
        // records outlive the call.
        o.record = [this](std::string_view component, std::string_view event, std::string_view code,
                       const Failure *failure) {
            std::lock_guard lock(m_mutex);
            m_records.push_back({std::string(component), std::string(event), std::string(code),
                failure != nullptr});
        };
        return o;
    }

    void collectEvents(CoreBridge &bridge)
    {
        // Runs on the reader thread. It only appends under the lock and never waits, as the bridge
        // requires of handlers.
        bridge.Event([this](const Value &frame) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(frame);
        });
    }
    // Returns a copy taken under the lock, so the caller can index it while the reader thread
    // appends.
    std::vector<Value> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<Recorded> records()
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    // Counts every event seen so far, the core's "ready" included.
    bool waitForEvents(std::size_t n)
    {
        return WaitUntil([&] { return events().size() >= n; });
    }
    // The call was written: its reply timer is armed.
    bool waitForTimers(std::size_t n)
    {
        // Advancing the FakeClock before the timer is armed would not time the call out, so tests
        // wait for the sleeper count before they advance.
        return WaitUntil([&] { return m_clock.sleeperCount() >= n; });
    }
    // Gives queued work a chance to run without waiting for anything in particular.
    static void drainEvents()
    {
        // A fixed number of passes with no condition: it lets due work run before a test checks
        // that something did not happen.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }

    testing::PrivateHome m_home;
    platform::ScopedEnv m_env;
    QTemporaryDir m_base;
    base::FakeClock m_clock;
    std::mutex m_mutex;
    std::vector<Value> m_events;
    std::vector<Recorded> m_records;
};

// A task whose outcome can be looked at before it finishes.
struct PendingCall
{
    // Stays empty until CallAsync completes.
    std::optional<Outcome<Value>> outcome;
    QCoro::Task<> task;

    // The coroutine starts at once and writes the request. outcome is declared before task, so it
    // is already built if run completes synchronously; if the order were swapped, its
    // initialisation would wipe a result that was already stored.
    PendingCall(CoreBridge &bridge, std::string command, std::optional<Value> args = std::nullopt)
        : task(run(bridge, std::move(command), std::move(args)))
    { }
    QCoro::Task<> run(CoreBridge &bridge, std::string command, std::optional<Value> args)
    {
        outcome.emplace(co_await bridge.CallAsync(std::move(command), std::move(args)));
    }
    bool done() const { return outcome.has_value(); }
    // Keeps the event loop running through WaitUntil and returns what WaitUntil returns.
    bool wait()
    {
        return WaitUntil([this] { return done(); });
    }
};

// The first call gets id 1. A success records "-requested" and "-completed"; an error records
// "<command>-OTHER" with the code, because the reply names no diagnostic cause.
TEST_F(CoreBridgeTest, RealCoreAnswersReadyCallsAndErrors)
{
    useCore("halcyra-core");
    CoreBridge bridge(options());
    collectEvents(bridge);
    ASSERT_TRUE(bridge.Start("http://127.0.0.1:9"));

    auto reply
        = Await(bridge.CallAsync("disconnect", Value {{"connection", "client_000000000001"}}));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ((*reply)["id"], 1.0);
    EXPECT_EQ((*reply)["result"], true);

    // "ready" may be read after the first reply has been handed over, so the test waits for it
    // here and does not assert on it at once.
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events()[0]["type"], "ready");
    EXPECT_EQ(events()[0]["protocol"], 1.0);
    EXPECT_EQ(events()[0]["server"], "http://127.0.0.1:9");

    auto failed = Await(bridge.CallAsync("presence", Value {{"value", "not a list"}}));
    ASSERT_FALSE(failed);
    ASSERT_EQ(failed.error().Kind(), FailureKind::Core);
    EXPECT_EQ(failed.error().Core()->Code(), "INVALID_DEVICE");
    EXPECT_EQ(failed.error().Core()->Command(), "presence");
    // INVALID_DEVICE is not translated, so its text is the same in every language.
    EXPECT_EQ(failed.error().Core()->PublicMessage(), QString("Wpisz 12-cyfrowe ID komputera."));

    const std::vector<Recorded> expected = {
        {"core", "disconnect-requested", "", false},
        {"core", "disconnect-completed", "", false},
        {"core", "presence-OTHER", "INVALID_DEVICE", false},
    };
    EXPECT_EQ(records(), expected);

    // Ending the core through DisposeAsync adds no "closed" record, and later calls fail as "not
    // running".
    AwaitVoid(bridge.DisposeAsync());
    EXPECT_EQ(records().size(), expected.size()) << "a requested end leaves no closed record";
    auto after = Await(bridge.CallAsync("contacts"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Kind(), FailureKind::InputOutput);
    EXPECT_EQ(after.error().Message(), "Aplikacja nie jest uruchomiona.");
}

// No clock advance happens in this test, so the failure comes from the reader ending when the core
// dies, not from a time-out.
TEST_F(CoreBridgeTest, CoreKilledMidCallFailsWaitingCallAtOnce)
{
    useCore("halcyra-core");
    CoreBridge bridge(options());
    ASSERT_TRUE(bridge.Start("http://127.0.0.1:9"));
    // The core never answers its internal flush, so this call waits.
    PendingCall waiting(bridge, "diagnostics-flush");
    // Waiting for the armed timer shows the request was written before the core is killed.
    ASSERT_TRUE(waitForTimers(1));
    ASSERT_EQ(::kill(bridge.ProcessId(), SIGKILL), 0);

    ASSERT_TRUE(waiting.wait());
    ASSERT_FALSE(*waiting.outcome);
    EXPECT_EQ(waiting.outcome->error().Kind(), FailureKind::InputOutput);
    EXPECT_EQ(waiting.outcome->error().Message(), "Połączenie z aplikacją zostało zakończone.");

    // Losing the core's output records "closed" with the exception name and a Failure.
    const std::vector<Recorded> closed = {{"core", "closed", "IOException", true}};
    EXPECT_EQ(records(), closed);
    auto next = Await(bridge.CallAsync("contacts"));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Message(), "Aplikacja nie jest uruchomiona.");
}

// The default is "silent", so the first call gets no reply. The broken frame answers the second
// call, and both calls fail at once.
TEST_F(CoreBridgeTest, BrokenFrameKillsTheCoreAndFailsEveryWaitingCall)
{
    useCore("fake-core");
    // Length 0 is not a frame. The stand-in would go on running; the bridge must not let it.
    script(R"({"default":"silent","commands":{"contacts":[{"raw":"00000000"}]}})");
    CoreBridge bridge(options());
    ASSERT_TRUE(bridge.Start("http://127.0.0.1:9"));
    const pid_t core = bridge.ProcessId();

    PendingCall first(bridge, "presence");
    // Waiting for presence's timer makes sure it is written before contacts, so the broken frame
    // arrives while both calls are waiting.
    ASSERT_TRUE(waitForTimers(1));
    PendingCall second(bridge, "contacts");

    ASSERT_TRUE(first.wait() && second.wait());
    for (auto *call : {&first, &second}) {
        ASSERT_FALSE(*call->outcome);
        EXPECT_EQ(call->outcome->error().Message(), "Połączenie z aplikacją zostało zakończone.");
    }
    // The fake-core program keeps running unless it is killed, so its end shows that the bridge
    // killed it.
    EXPECT_TRUE(processEnded(core));
    const std::vector<Recorded> closed = {{"core", "closed", "InvalidDataException", true}};
    EXPECT_EQ(records(), closed);
    auto next = Await(bridge.CallAsync("contacts"));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Message(), "Aplikacja nie jest uruchomiona.");
}

// idOffset -1 gives presence's first reply id 2 - 1 = 1, the id of the contacts call that has
// already timed out. With no call waiting on id 1, that reply becomes an event; the second entry
// carries presence's own id and completes the call.
TEST_F(CoreBridgeTest, TimeOutCountsFromTheWriteAndLateRepliesBecomeEvents)
{
    useCore("fake-core");
    script(R"({"default":"silent","commands":{"presence":[
        {"reply":{"result":"late"},"idOffset":-1},{"reply":{"result":"now"}}]}})");
    CoreBridge bridge(options());
    collectEvents(bridge);
    ASSERT_TRUE(bridge.Start("http://127.0.0.1:9"));
    ASSERT_TRUE(waitForEvents(1)); // ready

    PendingCall call(bridge, "contacts");
    ASSERT_TRUE(waitForTimers(1));
    // 64999 ms leaves the call waiting; the next 1 ms reaches 65000 ms, the default time-out
    // counted from the write.
    m_clock.advance(64999ms);
    drainEvents();
    EXPECT_FALSE(call.done());
    m_clock.advance(1ms);
    ASSERT_TRUE(call.wait());
    ASSERT_FALSE(*call.outcome);
    EXPECT_EQ(call.outcome->error().Kind(), FailureKind::Timeout);

    auto now = Await(bridge.CallAsync("presence"));
    ASSERT_TRUE(now);
    EXPECT_EQ((*now)["result"], "now");
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events()[1]["result"], "late");
    EXPECT_EQ(events()[1]["id"], 1.0);
    EXPECT_TRUE(records().empty()) << "a time-out leaves no record of the bridge's own";
}

// 899 s leaves the install waiting; one more second reaches the 900 s install time-out.
TEST_F(CoreBridgeTest, InstallWaitsLongerThanOtherHostActions)
{
    useCore("fake-core");
    script(R"({"default":"silent"})");
    CoreBridge bridge(options());
    ASSERT_TRUE(bridge.Start("http://127.0.0.1:9"));
    PendingCall install(bridge, "host-action", Value {{"name", "install"}});
    ASSERT_TRUE(waitForTimers(1));
    m_clock.advance(899s);
    drainEvents();
    EXPECT_FALSE(install.done());
    m_clock.advance(1s);
    ASSERT_TRUE(install.wait());
    EXPECT_EQ(install.outcome->error().Kind(), FailureKind::Timeout);
}

// Only "host-action" whose name is the string "install" gets 900 s. A number, a missing name, or
// "install" sent with another command all get the 65 s default.
TEST(CoreBridgeTimeouts, ByCommandAndName)
{
    struct Case
    {
        const char *command;
        Value request;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {
        {"update-download", Value::object(), 360s},
        {"host-action", Value {{"name", "install"}}, 900s},
        {"host-action", Value {{"name", "start"}}, 65s},
        {"host-action", Value {{"name", 1}}, 65s},
        {"host-action", Value::object(), 65s},
        {"connect", Value {{"name", "install"}}, 65s},
        {"contacts", Value::object(), 65s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.request.dump());
        EXPECT_EQ(CoreBridge::TimeoutFor(c.command, c.request), c.timeout);
    }
}

// A frame whose id (999) matches no waiting call is raised as an event like any other frame. A
// diagnostic_cause names the record ("presence-DNS"); without one the record uses OTHER. The
// successful usage call adds no record here.
TEST_F(CoreBridgeTest, ErrorsEventsAndUnmatchedRepliesAreRouted)
{
    useCore("fake-core");
    script(R"({"commands":{
        "contacts":[{"event":{"type":"native","connectionId":"client_000000000001"}},
                    {"event":{"id":999,"type":"session-stage"}},
                    {"reply":{"result":null,"error":"VAULT_LOCKED"}}],
        "presence":[{"reply":{"result":null,"error":"DNS_FAILED","diagnostic_cause":"DNS"}}],
        "usage":[{"reply":{"result":{"ok":1},"error":null}}]}})");
    CoreBridge bridge(options());
    collectEvents(bridge);
    ASSERT_TRUE(bridge.Start("http://127.0.0.1:9"));

    auto contacts = Await(bridge.CallAsync("contacts"));
    ASSERT_FALSE(contacts);
    EXPECT_EQ(contacts.error().Core()->Code(), "VAULT_LOCKED");
    auto presence = Await(bridge.CallAsync("presence"));
    ASSERT_FALSE(presence);
    EXPECT_EQ(presence.error().Core()->Code(), "DNS_FAILED");
    auto usage = Await(bridge.CallAsync("usage"));
    ASSERT_TRUE(usage) << "an error member holding null is a success";
    EXPECT_EQ((*usage)["result"]["ok"], 1.0);

    ASSERT_TRUE(waitForEvents(3));
    const auto seen = events();
    EXPECT_EQ(seen[0]["type"], "ready");
    EXPECT_EQ(seen[1]["connectionId"], "client_000000000001");
    EXPECT_EQ(seen[2]["id"], 999.0);
    const std::vector<Recorded> expected = {
        {"core", "contacts-OTHER", "VAULT_LOCKED", false},
        {"core", "presence-DNS", "DNS_FAILED", false},
    };
    EXPECT_EQ(records(), expected);
}

// The limit is counted on the whole encoded request: 1048576 bytes pass and one byte more is
// refused.
TEST_F(CoreBridgeTest, RequestsUpToTheFrameLimitAreWrittenAndLargerOnesRefused)
{
    useCore("fake-core");
    script(R"({"commands":{"big":[{"reply":{"result":"ok"}}]}})");
    CoreBridge bridge(options());
    ASSERT_TRUE(bridge.Start("http://127.0.0.1:9"));

    // Encodes the same frame with an empty pad and the same id and command, then pads with 'a',
    // one byte each in JSON. The encoded request is then exactly total bytes, assuming CallAsync
    // encodes the frame the same way.
    auto padFor = [](std::int32_t id, std::size_t total) {
        Value probe = {{"pad", ""}, {"id", id}, {"command", "big"}};
        return std::string(total - base::json::Encode(probe).size(), 'a');
    };
    auto largest = Await(bridge.CallAsync("big", Value {{"pad", padFor(1, 1048576)}}));
    ASSERT_TRUE(largest) << largest.error().Message();
    EXPECT_EQ((*largest)["result"], "ok");

    // The refused request still takes id 2, so the next call gets id 3.
    auto tooLarge = Await(bridge.CallAsync("big", Value {{"pad", padFor(2, 1048577)}}));
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().Kind(), FailureKind::InvalidData);

    auto next = Await(bridge.CallAsync("echo"));
    ASSERT_TRUE(next) << "nothing of the refused request reached the core";
    EXPECT_EQ((*next)["id"], 3.0);
    // The echoed request shows that no pad from the refused call reached the core.
    EXPECT_EQ((*next)["result"]["request"], (Value {{"id", 3.0}, {"command", "echo"}}));
}

// The core ignores the end of its input, so DisposeAsync waits exitWait (6000 ms): at 5999 ms it
// is still waiting, and at 6000 ms it kills the process group, the child the core started
// included.
TEST_F(CoreBridgeTest, DisposeKillsACoreThatIgnoresTheEndOfItsInput)
{
    useCore("fake-core");
    script(R"({"onEnd":"ignore","spawnChild":true})");
    CoreBridge bridge(options());
    collectEvents(bridge);
    ASSERT_TRUE(bridge.Start("http://127.0.0.1:9"));
    ASSERT_TRUE(waitForEvents(1));
    // JSON numbers come back as doubles and are cast to pid_t.
    const auto core = static_cast<pid_t>(events()[0]["pid"].get<double>());
    const auto child = static_cast<pid_t>(events()[0]["child"].get<double>());

    bool disposed = false;
    auto body = [&]() -> QCoro::Task<> {
        co_await bridge.DisposeAsync();
        disposed = true;
    };
    auto dispose = body();
    ASSERT_TRUE(waitForTimers(1));
    m_clock.advance(5999ms);
    drainEvents();
    EXPECT_FALSE(disposed);
    m_clock.advance(1ms);
    ASSERT_TRUE(WaitUntil([&] { return disposed; }));
    EXPECT_TRUE(processEnded(core));
    EXPECT_TRUE(processEnded(child)) << "the whole process group ends";
    EXPECT_TRUE(records().empty());

    // A second DisposeAsync does nothing, and calls still fail as "not running".
    AwaitVoid(bridge.DisposeAsync());
    auto call = Await(bridge.CallAsync("contacts"));
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().Message(), "Aplikacja nie jest uruchomiona.");
}

// The engine exists only in the parent of the application folder, and the core's working folder is
// the application folder.
TEST_F(CoreBridgeTest, CoreGetsServerEngineAndItsFolder)
{
    useCore("fake-core");
    script("{}");
    // The engine is only in the parent's folder, as in a development layout.
    QDir(m_base.path()).mkpath("app");
    QDir(m_base.path()).mkpath("engine");
    // An empty file is enough for the engine to be found.
    testing::WriteFile(base() + "/engine/brisko_client", "");
    ASSERT_EQ(
        ::rename(CoreBridge::CorePath(base()).c_str(), (base() + "/app/halcyra-core").c_str()), 0);
    auto o = options();
    o.baseDir = base() + "/app";
    CoreBridge bridge(o);
    collectEvents(bridge);
    ASSERT_TRUE(bridge.Start("https://remote.example"));
    ASSERT_TRUE(waitForEvents(1));
    const Value ready = events()[0];
    const Value expectedArgs
        = {"--server", "https://remote.example", "--client", base() + "/engine/brisko_client"};
    Value args = ready["argv"];
    // argv[0] is the core's own path, so it is dropped before comparing.
    args.erase(args.begin());
    EXPECT_EQ(args, expectedArgs);
    EXPECT_EQ(ready["cwd"], base() + "/app");
}

// With neither engine file present, EnginePath gives the folder's own path. With only the parent's
// file, it gives the parent's. Once the folder's own file exists, that one wins.
TEST(CoreBridgeEngine, OwnEngineFolderFirstThenTheParentsThenTheMissingOwn)
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    QDir(dir.path()).mkpath("app/engine");
    QDir(dir.path()).mkpath("engine");
    const std::string app = root + "/app";
    EXPECT_EQ(CoreBridge::EnginePath(app), app + "/engine/brisko_client");
    testing::WriteFile(root + "/engine/brisko_client", "");
    EXPECT_EQ(CoreBridge::EnginePath(app), root + "/engine/brisko_client");
    testing::WriteFile(app + "/engine/brisko_client", "");
    EXPECT_EQ(CoreBridge::EnginePath(app), app + "/engine/brisko_client");
}

// No core is linked here. The "not running" text is chosen at each call, so switching to English
// changes it at once. Start then fails with a fixed Polish text and leaves no record.
TEST_F(CoreBridgeTest, StartAndCallWithoutACore)
{
    CoreBridge bridge(options());
    auto call = Await(bridge.CallAsync("contacts"));
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().Message(), "Aplikacja nie jest uruchomiona.");
    DesktopPreferences::Current().Language = "en";
    call = Await(bridge.CallAsync("contacts"));
    EXPECT_EQ(call.error().Message(), "The application is not running.");

    auto started = bridge.Start("http://127.0.0.1:9");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Kind(), FailureKind::InputOutput);
    EXPECT_EQ(started.error().Message(),
        "Nie znaleziono składników aplikacji. Uruchom pełną paczkę Halcyra Remote.")
        << "this text is never translated";
    EXPECT_TRUE(records().empty());
}

} // namespace
} // namespace desktop
