/*
 * Tests for the service's self-update, from the files a request leaves in the private state folder
 * to whole update runs. The file tests write the request, status and visibility files and check
 * their contents, modes and refusals. Further tests cover the worker's prepare step, the pruning
 * of old downloads and creating the updater. The run tests drive runServiceUpdate with hooks that
 * log each session call with the status phase at that moment, a FakeRelease scripted through a
 * shared Script, and a fake clock that only moves while the update sleeps. UpdateDownloadTest
 * swaps the fake release for real downloads from an HTTPS testbed server.
 */
#include "internal/winagent/service_update.h"

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/clientdiag/event.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/service_manager_fake.h"
#include "tests/support/testbed_server.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace winagent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t modeOf(const std::string &path)
{
    struct stat st
    {
    };
    // lstat reports a symbolic link's own mode, not its target's. The 07777 mask drops the
    // file-type bits. A failed lstat gives 0, so a missing file never matches 0600.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A private state folder <tmp>/TovrinAgent/state, as the service keeps it.
class UpdateFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_config.stateDir = m_root.path().toStdString() + "/TovrinAgent/state";
        m_config.server = "https://127.0.0.1:1";
        // Both folder levels are narrowed to 0700 because the code under test refuses folders that
        // others can open, as the updater test shows.
        fs::create_directories(m_config.stateDir);
        ::chmod((m_root.path().toStdString() + "/TovrinAgent").c_str(), 0700);
        ::chmod(m_config.stateDir.c_str(), 0700);
    }

    std::string file(const char *name) const { return m_config.stateDir + "/" + name; }
    void writePhase(const std::string &phase)
    {
        // An ASSERT failure here only returns from this helper; the calling test keeps running.
        ASSERT_TRUE(writeUpdateState(phase, "", m_config));
    }

    QTemporaryDir m_root;
    Config m_config;
};

struct RequestCase
{
    const char *name;
    const char *phase; // "" for no status file
    const char *presentation;
    const char *error; // "" for accepted
    const char *visibility; // written when accepted
};

class RequestCases : public UpdateFilesTest, public ::testing::WithParamInterface<RequestCase>
{
};

TEST_P(RequestCases, TheRequestAndItsPresentation)
{
    const RequestCase &c = GetParam();
    // With no phase written, the request runs with no status file at all.
    if (*c.phase)
        writePhase(c.phase);
    auto requested = requestServiceUpdate(m_config, c.presentation);
    // A refused request must not leave a request file behind.
    if (*c.error) {
        ASSERT_FALSE(requested);
        EXPECT_EQ(requested.error().text(), c.error);
        EXPECT_FALSE(fs::exists(file(kUpdateRequestFile)));
        return;
    }
    ASSERT_TRUE(requested) << requested.error().describe();
    // The request file holds the same text for every presentation. An empty presentation is stored
    // as "show" (see EmptyIsShow).
    EXPECT_EQ(readText(file(kUpdateRequestFile)), "owner\n");
    EXPECT_EQ(readText(file(kUpdateVisibilityFile)), c.visibility);
    EXPECT_EQ(modeOf(file(kUpdateRequestFile)), 0600u);
    EXPECT_EQ(modeOf(file(kUpdateVisibilityFile)), 0600u);
}

// Only idle, error or no status accept a request; waiting, downloading and installing refuse.
// "Show" fails, so presentations match with case.
INSTANTIATE_TEST_SUITE_P(Cases, RequestCases,
    ::testing::Values(RequestCase {"EmptyIsShow", "", "", "", "show"},
        RequestCase {"Background", "idle", "background", "", "background"},
        RequestCase {"ShowReconnect", "", "show-reconnect", "", "show-reconnect"},
        RequestCase {"AfterAnError", "error", "show", "", "show"},
        RequestCase {"Unknown", "", "Show", "invalid update presentation", ""},
        RequestCase {"WhileWaiting", "waiting", "show", "update already running", ""},
        RequestCase {"WhileDownloading", "downloading", "", "update already running", ""},
        RequestCase {"WhileInstalling", "installing", "", "update already running", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The second request fails because the first one's request file is still there. Once that file is
// removed, a visibility file that is a symbolic link makes the request fail, and the link's target
// keeps its text.
TEST_F(UpdateFilesTest, ARequestIsTakenOnceAndLinksAreRefused)
{
    ASSERT_TRUE(requestServiceUpdate(m_config, "background"));
    auto second = requestServiceUpdate(m_config, "show");
    ASSERT_FALSE(second);
    fs::remove(file(kUpdateRequestFile));

    // A visibility file that is a link is not written through.
    fs::remove(file(kUpdateVisibilityFile));
    const std::string elsewhere = m_root.path().toStdString() + "/elsewhere";
    std::ofstream(elsewhere) << "keep";
    fs::create_symlink(elsewhere, file(kUpdateVisibilityFile));
    EXPECT_FALSE(requestServiceUpdate(m_config, "show"));
    EXPECT_EQ(readText(elsewhere), "keep");
    EXPECT_FALSE(fs::exists(file(kUpdateRequestFile)));
}

TEST_F(UpdateFilesTest, TheStatusFileReadsOnlyWhenSmallAndPrivate)
{
    // No status file reads as an empty phase.
    EXPECT_EQ(readUpdateState(m_config).phase, "");
    writePhase("ready");
    // The status is stored as compact JSON with no trailing newline.
    EXPECT_EQ(readText(file(kUpdateStatusFile)), R"({"phase":"ready"})");
    EXPECT_EQ(modeOf(file(kUpdateStatusFile)), 0600u);
    EXPECT_EQ(readUpdateState(m_config).phase, "ready");
    // Nothing but the file itself is left in the folder.
    std::vector<std::string> names;
    // An empty listing apart from the status file shows that the write leaves no temporary file
    // next to it.
    for (const auto &entry : fs::directory_iterator(m_config.stateDir))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string> {kUpdateStatusFile}));

    ::chmod(file(kUpdateStatusFile).c_str(), 0644);
    // At 0644 the status is ignored on read and refused on write.
    EXPECT_EQ(readUpdateState(m_config).phase, "");
    EXPECT_FALSE(writeUpdateState("idle", "", m_config));
    ::chmod(file(kUpdateStatusFile).c_str(), 0600);

    // The prefix is 24 characters. 1024 - 24 - 2 = 998 pad characters plus the closing two make a
    // file of exactly 1024 bytes, which is rejected; 997 make 1023 bytes, which is read.
    const std::string padded = R"({"phase":"ready","pad":")";
    std::ofstream(file(kUpdateStatusFile))
        << padded << std::string(1024 - padded.size() - 2, 'x') << "\"}";
    EXPECT_EQ(fs::file_size(file(kUpdateStatusFile)), 1024u);
    EXPECT_EQ(readUpdateState(m_config).phase, "");
    std::ofstream(file(kUpdateStatusFile))
        << padded << std::string(1023 - padded.size() - 2, 'x') << "\"}";
    EXPECT_EQ(readUpdateState(m_config).phase, "ready");
}

TEST_F(UpdateFilesTest, VisibilityDecidesTheWindowAndThePrepareMode)
{
    struct Case
    {
        const char *content; // nullptr: no file
        bool window;
        const char *mode;
    };
    // "show\n" gives no window, so the content must match exactly; only "show-reconnect" selects
    // the reconnect prepare mode.
    for (const Case &c : {Case {nullptr, false, ""}, Case {"show", true, ""},
             Case {"show-reconnect", true, "reconnect"}, Case {"background", false, ""},
             Case {"show\n", false, ""}}) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        fs::remove(file(kUpdateVisibilityFile));
        if (c.content) {
            // ofstream creates the file with the process umask, so each case narrows it to 0600
            // afterwards.
            std::ofstream(file(kUpdateVisibilityFile)) << c.content;
            ::chmod(file(kUpdateVisibilityFile).c_str(), 0600);
        }
        EXPECT_EQ(updateWantsWindow(m_config), c.window);
        EXPECT_EQ(updatePrepareMode(m_config), c.mode);
    }
    // Readable by others: not trusted.
    ::chmod(file(kUpdateVisibilityFile).c_str(), 0644);
    // Truncating an existing file keeps its 0644 mode, so this file stays readable by others.
    std::ofstream(file(kUpdateVisibilityFile)) << "show";
    EXPECT_FALSE(updateWantsWindow(m_config));
}

struct PrepareCase
{
    const char *mode;
    bool connected;
    const char *state;
    const char *error;
};

TEST(PrepareWorkerUpdate, AcceptsAnIdleWorkerOrAReconnectingSession)
{
    // With no mode, only a disconnected worker in ONLINE or SESSION_DENIED accepts. Reconnect mode
    // accepts a connected worker in SESSION_APPROVED or ONLINE. Unknown states and modes are
    // refused.
    for (const PrepareCase &c :
        {PrepareCase {"", false, "ONLINE", ""}, PrepareCase {"", false, "SESSION_DENIED", ""},
            PrepareCase {"", true, "ONLINE", "active session"},
            PrepareCase {"", false, "SESSION_APPROVED", "active session"},
            PrepareCase {"reconnect", true, "SESSION_APPROVED", ""},
            PrepareCase {"reconnect", true, "ONLINE", ""},
            PrepareCase {"reconnect", true, "SOMETHING", "unknown session state"},
            PrepareCase {"now", false, "ONLINE", "invalid update mode"}}) {
        SCOPED_TRACE(std::string(c.mode) + "/" + c.state);
        bool updating = false;
        int canceled = 0;
        auto done
            = prepareWorkerUpdate(c.mode, c.connected, c.state, updating, [&] { ++canceled; });
        EXPECT_EQ(done ? "" : done.error().text(), c.error);
        // An accepted prepare sets updating and calls the cancel callback exactly once; a refused
        // one touches neither.
        EXPECT_EQ(updating, !*c.error);
        EXPECT_EQ(canceled, *c.error ? 0 : 1);
    }
}

class PruneTest : public UpdateFilesTest
{
protected:
    std::string updates() const { return updatesFolder(m_config); }

    // Builds updates/<relative>/setup, makes every folder from the new one up to the updates
    // folder 0700, and dates the new folder age before kNow.
    std::string download(const std::string &relative, std::chrono::hours age)
    {
        const std::string folder = updates() + "/" + relative;
        fs::create_directories(folder);
        std::ofstream(folder + "/setup") << "bytes";
        ::chmod((folder + "/setup").c_str(), 0600);
        // Walks parent folders while the path is at least as long as the updates folder. For "a/b"
        // this covers updates/a/b, updates/a and updates itself.
        for (fs::path p = folder; p.string().size() >= updates().size(); p = p.parent_path())
            ::chmod(p.c_str(), 0700);
        // The time is set after the setup file is written, because writing the file would
        // otherwise move the folder's time back to the real present.
        const auto when = std::chrono::system_clock::to_time_t(kNow - age);
        struct utimbuf times
        {
            when, when
        };
        ::utime(folder.c_str(), &times);
        return folder;
    }

    // A fixed instant is passed to the pruner, so the ages do not depend on the real clock.
    static constexpr std::chrono::system_clock::time_point kNow {std::chrono::seconds(1800000000)};
    platform::FakeIdentity m_system;
};

TEST_F(PruneTest, OldPrivateDownloadsGo)
{
    m_system.setSystem(true);
    const std::string young = download("release-young", 23h);
    const std::string old = download("release-old", 25h);
    const std::string linked = download("release-linked", 25h);
    fs::create_symlink("/etc", linked + "/link");
    const std::string other = download("kept-old", 25h);
    const std::string desktop
        = download("HalcyraRemote/desktop/0123456789abcdef0123456789abcdef", 25h);
    const std::string shortName = download("HalcyraRemote/desktop/0123456789abcdef", 25h);

    platform::FakeIdentity user;
    // Run without the system identity, pruning removes nothing.
    pruneServiceUpdates(kNow, m_config, user);
    EXPECT_TRUE(fs::exists(old));

    // The 25 h old release folder goes and the 23 h one stays. The folder holding a symbolic link
    // and the folder whose name lacks the release- prefix stay. The desktop folder with a
    // 32-character name goes; the 16-character one stays.
    pruneServiceUpdates(kNow, m_config, m_system);
    EXPECT_TRUE(fs::exists(young));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(linked));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(fs::exists(desktop));
    EXPECT_TRUE(fs::exists(shortName));
}

TEST_F(UpdateFilesTest, TheUpdaterNeedsTheServiceAccountAndPrivateFolders)
{
    platform::FakeIdentity user;
    // A non-system identity is refused with a fixed message.
    auto refused = newServiceUpdater(m_config, user);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "SYSTEM required");

    platform::FakeIdentity system;
    system.setSystem(true);
    ::chmod(m_config.stateDir.c_str(), 0755);
    // A state folder at 0755 fails creation before the updates folder is made.
    EXPECT_FALSE(newServiceUpdater(m_config, system));
    EXPECT_FALSE(fs::exists(updatesFolder(m_config)));
    ::chmod(m_config.stateDir.c_str(), 0700);

    auto made = newServiceUpdater(m_config, system);
    ASSERT_TRUE(made) << made.error().describe();
    // The updates folder sits beside the state folder, not inside it.
    EXPECT_EQ(updatesFolder(m_config), m_root.path().toStdString() + "/TovrinAgent/updates");
    EXPECT_EQ(modeOf(updatesFolder(m_config)), 0700u);

    ::chmod(updatesFolder(m_config).c_str(), 0755);
    // A widened updates folder also refuses later updaters, not only the first.
    EXPECT_FALSE(newServiceUpdater(m_config, system));
}

// A release that downloads and launches as told.
class FakeRelease final : public ServiceRelease
{
public:
    // The Script outlives the release and is held by reference, so a test reads the counters after
    // the run. config must be set before launch, which reads the status through it.
    struct Script
    {
        base::Status download;
        base::Status launch;
        base::CancellationToken *stopAtLaunch = nullptr; // the service stops while the setup runs
        int launches = 0;
        int discards = 0;
        std::string phaseAtLaunch;
        const Config *config = nullptr;
    };
    explicit FakeRelease(Script &script)
        : m_script(script)
    { }
    QCoro::Task<base::Status> download(base::CancellationToken) override
    {
        co_return m_script.download;
    }
    QCoro::Task<base::Status> launch(base::CancellationToken) override
    {
        ++m_script.launches;
        // Records the phase the service wrote before starting the setup.
        m_script.phaseAtLaunch = readUpdateState(*m_script.config).phase;
        // Cancelling here reproduces a service stop while the setup is running.
        if (m_script.stopAtLaunch)
            m_script.stopAtLaunch->cancel();
        co_return m_script.launch;
    }
    void discard() override { ++m_script.discards; }

private:
    Script &m_script;
};

class UpdateRunTest : public UpdateFilesTest
{
protected:
    void SetUp() override
    {
        UpdateFilesTest::SetUp();
        // QCoreApplication is created once and never deleted. Its argc and argv are static because
        // it keeps references to them for its whole lifetime.
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "winagent_test";
            static char *argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
        m_script.config = &m_config;
        m_hooks.clock = &m_clock;
        // Each call is logged as "command argument @phase". An empty argument gives the double
        // space in "update-cancel  @ready".
        m_hooks.callInSession = [this](std::string command, std::string argument,
                                    std::int64_t) -> QCoro::Task<CallResult> {
            m_calls.push_back(command + " " + argument + " @" + readUpdateState(m_config).phase);
            CallResult reply;
            if (command == "update-prepare" && !m_workerAccepts)
                reply.error = base::fail("Local action failed");
            co_return reply;
        };
        // The lease counts as held while m_leaseUntil is still ahead of the fake clock.
        m_hooks.ownerUIRunning
            = [this](std::int64_t) { return m_leaseUntil > m_clock.steadyNow(); };
        m_hooks.release = [this](const Config &) -> base::Result<std::unique_ptr<ServiceRelease>> {
            return std::unique_ptr<ServiceRelease>(std::make_unique<FakeRelease>(m_script));
        };
        m_hooks.sessions = nullptr;
        // By default the lease has already run out, so the owner's application counts as closed.
        m_leaseUntil = m_clock.steadyNow();
    }

    // Runs the update to its end (or until context ends), moving the clock on in steps.
    void run(std::chrono::milliseconds cancelAfter = std::chrono::hours(1))
    {
        bool done = false;
        // The wrapper sets done once runServiceUpdate returns, which ends the driving loop.
        auto whole = [&]() -> QCoro::Task<> {
            co_await runServiceUpdate(m_context, m_config, m_hooks);
            done = true;
        };
        const auto began = m_clock.steadyNow();
        auto task = whole();
        // Once cancelAfter has passed, the context is cancelled on every loop. Otherwise the fake
        // clock moves 500 ms while something sleeps on it, or the loop blocks for Qt events.
        // m_took therefore measures fake time only.
        while (!done) {
            if (m_clock.steadyNow() - began >= cancelAfter)
                m_context.cancel();
            else if (m_clock.sleeperCount() > 0)
                m_clock.advance(500ms);
            else
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        m_took = m_clock.steadyNow() - began;
    }

    std::vector<clientdiag::Event> events() const
    {
        std::vector<clientdiag::Event> found;
        std::error_code ec;
        // The error_code makes a missing diagnostics folder yield no events. Files that do not
        // decode are skipped.
        for (const auto &entry :
            fs::directory_iterator(m_config.stateDir + "/diagnostics-auto", ec)) {
            auto event = clientdiag::decodeEvent(readText(entry.path().string()));
            if (event)
                found.push_back(*event);
        }
        return found;
    }

    base::FakeClock m_clock;
    base::CancellationToken m_context;
    UpdateHooks m_hooks;
    FakeRelease::Script m_script;
    std::vector<std::string> m_calls;
    bool m_workerAccepts = true;
    std::chrono::steady_clock::time_point m_leaseUntil;
    std::chrono::steady_clock::duration m_took {};
};

TEST_F(UpdateRunTest, DownloadPrepareAndLaunchOnceTheOwnerHasClosed)
{
    std::ofstream(file(kUpdateVisibilityFile)) << "show-reconnect";
    ::chmod(file(kUpdateVisibilityFile).c_str(), 0600);
    // A 5 s lease makes the run wait, so the launch comes at least 5 s in.
    m_leaseUntil = m_clock.steadyNow() + 5s;
    run();
    // Prepare runs in reconnect mode, taken from the show-reconnect visibility, while the phase is
    // waiting.
    EXPECT_EQ(m_calls, (std::vector<std::string> {"update-prepare reconnect @waiting"}));
    EXPECT_EQ(m_script.launches, 1);
    EXPECT_EQ(m_script.phaseAtLaunch, "installing");
    EXPECT_EQ(m_script.discards, 0) << "the setup ran from the download";
    EXPECT_GE(m_took, 5s);
    EXPECT_TRUE(events().empty());
}

TEST_F(UpdateRunTest, AFailedDownloadIsRecordedWithItsStage)
{
    m_script.download = base::fail("UPDATE_UNAVAILABLE");
    run();
    // A failed download ends in the error phase with no session call, and records one event with
    // stage DOWNLOAD.
    EXPECT_EQ(readUpdateState(m_config).phase, "error");
    EXPECT_TRUE(m_calls.empty());
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].component, "update");
    EXPECT_EQ(recorded[0].operation, "service-update");
    EXPECT_EQ(recorded[0].code, "INSTALL_SERVICE_FAILED");
    EXPECT_EQ(recorded[0].stage, "DOWNLOAD");
}

TEST_F(UpdateRunTest, AnOwnerWhoStaysPast60SecondsCancelsTheUpdate)
{
    // The lease outlasts kUpdateLeaseWait, so the wait gives up after it, within 2 s of 500 ms
    // steps. The worker is told update-cancel while the phase is ready, and the download is
    // discarded once.
    m_leaseUntil = m_clock.steadyNow() + 1h;
    run();
    EXPECT_EQ(m_script.launches, 0);
    EXPECT_EQ(m_script.discards, 1);
    ASSERT_EQ(m_calls.size(), 2u);
    EXPECT_EQ(m_calls[1], "update-cancel  @ready");
    EXPECT_GE(m_took, kUpdateLeaseWait);
    EXPECT_LT(m_took, kUpdateLeaseWait + 2s);
    EXPECT_EQ(readUpdateState(m_config).phase, "error");
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].stage, "PREPARE");
}

TEST_F(UpdateRunTest, AFailedSetupCancelsTheUpdate)
{
    // A failing setup discards its download, tells the worker to cancel during installing, and
    // ends in error.
    m_script.launch = base::fail("setup exited with status 1");
    run();
    EXPECT_EQ(m_script.launches, 1);
    EXPECT_EQ(m_script.discards, 1) << "the setup has ended";
    EXPECT_EQ(m_calls.back(), "update-cancel  @installing");
    EXPECT_EQ(readUpdateState(m_config).phase, "error");
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(UpdateRunTest, AWorkerThatNeverAcceptsIsAskedFor30Minutes)
{
    // Prepare is retried until kUpdatePrepareDeadline. Thirty minutes at 3 s gives about 600
    // calls; the bounds leave room for the 500 ms clock steps.
    m_workerAccepts = false;
    run();
    EXPECT_GE(m_took, kUpdatePrepareDeadline);
    EXPECT_LT(m_took, kUpdatePrepareDeadline + kUpdatePrepareRetry + 1s);
    // Every 3 s.
    EXPECT_GE(m_calls.size(), 590u);
    EXPECT_LE(m_calls.size(), 601u);
    EXPECT_EQ(readUpdateState(m_config).phase, "error");
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(m_script.discards, 1);
}

TEST_F(UpdateRunTest, AStopDuringTheWaitsWritesNothingMore)
{
    m_workerAccepts = false;
    // Stopped 10 s in while prepare still fails, the run leaves the phase at waiting and records
    // no event.
    run(10s);
    EXPECT_EQ(readUpdateState(m_config).phase, "waiting");
    EXPECT_TRUE(events().empty());

    m_workerAccepts = true;
    // The cancelled token stays cancelled, so the second run gets a new one.
    m_context = base::CancellationToken();
    m_leaseUntil = m_clock.steadyNow() + 1h;
    run(10s);
    EXPECT_EQ(readUpdateState(m_config).phase, "ready");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(m_script.launches, 0);
    // Script counters add up across both runs: one discard each, and no launch.
    EXPECT_EQ(m_script.discards, 2);
}

TEST_F(UpdateRunTest, AStopWhileTheSetupRunsKeepsItsDownload)
{
    // The launch cancels the context itself and reports cancellation. The download is then kept
    // and no event is recorded.
    m_script.launch = base::fail(base::Error::canceled());
    m_script.stopAtLaunch = &m_context;
    run();
    EXPECT_EQ(m_script.launches, 1);
    EXPECT_EQ(m_script.discards, 0);
    EXPECT_TRUE(events().empty());
}

// The run with the service's own release manager, downloading from the testbed's catalog over
// HTTPS into the updates folder.
class UpdateDownloadTest : public UpdateRunTest
{
protected:
    void SetUp() override
    {
        UpdateRunTest::SetUp();
        testsupport::TestbedOptions options;
        options.https = true;
        options.persist = false;
        ASSERT_TRUE(m_server.start(options)) << m_server.process().stderrText();
        // The catalog offers one release for the testbed's platform.
        ASSERT_TRUE(m_server.post("releases",
            {{"platform", "linux-amd64"},
                {"releases",
                    base::json::Value::array(
                        {{{"version", "0.4.4"}, {"build", 63}, {"size", 65536}}})}}));
        m_config.server = m_server.origin();
        m_config.caFile = HALCYRA_TEST_CA_FILE;
        m_system.setSystem(true);
        m_hooks.process = &m_system;
        m_hooks.manager = &m_services;
        // With no release hook, the run uses the service's own release manager against the
        // testbed.
        m_hooks.release = nullptr;
    }

    std::vector<std::string> updates() const
    {
        std::vector<std::string> names;
        std::error_code ec; // made by the first run
        // The error_code makes a missing updates folder list as empty.
        for (const auto &entry : fs::directory_iterator(updatesFolder(m_config), ec))
            names.push_back(entry.path().filename().string());
        return names;
    }

    QTemporaryDir m_serverFolder;
    // m_serverFolder is declared first, so it exists when m_server is built from its path.
    testsupport::TestbedServer m_server {m_serverFolder.path().toStdString()};
    platform::FakeIdentity m_system;
    platform::UnusedServiceManager m_services;
};

TEST_F(UpdateDownloadTest, RunsThatFailBeforeTheSetupLeaveNoDownloadBehind)
{
    // The owner's application keeps its lease through both runs.
    m_leaseUntil = m_clock.steadyNow() + 1h;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each run downloads and then fails at the held lease; the updates folder must be empty
        // afterwards.
        run();
        EXPECT_EQ(readUpdateState(m_config).phase, "error");
        EXPECT_EQ(updates(), std::vector<std::string>());
    }
    std::size_t downloads = 0;
    for (const base::json::Value &request : m_server.requests())
        downloads += request["path"].get<std::string>().starts_with("/downloads/") ? 1 : 0;
    // Two downloads on the server show that the second run did not reuse anything from the first.
    EXPECT_EQ(downloads, 2u);
    const auto recorded = events();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back().stage, "PREPARE");
}

// The service manager's side of the setup: its start and its wait answer as a case says.
class SetupManager final : public platform::UnusedServiceManager
{
public:
    base::Result<std::string> started;
    base::Result<int> waited;

    base::Result<std::string> runDetached(
        const std::vector<std::string> &, const std::map<std::string, std::string> &) override
    {
        return started;
    }
    base::Result<int> waitDetached(const std::string &, std::chrono::milliseconds) override
    {
        return waited;
    }
};

TEST_F(UpdateDownloadTest, ADownloadStaysWhileItsSetupMayStillRun)
{
    struct Case
    {
        const char *name;
        base::Result<std::string> started;
        base::Result<int> waited;
        bool kept; // the setup may still be running from the download
    };
    const std::string id = "setup-1";
    // When the manager cannot tell whether the setup still runs, the download is kept; only a
    // reported exit status (3) removes it. The case "answer to the start lost" keeps the download
    // after its start times out.
    const Case cases[] = {
        {"manager unreachable", id,
            base::fail(base::Error::wrap(
                "service manager unavailable", base::Error::system(ECONNREFUSED))),
            true},
        {"connection closed", id, base::fail("service manager closed the connection"), true},
        {"program forgotten", id, base::fail("unknown detached program"), true},
        {"bus gone", id,
            base::fail(base::Error::wrap("system bus unavailable", base::Error::system(ENOTCONN))),
            true},
        {"answer to the start lost",
            base::fail(base::Error("timeout", base::ErrorKind::DeadlineExceeded)), 0, true},
        {"setup failed", id, 3, false},
    };
    SetupManager services;
    m_hooks.manager = &services;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        services.started = c.started;
        services.waited = c.waited;
        const std::size_t before = updates().size();
        run();
        // Kept downloads pile up across cases, so each case is measured against the count before
        // its own run.
        EXPECT_EQ(updates().size(), before + (c.kept ? 1 : 0));
        EXPECT_EQ(readUpdateState(m_config).phase, "error");
        // m_calls also grows across runs, so back() is this run's last call.
        EXPECT_EQ(m_calls.back(), "update-cancel  @installing");
    }
}

} // namespace
} // namespace winagent
