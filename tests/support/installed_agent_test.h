#pragma once

// The fixture of the tests that run the installed agent service: the installation under a
// private testing root, the fake service manager over it, and the environment that points the
// programs the test starts at both.

#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"
#include "tests/support/private_env.h"
#include "tests/support/service_manager_driver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace testsupport {

class InstalledAgentTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // A derived fixture returns at once when this failed (HasFatalFailure()).
    void SetUp() override
    {
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        m_env.set("HALCYRA_TEST_IDENTITY", std::nullopt);
        ASSERT_TRUE(m_driver.running());
        m_env.set("HALCYRA_TEST_SERVICE_MANAGER", m_driver.socketPath());
    }

    InstallFixture m_install;
    platform::ScopedEnv m_env;
    ServiceManagerDriver m_driver {m_install.testRoot()};
    TempFolder m_folder;
};

} // namespace testsupport
