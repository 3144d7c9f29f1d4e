// The service update end to end: the installed service of the current build runs under the
// testbed's service manager, enrolled at the testbed server over HTTPS, with nobody at the
// console. The broken release payload-bad (the current service with an installer of the next
// version) is copied into a root-owned folder and its installer run as root with
// --service-update. Its new worker never answers as the next version, so the update is rolled
// back: the old files are back byte for byte, the old build runs again, no snapshot stays, and
// the failure reaches the server with the device's own credentials.

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/base/json.h"
#include "internal/identity/identity.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e_util.h"
#include "tests/support/file_tree.h"
#include "tests/support/installed_agent_test.h"
#include "tests/support/read_file.h"
#include "tests/support/service_manager_driver.h"
#include "tests/support/testbed_server.h"

#ifdef HALCYRA_RELEASE_NEXT_FILE
#include "internal/winagent/control_socket.h"

#include <QCoroTask>
#endif

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

constexpr const char *kUnit = platform::kAgentUnit;
constexpr std::int64_t kNobodySession = 7;

class ServiceUpdateProcessTest : public testsupport::InstalledAgentTest
{
protected:
    void SetUp() override
    {
        InstalledAgentTest::SetUp();
        if (HasFatalFailure())
            return;
        m_env.set("TMPDIR", m_install.makeFolder("tmp"));
        testsupport::TestbedOptions options;
        options.https = true;
        options.persist = false;
        ASSERT_TRUE(m_server.start(options)) << m_server.process().stderrText();

        // The state folder below a private one, where the update puts its snapshot.
        m_install.makeFolder("var/lib/TovrinAgent/state", 0700);
        ::chmod(snapshotParent().c_str(), 0700);
        agent::copyHostBundle(m_install.programDir());
        m_install.installPrograms();
        const std::string ca = m_install.programDir() + "/connection-ca.crt";
        fs::copy_file(HALCYRA_TEST_CA_FILE, ca);
        ::chmod(ca.c_str(), 0644);
        auto config = m_install.validConfig();
        config["server"] = m_server.origin();
        config["state_dir"] = stateDir();
        config["ca_file"] = ca;
        config["owner_sid"] = "uid:" + std::to_string(testsupport::kNobodyUid);
        m_install.writeConfig(config);
        enrol();

        const std::string home = testsupport::MakeNobodyHome(m_install);
        ASSERT_FALSE(home.empty());
        testsupport::WriteSeatFile(m_install.testRoot(), kNobodySession,
            {{kNobodySession, testsupport::kNobodyUid, home, {{"HOME", home}}}});
        testsupport::WriteAgentUnit(
            m_driver, m_install, {{"HALCYRA_TEST_TLS_ROOTS", HALCYRA_TEST_CA_FILE}});
    }

    void TearDown() override { (void)platform::SystemServiceManager().stop(kUnit); }

    std::string stateDir() const { return m_install.testRoot() + "/var/lib/TovrinAgent/state"; }
    std::string snapshotParent() const { return m_install.testRoot() + "/var/lib/TovrinAgent"; }

    void enrol()
    {
        m_deviceId = testsupport::EnrolInstalledDevice(m_server, stateDir());
        ASSERT_FALSE(m_deviceId.empty());
    }

    // `tovrin-service --probe` as root in the console session: the status, or null.
    Value probe()
    {
        testsupport::ChildProcess child;
        if (!child.start(m_install.programDir() + "/tovrin-service", {"--probe"},
                {{"HALCYRA_TEST_SESSION", std::to_string(kNobodySession)}}))
            return nullptr;
        const std::string out = child.readAllStdout();
        if (child.wait() != 0)
            return nullptr;
        auto status = base::json::Parse(out);
        return status && status->is_object() ? *status : Value();
    }

    bool workerAnswersAs(const std::string &version, const std::string &build)
    {
        return testsupport::Eventually(
            [&] {
                const Value status = probe();
                return status.is_object() && testsupport::TextOf(status, "version") == version
                    && testsupport::TextOf(status, "build") == build
                    && testsupport::TextOf(status, "id") == m_deviceId;
            },
            60s);
    }

    // The release as the service's updater finds it: a folder only root can reach.
    std::string copyRelease(const std::string &payload)
    {
        const std::string release = m_install.folder() + "/release";
        fs::copy(payload, release, fs::copy_options::recursive);
        ::chmod(release.c_str(), 0700);
        return release;
    }

    // Starts the installed service and waits for the installed build's worker.
    void startService()
    {
        ASSERT_TRUE(platform::SystemServiceManager().start(kUnit));
        ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
        ASSERT_TRUE(workerAnswersAs("0.4.3", "62")) << probe().dump();
    }

    struct UpdateRun
    {
        std::string release;
        std::optional<int> exit; // none when the installer did not start or end in time
        std::string errors;
    };

    // Runs a release's installer for a service update, from where the service's updater keeps it.
    UpdateRun runServiceUpdate(const std::string &payload)
    {
        UpdateRun run {copyRelease(payload)};
        testsupport::ChildProcess installer;
        if (installer.start(run.release + "/agent/halcyra-install", {"--service-update"}))
            run.exit = installer.wait(120s);
        run.errors = installer.stderrText();
        return run;
    }

    testsupport::TestbedServer m_server {m_folder.path()};
    std::string m_deviceId;
};

TEST_F(ServiceUpdateProcessTest, ABrokenReleaseIsRolledBackAndReported)
{
    platform::ServiceManager &manager = platform::SystemServiceManager();
    ASSERT_NO_FATAL_FAILURE(startService());
    const auto before = testsupport::TreeOf(m_install.programDir());

    const UpdateRun update = runServiceUpdate(HALCYRA_PAYLOAD_BAD_DIR);
    ASSERT_TRUE(update.exit.has_value()) << update.errors;
    EXPECT_EQ(*update.exit, 1) << update.errors;

    EXPECT_EQ(testsupport::TreeOf(m_install.programDir()), before);
    for (const auto &entry : fs::directory_iterator(snapshotParent()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("update-rollback-"))
            << entry.path();
    EXPECT_TRUE(fs::is_empty(m_install.testRoot() + "/tmp")) << "staging left behind";
    EXPECT_TRUE(manager.status(kUnit)->running);
    EXPECT_TRUE(workerAnswersAs("0.4.3", "62")) << probe().dump();

    // Uploaded at once with the device's credentials; nothing waits in the queue.
    const auto received = base::json::Parse(m_server.control("GET", "diagnostics").body);
    ASSERT_TRUE(received && received->is_object());
    const Value &uploads = (*received)["uploads"];
    ASSERT_EQ(uploads.size(), 1u) << received->dump();
    EXPECT_EQ(testsupport::TextOf(uploads[0], "device_id"), m_deviceId);
    ASSERT_EQ(uploads[0]["events"].size(), 1u);
    const Value &event = uploads[0]["events"][0];
    EXPECT_EQ(testsupport::TextOf(event, "component"), "installer");
    EXPECT_EQ(testsupport::TextOf(event, "operation"), "service-update");
    EXPECT_EQ(testsupport::TextOf(event, "version"), "0.4.4");
    EXPECT_EQ(testsupport::TextOf(event, "code"), "INSTALL_STAGE_FAILED");
    EXPECT_TRUE(fs::is_empty(stateDir() + "/diagnostics-auto"));
}

#ifdef HALCYRA_PAYLOAD_NEXT_DIR
// The next release replaces the installation: its worker answers as the next build with the same
// device, its files are installed, and nothing is left or reported.
TEST_F(ServiceUpdateProcessTest, TheNextReleaseReplacesTheService)
{
    ASSERT_NO_FATAL_FAILURE(startService());

    const UpdateRun update = runServiceUpdate(HALCYRA_PAYLOAD_NEXT_DIR);
    ASSERT_TRUE(update.exit.has_value()) << update.errors;
    EXPECT_EQ(*update.exit, 0) << update.errors;

    EXPECT_TRUE(workerAnswersAs("0.4.4", "63")) << probe().dump();
    EXPECT_EQ(testsupport::ReadWholeFile(m_install.programDir() + "/tovrin-service"),
        testsupport::ReadWholeFile(update.release + "/agent/tovrin-service"));
    for (const auto &entry : fs::directory_iterator(snapshotParent()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("update-rollback-"))
            << entry.path();
    const auto received = base::json::Parse(m_server.control("GET", "diagnostics").body);
    ASSERT_TRUE(received && received->is_object());
    EXPECT_TRUE((*received)["uploads"].empty()) << received->dump();
}

// An installation the owner moved to a second server, whose service.json the migration wrote in
// its own (indented) form, takes the next release like any other: the owner and the new server
// stay, and the next build runs there with the same device.
TEST_F(ServiceUpdateProcessTest, AMigratedInstallationTakesTheNextRelease)
{
    const std::string saved = m_folder.path() + "/first-state.json";
    ASSERT_TRUE(m_server.post("save", Value {{"path", saved}}));
    testsupport::TestbedServer second {m_folder.sub("second")};
    testsupport::TestbedOptions options;
    options.https = true;
    options.persist = false;
    options.seed = testsupport::ReadWholeFile(saved);
    ASSERT_TRUE(second.start(options)) << second.process().stderrText();
    const std::string owner = "uid:" + std::to_string(testsupport::kNobodyUid);

    // The installed program's migration mode as root on the owner's behalf (sudo's way).
    testsupport::ChildProcess migration;
    ASSERT_TRUE(migration.start(m_install.programDir() + "/tovrin-service",
        {"--migrate-server", "--config", m_install.configPath(), "--from-server", m_server.origin(),
            "--to-server", second.origin(), "--ca-file",
            m_install.programDir() + "/connection-ca.crt"},
        {{"SUDO_UID", std::to_string(testsupport::kNobodyUid)}, {"PKEXEC_UID", ""},
            {"INVOCATION_ID", ""}}));
    ASSERT_EQ(migration.wait(60s), 0) << migration.stderrText();
    ASSERT_NE(testsupport::ReadWholeFile(m_install.configPath()).find("\n  \"owner_sid\": \""),
        std::string::npos)
        << "the migration writes its own form";

    platform::ServiceManager &manager = platform::SystemServiceManager();
    ASSERT_NO_FATAL_FAILURE(startService());

    const UpdateRun update = runServiceUpdate(HALCYRA_PAYLOAD_NEXT_DIR);
    ASSERT_TRUE(update.exit.has_value()) << update.errors;
    EXPECT_EQ(*update.exit, 0) << update.errors;

    EXPECT_TRUE(workerAnswersAs("0.4.4", "63")) << probe().dump();
    EXPECT_TRUE(manager.status(kUnit)->running);
    const auto config = base::json::Parse(testsupport::ReadWholeFile(m_install.configPath()));
    ASSERT_TRUE(config && config->is_object());
    EXPECT_EQ(testsupport::TextOf(*config, "owner_sid"), owner);
    EXPECT_EQ(testsupport::TextOf(*config, "server"), second.origin());
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
            for (const Value &device : second.state().value("devices", Value::array())) {
                if (testsupport::TextOf(device, "id") == m_deviceId)
                    return base::json::FlagOf(device, "online");
            }
            return false;
        },
        60s))
        << second.state().dump();
    const auto received = base::json::Parse(second.control("GET", "diagnostics").body);
    ASSERT_TRUE(received && received->is_object());
    EXPECT_TRUE((*received)["uploads"].empty()) << received->dump();
}
#endif

#ifdef HALCYRA_RELEASE_NEXT_FILE
// The service updates itself: the owner's "update-start" makes it download the next release
// from the catalog, prepare the worker and run the release's setup outside its own unit; the
// next build then answers with the same device, its phase idle again.
class ServiceSelfUpdateTest : public ServiceUpdateProcessTest
{
protected:
    // The catalog offers the release file; the running service is asked to update.
    void requestUpdate(const std::string &releaseFile)
    {
        ASSERT_TRUE(m_server.post("releases",
            {{"platform", "linux-amd64"},
                {"releases",
                    Value::array(
                        {{{"version", "0.4.4"}, {"build", 63}, {"file", releaseFile}}})}}));
        platform::ServiceManager &manager = platform::SystemServiceManager();
        ASSERT_TRUE(manager.start(kUnit));
        ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
        ASSERT_TRUE(workerAnswersAs("0.4.3", "62")) << probe().dump();
        EXPECT_EQ(testsupport::TextOf(probe(), "update_state"), "idle");
        const winagent::CallResult asked
            = QCoro::waitFor(winagent::CallInSession("update-start", "show", kNobodySession));
        ASSERT_TRUE(asked.error) << asked.error.error().describe();
        // The answer's phase is read after the request is written: the service's poller, every
        // 2 s, may have taken the request by then.
        const std::string phase = asked.status.updateState;
        EXPECT_TRUE(phase == "idle" || phase == "downloading") << phase;
    }
};

TEST_F(ServiceSelfUpdateTest, TheServiceUpdatesItselfFromTheCatalog)
{
    requestUpdate(HALCYRA_RELEASE_NEXT_FILE);
    EXPECT_TRUE(workerAnswersAs("0.4.4", "63")) << probe().dump();
    EXPECT_EQ(testsupport::TextOf(probe(), "update_state"), "idle");
    // The new service's first launcher opens the application's window, which takes the
    // request's presentation away. (The installer wrote the unit afresh, so the stand-in
    // application's record is not kept across the update.)
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return !fs::exists(stateDir() + "/update-visibility"); }, 30s));
    const auto received = base::json::Parse(m_server.control("GET", "diagnostics").body);
    ASSERT_TRUE(received && received->is_object());
    EXPECT_TRUE((*received)["uploads"].empty()) << received->dump();
}

// A broken release is rolled back by its installer: the old build runs again with the same
// device, and the installer's own failure record is what reaches the server.
TEST_F(ServiceSelfUpdateTest, ABrokenReleaseFromTheCatalogIsRolledBack)
{
    const auto before = testsupport::TreeOf(m_install.programDir());
    requestUpdate(HALCYRA_RELEASE_BAD_FILE);
    Value uploads;
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
            const auto received = base::json::Parse(m_server.control("GET", "diagnostics").body);
            if (!received || !received->is_object())
                return false;
            uploads = (*received)["uploads"];
            return !uploads.empty();
        },
        150s));
    ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
    ASSERT_EQ(uploads[0]["events"].size(), 1u);
    const Value &event = uploads[0]["events"][0];
    EXPECT_EQ(testsupport::TextOf(event, "component"), "installer");
    EXPECT_EQ(testsupport::TextOf(event, "code"), "INSTALL_STAGE_FAILED");
    EXPECT_TRUE(workerAnswersAs("0.4.3", "62")) << probe().dump();
    EXPECT_EQ(testsupport::TreeOf(m_install.programDir()), before);
}
#endif

} // namespace
