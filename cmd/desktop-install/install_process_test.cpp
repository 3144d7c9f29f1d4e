// The built payload installed end to end: halcyra-install run as nobody raises the root helper
// through the testbed's service manager, which runs the payload's own setup scripts under a
// private testing root; the service comes up under that manager. The helper's uninstall then
// leaves the testing root as it was.

#include "internal/base/io.h"
#include "internal/base/native_frame.h"
#include "internal/identity/identity.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"
#include "tests/support/core_client.h"
#include "tests/support/e2e_util.h"
#include "tests/support/file_channel.h"
#include "tests/support/file_tree.h"
#include "tests/support/private_env.h"
#include "tests/support/read_file.h"
#include "tests/support/service_manager_driver.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::kNobodyGid;
using testsupport::kNobodyUid;

constexpr const char *kServer = "https://halcyra.test";
constexpr std::int64_t kNobodySession = 7;

// Every path under root (with its kind and mode), but the manager's own run folder.
std::set<std::string> treeOf(const std::string &root)
{
    std::set<std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (relative.starts_with("run/testbed-service-manager"))
            continue;
        struct stat st
        {
        };
        ::lstat(entry.path().c_str(), &st);
        tree.insert(relative + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid));
    }
    return tree;
}

class InstallProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "the helper runs as root";
        ::chmod(m_folder.path().c_str(), 0755);
        m_root = m_folder.path() + "/root";
        // The system folders every machine has.
        for (const char *folder : {"opt", "var/lib", "run",
                 "etc/systemd/system/multi-user.target.wants", "etc/polkit-1/rules.d"}) {
            fs::create_directories(m_root + "/" + folder);
        }
        for (const auto &entry : fs::recursive_directory_iterator(m_folder.path()))
            ::chmod(entry.path().c_str(), 0755);
        // The manager hands its testing variables to the helper, which writes them into the
        // unit: the installed service trusts the testbed's HTTPS server.
        m_env.set("HALCYRA_TEST_TLS_ROOTS", HALCYRA_TEST_CA_FILE);
        m_driver = std::make_unique<testsupport::ServiceManagerDriver>(m_root);
        ASSERT_TRUE(m_driver->running());
        m_before = treeOf(m_root);

        // The application as shipped, where only root can change it.
        m_app = m_folder.path() + "/app";
        fs::copy(HALCYRA_PAYLOAD_DIR, m_app, fs::copy_options::recursive);
        ::chmod(m_app.c_str(), 0755);

        // The installing owner's own folders and portable identity.
        m_home = m_folder.path() + "/home";
        for (const char *folder : {"", "/tmp", "/data", "/config", "/portable"}) {
            fs::create_directories(m_home + folder);
            ASSERT_EQ(::chown((m_home + folder).c_str(), kNobodyUid, kNobodyGid), 0);
            ::chmod((m_home + folder).c_str(), 0700);
        }
        m_ownerEnv
            = {{"HOME", m_home}, {"TMPDIR", m_home + "/tmp"}, {"XDG_DATA_HOME", m_home + "/data"},
                {"XDG_CONFIG_HOME", m_home + "/config"}, {"HALCYRA_TEST_ROOT", m_root},
                {"HALCYRA_TEST_SERVICE_MANAGER", m_driver->socketPath()}};
        const std::string data = m_home + "/data";
        const std::string source = m_home + "/portable";
        ASSERT_EQ(testsupport::RunAsUser(kNobodyUid, kNobodyGid,
                      [&] {
                          ::setenv("XDG_DATA_HOME", data.c_str(), 1);
                          ::setenv("HOME", m_home.c_str(), 1);
                          identity::Identity portable;
                          portable.server = kServer;
                          portable.deviceId = "123456789012";
                          portable.secret = "device-secret-of-the-portable-host";
                          portable.unattendedPassword = "Unattended-1";
                          portable.permanentPassword = portable.unattendedPassword;
                          return identity::saveIdentity(
                                     source, platform::ProtectionScope::User, portable)
                              ? 0
                              : 1;
                      }),
            0);
        m_source = source;
    }

    void TearDown() override
    {
        // Whatever the test left installed goes, so the manager ends with no unit running.
        testsupport::ChildProcess helper;
        if (helper.start(m_app + "/agent/halcyra-install-helper", {"--uninstall"},
                {{"HALCYRA_TEST_ROOT", m_root},
                    {"HALCYRA_TEST_SERVICE_MANAGER", m_driver->socketPath()}}))
            helper.wait(60s);
    }

    std::string programDir() const { return m_root + "/opt/TovrinAgent"; }

    // nobody at the console, their session's desktop application the testbed's stub (the
    // installed one needs a display).
    void consoleSession()
    {
        testsupport::InstallDesktopStandIn(programDir());
        const std::string record = m_folder.path() + "/desktop-record";
        std::ofstream(record).flush();
        ::chmod(record.c_str(), 0666);
        auto environment = testsupport::DesktopStandInEnvironment(record);
        environment["HOME"] = m_home;
        testsupport::WriteSeatFile(
            m_root, kNobodySession, {{kNobodySession, kNobodyUid, m_home, environment}});
    }

    // The core's host-status once it is the installed service's, online as version, with the
    // device's id; null when it never was.
    base::json::Value serviceStatus(
        testsupport::CoreClient &core, const std::string &device, const std::string &version)
    {
        base::json::Value last;
        const bool answered = testsupport::Eventually(
            [&] {
                auto status = core.call("host-status", base::json::Value::object(), 30s);
                last = status ? *status : base::json::Value();
                const base::json::Value result
                    = last.is_object() ? last.value("result", base::json::Value()) : last;
                return result.is_object() && result.value("online", false)
                    && testsupport::TextOf(result, "id") == device
                    && testsupport::TextOf(result, "version") == version;
            },
            90s);
        EXPECT_TRUE(answered) << last.dump();
        return answered ? last["result"] : base::json::Value();
    }

    // A release's installer run as root with --service-update from a folder only root can reach;
    // whether it exited with the expected code.
    bool serviceUpdate(const std::string &payload, const std::string &name, int expected)
    {
        const std::string release = m_folder.path() + "/" + name;
        fs::copy(payload, release, fs::copy_options::recursive);
        ::chmod(release.c_str(), 0700);
        const std::string staging = m_folder.path() + "/" + name + "-tmp";
        fs::create_directories(staging);
        ::chmod(staging.c_str(), 0700);
        testsupport::ChildProcess installer;
        if (!installer.start(release + "/agent/halcyra-install", {"--service-update"},
                {{"HALCYRA_TEST_ROOT", m_root}, {"TMPDIR", staging},
                    {"HALCYRA_TEST_SERVICE_MANAGER", m_driver->socketPath()}}))
            return false;
        const std::optional<int> exit = installer.wait(180s);
        EXPECT_EQ(exit, expected) << installer.stderrText();
        EXPECT_TRUE(fs::is_empty(staging)) << "staging left behind";
        return exit == expected;
    }

    // A controller signed in at the server copies the console user's file through the service.
    void copyThroughService(const testsupport::TestbedServer &server, const std::string &device)
    {
        const std::string content = testsupport::PseudoRandomBytes(1024 * 1024);
        const std::string file = m_home + "/report.bin";
        std::ofstream(file, std::ios::binary) << content;
        ASSERT_EQ(::chown(file.c_str(), kNobodyUid, kNobodyGid), 0);
        ::chmod(file.c_str(), 0600);
        ASSERT_TRUE(server.post("users", {{"username", "ola"}, {"password", "ola-pass-1"}}));
        ::setenv("HALCYRA_TEST_ROOT", m_root.c_str(), 1);
        auto installed = identity::LoadIdentity(m_root + "/var/lib/TovrinAgent/state");
        ::unsetenv("HALCYRA_TEST_ROOT");
        ASSERT_TRUE(installed) << installed.error().describe();
        ASSERT_EQ(installed->deviceId, device);

        testsupport::TempFolder controllerHome;
        auto env = testsupport::PrivateEnvironment(controllerHome.sub("core"));
        env["DISPLAY"] = "";
        env["HALCYRA_TEST_TLS_ROOTS"] = HALCYRA_TEST_CA_FILE;
        testsupport::CoreClient controller;
        ASSERT_TRUE(
            controller.start(server.origin(), env, {"--client", m_app + "/engine/brisko_client"}));
        ASSERT_TRUE(controller.ready()) << controller.process().stderrText();
        const std::string connection = testsupport::ConnectController(controller,
            {{"name", "ola"}, {"password", "ola-pass-1"}}, device, installed->unattendedPassword);
        ASSERT_FALSE(connection.empty());
        std::string failure;
        const std::string received = testsupport::DownloadThroughFileChannel(
            [&](const sessionfiles::Request &request) {
                return testsupport::FileRequestThroughCore(controller, connection, request);
            },
            "report.bin", content.size(), failure);
        EXPECT_EQ(failure, "");
        EXPECT_TRUE(received == content);
        EXPECT_EQ(controller.finish(), 0);
        fs::remove(file);
    }

    testsupport::TempFolder m_folder {"halcyra-install-"};
    platform::ScopedEnv m_env;
    std::string m_root;
    std::string m_app;
    std::string m_home;
    std::string m_source;
    std::map<std::string, std::string> m_ownerEnv;
    std::unique_ptr<testsupport::ServiceManagerDriver> m_driver;
    std::set<std::string> m_before;
};

TEST_F(InstallProcessTest, TheOwnerInstallsTheServiceAndTheUninstallLeavesNothing)
{
    testsupport::ChildProcess installer;
    installer.setUser(kNobodyUid, kNobodyGid);
    ASSERT_TRUE(installer.start(m_app + "/agent/halcyra-install", {}, m_ownerEnv));
    base::StringWriter frame;
    ASSERT_TRUE(
        base::WriteNative(frame, base::json::Value {{"server", kServer}, {"source", m_source}}));
    ASSERT_EQ(::write(installer.stdinFd(), frame.data.data(), frame.data.size()),
        static_cast<ssize_t>(frame.data.size()));
    installer.closeStdin();
    const std::string output = installer.readAllStdout(180s);
    const auto status = installer.wait(180s);
    ASSERT_EQ(status, 0) << installer.stderrText();
    EXPECT_EQ(output, "");

    // The service as the script registered it, with the portable identity carried over.
    const std::string program = m_root + "/opt/TovrinAgent";
    const std::string config = testsupport::ReadWholeFile(program + "/service.json");
    EXPECT_NE(config.find("\"owner_sid\":\"uid:65534\""), std::string::npos) << config;
    EXPECT_NE(config.find(kServer), std::string::npos) << config;
    ::setenv("HALCYRA_TEST_ROOT", m_root.c_str(), 1);
    auto installed = identity::LoadIdentity(m_root + "/var/lib/TovrinAgent/state");
    ::unsetenv("HALCYRA_TEST_ROOT");
    ASSERT_TRUE(installed) << installed.error().describe();
    EXPECT_EQ(installed->deviceId, "123456789012");
    EXPECT_TRUE(fs::is_symlink(
        m_root + "/etc/systemd/system/multi-user.target.wants/" + platform::kAgentUnit));
    EXPECT_TRUE(m_driver->waitNotify(platform::kAgentUnit, "READY=1"));
    // Nothing of the staging is left with the owner or with root.
    EXPECT_TRUE(fs::is_empty(m_home + "/tmp"));

    testsupport::ChildProcess helper;
    ASSERT_TRUE(helper.start(m_app + "/agent/halcyra-install-helper", {"--uninstall"},
        {{"HALCYRA_TEST_ROOT", m_root}, {"HALCYRA_TEST_SERVICE_MANAGER", m_driver->socketPath()}}));
    ASSERT_EQ(helper.wait(120s), 0) << helper.stderrText();
    EXPECT_EQ(treeOf(m_root), m_before);
}

// The owner's core runs the portable host against the testbed over HTTPS, then asks for the
// installation: the portable host stops, its identity becomes the service's, and until the
// service's worker answers on the control pipe the answer says so. With the owner at the console
// the core's host-status is the service's own and a controller copies the owner's file through
// it; the next release then replaces the service, a broken one is rolled back, and the uninstall
// leaves the testing root as it was.
TEST_F(InstallProcessTest, TheCoreHandsThePortableIdentityToTheService)
{
    testsupport::TempFolder serverFolder;
    testsupport::TestbedServer server(serverFolder.path());
    testsupport::TestbedOptions options;
    options.https = true;
    options.persist = false;
    ASSERT_TRUE(server.start(options)) << server.process().stderrText();
    std::map<std::string, std::string> env = m_ownerEnv;
    env["HALCYRA_TEST_TLS_ROOTS"] = HALCYRA_TEST_CA_FILE;
    env["HALCYRA_TEST_DISCOVERY_PORT"] = "0";
    env["HALCYRA_TEST_SESSION"] = std::to_string(kNobodySession);
    // The owner's core, run as the console user.
    const auto startOwnerCore = [&] {
        auto owner = std::make_unique<testsupport::CoreClient>();
        owner->process().setUser(kNobodyUid, kNobodyGid);
        EXPECT_TRUE(
            owner->start(server.origin(), env, {"--client", m_app + "/engine/brisko_client"}));
        EXPECT_TRUE(owner->ready());
        return owner;
    };
    auto owner = startOwnerCore();
    testsupport::CoreClient *core = owner.get();
    auto started = core->call("host-action", base::json::Value {{"name", "start"}}, 60s);
    ASSERT_TRUE(started);
    const std::string device
        = started->value("result", base::json::Value::object()).value("id", "");
    ASSERT_EQ(device.size(), 12u) << started->dump();

    auto answer = core->call("host-action", base::json::Value {{"name", "install"}}, 180s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("error", ""), "EXISTING_SERVICE_UNAVAILABLE")
        << answer->dump() << core->process().stderrText();
    // The portable host is gone; the service stands behind the card now.
    auto status = core->call("host-status", base::json::Value::object(), 60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("error", ""), "EXISTING_SERVICE_UNAVAILABLE") << status->dump();
    ::setenv("HALCYRA_TEST_ROOT", m_root.c_str(), 1);
    auto installed = identity::LoadIdentity(m_root + "/var/lib/TovrinAgent/state");
    ::unsetenv("HALCYRA_TEST_ROOT");
    ASSERT_TRUE(installed) << installed.error().describe();
    EXPECT_EQ(installed->deviceId, device);
    EXPECT_EQ(installed->server, server.origin());
    ASSERT_TRUE(m_driver->waitNotify(platform::kAgentUnit, "READY=1"));

#ifdef HALCYRA_PAYLOAD_NEXT_DIR
    consoleSession();
    const base::json::Value current = serviceStatus(*core, device, HALCYRA_CURRENT_VERSION);
    ASSERT_TRUE(current.is_object());
    EXPECT_EQ(current.value("service", false), true) << current.dump();
    // Once the owner's core holds the service's owner lease it shows the session bar for every
    // controller session, and without a display for the bar it ends the session at once: the copy
    // runs while no owner's application is open.
    EXPECT_EQ(core->finish(), 0);
    copyThroughService(server, device);
    owner = startOwnerCore();
    core = owner.get();

    ASSERT_TRUE(serviceUpdate(HALCYRA_PAYLOAD_NEXT_DIR, "next", 0));
    testsupport::InstallDesktopStandIn(programDir());
    ASSERT_TRUE(serviceStatus(*core, device, HALCYRA_NEXT_VERSION).is_object());
    EXPECT_EQ(testsupport::ReadWholeFile(programDir() + "/tovrin-service"),
        testsupport::ReadWholeFile(
            std::string(HALCYRA_PAYLOAD_NEXT_DIR) + "/agent/tovrin-service"));

    // The broken release's worker never answers as its version: the next one stays.
    const auto updated = testsupport::TreeOf(programDir());
    EXPECT_TRUE(serviceUpdate(HALCYRA_PAYLOAD_BAD_DIR, "bad", 1));
    EXPECT_EQ(testsupport::TreeOf(programDir()), updated);
    EXPECT_TRUE(serviceStatus(*core, device, HALCYRA_NEXT_VERSION).is_object());
    for (const auto &entry : fs::directory_iterator(m_root + "/var/lib/TovrinAgent"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("update-rollback-"))
            << entry.path();
#endif
    EXPECT_EQ(core->finish(), 0);

    testsupport::ChildProcess helper;
    ASSERT_TRUE(helper.start(m_app + "/agent/halcyra-install-helper", {"--uninstall"},
        {{"HALCYRA_TEST_ROOT", m_root}, {"HALCYRA_TEST_SERVICE_MANAGER", m_driver->socketPath()}}));
    ASSERT_EQ(helper.wait(120s), 0) << helper.stderrText();
    // The seat file is the test's own, not the installation's.
    fs::remove_all(m_root + "/run/halcyra-test");
    EXPECT_EQ(treeOf(m_root), m_before);
}

// A dismissed prompt reaches the core as the installer's record, which the installer also put
// into the owner's diagnostic queue; nothing was installed.
TEST_F(InstallProcessTest, ADismissedPromptInstallsNothing)
{
    ASSERT_EQ(
        m_driver->request({{"op", "elevation"}, {"answer", "dismiss"}}).value("error", "-"), "");
    testsupport::CoreClient core;
    core.process().setUser(kNobodyUid, kNobodyGid);
    ASSERT_TRUE(core.start(kServer, m_ownerEnv, {"--client", m_app + "/engine/brisko_client"}));
    ASSERT_TRUE(core.ready());
    auto answer = core.call("host-action", base::json::Value {{"name", "install"}}, 180s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("error", ""), "INSTALL_UAC_CANCELLED") << answer->dump();
    EXPECT_EQ(core.finish(), 0);
    EXPECT_EQ(treeOf(m_root), m_before);
    bool recorded = false;
    for (const auto &entry :
        fs::recursive_directory_iterator(m_home + "/data/HalcyraRemote/diagnostics-auto")) {
        if (!entry.is_regular_file())
            continue;
        const std::string text = testsupport::ReadWholeFile(entry.path().string());
        recorded = recorded
            || (text.find("\"component\":\"installer\"") != std::string::npos
                && text.find("\"system_code\":1223") != std::string::npos);
    }
    EXPECT_TRUE(recorded);
}

} // namespace
