// The start-up check over a window in this process: its report, its picture and the status it
// ends with, for a window with and without the controls it requires.

#include "desktop/app/packaged_startup_check.h"
#include "desktop/main/main_window.h"
#include "desktop/main/main_window_test_support.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <unistd.h>

namespace desktop {
namespace {

// Each test writes r.json in a temporary folder of its own. The preferences are reset before and
// after each test.
class PackagedStartupCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DesktopPreferences::ResetForTesting();
        DesktopPreferences::Current().Language = "pl";
        m_check = PackagedStartupCheck(m_dir.path().toStdString() + "/r.json");
    }
    void TearDown() override { DesktopPreferences::ResetForTesting(); }
    // Builds the exact report text with its keys in order, the exception type quoted or null, and
    // this process's pid, since the check runs in the test process.
    std::string expected(const char *stage, bool ok, const char *type) const
    {
        return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"stage\":\"" + stage
            + "\",\"exception_type\":" + (type ? "\"" + std::string(type) + "\"" : "null")
            + ",\"pid\":" + std::to_string(::getpid()) + ",\"core_started\":false}";
    }
    static MainWindow::Options checkOptions() { return testing::OfflineWindowOptions(); }

    testing::PrivateHome m_home;
    QTemporaryDir m_dir;
    std::vector<int> m_exits;
    PackagedStartupCheck m_check;
};

TEST_F(PackagedStartupCheckTest, ReportKeysInOrderReplacedWhole)
{
    // The second Write must replace the first entirely, leaving exception_type null.
    m_check.Write(false, "startup-failed", std::string("desktop.ArgumentException"));
    m_check.Write(true, "existing-instance");
    EXPECT_EQ(testing::ReadFile(*m_check.Report()), expected("existing-instance", true, nullptr));
    // With the mode off, Write returns before touching any file.
    PackagedStartupCheck().Write(true, "window-rendered"); // mode off: nothing
}

TEST_F(PackagedStartupCheckTest, AWindowWithoutItsControlsFails)
{
    MainWindow window(checkOptions());
    // A window whose theme button went missing is incomplete.
    window.findChild<QWidget *>("ThemeMenuButton")->setObjectName("Renamed");
    m_check.Attach(&window, [this](int code) { m_exits.push_back(code); });
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_exits.empty(); }));
    EXPECT_EQ(m_exits, std::vector<int> {1});
    EXPECT_EQ(testing::ReadFile(*m_check.Report()),
        expected("window-failed", false, "desktop.IOException"));
    EXPECT_FALSE(window.isVisible()) << "the window was asked to quit";
    // A failed check writes the report but no picture.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(*m_check.Report() + ".png")));
}

TEST_F(PackagedStartupCheckTest, ACompleteWindowIsRenderedOnce)
{
    MainWindow window(checkOptions());
    // The window's size fixes the picture's size in pixels, one pixel per unit.
    window.resize(800, 700);
    m_check.Attach(&window, [this](int code) { m_exits.push_back(code); });
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_exits.empty(); }));
    EXPECT_EQ(m_exits, std::vector<int> {0});
    EXPECT_EQ(testing::ReadFile(*m_check.Report()), expected("window-rendered", true, nullptr));
    const QImage picture(QString::fromStdString(*m_check.Report() + ".png"));
    EXPECT_EQ(picture.size(), QSize(800, 700));
    EXPECT_EQ(picture.dotsPerMeterX(), 3780);
    // The made-up host reached the window.
    auto *name = window.findChild<QLabel *>("HostName");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "Test uruchomienia paczki");
    // The made-up twelve-digit ID is shown in groups of four.
    EXPECT_EQ(window.findChild<QLabel *>("HostId")->text(), "1234 5678 9012");
    // Opening again does not run the check again.
    window.show();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(m_exits.size(), 1u);
}

} // namespace
} // namespace desktop
