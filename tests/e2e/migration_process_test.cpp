// Server migration end to end: the installed service runs under the testbed's service manager,
// enrolled at one testbed server over HTTPS, with nobody at the console. A second testbed server
// starts from the first one's saved state; the owner's elevated `tovrin-service --migrate-server`
// moves the installation there and the worker comes online at the second server with the same
// ID. A migration cut short after the identity was written is finished by the next service
// start; a journal that would change the device stops the service with code 2 and event 1009.

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/identity/identity.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/test_env.h"
#include "internal/winagent/server_migration.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e_util.h"
#include "tests/support/installed_agent_test.h"
#include "tests/support/read_file.h"
#include "tests/support/service_manager_driver.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

constexpr const char *kUnit = platform::kAgentUnit;
// Used both as the seat file's session key and as the session of the owner's entry written in
// SetUp.
constexpr std::int64_t kNobodySession = 7;

// code stays -1 when migrate could not start the child, and also when wait gave no code within its
// limit.
struct Outcome
{
    int code = -1;
    std::string err;
};

class MigrationProcessTest : public testsupport::InstalledAgentTest
{
protected:
    void SetUp() override
    {
        InstalledAgentTest::SetUp();
        // The base SetUp's ASSERTs only return from that function, so this check stops the rest
        // from running on a broken install.
        if (HasFatalFailure())
            return;
        // Leaves HALCYRA_TEST_TLS_ROOTS without a value, so trust in the HTTPS testbed comes
        // through the ca_file set in the config below.
        m_env.set("HALCYRA_TEST_TLS_ROOTS", std::nullopt);
        testsupport::TestbedOptions options;
        options.https = true;
        options.persist = false;
        ASSERT_TRUE(m_first.start(options)) << m_first.process().stderrText();

        agent::copyHostBundle(m_install.programDir());
        m_install.installPrograms();
        m_ca = m_install.programDir() + "/connection-ca.crt";
        fs::copy_file(HALCYRA_TEST_CA_FILE, m_ca);
        ::chmod(m_ca.c_str(), 0644);
        auto config = m_install.validConfig();
        config["server"] = m_first.origin();
        config["ca_file"] = m_ca;
        // The owner is the nobody uid. migrate() presents a caller through SUDO_UID, so that uid
        // acts as the owner and any other uid acts as a stranger.
        config["owner_sid"] = "uid:" + std::to_string(testsupport::kNobodyUid);
        m_install.writeConfig(config);
        // The device is enrolled at the first server before any service start. Its ID is kept so
        // later checks can show that migration preserves it.
        m_deviceId = testsupport::EnrolInstalledDevice(m_first, m_install.stateDir());
        ASSERT_FALSE(m_deviceId.empty());

        const std::string home = testsupport::MakeNobodyHome(m_install);
        ASSERT_FALSE(home.empty());
        testsupport::WriteSeatFile(m_install.testRoot(), kNobodySession,
            {{kNobodySession, testsupport::kNobodyUid, home, {{"HOME", home}}}});
        testsupport::WriteAgentUnit(m_driver, m_install);
    }

    // The result is ignored so that TearDown also succeeds after a test that already stopped the
    // unit or never started it.
    void TearDown() override { (void)platform::SystemServiceManager().stop(kUnit); }

    // The second server, from the first one's saved state.
    void startSecond()
    {
        // The first server saves its state and the second is seeded from it, so the second already
        // knows the enrolled device. This must run after m_first has started and the device has
        // been enrolled.
        const std::string saved = m_folder.path() + "/first-state.json";
        ASSERT_TRUE(m_first.post("save", Value {{"path", saved}}));
        testsupport::TestbedOptions options;
        options.https = true;
        options.persist = false;
        options.seed = testsupport::ReadWholeFile(saved);
        ASSERT_TRUE(m_second.start(options)) << m_second.process().stderrText();
    }

    // The installed program's migration mode as root on the owner's behalf (sudo's way).
    Outcome migrate(const std::string &owner, const std::map<std::string, std::string> &more = {})
    {
        // std::map::insert does not overwrite existing keys, so entries in more can add variables
        // but cannot replace these three.
        std::map<std::string, std::string> env
            = {{"SUDO_UID", owner}, {"PKEXEC_UID", ""}, {"INVOCATION_ID", ""}};
        env.insert(more.begin(), more.end());
        testsupport::ChildProcess child;
        if (!child.start(m_install.programDir() + "/tovrin-service",
                {"--migrate-server", "--config", m_install.configPath(), "--from-server",
                    m_first.origin(), "--to-server", m_second.origin(), "--ca-file", m_ca},
                env))
            return {};
        // A timeout yields no code, and value_or turns that into -1.
        const auto code = child.wait(60s);
        return {code.value_or(-1), child.stderrText()};
    }

    // Returns false when the server's state lists no device with this id, as well as when the
    // device is listed but offline.
    static bool online(const testsupport::TestbedServer &server, const std::string &id)
    {
        const Value state = server.state();
        for (const Value &device : state.value("devices", Value::array())) {
            if (base::json::TextOf(device, "id") == id)
                return base::json::FlagOf(device, "online");
        }
        return false;
    }

    void startService()
    {
        ASSERT_TRUE(platform::SystemServiceManager().start(kUnit));
        // Waiting for READY=1 makes callers continue only after the service has reported a
        // completed start.
        ASSERT_TRUE(m_driver.waitNotify(kUnit, "READY=1"));
    }

    winagent::Config config() const
    {
        // If loading fails, the fresh Config is returned as LoadConfig left it. Comparisons
        // against either origin then fail rather than the test stopping here.
        winagent::Config loaded;
        (void)winagent::LoadConfig(m_install.configPath(), loaded);
        return loaded;
    }

    std::string journalPath() const
    {
        return m_install.stateDir() + "/" + winagent::kMigrationJournalFile;
    }

    // A journal of the move to the second server, written as a migration writes it; change
    // alters the identity before it is sealed.
    winagent::ServerMigration writeJournal(
        const std::function<void(identity::Identity &)> &change = {})
    {
        winagent::ServerMigration journal;
        journal.from = m_first.origin();
        journal.next = config();
        journal.next.server = m_second.origin();
        // The identity is reloaded from disk and only its server changes, unless change alters
        // more. It is then sealed with machine scope and base64 encoded into the journal. If no
        // identity loads, no journal file is written.
        auto moved = identity::LoadIdentity(m_install.stateDir());
        EXPECT_TRUE(moved);
        if (!moved)
            return journal;
        moved->server = m_second.origin();
        if (change)
            change(*moved);
        auto sealed = identity::encode(platform::ProtectionScope::Machine, *moved);
        EXPECT_TRUE(sealed);
        journal.identity = base::Base64Encode(sealed ? *sealed : std::string());
        EXPECT_TRUE(
            winagent::writeMigrationFile(journalPath(), winagent::encodeServerMigration(journal)));
        return journal;
    }

    // Each server gets its own subfolder of the base fixture's folder, so their files stay apart.
    testsupport::TestbedServer m_first {m_folder.sub("first")};
    testsupport::TestbedServer m_second {m_folder.sub("second")};
    std::string m_ca;
    std::string m_deviceId;
};

TEST_F(MigrationProcessTest, TheOwnerMovesTheServiceToASecondServerWithTheSameId)
{
    startService();
    ASSERT_TRUE(testsupport::Eventually([&] { return online(m_first, m_deviceId); }, 60s));
    startSecond();

    // While the service runs nothing changes.
    const std::string before = testsupport::ReadWholeFile(m_install.configPath());
    // While the service runs, even the owner is refused with exit code 1 and
    // kMigrationServiceRunning.
    Outcome running = migrate(std::to_string(testsupport::kNobodyUid));
    EXPECT_EQ(running.code, 1);
    EXPECT_EQ(running.err, std::string(winagent::kMigrationServiceRunning) + "\n");
    ASSERT_TRUE(platform::SystemServiceManager().stop(kUnit));

    // Not the owner, and not elevated.
    Outcome stranger = migrate("1000");
    EXPECT_EQ(stranger.code, 1);
    EXPECT_EQ(stranger.err, std::string(winagent::kMigrationOwnerRequired) + "\n");
    // The owner's uid without elevation, set through HALCYRA_TEST_IDENTITY=user, gets the same
    // owner-required refusal.
    Outcome unelevated
        = migrate(std::to_string(testsupport::kNobodyUid), {{"HALCYRA_TEST_IDENTITY", "user"}});
    EXPECT_EQ(unelevated.code, 1);
    EXPECT_EQ(unelevated.err, std::string(winagent::kMigrationOwnerRequired) + "\n");
    // Neither refusal touched the config file.
    EXPECT_EQ(testsupport::ReadWholeFile(m_install.configPath()), before);

    Outcome moved = migrate(std::to_string(testsupport::kNobodyUid));
    ASSERT_EQ(moved.code, 0) << moved.err;
    EXPECT_EQ(moved.err, "");
    EXPECT_EQ(config().server, m_second.origin());
    EXPECT_EQ(config().caFile, m_ca);
    // A finished migration removes its journal.
    EXPECT_FALSE(fs::exists(journalPath()));

    startService();
    EXPECT_TRUE(testsupport::Eventually([&] { return online(m_second, m_deviceId); }, 60s))
        << m_second.state().dump();
    // After the restart the device is online at the second server and not at the first. Its saved
    // identity keeps the same device ID.
    EXPECT_FALSE(online(m_first, m_deviceId));
    auto identity = identity::LoadIdentity(m_install.stateDir());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->deviceId, m_deviceId);
    EXPECT_EQ(identity->server, m_second.origin());
}

TEST_F(MigrationProcessTest, AMigrationCutShortIsFinishedByTheNextServiceStart)
{
    startSecond();
    const winagent::ServerMigration journal = writeJournal();
    int writes = 0;
    // The first write succeeds and the second fails. The checks below show the identity already
    // points at the second server while the config still names the first, so the failure falls
    // between those two files.
    const winagent::MigrationWrite cut = [&](const std::string &path, std::string_view bytes) {
        if (++writes == 2)
            return base::Status(base::fail("power lost"));
        return winagent::writeMigrationFile(path, bytes);
    };
    ASSERT_FALSE(winagent::applyMigration(m_install.configPath(), cut, config(), journal));
    EXPECT_EQ(config().server, m_first.origin());
    EXPECT_EQ(identity::LoadIdentity(m_install.stateDir())->server, m_second.origin());

    // The start finds the leftover journal and completes the move: the config moves to the second
    // server and the journal is deleted.
    startService();
    EXPECT_TRUE(testsupport::Eventually([&] { return online(m_second, m_deviceId); }, 60s))
        << m_second.state().dump();
    EXPECT_EQ(config().server, m_second.origin());
    EXPECT_FALSE(fs::exists(journalPath()));
    EXPECT_FALSE(online(m_first, m_deviceId));
}

TEST_F(MigrationProcessTest, AJournalThatChangesTheDeviceStopsTheService)
{
    startSecond();
    // The journal's identity carries a different device ID from the enrolled one.
    writeJournal([](identity::Identity &moved) { moved.deviceId = "210987654321"; });
    const std::string before = testsupport::ReadWholeFile(m_install.configPath());
    platform::ServiceManager &manager = platform::SystemServiceManager();
    ASSERT_TRUE(manager.start(kUnit));
    // The service stops on its own within 20 seconds; status() is dereferenced here without a
    // check.
    EXPECT_TRUE(testsupport::Eventually([&] { return !manager.status(kUnit)->running; }, 20s));
    // The service exits with code 2 and logs event 1009 with the kMigrationKeepsDevice text.
    EXPECT_EQ(manager.status(kUnit)->lastExitCode, 2);
    EXPECT_TRUE(m_driver.journalHasError("1009", winagent::kMigrationKeepsDevice))
        << m_driver.request({{"op", "journal"}}).dump();
    // Nothing was applied: the config is byte-for-byte unchanged and the journal stays in place.
    EXPECT_EQ(testsupport::ReadWholeFile(m_install.configPath()), before);
    EXPECT_TRUE(fs::exists(journalPath()));
}

} // namespace
