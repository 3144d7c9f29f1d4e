// The installed service end to end: tovrin-service under the testbed's service manager, with its
// identity enrolled at the testbed server, nobody at the console and the stub as the desktop
// application. Its worker hosts; a signed-in controller halcyra-core connects with the
// identity's password and downloads a file of the console user through the file channel, while
// `--probe` as the owner shows the worker online and connected. The console then moves to
// other users, and the stop leaves nothing behind.

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/base/json.h"
#include "internal/identity/identity.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/test_env.h"
#include "internal/sessionfiles/protocol.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"
#include "tests/support/core_client.h"
#include "tests/support/e2e_util.h"
#include "tests/support/file_channel.h"
#include "tests/support/installed_agent_test.h"
#include "tests/support/private_env.h"
#include "tests/support/read_file.h"
#include "tests/support/service_manager_driver.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

constexpr const char *kUnit = platform::kAgentUnit;
constexpr std::int64_t kNobodySession = 7;
constexpr std::int64_t kDaemonSession = 8;
constexpr std::int64_t kStrangerSession = 9;
constexpr uid_t kDaemonUid = 1;

// Asks until the condition holds; false when the limit passes first.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 60s)
{
    return testsupport::Eventually(condition, limit);
}

class ServiceProcessTest : public testsupport::InstalledAgentTest
{
protected:
    void SetUp() override
    {
        InstalledAgentTest::SetUp();
        if (HasFatalFailure())
            return;

        testsupport::TestbedOptions options;
        options.persist = false;
        ASSERT_TRUE(m_server.start(options)) << m_server.process().stderrText();
        ASSERT_TRUE(
            m_server.post("users", Value {{"username", "ola"}, {"password", "ola-pass-1"}}));
        install();
        enrol();

        // The console user's home, only theirs.
        m_nobodyHome = testsupport::MakeNobodyHome(m_install);
        ASSERT_FALSE(m_nobodyHome.empty());
        m_record = testsupport::WriteAgentUnit(m_driver, m_install);
    }

    void TearDown() override
    {
        if (m_core)
            m_core->finish();
        (void)platform::SystemServiceManager().stop(kUnit);
    }

    // The program folder as the installer leaves it, the stub as the desktop application.
    void install()
    {
        agent::copyHostBundle(m_install.programDir());
        m_install.installPrograms();
        auto fields = m_install.validConfig();
        fields["server"] = m_server.origin();
        fields["owner_sid"] = "uid:" + std::to_string(testsupport::kNobodyUid);
        m_install.writeConfig(fields);
    }

    void enrol()
    {
        ASSERT_FALSE(testsupport::EnrolInstalledDevice(m_server, m_install.stateDir()).empty());
    }

    void seat(std::int64_t active)
    {
        testsupport::WriteSeatFile(m_install.testRoot(), active,
            {{kNobodySession, testsupport::kNobodyUid, m_nobodyHome, {{"HOME", m_nobodyHome}}},
                {kDaemonSession, kDaemonUid, "/usr/sbin", {{"HOME", "/usr/sbin"}}},
                {kStrangerSession, testsupport::kUnlistedUid, "/", {{"HOME", "/"}}}});
    }

    // `tovrin-service --probe` as the session's user: the status object, or null.
    Value probe(uid_t uid, gid_t gid, std::int64_t session)
    {
        testsupport::ChildProcess child;
        child.setUser(uid, gid);
        if (!child.start(m_install.programDir() + "/tovrin-service", {"--probe"},
                {{"HALCYRA_TEST_SESSION", std::to_string(session)}}))
            return nullptr;
        const std::string out = child.readAllStdout();
        if (child.wait() != 0)
            return nullptr;
        auto status = base::json::Parse(out);
        return status && status->is_object() ? *status : Value();
    }
    bool probeShows(uid_t uid, gid_t gid, std::int64_t session, const char *key, bool value)
    {
        return eventually([&] {
            const Value status = probe(uid, gid, session);
            return status.is_object() && status.value(key, !value) == value;
        });
    }

    Value call(const std::string &command, const Value &arguments = Value::object())
    {
        auto response = m_core->call(command, arguments, 60s);
        EXPECT_TRUE(response) << command;
        return response ? *response : Value();
    }

    bool recorded(const std::string &text) const
    {
        return testsupport::ReadWholeFile(m_record).find(text) != std::string::npos;
    }

    testsupport::TestbedServer m_server {m_folder.path()};
    std::string m_nobodyHome;
    std::string m_record;
    std::unique_ptr<CoreClient> m_core;
};

TEST_F(ServiceProcessTest, ControllerDownloadsAConsoleUsersFileThroughTheService)
{
    // 3 MB of the console user's own.
    const std::string content = testsupport::PseudoRandomBytes(3 * 1024 * 1024);
    const std::string file = m_nobodyHome + "/report.bin";
    std::ofstream(file, std::ios::binary) << content;
    ASSERT_EQ(::chown(file.c_str(), testsupport::kNobodyUid, testsupport::kNobodyGid), 0);
    ::chmod(file.c_str(), 0600);

    seat(kNobodySession);
    platform::ServiceManager &manager = platform::SystemServiceManager();
    ASSERT_TRUE(manager.start(kUnit));
    ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
    const uid_t nobody = testsupport::kNobodyUid;
    const gid_t nobodyGroup = testsupport::kNobodyGid;
    ASSERT_TRUE(probeShows(nobody, nobodyGroup, kNobodySession, "online", true))
        << probe(nobody, nobodyGroup, kNobodySession).dump();
    const Value status = probe(nobody, nobodyGroup, kNobodySession);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.value("manage", false), true);
    EXPECT_FALSE(status.contains("random_password"));
    EXPECT_TRUE(
        eventually([&] { return recorded("65534\t" + m_install.programDir() + "/desktop"); }));

    // A signed-in controller connects with the identity's password.
    auto installed = identity::LoadIdentity(m_install.stateDir());
    ASSERT_TRUE(installed) << installed.error().describe();
    auto env = testsupport::PrivateEnvironment(m_folder.sub("core"));
    env["DISPLAY"] = "";
    m_core = std::make_unique<CoreClient>();
    ASSERT_TRUE(m_core->start(
        m_server.origin(), env, {"--client", std::string(HALCYRA_ENGINE_DIR) + "/brisko_client"}));
    ASSERT_TRUE(m_core->ready()) << m_core->process().stderrText();
    const std::string connection
        = testsupport::ConnectController(*m_core, {{"name", "ola"}, {"password", "ola-pass-1"}},
            installed->deviceId, installed->unattendedPassword);
    ASSERT_FALSE(connection.empty());
    EXPECT_TRUE(probeShows(nobody, nobodyGroup, kNobodySession, "connected", true));

    // The file session, then a chunked download from the console user's home.
    std::string failure;
    const std::string received = testsupport::DownloadThroughFileChannel(
        [&](const sessionfiles::Request &request) {
            return testsupport::FileRequestThroughCore(*m_core, connection, request);
        },
        "report.bin", content.size(), failure);
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(received == content);
    const Value during = probe(nobody, nobodyGroup, kNobodySession);
    EXPECT_TRUE(during.is_object() && during.value("connected", false)) << during.dump();

    // The controller's Ctrl+Alt+Del reaches the service, which cannot send it on this system.
    const Value action = call("native",
        {{"connection", connection},
            {"message", {{"type", "sendAction"}, {"action", "sendCtrlAltDel"}}}});
    EXPECT_FALSE(action.contains("error")) << action.dump();
    EXPECT_TRUE(eventually(
        [&] {
            return m_driver.journalHasError(
                "1007", "secure attention sequence is not supported on this system");
        },
        20s))
        << m_driver.request({{"op", "journal"}}).dump();

    EXPECT_EQ(call("disconnect", {{"connection", connection}}).value("result", Value()), true);
    EXPECT_TRUE(probeShows(nobody, nobodyGroup, kNobodySession, "connected", false));

    // The console moves to another user: worker and launcher follow.
    seat(kDaemonSession);
    EXPECT_TRUE(probeShows(kDaemonUid, kDaemonUid, kDaemonSession, "online", true));
    EXPECT_TRUE(eventually([&] { return recorded("\n1\t" + m_install.programDir()); }));
    EXPECT_TRUE(probe(nobody, nobodyGroup, kNobodySession).is_null());

    // A console user without an account: neither child can start, and each failure is logged
    // once.
    seat(kStrangerSession);
    auto logged = [&](const char *id) {
        const nlohmann::json journal = m_driver.request({{"op", "journal"}});
        for (const auto &entry : journal.value("entries", nlohmann::json::array())) {
            if (entry.is_object() && entry.value("TOVRIN_EVENT_ID", "") == id)
                return entry.value("SYSLOG_IDENTIFIER", "") == "TovrinAgent"
                    && entry.value("PRIORITY", "") == "3";
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return logged("1003") && logged("1004"); }, 20s))
        << m_driver.request({{"op", "journal"}}).dump();

    // An engine's folder left behind goes with the stop.
    const std::string leftover = m_install.stateDir() + "/native-leftover";
    ASSERT_EQ(::mkdir(leftover.c_str(), 0700), 0);
    std::ofstream(leftover + "/session.json") << "{}";
    ASSERT_TRUE(manager.stop(kUnit));
    EXPECT_EQ(manager.status(kUnit)->lastExitCode, 0);
    EXPECT_TRUE(testsupport::ProcessesOf(m_install.programDir() + "/").empty());
    for (const auto &entry : fs::directory_iterator(m_install.stateDir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("native-")) << entry.path();
}

} // namespace
