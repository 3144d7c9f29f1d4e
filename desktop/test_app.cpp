// Widgets need an application object and gtest_main owns main(): a global test environment
// creates it before the first test and destroys it after the last. The platform is the
// offscreen one (set by the test runner), except in a run that takes the README's pictures
// (HALCYRA_SCREENSHOT_DIR): those show what an X server without a compositing manager shows, so
// the run's windows go to a private Xvfb with the xcb platform.

#include "desktop/test_support.h"
#include "internal/platform/x11_test_support.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class QtEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!qEnvironmentVariableIsEmpty("HALCYRA_SCREENSHOT_DIR")) {
            m_display = desktop::testing::StartAppDisplay("1600x1000x24");
            ASSERT_TRUE(m_display) << "the pictures are taken on a private X server: Xvfb is "
                                      "missing (scripts/install-deps installs it) or did not start";
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }
    void TearDown() override
    {
        m_app.reset();
        m_display.reset();
    }

private:
    int m_argc = 1;
    char m_name[13] = "desktop_test";
    char *m_argv[2] = {m_name, nullptr};
    std::unique_ptr<platform::PrivateXServer> m_display;
    std::unique_ptr<QApplication> m_app;
};

[[maybe_unused]] ::testing::Environment *const kQtEnvironment
    = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
