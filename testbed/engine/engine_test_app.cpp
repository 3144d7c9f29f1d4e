// Qt networking and processes need an application object, and gtest_main owns main(): a global
// test environment creates it before the first test and destroys it after the last.

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

namespace {

class QtEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { m_app = std::make_unique<QCoreApplication>(m_argc, m_argv); }
    void TearDown() override { m_app.reset(); }

private:
    int m_argc = 1;
    char m_name[20] = "testbed_engine_test";
    char *m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QCoreApplication> m_app;
};

[[maybe_unused]] ::testing::Environment *const kQtEnvironment
    = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
