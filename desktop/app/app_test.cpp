/*
 * Drives App through its public order of calls (construction with Options, Initialize, then
 * OnFrameworkInitializationCompleted) and checks the tray menu's texts, quitting, the diagnostics
 * the window writes, the core's start and stop, and the demo picture. The fixture's options()
 * sends shutdown into m_exits instead of ending the process, so each test reads the exit codes the
 * application would have ended with. Unless a test sets its own server, the window is pointed at
 * port 9 on the loopback. SetUp and TearDown reset the desktop preferences, so a language one test
 * sets does not reach the next.
 */
#include "desktop/app/app.h"

#include "desktop/look/appearance.h"
#include "desktop/main/main_window.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/test_support.h"
#include "internal/platform/test_env.h"
#include "tests/support/private_env.h"
#include "tests/support/sanitizer_reports.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>

#include <unistd.h>

namespace desktop {
namespace {

class AppTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DesktopPreferences::ResetForTesting();
        DesktopPreferences::Current().Language = "pl";
    }
    void TearDown() override { DesktopPreferences::ResetForTesting(); }

    // With normalStartup false App never creates a tray, since the tray needs window.normalStartup
    // as well as a notification area. TrayIcon is therefore null whatever the desktop offers.
    App::Options options(bool normalStartup)
    {
        App::Options o;
        o.window.normalStartup = normalStartup;
        o.window.server = "http://127.0.0.1:9";
        o.shutdown = [this](int code) { m_exits.push_back(code); };
        return o;
    }
    // Separators become an em dash so a whole menu compares as one list of strings.
    static QStringList menuTexts(const App &app)
    {
        QStringList texts;
        for (QAction *a : app.TrayMenu()->actions())
            texts << (a->isSeparator() ? QString("—") : a->text());
        return texts;
    }

    testing::PrivateHome m_home;
    std::vector<int> m_exits;
};

TEST_F(AppTest, TrayMenuInBothLanguages)
{
    App app(options(false));
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    EXPECT_EQ(menuTexts(app), (QStringList {"Otwórz", "Ustawienia", "—", "Zamknij aplikację"}));
    EXPECT_EQ(app.TrayIcon(), nullptr) << "no tray in the packaged start-up check";

    // The texts are read when an App initializes, so a second App made after the switch shows
    // English in its menu and resources.
    DesktopPreferences::Current().Language = "en";
    App english(options(false));
    english.Initialize();
    english.OnFrameworkInitializationCompleted();
    EXPECT_EQ(menuTexts(english), (QStringList {"Open", "Settings", "—", "Quit application"}));
    EXPECT_EQ(english.Resources().value("SupportThisComputer"), QString("This computer"));
}

TEST_F(AppTest, QuitTwiceInQuickSuccessionQuitsOnce)
{
    App app(options(false));
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    // The quit action is the menu's last. Two triggers before the event loop runs must still end
    // in a single shutdown with 0 and a hidden window.
    QAction *quit = app.TrayMenu()->actions().back();
    quit->trigger();
    quit->trigger();
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_exits.empty(); }));
    // Extra rounds of events give a second, late shutdown the chance to appear before the count is
    // checked.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(m_exits, std::vector<int> {0});
    EXPECT_FALSE(app.Window()->isVisible());
}

TEST_F(AppTest, WithoutATrayClosingTheWindowQuits)
{
    App app(options(false));
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    // The check is made only after the window exists, and the test runs only where the desktop has
    // no notification area.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this desktop has a tray";
    ASSERT_TRUE(app.Window()->isVisible());
    app.Window()->close();
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_exits.empty(); }));
    EXPECT_EQ(m_exits, std::vector<int> {0});
}

TEST_F(AppTest, TheWindowRecordsInTheApplicationsDiagnostics)
{
    DiagnosticTrace::Options where;
    where.folder = m_home.path() + "/log";
    DiagnosticTrace diagnostics(where);
    auto o = options(false);
    o.diagnostics = &diagnostics;
    App app(std::move(o));
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    // The window left its own diagnostics null, so App handed it the application's trace. Its one
    // "started" record must land in that trace's log file.
    const auto records = testing::OpenLog(where.folder + "/tester.zrlog");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["component"], "app");
    EXPECT_EQ(records[0]["event"], "started");
}

TEST_F(AppTest, MainWindowStartsTheCoreAndShowsItsAnswer)
{
    QTemporaryDir base;
    // The core is reached through a symbolic link in a temporary folder that serves as the
    // bridge's base directory.
    ASSERT_EQ(::symlink((testing::BinDir() + "/halcyra-core").c_str(),
                  (base.path().toStdString() + "/halcyra-core").c_str()),
        0);
    auto o = options(true);
    o.window.bridge.baseDir = base.path().toStdString();
    App app(std::move(o));
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    // Started, restored the account and polled once: the timer runs.
    ASSERT_TRUE(
        testing::WaitUntil([&] { return app.Window()->Polling(); }, std::chrono::seconds(30)));
    const pid_t core = app.Window()->Bridge().ProcessId();
    EXPECT_GT(core, 0);

    app.TrayMenu()->actions().back()->trigger();
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_exits.empty(); }));
    // A process id of -1 at the moment shutdown ran shows the quit ended the core before the exit.
    EXPECT_EQ(app.Window()->Bridge().ProcessId(), -1) << "the core is ended before the exit";
}

// The demo's picture (HALCYRA_TEST_SCREENSHOT) waits until "Ten komputer" shows this computer
// online, not only its ID, which comes a few seconds earlier: a newcomer who sees "Offline" in
// the first picture of the application takes it for broken.
TEST_F(AppTest, DemoPictureShowsThisComputerOnline)
{
    testsupport::ChildSanitizerReports reports;
    testsupport::TempFolder folder;
    testsupport::TestbedServer server(folder.sub("server"));
    ASSERT_TRUE(server.start());
    platform::ScopedEnv env;
    // The core and the host it starts get folders of their own, the runtime one included.
    for (const auto &[name, value] : testsupport::PrivateEnvironment(folder.sub("env")))
        env.set(name, value);
    const std::string picture = folder.path() + "/demo.png";
    env.set("HALCYRA_TEST_SCREENSHOT", picture);
    // Ninety seconds replaces the 20-second default, so the picture waits for online. The
    // 120-second wait below stays above that limit.
    env.set("HALCYRA_TEST_SCREENSHOT_WAIT", "90");
    const std::string base = folder.sub("base");
    ASSERT_TRUE(testing::LinkCoreAndEngines(base));
    struct Styles
    {
        // Appearance is reset on every way out of the test, failed ASSERTs included, because the
        // styles Initialize installs would otherwise carry into later tests.
        ~Styles() { Appearance::ResetForTesting(); }
    } styles;

    auto o = options(true);
    o.window.server = server.origin();
    o.window.bridge.baseDir = base;
    App app(std::move(o));
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    // The picture is saved through QSaveFile and committed whole, so once the file exists it is
    // complete.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return QFile::exists(QString::fromStdString(picture)); }, std::chrono::seconds(120)))
        << "no picture";
    EXPECT_EQ(app.Window()->HostOnline->text().toStdString(), "Online");

    // The card's badge in the picture: the online badge's green ground (#E7F3EB), where an
    // offline one is grey (#EAF0F5).
    const QImage image(QString::fromStdString(picture));
    ASSERT_FALSE(image.isNull());
    // Only exact matches of the two badge grounds are counted. More than 300 green pixels means
    // the online badge was drawn.
    const QColor green("#E7F3EB"), grey("#EAF0F5");
    int online = 0, offline = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            online += pixel == green.rgb() ? 1 : 0;
            offline += pixel == grey.rgb() ? 1 : 0;
        }
    }
    // The grey count is printed only to help read a failure.
    EXPECT_GT(online, 300) << "the badge's ground; grey: " << offline;

    // The application is quit through the tray menu, and the test waits for the shutdown before
    // the server and the folders are torn down.
    app.TrayMenu()->actions().back()->trigger();
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_exits.empty(); }, std::chrono::seconds(30)));
}

} // namespace
} // namespace desktop
