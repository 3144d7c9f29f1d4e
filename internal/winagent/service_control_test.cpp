/*
 * Exercises the unit helpers against a test service manager driver, whose socket, test root and
 * identity are passed in environment variables, with fake identities for the calling process. The
 * stopper is checked twice: against a running unit for cancellation, and against FailingStops,
 * whose stops fail and are counted, for repeated stops. The last test runs the service program as
 * a child to check the command-line mode's exit code and message.
 */
#include "internal/winagent/service_control.h"
#include "tests/support/read_file.h"

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/service_manager_fake.h"
#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"
#include "tests/support/service_manager_driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace winagent {
namespace {

class ServiceControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        m_env.set("HALCYRA_TEST_IDENTITY", "system");
        // The driver must be up before its socket path is handed to the code under test.
        ASSERT_TRUE(m_driver.running());
        m_env.set("HALCYRA_TEST_SERVICE_MANAGER", m_driver.socketPath());
        agent::copyHostBundle(m_install.programDir());
        m_install.writeConfig(m_install.validConfig());
        m_process.setSystem(true);
    }
    void registerUnit()
    {
        m_driver.writeUnit(
            platform::kAgentUnit, testsupport::ProgramPath("halcyra-testbed-unit"), {}, "2");
    }

    testsupport::InstallFixture m_install;
    platform::ScopedEnv m_env;
    // Declared after m_install, so testRoot() is ready when the driver is built.
    testsupport::ServiceManagerDriver m_driver {m_install.testRoot()};
    platform::FakeIdentity m_process;
};

TEST_F(ServiceControlTest, OwnerControlGrantsTheOwnerOnceAndOnlyForAnAdministrator)
{
    platform::ServiceManager &manager = platform::SystemServiceManager();
    // Path of the rule a grant writes; its absence after a refusal shows nothing was changed.
    const std::string rule = platform::ownerRulePath(platform::kAgentUnit);

    // Without the unit nothing can be granted.
    auto missing = ConfigureOwnerControl(m_install.configPath(), m_process, manager);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "service not found");

    registerUnit();
    // A default FakeIdentity is neither system nor elevated, so the admin check refuses it before
    // the config is read.
    platform::FakeIdentity user;
    auto refused = ConfigureOwnerControl(m_install.configPath(), user, manager);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "administrator required");
    EXPECT_FALSE(std::filesystem::exists(rule));

    ASSERT_TRUE(ConfigureOwnerControl(m_install.configPath(), m_process, manager));
    const std::string first = testsupport::ReadWholeFile(rule);
    // One grant leaves exactly one owner in the rule.
    EXPECT_EQ(platform::RuleOwners(first), std::vector<std::uint32_t> {1000});
    platform::FakeIdentity elevated;
    elevated.setElevated(true);
    ASSERT_TRUE(ConfigureOwnerControl(m_install.configPath(), elevated, manager));
    // Either identity passes the admin check, and a repeat grant leaves the rule byte for byte the
    // same.
    EXPECT_EQ(testsupport::ReadWholeFile(rule), first);

    auto fields = m_install.validConfig();
    // An owner SID that parseSid rejects stops the grant with its own message.
    fields["owner_sid"] = "uid:0";
    m_install.writeConfig(fields);
    auto bad = ConfigureOwnerControl(m_install.configPath(), m_process, manager);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "installing owner's user SID required");
}

TEST_F(ServiceControlTest, AutostartIsTheBootStartAndFalseOnAnyFailure)
{
    platform::ServiceManager &manager = platform::SystemServiceManager();
    // Before registration the start-type query fails and reads as false, and setting fails in
    // openOwnService.
    EXPECT_FALSE(serviceAutostart(manager));
    EXPECT_FALSE(setServiceAutostart(manager, true));
    registerUnit();
    ASSERT_TRUE(setServiceAutostart(manager, true));
    EXPECT_TRUE(serviceAutostart(manager));
    ASSERT_TRUE(setServiceAutostart(manager, false));
    EXPECT_FALSE(serviceAutostart(manager));
}

TEST_F(ServiceControlTest, StopperDestroyedBeforeItsTimeStopsNothing)
{
    registerUnit();
    platform::ServiceManager &manager = platform::SystemServiceManager();
    ASSERT_TRUE(manager.start(platform::kAgentUnit));
    // Waiting for the unit's READY=1 notification makes sure it is running before the stopper is
    // made.
    ASSERT_TRUE(m_driver.waitNotify(platform::kAgentUnit, "READY=1"));
    {
        ServiceStopper stopper(manager);
        ASSERT_TRUE(stopper.stopSoon());
    }
    // The destructor ran well inside kStopDelay, so the unit is still running and the test stops
    // it itself.
    EXPECT_TRUE(manager.status(platform::kAgentUnit)->running);
    ASSERT_TRUE(manager.stop(platform::kAgentUnit));
}

// A manager whose stops fail, so that the process asking for them lives on.
class FailingStops : public platform::UnusedServiceManager
{
public:
    // Reporting the unit as present lets openOwnService pass, so every request reaches the
    // stopper's thread.
    base::Result<bool> exists(const std::string &) override { return true; }
    base::Status stop(const std::string &) override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_stops;
        }
        m_changed.notify_all();
        return base::fail("stop failed");
    }
    bool waitStops(int count)
    {
        std::unique_lock lock(m_mutex);
        // Bounded at ten seconds so a stop that never comes fails the test instead of hanging it.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_stops >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_stops = 0;
};

TEST(ServiceStopper, EveryQuitAfterAnEndedStopStopsAgain)
{
    FailingStops manager;
    ServiceStopper stopper(manager);
    // Two requests before the stop runs are one stop.
    ASSERT_TRUE(stopper.stopSoon());
    ASSERT_TRUE(stopper.stopSoon());
    ASSERT_TRUE(manager.waitStops(1));
    // The first stop failed and this process lives on: the owner's next quit must try again.
    ASSERT_TRUE(stopper.stopSoon());
    // run cleared m_requested before calling stop, so this request starts a new kStopDelay round
    // and a second stop.
    EXPECT_TRUE(manager.waitStops(2));
    ASSERT_TRUE(stopper.stopSoon());
    // Each further request after a failed stop sends one more.
    EXPECT_TRUE(manager.waitStops(3));
}

TEST_F(ServiceControlTest, TheModeRunsFromTheCommandLine)
{
    registerUnit();
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.start(testsupport::ProgramPath("tovrin-service"),
        {"--configure-owner-control", "--config", m_install.configPath()},
        {{"HALCYRA_TEST_ROOT", m_install.testRoot()}, {"HALCYRA_TEST_IDENTITY", "user"},
            {"HALCYRA_TEST_SERVICE_MANAGER", m_driver.socketPath()}}));
    // Run as a user, the mode exits with 1 and prints the error line on stderr.
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(child.stderrText(), "administrator required\n");
}

} // namespace
} // namespace winagent
