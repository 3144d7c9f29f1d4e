// Widgets need an application object and gtest_main owns main(): a global test environment
// creates it before the first test and destroys it after the last. The platform is the
// offscreen one (set by the test runner).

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
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    int m_argc = 1;
    char m_name[13] = "desktop_test";
    char *m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_app;
};

[[maybe_unused]] ::testing::Environment *const kQtEnvironment
    = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
