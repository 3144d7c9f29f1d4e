#include "internal/desktopinstall/service_update.h"

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/base/clock.h"
#include "internal/clientdiag/event.h"
#include "internal/desktopinstall/installed.h"
#include "internal/desktopinstall/payload_fixture.h"
#include "internal/identity/identity.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"
#include "tests/support/file_tree.h"
#include "tests/support/read_file.h"
#include "tests/support/run_to_end.h"
#include "tests/support/service_manager_driver.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace desktopinstall {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The device both worker answers report unless a case changes one.
constexpr const char *kDeviceId = "123456789012";
// Matches m_after and the context's version and build, so a plain run verifies on the first ask.
constexpr const char *kNextVersion = "0.4.4";
constexpr const char *kNextBuild = "63";

using testsupport::RunToEnd;

// Gives a Task<> a bool result so the bool-returning RunToEnd overload can drive it with the fake
// clock.
void RunToEnd(QCoro::Task<> task, base::FakeClock &clock)
{
    auto wrapped = [&]() -> QCoro::Task<bool> {
        co_await std::move(task);
        co_return true;
    };
    RunToEnd(wrapped(), clock);
}

// The service as the manager sees it: running until stopped, and a stop that may hang.
class FakeManager : public platform::ServiceManager
{
public:
    // requestStop sets running to hang, so hang = true makes a requested stop never take effect.
    bool running = true;
    bool hang = false;
    // Each start and requestStop appends "start <unit>" or "stop <unit>" in order, for the
    // expected-call checks.
    std::vector<std::string> calls;

    base::Result<bool> exists(const std::string &) override { return true; }
    base::Result<platform::ServiceStatus> status(const std::string &) override
    {
        platform::ServiceStatus status;
        status.running = running;
        return status;
    }
    base::Status start(const std::string &unit) override
    {
        calls.push_back("start " + unit);
        running = true;
        return {};
    }
    // Fails if called, so a test would notice the update using stop instead of requestStop.
    base::Status stop(const std::string &) override { return base::fail("not used"); }
    base::Status requestStop(const std::string &unit) override
    {
        calls.push_back("stop " + unit);
        running = hang;
        return {};
    }
    base::Result<platform::StartType> startType(const std::string &) override
    {
        return base::fail("not used");
    }
    base::Status setStartType(const std::string &, platform::StartType) override
    {
        return base::fail("not used");
    }
    base::Status grantOwner(const std::string &, std::uint32_t, unsigned) override
    {
        return base::fail("not used");
    }
    base::Result<std::string> runDetached(
        const std::vector<std::string> &, const std::map<std::string, std::string> &) override
    {
        return base::fail("not used");
    }
    base::Result<int> waitDetached(const std::string &, std::chrono::milliseconds) override
    {
        return base::fail("not used");
    }
};

// A worker reply with the error member left default, which the update treats as a successful call.
winagent::CallResult answer(std::string version, std::string build, std::string id)
{
    winagent::CallResult result;
    result.status.version = std::move(version);
    result.status.build = std::move(build);
    result.status.id = std::move(id);
    return result;
}

// A stand-in for the payload's invoke script: installs the staged files where the service
// script would, runs the case's extra commands and writes the case's result.
std::string standInScript(std::string_view extra, std::string_view result)
{
    // Records its arguments one per line to script-args and its PATH to script-path, beside the
    // testing root, before doing anything else.
    return "#!/bin/sh\nset -eu\n"
           "printf '%s\\n' \"$@\" >\"$HALCYRA_TEST_ROOT/../script-args\"\n"
           "printf '%s' \"$PATH\" >\"$HALCYRA_TEST_ROOT/../script-path\"\n"
           "result=\nwhile [ $# -gt 0 ]; do\n"
           "  case $1 in --result-file) result=$2; shift 2 ;; *) shift ;; esac\ndone\n"
           "dest=$HALCYRA_TEST_ROOT/opt/TovrinAgent\n"
           "cp build/tovrin-service build/tovrin-ui \"$dest/\"\n"
           "mkdir -p \"$dest/desktop\" \"$dest/engine\" \"$dest/licenses\"\n"
           "for f in desktop/*; do [ \"$f\" = desktop/manifest.json ] || cp \"$f\" "
           "\"$dest/desktop/\"; "
           "done\n"
           "cp engine/* \"$dest/engine/\"\ncp third_party/* \"$dest/licenses/\"\n"
        + std::string(extra) + "\nprintf '%s' '" + std::string(result) + "' >\"$result\"\n";
}

// A successful result as the script writes it: ok with an empty stage and system code 0.
constexpr const char *kOkResult = R"({"ok":true,"stage":"","system_code":0})";

// A root-owned installation of the current release under a testing root, its service running,
// and the next release's payload beside it.
class ServiceUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The update's own root check and the chmod calls need a real root process.
        if (::geteuid() != 0)
            GTEST_SKIP() << "a service update runs as root";
        // Cases of a table run SetUp again on the same folders.
        fs::remove(m_install.folder() + "/script-args");
        m_asked.clear();
        m_manager.calls.clear();
        m_manager.running = true;
        m_manager.hang = false;
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        // Points temporary folders into the testing root, so the first test can check the staging
        // folder was removed.
        m_env.set("TMPDIR", m_install.makeFolder("tmp"));
        // The snapshots' parent is private, as the service's setup leaves it.
        m_install.makeFolder("var/lib/TovrinAgent/state", 0700);
        ::chmod(snapshotParent().c_str(), 0700);
        // The engine bundle is copied only once across repeated SetUp calls.
        if (!fs::exists(m_install.enginePath()))
            agent::copyHostBundle(m_install.programDir());
        // Every installed file starts different from the payload, with the installed modes: 0755
        // under agent/, else 0644; setup/ files are never installed.
        for (const auto &[path, bytes] : m_payload.files) {
            if (path.starts_with("setup/"))
                continue;
            const std::string place = m_install.programDir() + "/" + installedPath(path);
            m_install.makeFolder(
                fs::path(place).parent_path().lexically_relative(m_install.testRoot()));
            std::ofstream(place, std::ios::binary) << "old " << bytes.view();
            ::chmod(place.c_str(), path.starts_with("agent/") ? 0755 : 0644);
        }
        // The state folder is pointed into the testing root, which also places snapshots and the
        // diagnostic queue there.
        auto config = m_install.validConfig();
        config["state_dir"] = stateDir();
        m_install.writeConfig(config);
        m_system.setSystem(true);
        m_context.process = &m_system;
        m_context.manager = &m_manager;
        m_context.clock = &m_clock;
        m_context.version = kNextVersion;
        m_context.build = kNextBuild;
        // The first ask is the idle check and gets m_before; every later ask is verification and
        // gets m_after.
        m_context.worker = [this](std::string command) -> QCoro::Task<winagent::CallResult> {
            m_asked.push_back(command);
            co_return m_asked.size() == 1 ? m_before : m_after;
        };
        m_before = answer("0.4.3", "62", kDeviceId);
        m_after = answer(kNextVersion, kNextBuild, kDeviceId);
        // Sets the invoke script and the pin, which changes whenever the script does.
        writePayload("");
    }

    std::string stateDir() const { return m_install.testRoot() + "/var/lib/TovrinAgent/state"; }
    std::string snapshotParent() const { return m_install.testRoot() + "/var/lib/TovrinAgent"; }

    // The next release's payload with a stand-in script.
    void writePayload(std::string_view extra, std::string_view result = kOkResult)
    {
        // Rewriting the payload changes its manifest, so the pin must be taken again or PAYLOAD
        // would fail.
        m_payload.files[std::string(kInvokeScript)] = standInScript(extra, result);
        m_payload.write();
        m_context.pin = m_payload.pin;
    }

    // Measures the fake-clock time the update consumed, for the timing checks.
    UpdateResult update()
    {
        const auto started = m_clock.steadyNow();
        UpdateResult result = RunToEnd(InstallServiceUpdate(m_context, m_payload.root), m_clock);
        m_elapsed = m_clock.steadyNow() - started;
        return result;
    }

    // Snapshots are recognised by their "update-rollback-" prefix under the state folder's parent.
    std::vector<std::string> snapshots() const
    {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator(snapshotParent())) {
            if (entry.path().filename().string().starts_with("update-rollback-"))
                found.push_back(entry.path().string());
        }
        return found;
    }

    bool scriptRan() const { return fs::exists(m_install.folder() + "/script-args"); }

    testsupport::InstallFixture m_install;
    platform::ScopedEnv m_env;
    Payload m_payload;
    platform::FakeIdentity m_system;
    FakeManager m_manager;
    base::FakeClock m_clock;
    UpdateContext m_context;
    winagent::CallResult m_before;
    winagent::CallResult m_after;
    std::vector<std::string> m_asked;
    std::chrono::steady_clock::duration m_elapsed {};
};

// The failure's code and its cause, in a form readable in assertion messages.
std::string describe(const UpdateResult &result)
{
    if (result)
        return "success";
    return result.error().text() + ": "
        + (result.error().record ? result.error().record->cause.describe()
                                 : result.error().error.describe());
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(ServiceUpdateTest, NewReleaseAnsweringWithTheSameDeviceReplacesTheInstallation)
{
    // A folder that need not exist; only its place at the front of the script's PATH is checked.
    m_context.extraPath = m_install.folder() + "/extra-bin";
    const UpdateResult updated = update();
    ASSERT_TRUE(updated) << describe(updated);
    EXPECT_TRUE(verifyInstalledPayload(m_payload.files, m_install.programDir()));
    EXPECT_TRUE(snapshots().empty());
    EXPECT_TRUE(fs::is_empty(m_install.testRoot() + "/tmp")) << "staging left behind";
    const auto args = linesOf(testsupport::ReadWholeFile(m_install.folder() + "/script-args"));
    // Five lines, as $@ excludes the script's own path and no certificate is staged.
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "--server-url");
    EXPECT_EQ(args[1], "https://127.0.0.1:1");
    EXPECT_EQ(args[2], "--result-file");
    EXPECT_TRUE(args[3].ends_with("/result.json")) << args[3];
    EXPECT_EQ(args[4], "--service-update");
    // The system's programs only, after the extra folders; never the caller's PATH.
    EXPECT_EQ(testsupport::ReadWholeFile(m_install.folder() + "/script-path"),
        m_install.folder()
            + "/extra-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    // The script restarts the service itself; the update never had to.
    EXPECT_TRUE(m_manager.calls.empty());
    // One ask for the idle check and one for verification, which matched at once.
    EXPECT_EQ(m_asked, (std::vector<std::string> {"status", "status"}));
}

// The installation's certificate file travels to the script as the staged connection-ca.crt,
// which must hold certificates.
TEST_F(ServiceUpdateTest, TheInstalledTrustIsHandedToTheScript)
{
    const std::string ca = m_install.programDir() + "/connection-ca.crt";
    // Mode 0644 matches an installed file, which the shared check expects.
    fs::copy_file(HALCYRA_TEST_CA_FILE, ca);
    ::chmod(ca.c_str(), 0644);
    auto config = m_install.validConfig();
    config["state_dir"] = stateDir();
    config["ca_file"] = ca;
    m_install.writeConfig(config);
    // The script sees the staged copy, whose bytes it keeps for the test.
    writePayload("cp connection-ca.crt \"$HALCYRA_TEST_ROOT/../staged-ca\"");
    const UpdateResult updated = update();
    ASSERT_TRUE(updated) << describe(updated);
    const auto args = linesOf(testsupport::ReadWholeFile(m_install.folder() + "/script-args"));
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[5], "--ca-file");
    EXPECT_TRUE(args[6].ends_with("/connection-ca.crt")) << args[6];
    EXPECT_EQ(testsupport::ReadWholeFile(m_install.folder() + "/staged-ca"),
        testsupport::ReadWholeFile(HALCYRA_TEST_CA_FILE));

    // A file without certificates fails TRUST before the script runs, and is rolled back.
    TearDown();
    SetUp();
    // Same path and configuration, now holding text that is not a certificate.
    std::ofstream(ca, std::ios::trunc) << "not a certificate";
    m_install.writeConfig(config);
    const UpdateResult refused = update();
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().record) << describe(refused);
    EXPECT_EQ(refused.error().record->code, "INSTALL_STAGE_FAILED");
    EXPECT_EQ(refused.error().record->stage, "TRUST");
    EXPECT_FALSE(scriptRan());
    // TRUST fails after the snapshot, so the rollback's stop and start are the two calls.
    EXPECT_EQ(m_manager.calls.size(), 2u);
}

// The script learns what to install from the staged install-paths, the checked payload's paths
// one a line, and whom the installation stays with from install-owner, the owner the installed
// configuration names.
TEST_F(ServiceUpdateTest, TheCheckedPathsAndOwnerAreHandedToTheScript)
{
    auto config = m_install.validConfig();
    config["state_dir"] = stateDir();
    // The owner the script must receive unchanged, with a trailing newline.
    config["owner_sid"] = "uid:4242";
    m_install.writeConfig(config);
    writePayload("cp install-paths \"$HALCYRA_TEST_ROOT/../staged-paths\"\n"
                 "cp install-owner \"$HALCYRA_TEST_ROOT/../staged-owner\"");
    const UpdateResult updated = update();
    ASSERT_TRUE(updated) << describe(updated);
    std::string list;
    // The expected list follows the payload map's order, one path and a newline each.
    for (const auto &entry : m_payload.files)
        list += entry.first + "\n";
    EXPECT_EQ(testsupport::ReadWholeFile(m_install.folder() + "/staged-paths"), list);
    EXPECT_EQ(testsupport::ReadWholeFile(m_install.folder() + "/staged-owner"), "uid:4242\n");
}

// Refusals before the snapshot: nothing changes, nothing runs, no snapshot stays.
TEST_F(ServiceUpdateTest, RefusedUpdatesLeaveTheInstallationUntouched)
{
    struct Case
    {
        const char *name;
        std::function<void()> prepare;
        std::string error;
    };
    // Each case breaks one precondition checked before the snapshot; the plain error text is
    // compared exactly.
    const std::vector<Case> cases = {
        {"not the service account", [&] { m_system.setSystem(false); }, "SYSTEM required"},
        {"a controller is connected", [&] { m_before.status.connected = true; }, kIdleOwnerText},
        {"the worker does not answer",
            [&] {
                // A failed call: error set to a failure, status left empty.
                m_before = winagent::CallResult {{}, base::fail("local IPC timeout")};
            },
            kIdleOwnerText},
        {"the worker has no device", [&] { m_before.status.id.clear(); }, kIdleOwnerText},
        {"payload others may read", [&] { ::chmod(m_payload.root.c_str(), 0755); },
            "excessive permissions: " + m_payload.root},
        {"257 installed files",
            [&] {
                // Adds files named from the current count up to kMaxSnapshotFiles, leaving one
                // more than the limit; e.g. 20 present files get extra files 20 to
                // kMaxSnapshotFiles.
                const std::size_t have = testsupport::TreeOf(m_install.programDir()).size();
                m_install.makeFolder("opt/TovrinAgent/extra");
                for (std::size_t i = have; i < kMaxSnapshotFiles + 1; ++i) {
                    const std::string file = m_install.programDir() + "/extra/" + std::to_string(i);
                    std::ofstream(file) << i;
                    ::chmod(file.c_str(), 0644);
                }
            },
            "installation snapshot too large"},
    };
    // Each case starts from a fresh SetUp; the trace names the case in any failure.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare();
        const auto before = testsupport::TreeOf(m_install.programDir());
        const UpdateResult updated = update();
        ASSERT_FALSE(updated);
        EXPECT_FALSE(updated.error().record);
        EXPECT_EQ(updated.error().error.text(), c.error) << describe(updated);
        EXPECT_EQ(testsupport::TreeOf(m_install.programDir()), before);
        EXPECT_FALSE(scriptRan());
        EXPECT_TRUE(snapshots().empty());
        EXPECT_TRUE(m_manager.calls.empty());
        // Undoes what the case changed, so the next case's SetUp starts from the usual state.
        fs::remove_all(m_install.programDir() + "/extra");
        m_system.setSystem(true);
        ::chmod(m_payload.root.c_str(), 0700);
    }
}

// Failures after the snapshot are rolled back: the service stopped, the old files back byte for
// byte with their modes, what the release added gone, the service started, the snapshot gone.
TEST_F(ServiceUpdateTest, FailedInstallationsAndVerificationsAreRolledBack)
{
    struct Case
    {
        const char *name;
        std::string extra;
        std::string result;
        std::function<void()> prepare;
        std::string code;
        std::string stage;
        bool waitsOutTheVerification;
    };
    // Adds both a top-level file and a file in a new engine subfolder, so the rollback must delete
    // added files at two depths.
    const std::string addFile = "echo new >\"$dest/added-by-release\"\n"
                                "mkdir -p \"$dest/engine/new\" && echo new >\"$dest/engine/new/x\"";
    // The first three fail at verification after a successful script; the others fail from the
    // script or the installed-file check.
    const std::vector<Case> cases = {
        {"another device answers", addFile, kOkResult,
            [&] { m_after = answer(kNextVersion, kNextBuild, "999999999999"); },
            "INSTALL_STAGE_FAILED", "VERIFY", true},
        {"the old build answers", addFile, kOkResult,
            [&] { m_after = answer("0.4.3", "62", kDeviceId); }, "INSTALL_STAGE_FAILED", "VERIFY",
            true},
        {"the worker never answers", addFile, kOkResult,
            [&] {
                m_after = winagent::CallResult {{}, base::fail("local IPC timeout")};
            },
            "INSTALL_STAGE_FAILED", "VERIFY", true},
        {"the script fails to start the service", addFile,
            R"({"ok":false,"stage":"START","system_code":5})", [] {}, "INSTALL_SERVICE_FAILED",
            "START", false},
        {"the script writes no result", addFile + "\nexit 3", kOkResult, [] {},
            "INSTALL_RESULT_MISSING", "RESULT", false},
        {"an installed file differs from the payload",
            addFile + "\necho changed >>\"$dest/tovrin-ui\"", kOkResult, [] {},
            "INSTALL_STAGE_FAILED", "VERIFY", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        writePayload(c.extra, c.result);
        c.prepare();
        const auto before = testsupport::TreeOf(m_install.programDir());
        const UpdateResult updated = update();
        ASSERT_FALSE(updated);
        ASSERT_TRUE(updated.error().record) << describe(updated);
        EXPECT_EQ(updated.error().record->code, c.code) << describe(updated);
        EXPECT_EQ(updated.error().record->stage, c.stage);
        EXPECT_TRUE(scriptRan());
        EXPECT_EQ(testsupport::TreeOf(m_install.programDir()), before);
        // Every rolled-back case stops once and starts once, through requestStop and start.
        EXPECT_EQ(m_manager.calls,
            (std::vector<std::string> {
                "stop tovrin-service.service", "start tovrin-service.service"}));
        EXPECT_TRUE(m_manager.running);
        EXPECT_TRUE(snapshots().empty());
        // 84 asks 300 ms apart end at 24.9 s, and the stop adds one 200 ms pause: 25.1 s.
        if (c.waitsOutTheVerification) {
            // 25 s of asking, then one pause of the stop's polling.
            EXPECT_GE(m_elapsed, 24600ms);
            EXPECT_LE(m_elapsed, 25200ms);
        } else {
            // No verification wait here: only the single stop pause and no copy retries.
            EXPECT_LT(m_elapsed, 1s);
        }
    }
}

TEST_F(ServiceUpdateTest, AHungStopLeavesTheSnapshotForRepair)
{
    writePayload("echo new >\"$dest/added-by-release\"");
    // The new worker answers as the old build, so verification fails after 25 s and the rollback
    // begins.
    m_after = answer("0.4.3", "62", kDeviceId);
    m_manager.hang = true;
    const UpdateResult updated = update();
    ASSERT_FALSE(updated);
    EXPECT_FALSE(updated.error().record);
    EXPECT_EQ(updated.error().error.text(), kRollbackRepairText);
    ASSERT_NE(updated.error().error.cause(), nullptr);
    EXPECT_EQ(updated.error().error.cause()->text(), kStopForRollbackText);
    // 25 s for the new worker, then 25 s for the stop.
    EXPECT_GE(m_elapsed, 49600ms);
    EXPECT_LE(m_elapsed, 50200ms);
    // The stop never ended, so nothing was copied back and start was never called.
    EXPECT_EQ(m_manager.calls, (std::vector<std::string> {"stop tovrin-service.service"}));
    ASSERT_EQ(snapshots().size(), 1u);
    // The kept snapshot still holds the old installation's bytes for a manual repair.
    EXPECT_EQ(testsupport::ReadWholeFile(snapshots()[0] + "/tovrin-ui"),
        "old " + std::string(m_payload.files.at("agent/tovrin-ui").view()));
}

// The installed service runs from the installation under the testbed's manager and stops
// slowly: its program is still running for longer than a busy file is retried. The restore
// waits for the real end, puts the files back and starts the service again.
TEST_F(ServiceUpdateTest, ARollbackWaitsForASlowStopToEnd)
{
    const std::string program = m_install.programDir() + "/tovrin-service";
    // The installed service program becomes the testbed's unit program, so a real process runs
    // from the installation.
    fs::copy_file(testsupport::ProgramPath("halcyra-testbed-unit"), program,
        fs::copy_options::overwrite_existing);
    // Taken before the service starts, so restoring overwrites the very program that is running.
    auto snapshot = snapshotInstallation(m_system, m_install.programDir(), snapshotParent());
    ASSERT_TRUE(snapshot) << snapshot.error().describe();
    testsupport::ServiceManagerDriver driver(m_install.testRoot());
    ASSERT_TRUE(driver.running());
    driver.writeUnit(platform::kAgentUnit, program);
    auto manager = platform::TestbedServiceManager(driver.socketPath());
    ASSERT_TRUE(manager->start(platform::kAgentUnit));
    ASSERT_TRUE(driver.waitNotify(platform::kAgentUnit, "READY=1"));
    const auto firstRun = driver.request({{"op", "status"}, {"unit", platform::kAgentUnit}});
    // Longer than the 5 s a busy file is retried, so restoring succeeds only if the stop is really
    // waited for first.
    const auto slow = kRestoreRetryLimit + 1s;
    driver.request({{"op", "behaviour"}, {"unit", platform::kAgentUnit}, {"stop", "slow"},
        {"ms", std::chrono::milliseconds(slow).count()}});

    UpdateContext context = m_context;
    context.manager = manager.get();
    // Real time here: the testbed's slow stop runs on the wall clock.
    context.clock = &base::SystemClock();
    const auto restored
        = QCoro::waitFor(restoreInstallation(context, m_install.programDir(), *snapshot));
    EXPECT_TRUE(restored) << restored.error().describe();
    const auto now = driver.request({{"op", "status"}, {"unit", platform::kAgentUnit}});
    EXPECT_TRUE(now.value("running", false));
    // A new process id shows the service was stopped and started again, not left running.
    EXPECT_NE(now.value("pid", 0), firstRun.value("pid", 0)) << "the service was not restarted";
    // The normal stop behaviour makes the cleanup stop quick.
    driver.request({{"op", "behaviour"}, {"unit", platform::kAgentUnit}, {"stop", "normal"}});
    EXPECT_TRUE(manager->stop(platform::kAgentUnit));
    // Restoring never removes the snapshot; here only InstallServiceUpdate's guard would.
    fs::remove_all(*snapshot);
}

TEST_F(ServiceUpdateTest, RestoreNeedsRootAndPrivateSnapshots)
{
    auto snapshot = snapshotInstallation(m_system, m_install.programDir(), snapshotParent());
    ASSERT_TRUE(snapshot) << snapshot.error().describe();
    // A default fake identity, which this test uses as a non-root process.
    platform::FakeIdentity user;
    UpdateContext asUser = m_context;
    asUser.process = &user;
    auto refused
        = RunToEnd(restoreInstallation(asUser, m_install.programDir(), *snapshot), m_clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "SYSTEM required");

    ::chmod(snapshot->c_str(), 0755);
    auto exposed
        = RunToEnd(restoreInstallation(m_context, m_install.programDir(), *snapshot), m_clock);
    ASSERT_FALSE(exposed);
    EXPECT_EQ(exposed.error().text(), "excessive permissions: " + *snapshot);
    // Both refusals come before the stop, so the manager was never called.
    EXPECT_TRUE(m_manager.calls.empty());
}

// The failure's record, or ROLLBACK for a plain error, in the service's queue.
TEST_F(ServiceUpdateTest, FailuresAreRecordedInTheServiceQueue)
{
    struct Case
    {
        const char *name;
        UpdateFailure failure;
        std::string code;
        std::string stage;
        std::int64_t exitCode;
    };
    // An installer record with exit code 3, as a script that wrote no result would give.
    Failure script = makeFailure(kResultMissing, "RESULT");
    script.exitCode = 3;
    // A plain error is recorded as ROLLBACK with exit code 0.
    const std::vector<Case> cases = {
        {"record", {script, {}}, "INSTALL_RESULT_MISSING", "RESULT", 3},
        {"plain error", {std::nullopt, base::Error(kRollbackRepairText)}, "INSTALL_STAGE_FAILED",
            "ROLLBACK", 0},
    };
    const std::string queue = stateDir() + "/diagnostics-auto";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied before each case so exactly one event file is expected.
        fs::remove_all(queue);
        RunToEnd(recordServiceFailure(m_context, c.failure), m_clock);
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(queue))
            files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u);
        auto event = clientdiag::decodeEvent(testsupport::ReadWholeFile(files[0].string()));
        ASSERT_TRUE(event);
        EXPECT_EQ(event->component, "installer");
        EXPECT_EQ(event->operation, "service-update");
        EXPECT_EQ(event->version, kNextVersion);
        // The build text "63" from the context, stored as a number.
        EXPECT_EQ(event->build, 63);
        EXPECT_EQ(event->code, c.code);
        EXPECT_EQ(event->stage, c.stage);
        EXPECT_EQ(event->exitCode, c.exitCode);
    }

    // Without a configuration there is nowhere to record.
    fs::remove_all(queue);
    // With the configuration gone, the queue folder is not even created.
    fs::remove(m_install.configPath());
    RunToEnd(recordServiceFailure(m_context, cases[0].failure), m_clock);
    EXPECT_FALSE(fs::exists(queue));
}

// The event reaches the configured server at once, sent with the device's own credentials.
TEST_F(ServiceUpdateTest, TheRecordedFailureIsUploadedWithTheDevicesCredentials)
{
    testsupport::TempFolder folder;
    testsupport::TestbedServer server(folder.path());
    testsupport::TestbedOptions options;
    options.https = true;
    options.persist = false;
    ASSERT_TRUE(server.start(options)) << server.process().stderrText();
    // Registers a device on the testbed server; its id and secret become the saved identity.
    const testsupport::BlockingResponse made
        = server.control("POST", "devices", base::json::Value::object());
    ASSERT_EQ(made.status, 200) << made.body;
    const auto device = base::json::Parse(made.body);
    ASSERT_TRUE(device && device->is_object());
    identity::Identity saved;
    saved.server = server.origin();
    saved.deviceId = device->value("device_id", "");
    saved.secret = device->value("device_secret", "");
    // Saved in the state folder, where recordServiceFailure loads it.
    ASSERT_TRUE(identity::saveIdentity(stateDir(), platform::ProtectionScope::Machine, saved));

    const std::string ca = m_install.programDir() + "/connection-ca.crt";
    fs::copy_file(HALCYRA_TEST_CA_FILE, ca);
    ::chmod(ca.c_str(), 0644);
    auto config = m_install.validConfig();
    config["state_dir"] = stateDir();
    // The configuration points at the testbed, with the test CA as its trust.
    config["server"] = server.origin();
    config["ca_file"] = ca;
    m_install.writeConfig(config);

    RunToEnd(
        recordServiceFailure(m_context, {std::nullopt, base::Error("SYSTEM required")}), m_clock);
    // An accepted upload removes the event from the queue.
    EXPECT_TRUE(fs::is_empty(stateDir() + "/diagnostics-auto"));
    const testsupport::BlockingResponse received = server.control("GET", "diagnostics");
    const auto uploads = base::json::Parse(received.body);
    ASSERT_TRUE(uploads && uploads->is_object()) << received.body;
    const auto &list = (*uploads)["uploads"];
    ASSERT_EQ(list.size(), 1u) << received.body;
    // Uploaded as the host's own event, under the saved device id, with the ROLLBACK stage of a
    // plain error.
    EXPECT_EQ(list[0].value("source", ""), "host");
    EXPECT_EQ(list[0].value("device_id", ""), saved.deviceId);
    ASSERT_EQ(list[0]["events"].size(), 1u);
    EXPECT_EQ(list[0]["events"][0].value("operation", ""), "service-update");
    EXPECT_EQ(list[0]["events"][0].value("stage", ""), "ROLLBACK");
}

} // namespace
} // namespace desktopinstall
