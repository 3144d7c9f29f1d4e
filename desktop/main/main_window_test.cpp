/*
 * Exercises the main window in three settings: an offline window with no core, a window running
 * the real core against a local testbed server, and a window whose core follows a JSON script and
 * logs every request it receives. Every fixture resets the desktop preferences before and after
 * each test and sets the language to Polish, which is why the expected texts are Polish.
 * Asynchronous effects are awaited by polling with WaitUntil or by Await on the window's own
 * coroutines, and each test that starts a core ends with QuitAsync. The scripted tests drive time
 * through FakeClock and check the order and count of commands from the request log.
 */
#include "desktop/main/main_window.h"

#include "desktop/look/appearance.h"
#include "desktop/look/look_test_support.h"
#include "desktop/main/computer_group_store.h"
#include "desktop/main/main_window_test_support.h"
#include "desktop/main/recent_connections.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/device_id.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/test_support.h"
#include "internal/base/clock.h"
#include "internal/platform/x11_test_support.h"
#include "testbed/engine/video_frames.h"
#include "tests/support/private_env.h"
#include "tests/support/sanitizer_reports.h"
#include "tests/support/testbed_server.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <csignal>
#include <limits>
#include <unistd.h>

namespace desktop {
namespace {

using Value = base::json::Value;

// Each test gets fresh preferences in Polish and, through m_home, a PrivateHome held for its whole
// run.
class MainWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Reset first, so the language is the only setting that differs from the defaults.
        DesktopPreferences::ResetForTesting();
        DesktopPreferences::Current().Language = "pl";
    }
    // Reset again so whatever a test stored into the preferences never reaches the next test.
    void TearDown() override { DesktopPreferences::ResetForTesting(); }

    // A window without a core, as the packaged start-up check makes it.
    static MainWindow::Options offline() { return testing::OfflineWindowOptions(); }
    // Defaults to QWidget; gives null when no child has that object name and type, which the
    // callers assert against.
    template<class T = QWidget>
    static T *find(MainWindow &window, const char *name)
    {
        return window.findChild<T *>(QString::fromUtf8(name));
    }

    testing::PrivateHome m_home;
};

TEST_F(MainWindowTest, LayoutHasEveryNamedControlWithItsKindVisibilityAndText)
{
    MainWindow window(offline());
    struct Row
    {
        const char *name;
        const char *kind;
        bool hidden;
        const char *text; // label or button text, "" when not checked
    };
    // Each row gives an object name, the class it must inherit, whether it starts hidden and,
    // where not empty, the text it must show.
    const Row rows[] = {
        {"WindowFrame", "QFrame", false, ""},
        {"AppTitlebar", "QWidget", false, ""},
        {"MinimizeWindow", "QPushButton", false, ""},
        {"MaximizeWindow", "QPushButton", false, ""},
        {"CloseWindow", "QPushButton", false, ""},
        {"Sidebar", "QFrame", false, ""},
        {"AccountButton", "QPushButton", false, ""},
        {"AccountName", "QLabel", false, "Zaloguj się"},
        {"AccountRole", "QLabel", true, ""},
        {"SupportNav", "QPushButton", false, ""},
        {"ComputersNav", "QPushButton", false, ""},
        {"StatisticsNav", "QPushButton", true, ""},
        {"ThemeMenuButton", "QToolButton", false, ""},
        {"UpdateButton", "QToolButton", false, ""},
        {"UpdateBadge", "QFrame", true, ""},
        {"BackButton", "QPushButton", true, ""},
        {"PageTitle", "QLabel", false, "Pomoc zdalna"},
        {"StatisticsRefreshButton", "QPushButton", true, ""},
        {"DirectoryViewSwitch", "QWidget", true, ""},
        {"ListViewButton", "QRadioButton", false, "Lista"},
        {"ViewButton", "QRadioButton", false, "Kafelki"},
        {"SettingsButton", "QPushButton", false, ""},
        {"PageOverflowButton", "QPushButton", true, "⋯"},
        {"UpdateProgress", "QProgressBar", true, ""},
        {"Notice", "QFrame", true, ""},
        {"SupportPage", "QWidget", false, ""},
        {"ComputersPage", "QWidget", true, ""},
        {"StatisticsPage", "QWidget", true, ""},
        {"SettingsPage", "QScrollArea", true, ""},
        {"HostStartupProblem", "QFrame", true, ""},
        {"HostOnline", "QLabel", false, "Łączenie…"},
        {"HostDisconnect", "QPushButton", true, ""},
        {"HostRemoteMouseBlock", "QCheckBox", true, "Zablokuj mysz sterującego"},
        {"HostId", "QLabel", false, "—"},
        {"HostPassword", "QLabel", false, "—"},
        {"PasswordModeSwitch", "QFrame", true, ""},
        {"CopyPasswordButton", "QPushButton", true, ""},
        {"RandomPasswordButton", "QPushButton", true, ""},
        {"ConnectId", "QLineEdit", false, ""},
        {"ConnectButton", "QPushButton", false, "Połącz"},
        {"ConnectPasswordPanel", "QWidget", true, ""},
        {"ConnectPassword", "QLineEdit", false, ""},
        {"AutostartBox", "QCheckBox", false, "Uruchamiaj wraz z systemem"},
        {"SearchBox", "QLineEdit", false, ""},
        {"ContactFilter", "QComboBox", false, ""},
        {"AddComputerButton", "QPushButton", false, "Dodaj komputer"},
        {"SaveHostNameButton", "QPushButton", false, "Zapisz"},
        {"PermanentPasswordActions", "QWidget", true, ""},
        {"PermanentPasswordConfirmation", "QWidget", true, ""},
        {"PasswordModeHint", "QLabel", true, ""},
        {"ThemePicker", "QComboBox", false, ""},
        {"LanguagePicker", "QComboBox", false, ""},
        {"InstallDesktopButton", "QPushButton", true, "Zainstaluj aplikację"},
        {"DragOverlay", "QWidget", false, ""},
        {"DragGhost", "QFrame", true, ""},
    };
    // ASSERT_NE stops the test at the first missing control, since the checks after it would
    // dereference null.
    for (const Row &row : rows) {
        QWidget *widget = find(window, row.name);
        ASSERT_NE(widget, nullptr) << row.name;
        EXPECT_TRUE(widget->inherits(row.kind)) << row.name;
        // isHidden tells only whether the widget itself is hidden, not whether an ancestor is, so
        // a control inside a hidden page can read false here.
        EXPECT_EQ(widget->isHidden(), row.hidden) << row.name;
        const QString text = QString::fromUtf8(row.text);
        if (text.isEmpty())
            continue;
        // Only labels and buttons have their text compared; other kinds with a non-empty text in
        // the table are skipped.
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            EXPECT_EQ(label->text(), text) << row.name;
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            EXPECT_EQ(button->text(), text) << row.name;
        }
    }
    // The theme menu's items are actions found by object name on the window.
    for (const char *item : {"DayThemeItem", "NightThemeItem", "AutoThemeItem"})
        EXPECT_NE(window.findChild<QAction *>(item), nullptr) << item;
    EXPECT_EQ(find<QLineEdit>(window, "ConnectId")->placeholderText(), "1234 5678 9012");
    // The minimum size is the same 720 x 650 that the remembered-size test expects as the lower
    // clamp.
    EXPECT_EQ(window.minimumSize(), QSize(720, 650));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(find(window, "DragOverlay")->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(find(window, "Sidebar")->width(), 238);
}

// The connect card sits beside the host card while the columns have 700 px, below it otherwise.
TEST_F(MainWindowTest, SupportColumnsFollowTheirWidth)
{
    MainWindow window(offline());
    auto *grid = qobject_cast<QGridLayout *>(window.SupportColumns->layout());
    ASSERT_NE(grid, nullptr);
    struct Case
    {
        int windowWidth;
        bool wide;
    };
    // Going wide, narrow and wide again checks that the layout moves the card back and forth, not
    // only once.
    for (const Case c : {Case {1400, true}, Case {720, false}, Case {1400, true}}) {
        window.resize(c.windowWidth, 760);
        // WaitUntil, because the grid is rearranged in response to the resize, after it, not
        // inside it.
        ASSERT_TRUE(testing::WaitUntil([&] {
            int row = -1, column = -1, rows = 0, columns = 0;
            grid->getItemPosition(
                grid->indexOf(window.SupportConnectCard), &row, &column, &rows, &columns);
            // Wide means row 0 column 1 beside the host card; narrow means row 1 column 0 below
            // it.
            return row == (c.wide ? 0 : 1) && column == (c.wide ? 1 : 0);
        })) << c.windowWidth;
        // The width of the columns must agree with the 700 px rule that placed the card.
        EXPECT_EQ(window.SupportColumns->width() >= 700, c.wide) << window.SupportColumns->width();
    }
}

TEST_F(MainWindowTest, PagesShowOneAtATimeAndStatisticsNeedAnAdministrator)
{
    MainWindow window(offline());
    // The settings page replaces the support page and shows a back button that returns to support
    // with its title.
    QTest::mouseClick(window.SettingsButton, Qt::LeftButton);
    EXPECT_EQ(window.CurrentPage(), "settings");
    EXPECT_TRUE(window.SettingsPage->isVisible());
    EXPECT_FALSE(window.SupportPage->isVisible());
    EXPECT_TRUE(window.BackButton->isVisible());
    QTest::mouseClick(window.BackButton, Qt::LeftButton);
    EXPECT_EQ(window.CurrentPage(), "support");
    EXPECT_EQ(window.PageTitle->text(), "Pomoc zdalna");

    // Selecting statistics is refused while signed out and for a member: the current page stays
    // support.
    window.SelectPage("statistics", "Sesje i statystyki");
    EXPECT_EQ(window.CurrentPage(), "support") << "signed out";
    window.ApplyAccount(Value {{"id", "m"}, {"name", "Ola"}, {"role", "member"}});
    window.SelectPage("statistics", "Sesje i statystyki");
    EXPECT_EQ(window.CurrentPage(), "support") << "a member";
    // An account without a role may see statistics, matching the first case of the roles test,
    // where no role reads as admin.
    window.ApplyAccount(Value {{"id", "a"}, {"name", "Ala"}});
    window.SelectPage("statistics", "Sesje i statystyki");
    EXPECT_EQ(window.CurrentPage(), "statistics");
    EXPECT_TRUE(window.StatisticsPage->isVisible());
    // Signing out on the statistics page goes back to support.
    window.ApplyAccount(std::nullopt);
    EXPECT_EQ(window.CurrentPage(), "support");
}

TEST_F(MainWindowTest, PageMemoryKeepsFiftyScopesDroppingTheFirst)
{
    // Fills the stored page memory with 50 scopes before the window reads it.
    auto &pages = DesktopPreferences::Current().LastPages.emplace();
    for (int i = 0; i < 50; ++i)
        pages.Set("scope" + std::to_string(i), "computers");
    MainWindow window(offline());
    // Selecting a page stores it under the window's own scope, a 51st entry, so the oldest one,
    // scope0, is dropped and the size stays 50.
    window.SelectPage("computers", "Moje urządzenia");
    const auto &now = *DesktopPreferences::Current().LastPages;
    EXPECT_EQ(now.size(), 50u);
    EXPECT_EQ(now.Find("scope0"), nullptr) << "the first stored scope went";
    ASSERT_NE(now.Find(window.PageScope().toStdString()), nullptr);
    // A second selection under the same scope only replaces its value, so scope1 survives.
    window.SelectPage("support", "Pomoc zdalna");
    EXPECT_EQ(now.size(), 50u) << "a known scope replaces its value";
    EXPECT_NE(now.Find("scope1"), nullptr);
    EXPECT_EQ(
        window.PageScope(), ComputerGroupStore::ScopeFor("http://127.0.0.1:9/", "", "window-page"));
    // ScopeFor ignores a trailing slash on the origin but not its second argument: an empty one
    // gives a different scope.
    EXPECT_EQ(ComputerGroupStore::ScopeFor("http://a/", "b", "c"),
        ComputerGroupStore::ScopeFor("http://a", "b", "c"));
    EXPECT_NE(ComputerGroupStore::ScopeFor("http://a", "b", "c"),
        ComputerGroupStore::ScopeFor("http://a", "", "c"));
}

// The remembered size: clamped to 6000 x 4000 and to the window's minimum; 1100 x 760 when it is
// not a finite number. It is written back as it was applied.
TEST_F(MainWindowTest, RememberedSizeIsClampedOrFallsBack)
{
    // Neither NaN nor infinity is finite, so that case falls back to 1100 x 760.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        double width, height;
        QSize expected;
    };
    // Traces: 9000 x 5000 is clamped to 6000 x 4000; 100 x 100 is raised to the 720 x 650 minimum;
    // 1300 x 900 is kept as it is.
    for (const Case c : {Case {9000, 5000, {6000, 4000}}, Case {nan, inf, {1100, 760}},
             Case {100, 100, {720, 650}}, Case {1300, 900, {1300, 900}}}) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        auto &prefs = DesktopPreferences::Current();
        prefs.WindowWidth = c.width;
        prefs.WindowHeight = c.height;
        MainWindow window(offline());
        EXPECT_EQ(window.NormalSize(), c.expected);
        EXPECT_EQ(window.size(), c.expected);
        // Hiding to the tray writes the applied size back, so the clamped or fallback size
        // replaces what was stored.
        window.HideToTray();
        EXPECT_EQ(prefs.WindowWidth, c.expected.width());
        EXPECT_EQ(prefs.WindowHeight, c.expected.height());
    }
}

// Size, position and state are followed while the window is shown: a move made before
// maximising is kept; a window hidden maximised comes back maximised, also in the next run;
// minimising changes nothing of it.
TEST_F(MainWindowTest, PresentationIsFollowedWhileShown)
{
    auto &prefs = DesktopPreferences::Current();
    {
        MainWindow window(offline());
        ASSERT_TRUE(window.isVisible());
        window.resize(1000, 700);
        window.move(40, 30);
        // The position and size are taken from the window system's answers, which arrive after the
        // calls, hence the wait.
        ASSERT_TRUE(testing::WaitUntil([&] {
            return window.RememberedPosition() == QPoint(40, 30)
                && window.NormalSize() == QSize(1000, 700);
        }));
        // Maximising keeps the remembered normal geometry and only sets the maximised flag.
        window.showMaximized();
        ASSERT_TRUE(testing::WaitUntil([&] { return window.RememberedMaximized(); }));
        window.showMinimized();
        QApplication::processEvents();
        EXPECT_TRUE(window.RememberedMaximized()) << "minimised is never remembered";
        // Hidden while maximised, the stored position and size are still the normal ones, 40, 30
        // and 1000 x 700.
        window.HideToTray();
        EXPECT_FALSE(window.isVisible());
        EXPECT_TRUE(prefs.WindowMaximized);
        EXPECT_EQ(prefs.WindowLeft, 40);
        EXPECT_EQ(prefs.WindowTop, 30);
        EXPECT_EQ(prefs.WindowWidth, 1000);
        EXPECT_EQ(prefs.WindowHeight, 700);
        window.ShowForUser();
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(window.isMaximized()) << "hidden maximised, shown maximised";
        // Restoring clears the flag; the window is then maximised again before hiding so the next
        // window starts with the flag set.
        window.showNormal();
        ASSERT_TRUE(testing::WaitUntil([&] { return !window.RememberedMaximized(); }));
        window.showMaximized();
        window.HideToTray();
    }
    // The second window reads the same preferences; it is hidden first so that ShowForUser is what
    // shows it.
    MainWindow next(offline());
    next.hide();
    EXPECT_EQ(next.NormalSize(), QSize(1000, 700));
    next.ShowForUser();
    EXPECT_TRUE(next.isMaximized()) << "the next run opens maximised";
    next.showNormal();
    // Restoring gives the stored normal size back, not the maximised one.
    ASSERT_TRUE(testing::WaitUntil([&] { return next.size() == QSize(1000, 700); }));
}

// The title bar: a left press outside its buttons starts the window system's move, a double
// click switches between maximised and normal; presses on its buttons do neither.
TEST_F(MainWindowTest, TitleBarMovesAndMaximisesTheWindow)
{
    MainWindow window(offline());
    int moves = 0;
    // The hook replaces the real start of a move, checking it gets this window's handle and
    // counting calls.
    window.SetMoveStarter([&](QWindow *handle) {
        EXPECT_EQ(handle, window.windowHandle());
        ++moves;
        return true;
    });
    // The centre point is only empty once the title bar is laid out wider than 300 px; the next
    // line makes sure no button sits there.
    ASSERT_TRUE(testing::WaitUntil([&] { return window.AppTitlebar->width() > 300; }));
    const QPoint empty(window.AppTitlebar->width() / 2, window.AppTitlebar->height() / 2);
    ASSERT_EQ(qobject_cast<QAbstractButton *>(window.AppTitlebar->childAt(empty)), nullptr);
    QTest::mousePress(window.AppTitlebar, Qt::LeftButton, {}, empty);
    QTest::mouseRelease(window.AppTitlebar, Qt::LeftButton, {}, empty);
    EXPECT_EQ(moves, 1);
    QTest::mousePress(window.AppTitlebar, Qt::RightButton, {}, empty);
    QTest::mouseRelease(window.AppTitlebar, Qt::RightButton, {}, empty);
    EXPECT_EQ(moves, 1) << "only the left button moves";
    // A point on the maximise button, in title bar coordinates, so the press is sent through the
    // title bar at the button's place.
    const QPoint onButton = window.MaximizeWindow->mapTo(window.AppTitlebar, QPoint(5, 5));
    QTest::mousePress(window.AppTitlebar, Qt::LeftButton, {}, onButton);
    EXPECT_EQ(moves, 1) << "a press on a button is the button's";
    // The matching release, so no press is left pending before the double clicks.
    QTest::mouseRelease(window.AppTitlebar, Qt::LeftButton, {}, onButton);

    ASSERT_FALSE(window.isMaximized());
    // Each double click on empty space toggles between maximised and normal.
    QTest::mouseDClick(window.AppTitlebar, Qt::LeftButton, {}, empty);
    EXPECT_TRUE(window.isMaximized());
    QTest::mouseDClick(window.AppTitlebar, Qt::LeftButton, {}, empty);
    EXPECT_FALSE(window.isMaximized());
    QTest::mouseDClick(window.AppTitlebar, Qt::LeftButton, {}, onButton);
    EXPECT_FALSE(window.isMaximized()) << "a double click on a button does not maximise";
    // The button itself toggles in the same way.
    QTest::mouseClick(window.MaximizeWindow, Qt::LeftButton);
    EXPECT_TRUE(window.isMaximized());
    QTest::mouseClick(window.MaximizeWindow, Qt::LeftButton);
    EXPECT_FALSE(window.isMaximized());
}

TEST_F(MainWindowTest, AccountRolesAndPermissions)
{
    struct Case
    {
        Value account;
        std::string role;
        QString label;
        bool statistics;
        bool addComputer;
    };
    // Traces: no role key reads as admin with its default label; an empty role has no rights; a
    // member with server_admin is labelled Operator and may see statistics but not add computers.
    const Case cases[] = {
        {Value {{"id", "1"}, {"name", "A"}}, "admin", "Konto Halcyra", true, true},
        {Value {{"id", "2"}, {"name", "B"}, {"role", ""}}, "", "Konto Halcyra", false, false},
        {Value {{"id", "3"}, {"name", "C"}, {"role", "admin"}}, "admin", "Administrator", true,
            true},
        {Value {{"id", "4"}, {"name", "D"}, {"role", "member"}}, "member", "Member", false, false},
        {Value {{"id", "5"}, {"name", "E"}, {"role", "member"}, {"server_admin", true}}, "member",
            "Operator", true, false},
    };
    MainWindow window(offline());
    for (const Case &c : cases) {
        window.ApplyAccount(c.account);
        EXPECT_EQ(window.Role(), c.role) << c.account.dump();
        EXPECT_EQ(window.RoleLabel(), c.label) << c.account.dump();
        // The sidebar entry and the add button are shown or hidden per account.
        EXPECT_EQ(!window.StatisticsNav->isHidden(), c.statistics) << c.account.dump();
        EXPECT_EQ(!window.AddComputerButton->isHidden(), c.addComputer) << c.account.dump();
        EXPECT_EQ(window.AccountRole->text(), c.label);
        EXPECT_EQ(window.AccountName->text(), QString::fromStdString(c.account["name"]));
    }
    // Applying the same account again keeps the generation; signing out raises it, which is what
    // makes earlier replies stale.
    const auto generation = window.Generation();
    window.ApplyAccount(cases[4].account);
    EXPECT_EQ(window.Generation(), generation) << "the same account is no change";
    window.ApplyAccount(std::nullopt);
    EXPECT_GT(window.Generation(), generation);
    EXPECT_EQ(window.AccountName->text(), "Zaloguj się");
    EXPECT_TRUE(window.AccountRole->isHidden());
}

// Signed in exactly when the account object has a name; an empty name is still a name.
TEST_F(MainWindowTest, AnAccountWithoutANameIsSignedOut)
{
    struct Case
    {
        const char *name;
        Value account;
        bool signedIn;
    };
    // A name key with any string value signs in, even an empty one; a missing or null name does
    // not.
    const Case cases[] = {
        {"named", Value {{"id", "1"}, {"name", "A"}}, true},
        {"empty name", Value {{"id", "2"}, {"name", ""}}, true},
        {"no name", Value {{"id", "3"}, {"role", "admin"}}, false},
        {"null name", Value {{"id", "4"}, {"name", nullptr}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow window(offline());
        window.ApplyAccount(c.account);
        EXPECT_EQ(window.SignedIn(), c.signedIn);
        EXPECT_EQ(window.AccountName->text() == "Zaloguj się", !c.signedIn);
    }
}

TEST_F(MainWindowTest, ConnectCardRefusesWhatIsNotTwelveDigits)
{
    // The formatted ID is the twelve digits in three groups of four, and normalising removes the
    // spaces again.
    EXPECT_EQ(MainWindow::NormalizeId("1234 5678 9012"), "123456789012");
    EXPECT_EQ(FormatId("123456789012"), "1234 5678 9012");
    MainWindow window(offline());
    // Eleven digits, a letter, nothing and thirteen digits all give the same notice, and the
    // button stays usable for another try.
    for (const char *typed : {"12345678901", "12345678901a", "", "1234567890123"}) {
        window.ConnectId->setText(QString::fromUtf8(typed));
        QTest::mouseClick(window.ConnectButton, Qt::LeftButton);
        EXPECT_TRUE(window.Notice->isVisible()) << typed;
        EXPECT_EQ(window.NoticeText->text(), "Wpisz 12-cyfrowe ID komputera.") << typed;
        EXPECT_TRUE(window.ConnectButton->isEnabled());
    }
}

TEST_F(MainWindowTest, CoreEventsUpdateProgressExpiryAndPendingSessions)
{
    MainWindow window(offline());
    struct Progress
    {
        Value event;
        int value;
    };
    // Traces: 1 of 4 is 25; a total of 0 or no total is 100; no counts at all is 0.
    const Progress progress[] = {
        {Value {{"type", "update-progress"}, {"done", 1}, {"total", 4}}, 25},
        {Value {{"type", "update-progress"}, {"done", 1}, {"total", 0}}, 100},
        {Value {{"type", "update-progress"}, {"done", 1}}, 100},
        {Value {{"type", "update-progress"}}, 0},
    };
    for (const Progress &p : progress) {
        window.OnCoreEvent(p.event);
        EXPECT_EQ(window.UpdateProgress->value(), p.value) << p.event.dump();
    }

    window.ApplyAccount(Value {{"id", "me"}, {"name", "Ja"}});
    // An expiry is applied only when its account id is the signed-in one.
    window.OnCoreEvent(Value {{"type", "account-expired"}, {"account_id", "other"}});
    EXPECT_TRUE(window.SignedIn()) << "another account's expiry changes nothing";
    window.OnCoreEvent(Value {{"type", "account-expired"}, {"account_id", "me"}});
    EXPECT_FALSE(window.SignedIn());
    EXPECT_EQ(window.NoticeText->text(), "Zaloguj się ponownie.");

    // Events of connections without a window wait, at most 32; a full list drops its oldest.
    for (int i = 0; i < 33; ++i) {
        window.OnCoreEvent(Value {{"type", "native"},
            {"message", {{"type", "x"}, {"connectionId", "c" + std::to_string(i)}}}});
    }
    ASSERT_EQ(window.PendingSessionEvents().size(), 32u);
    EXPECT_EQ(window.PendingSessionEvents().front()["message"]["connectionId"], "c1");
    EXPECT_EQ(window.PendingSessionEvents().back()["message"]["connectionId"], "c32");
    // An event of an unknown type neither waits nor pushes anything out.
    window.OnCoreEvent(Value {{"type", "no-connection"}});
    EXPECT_EQ(window.PendingSessionEvents().size(), 32u) << "ignored";
}

TEST_F(MainWindowTest, NoticesKeepTheirFullTime)
{
    MainWindow window(offline());
    // The second notice comes 3 s after the first and is still visible 3.7 s later, so the first's
    // timer did not hide it; it still goes by itself afterwards.
    window.ShowNotice("pierwsza");
    QTest::qWait(3000);
    window.ShowNotice("druga");
    QTest::qWait(3700);
    EXPECT_TRUE(window.Notice->isVisible()) << "the first notice's timer left the second";
    EXPECT_EQ(window.NoticeText->text(), "druga");
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.Notice->isVisible(); }));
}

// The real core against the testbed server.
class MainWindowCoreTest : public MainWindowTest
{
protected:
    // Ignoring SIGPIPE makes a write to a core that has gone fail with an error instead of ending
    // the test process.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override
    {
        MainWindowTest::SetUp();
        // The application's styles, as the pictures show them.
        Appearance::Initialize(qobject_cast<QApplication *>(QCoreApplication::instance()));
        // The server runs before the environment is set and the core's folder prepared.
        ASSERT_TRUE(m_server.start());
        // The core and the host it starts get folders of their own, the runtime one included.
        for (const auto &[name, value] : testsupport::PrivateEnvironment(m_folder.sub("env")))
            m_env.set(name, value);
        // Prepares m_base, the folder online() gives the bridge as its base directory.
        ASSERT_TRUE(testing::LinkCoreAndEngines(m_base.path().toStdString()));
    }
    // The next test starts without this one's application styles.
    void TearDown() override
    {
        // The application styles go back before the base fixture resets the preferences.
        Appearance::ResetForTesting();
        MainWindowTest::TearDown();
    }
    MainWindow::Options online()
    {
        // Options for the real core: the testbed server's origin and the prepared base folder.
        MainWindow::Options o;
        o.server = m_server.origin();
        o.bridge.baseDir = m_base.path().toStdString();
        return o;
    }
    static QDialog *openSignIn(MainWindow &window)
    {
        QTest::mouseClick(window.AccountButton, Qt::LeftButton);
        // Gives null when no sign-in dialog appears within the wait, which the callers assert
        // against.
        if (!testing::WaitUntil([&] { return window.OpenAuthDialog() != nullptr; }))
            return nullptr;
        return window.OpenAuthDialog();
    }
    static void typeInto(QDialog *dialog, const char *name, const QString &text)
    {
        // A fatal failure here returns only from this helper; the test then goes on with the next
        // step.
        auto *box = dialog->findChild<QLineEdit *>(QString::fromUtf8(name));
        ASSERT_NE(box, nullptr) << name;
        box->clear();
        QTest::keyClicks(box, text);
    }
    // A picture for the README; the main window's shows this computer online with its ID.
    static void screenshot(QWidget &window, const QString &name)
    {
        // Without the screenshot folder in the environment nothing is waited for or saved.
        if (qEnvironmentVariableIsEmpty("HALCYRA_SCREENSHOT_DIR"))
            return;
        if (auto *main = dynamic_cast<MainWindow *>(&window)) {
            // For the main window the picture waits up to 60 s until the card shows "Online" and
            // an ID instead of its single placeholder character.
            EXPECT_TRUE(testing::WaitUntil(
                [&] {
                    return main->HostOnline->text() == "Online"
                        && main->HostId->text() != QString(QChar(0x2014));
                },
                std::chrono::seconds(60)))
                << "this computer is not shown online: " << main->HostOnline->text().toStdString();
        }
        EXPECT_TRUE(testing::SaveWindowPicture(window, name));
    }

    // The core's standard error goes nowhere: its reports (and its host's) go to files.
    testsupport::ChildSanitizerReports m_reports;
    // Members are built in declaration order, so m_folder must stay above m_server, which takes
    // its subfolder.
    testsupport::TempFolder m_folder;
    testsupport::TestbedServer m_server {m_folder.sub("server")};
    QTemporaryDir m_base;
    platform::ScopedEnv m_env;
};

// The window's core starts a portable host for this computer; the card connects to it. The
// host shows its owner's overlay on a private X server: without a display it ends every
// session as soon as the controller is let in.
TEST_F(MainWindowCoreTest, ConnectsInTwoStepsAndRemembersTheId)
{
    // The host needs a private X display; without one the test is skipped instead of failing.
    if (!platform::PrivateXServer::available())
        GTEST_SKIP() << "no Xvfb";
    const platform::PrivateXServer xserver("1024x768x24");
    ASSERT_TRUE(xserver.up()) << "Xvfb did not start";
    MainWindow window(online());
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }, std::chrono::seconds(30)));
    // Waits until the password shows neither the single placeholder character nor a row of eight
    // of the other one, and the card is online.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            return window.HostPassword->text() != QString(QChar(0x2014))
                && window.HostPassword->text() != QString(8, QChar(0x2022))
                && window.HostOnline->text() == "Online";
        },
        std::chrono::seconds(60)));
    // The card's own ID and password are used to connect this computer to its own host.
    const QString id = window.HostId->text();
    const QString password = window.HostPassword->text();
    window.ConnectId->setFocus();
    QTest::keyClicks(window.ConnectId, id);
    // Return in the ID field does what the button does: the ID is checked and the password panel
    // appears.
    QTest::keyClick(window.ConnectId, Qt::Key_Return);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return window.ConnectPasswordPanel->isVisible(); }, std::chrono::seconds(60)))
        << window.NoticeText->text().toStdString();
    // Return with an empty password is refused with a notice before anything is sent.
    QTest::keyClick(window.ConnectPassword, Qt::Key_Return);
    EXPECT_EQ(window.NoticeText->text(), "Wpisz hasło komputera.");
    QTest::keyClicks(window.ConnectPassword, password);
    QTest::keyClick(window.ConnectPassword, Qt::Key_Return);
    // Up to 90 s for an authenticated session; on failure the message shows the notice, the number
    // of sessions and whether the first one ended.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            for (const auto &[connection, session] : window.SessionWindows()) {
                if (session && session->IsAuthenticated())
                    return true;
            }
            return false;
        },
        std::chrono::seconds(90)))
        << window.NoticeText->text().toStdString()
        << "; sessions: " << window.SessionWindows().size() << ", ended: "
        << (!window.SessionWindows().empty() && window.SessionWindows().begin()->second
               && window.SessionWindows().begin()->second->Ended());
    for (const auto &[connection, session] : window.SessionWindows())
        EXPECT_FALSE(session && session->Ended()) << "the host keeps the session it let in";
    // The connect is remembered under the normalised ID, first in the recent list.
    EXPECT_EQ(RecentConnections::List().value(0), MainWindow::NormalizeId(id));
    EXPECT_TRUE(window.ConnectPasswordPanel->isHidden()) << "the card went back to its first step";
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

TEST_F(MainWindowCoreTest, SignInWrongPasswordThenRightAndSignOut)
{
    MainWindow window(online());
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }, std::chrono::seconds(30)));
    screenshot(window, "main-window-signed-out");

    QDialog *dialog = openSignIn(window);
    ASSERT_NE(dialog, nullptr);
    // A wrong password shows the core's public message for INVALID_CREDENTIALS, empties the
    // password field and leaves the window signed out.
    typeInto(dialog, "Username", "demo");
    typeInto(dialog, "Password", "not-the-password");
    screenshot(*dialog, "main-sign-in");
    QTest::mouseClick(dialog->findChild<QPushButton *>("AuthSubmit"), Qt::LeftButton);
    auto *error = dialog->findChild<QLabel *>("AuthError");
    ASSERT_TRUE(testing::WaitUntil([&] { return error->isVisible(); }, std::chrono::seconds(30)));
    EXPECT_EQ(error->text(), CoreException::PublicMessageFor("INVALID_CREDENTIALS"));
    EXPECT_TRUE(dialog->findChild<QLineEdit *>("Password")->text().isEmpty());
    EXPECT_FALSE(window.SignedIn());

    // The same dialog then succeeds with the right password; this account is an administrator.
    typeInto(dialog, "Password", "demo-password");
    QTest::mouseClick(dialog->findChild<QPushButton *>("AuthSubmit"), Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.SignedIn(); }, std::chrono::seconds(30)));
    EXPECT_EQ(window.AccountName->text(), "demo");
    EXPECT_EQ(window.RoleLabel(), "Administrator");
    EXPECT_TRUE(window.StatisticsNav->isVisible());
    QTest::qWait(200);
    screenshot(window, "main-window-signed-in");
    window.SelectPage("settings", "Ustawienia");
    screenshot(window, "main-settings");
    window.SelectPage("support", "Pomoc zdalna");

    // Signed in, the account button opens the menu, never the dialog.
    QTest::mouseClick(window.AccountButton, Qt::LeftButton);
    ASSERT_NE(window.AccountMenu(), nullptr);
    QAction *logout = window.AccountMenu()->findChild<QAction *>("LogoutItem");
    ASSERT_NE(logout, nullptr);
    // The menu is hidden and the action triggered directly, so no popup stays open while the
    // account signs out.
    window.AccountMenu()->hide();
    logout->trigger();
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.SignedIn(); }, std::chrono::seconds(30)));
    EXPECT_EQ(window.AccountName->text(), "Zaloguj się");

    // The core's process id is positive while it runs, -1 after the quit, and a second quit
    // returns false.
    const pid_t core = window.Bridge().ProcessId();
    EXPECT_GT(core, 0);
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    EXPECT_EQ(window.Bridge().ProcessId(), -1) << "quitting ends the core";
    EXPECT_FALSE(testing::Await(window.QuitAsync(false))) << "a second quit does nothing";
}

// The same window in English and in the dark theme, signed out and in, for the README.
TEST_F(MainWindowCoreTest, SpeaksEnglishAndWearsTheDarkTheme)
{
    struct Look
    {
        const char *language;
        const char *theme;
        const char *suffix;
        const char *signIn;
        const char *settings;
    };
    // Each look gives the language, the theme, the picture suffix and the texts expected for
    // sign-in and settings.
    const Look looks[] = {
        {"en", "light", "-en", "Sign in", "Settings"},
        {"pl", "dark", "-dark", "Zaloguj się", "Ustawienia"},
        {"en", "dark", "-dark-en", "Sign in", "Settings"},
    };
    for (const Look &look : looks) {
        SCOPED_TRACE(look.suffix);
        DesktopPreferences::Current().Language = look.language;
        Appearance::Select(QString::fromUtf8(look.theme));
        // The selected theme must be what Appearance reports as dark or not.
        EXPECT_EQ(Appearance::Dark(), std::string_view(look.theme) == "dark");
        const QString suffix = QString::fromUtf8(look.suffix);
        MainWindow window(online());
        ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }, std::chrono::seconds(30)));
        EXPECT_EQ(window.AccountName->text(), QString::fromUtf8(look.signIn));
        screenshot(window, "main-window-signed-out" + suffix);

        QDialog *dialog = openSignIn(window);
        ASSERT_NE(dialog, nullptr);
        typeInto(dialog, "Username", "demo");
        typeInto(dialog, "Password", "demo-password");
        screenshot(*dialog, "main-sign-in" + suffix);
        QTest::mouseClick(dialog->findChild<QPushButton *>("AuthSubmit"), Qt::LeftButton);
        ASSERT_TRUE(
            testing::WaitUntil([&] { return window.SignedIn(); }, std::chrono::seconds(30)));
        QTest::qWait(200);
        screenshot(window, "main-window-signed-in" + suffix);
        // Every page's caption is whole in the fixed-width sidebar ("Sessions and statistics").
        for (QPushButton *nav : {window.SupportNav, window.ComputersNav, window.StatisticsNav}) {
            auto *caption = nav->findChild<QLabel *>(QStringLiteral("NavText"));
            // The caption's needed rectangle is measured with its own wrapping flag inside its
            // contents rectangle, then mapped into the button's coordinates and must fit inside
            // it.
            const QRect needed = caption->fontMetrics().boundingRect(caption->contentsRect(),
                caption->wordWrap() ? Qt::TextWordWrap : 0, caption->text());
            EXPECT_TRUE(
                nav->rect().contains(QRect(caption->mapTo(nav, needed.topLeft()), needed.size())))
                << caption->text().toStdString();
        }
        window.SelectPage("settings", QString::fromUtf8(look.settings));
        EXPECT_EQ(window.PageTitle->text(), QString::fromUtf8(look.settings));
        screenshot(window, "main-settings" + suffix);
        // The next look starts signed out again.
        QTest::mouseClick(window.AccountButton, Qt::LeftButton);
        ASSERT_NE(window.AccountMenu(), nullptr);
        window.AccountMenu()->hide();
        window.AccountMenu()->findChild<QAction *>("LogoutItem")->trigger();
        ASSERT_TRUE(
            testing::WaitUntil([&] { return !window.SignedIn(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
    // Back to the automatic theme so the next test does not start dark.
    Appearance::Select(QStringLiteral("auto"));
}

TEST_F(MainWindowCoreTest, RegisterChecksPasswordsBeforeSending)
{
    MainWindow window(online());
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }, std::chrono::seconds(30)));
    QDialog *dialog = openSignIn(window);
    ASSERT_NE(dialog, nullptr);
    auto *tabs = dialog->findChild<QTabBar *>("AuthTabs");
    // Tab 1 of the dialog's tab bar is the register form, clicked at its centre.
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(1).center());
    auto *error = dialog->findChild<QLabel *>("AuthError");
    auto *submit = dialog->findChild<QPushButton *>("AuthSubmit");
    EXPECT_EQ(submit->text(), "Utwórz konto");
    struct Case
    {
        QString name;
        QString password;
        QString confirm;
        const char *error;
    };
    // Traces: a name of only spaces is refused as empty; 7 characters is too short; differing
    // passwords fail; 129 characters is too long.
    const Case cases[] = {
        {"   ", "haslo-123", "haslo-123", "Wypełnij nazwę i hasło."},
        {"ewa", "1234567", "1234567", "Hasła muszą być takie same i mieć 8–128 znaków."},
        {"ewa", "12345678", "12345679", "Hasła muszą być takie same i mieć 8–128 znaków."},
        {"ewa", QString(129, 'x'), QString(129, 'x'),
            "Hasła muszą być takie same i mieć 8–128 znaków."},
    };
    for (const Case &c : cases) {
        typeInto(dialog, "Username", c.name);
        typeInto(dialog, "Password", c.password);
        typeInto(dialog, "ConfirmPassword", c.confirm);
        QTest::mouseClick(submit, Qt::LeftButton);
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(error->text(), QString::fromUtf8(c.error)) << c.password.size();
    }
    // The register tab with its error line, in both themes, for the README.
    if (!qEnvironmentVariableIsEmpty("HALCYRA_SCREENSHOT_DIR")) {
        for (const char *theme : {"light", "dark"}) {
            Appearance::Select(QString::fromLatin1(theme));
            QApplication::processEvents();
            screenshot(*dialog,
                std::string_view(theme) == "dark" ? "main-sign-in-register-dark"
                                                  : "main-sign-in-register");
        }
        Appearance::Select(QStringLiteral("auto"));
    }
    typeInto(dialog, "Username", "ewa");
    // 128 characters passes, so the upper limit is inclusive, and the new account signs in.
    typeInto(dialog, "Password", QString(128, 'y'));
    typeInto(dialog, "ConfirmPassword", QString(128, 'y'));
    QTest::mouseClick(submit, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.SignedIn(); }, std::chrono::seconds(30)))
        << error->text().toStdString() << " " << window.NoticeText->text().toStdString() << " "
        << (window.OpenAuthDialog() ? "open" : "closed");
    EXPECT_EQ(window.AccountName->text(), "ewa");
    // The portable host this window manages ends with it.
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

TEST_F(MainWindowCoreTest, ConnectToAnUnknownIdShowsTheCoreRefusal)
{
    // A recent list of one entry, to see that a refused connect adds nothing to it.
    DesktopPreferences::Current().RecentConnections = std::vector<std::string> {"111122223333"};
    MainWindow window(online());
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }, std::chrono::seconds(30)));
    window.ConnectId->setText("9999 8888 7777");
    QTest::keyClick(window.ConnectId, Qt::Key_Return);
    // Waits until the refusal shows and the button is usable again.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return window.Notice->isVisible() && window.ConnectButton->isEnabled(); },
        std::chrono::seconds(60)));
    EXPECT_TRUE(window.ConnectPasswordPanel->isHidden()) << "the card stays at the ID step";
    // The core's refusal shows in the notice, which contains a colon followed by a space.
    EXPECT_TRUE(window.NoticeText->text().contains(": "))
        << window.NoticeText->text().toStdString();
    EXPECT_TRUE(window.SessionWindows().empty());
    EXPECT_EQ(RecentConnections::List(), QStringList {"111122223333"});
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A core that ends before "ready" (as root without the testing switch it refuses to run): the
// start-up fails, the card says so instead of "Łączenie…", and nothing polls.
TEST_F(MainWindowCoreTest, CoreThatRefusesToRunShowsTheStartupFailure)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the core refuses only a privileged user";
    // Removing this variable makes the core refuse to run as root, which is the failure the test
    // needs.
    m_env.set("HALCYRA_TEST_IDENTITY", std::nullopt);
    MainWindow window(online());
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return window.HostStartupProblem->isVisible(); }, std::chrono::seconds(30)));
    EXPECT_EQ(window.HostOnline->text(), "Brak połączenia");
    const QString reason = window.HostStartupText->text();
    // Either of the two messages is accepted as the start-up reason.
    EXPECT_TRUE(reason == "Połączenie z aplikacją zostało zakończone."
        || reason == "Aplikacja nie jest uruchomiona.")
        << reason.toStdString();
    EXPECT_TRUE(window.Notice->isVisible());
    EXPECT_EQ(window.NoticeText->text(), "Nie udało się wykonać operacji. Sprawdź połączenie.");
    EXPECT_FALSE(window.Polling());
    // Without a started core the ID keeps its single placeholder character.
    EXPECT_EQ(window.HostId->text(), QString(QChar(0x2014)));
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Answering is not being online: with no server behind the origin the card never says so.
TEST_F(MainWindowCoreTest, CoreWithoutItsServerIsNotOnline)
{
    // The options take the server's origin while it still runs; stopping it afterwards leaves the
    // core an origin with nothing behind it.
    MainWindow::Options options = online();
    m_server.stop();
    MainWindow window(options);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return window.HostOnline->text() != "Łączenie…"; }, std::chrono::seconds(30)));
    // The card leaves its first status but never reads "Online", and no password is shown.
    EXPECT_NE(window.HostOnline->text(), "Online");
    EXPECT_EQ(window.HostPassword->text(), QString(QChar(0x2014)));
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A window whose core is the scripted stand-in, for answers the real core cannot give on cue.
class MainWindowScriptedCoreTest : public MainWindowTest
{
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        // Links the scripted core binary under the core's file name in m_base, where the bridge
        // starts it from.
        ASSERT_EQ(::symlink((testing::BinDir() + "/fake-core").c_str(),
                      (m_base.path().toStdString() + "/halcyra-core").c_str()),
            0);
    }
    MainWindow::Options scripted(const char *script)
    {
        // The text form of a script is parsed and passed on as a Value.
        return scripted(*base::json::Parse(script));
    }
    // The stand-in also notes every request it gets, for requests().
    MainWindow::Options scripted(Value script)
    {
        // The log path is added to the script, and the whole script reaches the scripted core
        // through an environment variable.
        script["log"] = m_log;
        m_env.set("HALCYRA_FAKE_CORE", base::json::Encode(script));
        MainWindow::Options o;
        o.server = "http://127.0.0.1:9";
        o.bridge.baseDir = m_base.path().toStdString();
        // Polls come only when a test asks for them.
        o.pollInterval = std::chrono::hours(1);
        return o;
    }
    // The request frames so far.
    std::vector<Value> requestFrames() const { return testing::ScriptedRequestFrames(m_log); }
    // The commands so far, a host action as "host-action:<name>".
    std::vector<std::string> requests() const { return testing::ScriptedRequests(m_log); }
    std::size_t count(const std::string &command) const
    {
        const auto all = requests();
        // Counts exact matches among the logged commands, so "host-action:start" counts only that
        // action.
        return std::size_t(std::count(all.begin(), all.end(), command));
    }
    // The password of the last "connect".
    std::string lastConnectPassword() const
    {
        // "(none)" stands out from an empty password, so a missing connect and a connect with no
        // password are told apart.
        std::string password = "(none)";
        for (const Value &frame : requestFrames()) {
            if (frame.value("command", std::string()) == "connect")
                password = frame.value("password", std::string());
        }
        return password;
    }
    // Steps that answer a command with this reply object.
    static Value answer(Value reply) { return Value::array({Value {{"reply", std::move(reply)}}}); }
    // Checks the ID on the card and starts the session with a password.
    static void connectFromTheCard(MainWindow &window)
    {
        // Typed through the card's two steps exactly as a user would, ending with Return in the
        // password field.
        window.ConnectId->setText("1111 2222 3333");
        QTest::keyClick(window.ConnectId, Qt::Key_Return);
        ASSERT_TRUE(testing::WaitUntil([&] { return window.ConnectPasswordPanel->isVisible(); }));
        QTest::keyClicks(window.ConnectPassword, "haslo-1234");
        QTest::keyClick(window.ConnectPassword, Qt::Key_Return);
    }
    static Value native(const std::string &connection)
    {
        // A native event that only names a connection, used to fill the waiting list.
        return Value {{"type", "native"},
            {"message", {{"type", "onHostConnecting"}, {"connectionId", connection}}}};
    }

    QTemporaryDir m_base;
    // Built from m_base, so m_base must stay declared above it.
    std::string m_log = m_base.path().toStdString() + "/requests.log";
    platform::ScopedEnv m_env;
};

// A core that never announces itself nor answers: the first call's 65 s run out on the
// injected clock and the start-up fails the same way.
TEST_F(MainWindowScriptedCoreTest, CoreThatNeverAnswersShowsTheStartupFailure)
{
    base::FakeClock clock;
    // The scripted core never announces itself and answers nothing; both the bridge and the window
    // wait on the fake clock.
    MainWindow::Options options = scripted(R"({"ready":false,"default":"silent"})");
    options.bridge.clock = &clock;
    options.clock = &clock;
    MainWindow window(options);
    // "account-restore" was written and waits for its reply.
    ASSERT_TRUE(testing::WaitUntil([&] { return clock.sleeperCount() >= 1; }));
    // At 64 s the first call's reply time has not run out.
    clock.advance(std::chrono::seconds(64));
    // A short real wait lets queued events run, so an early failure would already be visible.
    QTest::qWait(50);
    EXPECT_FALSE(window.HostStartupProblem->isVisible()) << "still within the reply time";
    // The 65th second ends the wait and the start-up fails with the generic message.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.HostStartupProblem->isVisible(); }));
    EXPECT_EQ(window.HostOnline->text(), "Brak połączenia");
    EXPECT_EQ(
        window.HostStartupText->text(), "Nie udało się wykonać operacji. Sprawdź połączenie.");
    EXPECT_EQ(window.NoticeText->text(), "Nie udało się wykonać operacji. Sprawdź połączenie.");
    EXPECT_FALSE(window.Polling());
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A refused connect leaves no window: waiting entries of connections without a window that
// already ended go, those still running stay.
TEST_F(MainWindowScriptedCoreTest, RefusedConnectDropsEndedWindowlessEvents)
{
    MainWindow window(scripted(R"({"commands":{"connect":[{"reply":{"error":"DEVICE_BUSY"}}]}})"));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    // Three waiting events: one for connection 1, its end, and one for connection 2, which has not
    // ended.
    window.OnCoreEvent(native("client_000000000001"));
    window.OnCoreEvent(Value {{"type", "session-ended"}, {"connectionId", "client_000000000001"}});
    window.OnCoreEvent(native("client_000000000002"));
    ASSERT_EQ(window.PendingSessionEvents().size(), 3u);
    connectFromTheCard(window);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.ConnectButton->isEnabled(); }));
    EXPECT_TRUE(window.SessionWindows().empty());
    // After the refused connect only connection 2's event remains.
    ASSERT_EQ(window.PendingSessionEvents().size(), 1u);
    EXPECT_EQ(
        window.PendingSessionEvents().front()["message"]["connectionId"], "client_000000000002");
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The session window's reconnect goes through the main window, which then moves the window to
// its new connection and hands it the events that waited for that connection.
TEST_F(MainWindowScriptedCoreTest, ReconnectMovesTheWindowToItsNewConnection)
{
    // The scripted connect answers with connection 7, and the session window is registered under
    // it.
    MainWindow window(scripted(
        R"({"commands":{"connect":[{"reply":{"result":{"connectionId":"client_000000000007"}}}]}})"));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    connectFromTheCard(window);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.SessionWindows().size() == 1; }));
    QPointer<RemoteWindow> session = window.SessionWindows().begin()->second;
    ASSERT_TRUE(session && session->ReconnectFunction && session->ConnectionChanged);
    EXPECT_EQ(window.SessionWindows().begin()->first, "client_000000000007");
    EXPECT_TRUE(window.ConnectPassword->text().isEmpty()) << "the field's password is gone";

    // The reconnect is asked through the main window and gets the id the scripted core answers.
    auto next = testing::Await(session->ReconnectFunction());
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(*next, "client_000000000007");

    // The end of connection 8 arrives before the window moves there, so it waits among the pending
    // events.
    window.OnCoreEvent(Value {{"type", "session-ended"}, {"connectionId", "client_000000000008"}});
    // Moving the window rekeys it under connection 8 and hands it the waiting end event.
    session->ConnectionChanged("client_000000000008");
    ASSERT_EQ(window.SessionWindows().size(), 1u);
    EXPECT_EQ(window.SessionWindows().begin()->first, "client_000000000008");
    EXPECT_TRUE(window.PendingSessionEvents().empty());
    EXPECT_TRUE(session->Ended()) << "the waiting event reached the window";

    // Closing the window removes it from the window map once it is destroyed.
    session->Close();
    ASSERT_TRUE(testing::WaitUntil([&] { return session.isNull(); }));
    EXPECT_TRUE(window.SessionWindows().empty());
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A session window reads its computer's metrics from the main window's store, and loads them
// again through it, only for the account under which the session started.
TEST_F(MainWindowScriptedCoreTest, SessionWindowsSeeTheirComputersMetricsForTheirAccountOnly)
{
    Value commands = Value::object();
    commands["account-restore"]
        = answer(Value {{"result", {{"id", "acc-1"}, {"name", "ola"}, {"role", "admin"}}}});
    // The first connect is answered only once the sign-out that the test makes meanwhile has
    // been applied: the test's own "release-connect" lets its reply go.
    commands["connect"] = Value::array(
        {Value {{"call", 2}, {"reply", {{"result", {{"connectionId", "client_444455556666"}}}}}}});
    commands["logout"] = answer(Value {{"result", Value::object()}});
    commands["release-connect"] = Value::array({Value {{"reply", {{"result", Value::object()}}}},
        Value {{"replyTo", "connect"},
            {"reply", {{"result", {{"connectionId", "client_111122223333"}}}}}}});
    // Each device-metrics call gets a different cpu value, 10, 20 and 30, so each load can be told
    // apart.
    auto metricsReply = [](double cpu) {
        return Value {{"result",
            {{"supported", true},
                {"metrics",
                    {{"111122223333", {{"os", "Windows 11"}, {"cpu", 5}}},
                        {"444455556666", {{"os", "Windows 10"}, {"cpu", cpu}}}}}}}};
    };
    commands["device-metrics"] = Value::array({Value {{"call", 1}, {"reply", metricsReply(10)}},
        Value {{"call", 2}, {"reply", metricsReply(20)}},
        Value {{"call", 3}, {"reply", metricsReply(30)}}});
    MainWindow window(scripted(Value {{"commands", commands}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    ASSERT_TRUE(window.SignedIn());

    // Signed out while the core connects: the window still comes, but it sees nothing of any
    // account and never loads.
    connectFromTheCard(window);
    // The connect has been sent and is held; the sign-out happens while it waits.
    ASSERT_TRUE(testing::WaitUntil([&] { return count("connect") == 1; }));
    QTest::mouseClick(window.AccountButton, Qt::LeftButton);
    ASSERT_NE(window.AccountMenu(), nullptr);
    window.AccountMenu()->hide();
    window.AccountMenu()->findChild<QAction *>("LogoutItem")->trigger();
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.SignedIn(); }));
    // The test's own call releases the held connect, whose window then appears under a signed-out
    // window.
    ASSERT_TRUE(testing::Await(window.Bridge().CallAsync("release-connect")));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.SessionWindows().size() == 1; }));
    QPointer<RemoteWindow> late = window.SessionWindows().begin()->second;
    ASSERT_TRUE(late && late->MetricsProvider && late->MetricsRefresher);
    const auto lateProvider = late->MetricsProvider;
    const auto lateRefresher = late->MetricsRefresher;
    // The late window sees no metrics at all.
    EXPECT_EQ(lateProvider(), std::nullopt);

    // Another account signs in and loads its metrics: the late window still sees none of them.
    window.ApplyAccount(Value {{"id", "acc-2"}, {"name", "ewa"}, {"role", "admin"}});
    // The second account's load is the first device-metrics call, with cpu 10.
    testing::AwaitVoid(window.LoadDeviceMetricsAsync());
    ASSERT_EQ(count("device-metrics"), 1u);
    ASSERT_TRUE(window.DeviceMetrics().contains("111122223333"));
    EXPECT_EQ(lateProvider(), std::nullopt);
    // The late window's refresher succeeds but sends nothing.
    EXPECT_TRUE(testing::Await(lateRefresher()));
    EXPECT_EQ(count("device-metrics"), 1u) << "the late window's refresher did not load";

    // A session of this account: a copy of its own computer's entry, fresh after each load.
    testing::AwaitVoid(window.ConnectAsync(
        "444455556666", "haslo", QStringLiteral("Dom"), QStringLiteral("desktop")));
    ASSERT_EQ(window.SessionWindows().count("client_444455556666"), 1u);
    QPointer<RemoteWindow> session = window.SessionWindows().at("client_444455556666");
    ASSERT_TRUE(session && session->MetricsProvider && session->MetricsRefresher);
    std::optional<Value> seen = session->MetricsProvider();
    ASSERT_TRUE(seen.has_value());
    // The window gets its own computer's entry, cpu 10; changing that copy leaves the store's
    // entry at 10.
    EXPECT_EQ(*seen, (Value {{"os", "Windows 10"}, {"cpu", 10}}));
    (*seen)["cpu"] = 99;
    EXPECT_EQ(window.DeviceMetrics()["444455556666"]["cpu"], 10) << "the store kept its own";
    // The refresher sends the second load, with cpu 20, and the provider then reads the new entry.
    const auto refreshed = testing::Await(session->MetricsRefresher());
    EXPECT_TRUE(refreshed) << refreshed.error().Message();
    EXPECT_EQ(count("device-metrics"), 2u);
    EXPECT_EQ(session->MetricsProvider(), (Value {{"os", "Windows 10"}, {"cpu", 20}}));
    const auto provider = session->MetricsProvider;
    const auto refresher = session->MetricsRefresher;

    // After the next account change the same hooks go quiet, though the store fills again.
    window.ApplyAccount(Value {{"id", "acc-3"}, {"name", "jan"}, {"role", "admin"}});
    testing::AwaitVoid(window.LoadDeviceMetricsAsync());
    ASSERT_EQ(count("device-metrics"), 3u);
    ASSERT_TRUE(window.DeviceMetrics().contains("444455556666"));
    EXPECT_EQ(provider(), std::nullopt);
    EXPECT_TRUE(testing::Await(refresher()));
    EXPECT_EQ(count("device-metrics"), 3u);
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Start-up: the owner panel first when there is one, the account, one poll cycle (with the one
// resume of a paused managed host), and the install of --apply-update only for a service host.
TEST_F(MainWindowScriptedCoreTest, StartupSendsItsCommandsInOrder)
{
    struct Case
    {
        const char *name;
        std::string ownerUrl;
        bool applyUpdate;
        bool background;
        Value host;
        std::vector<std::string> expected;
    };
    // A managed, paused service host, which the start-up resumes once.
    const Value managed = {{"manage", true}, {"paused", true}, {"service", true}};
    // Traces: the owner panel is attached first when given; an update is installed last only for a
    // service host; a background start skips contacts and presence.
    const Case cases[] = {
        {"plain", "", false, false, managed,
            {"account-restore", "host-status", "host-action:resume", "contacts", "presence",
                "update-check"}},
        {"owner panel and update", "http://127.0.0.1:5/owner", true, false, managed,
            {"attach-owner", "account-restore", "host-status", "host-action:resume", "contacts",
                "presence", "update-check", "host-action:install"}},
        {"update without a service host", "", true, false, Value {{"service", false}},
            {"account-restore", "host-status", "contacts", "presence", "update-check"}},
        {"background", "", false, true, managed,
            {"account-restore", "host-status", "host-action:resume", "update-check"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied so each case's commands are counted alone.
        QFile::remove(QString::fromStdString(m_log));
        MainWindow::Options options = scripted(Value {{"commands",
            {{"account-restore", answer({{"result", nullptr}})},
                {"host-status", answer({{"result", c.host}})},
                {"host-action", answer({{"result", c.host}})},
                {"contacts", answer({{"result", {{"contacts", Value::array()}}}})}}}});
        options.ownerUrl = c.ownerUrl;
        options.applyUpdate = c.applyUpdate;
        options.background = c.background;
        MainWindow window(options);
        // Waits for at least the expected number of requests, then for polling; the short wait
        // lets any extra request show up in the comparison.
        ASSERT_TRUE(testing::WaitUntil([&] { return requests().size() >= c.expected.size(); }));
        ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
        QTest::qWait(100);
        EXPECT_EQ(requests(), c.expected);
        // A background start never shows the window.
        EXPECT_EQ(window.isVisible(), !c.background);
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

// A failed host status: its title, and the automatic start at most once per 15 s and only for
// the two codes that mean the host is not there yet.
TEST_F(MainWindowScriptedCoreTest, HostStatusFailuresAndTheAutomaticStart)
{
    struct Case
    {
        const char *code;
        const char *title;
        bool starts;
    };
    // The host's start always fails with STORAGE_ERROR here, so each attempted start is both
    // counted and recorded.
    const Case cases[] = {
        {"HOST_ATTACHMENT_UNAVAILABLE", "Agent nie działa", true},
        {"EXISTING_SERVICE_UNAVAILABLE", "Brak połączenia", true},
        {"DEVICE_UNAVAILABLE", "Brak połączenia", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        QFile::remove(QString::fromStdString(m_log));
        base::FakeClock clock;
        MainWindow::Options options = scripted(Value {{"commands",
            {{"account-restore", answer({{"result", nullptr}})},
                {"host-status", answer({{"error", c.code}})},
                {"host-action", answer({{"error", "STORAGE_ERROR"}})}}}});
        options.clock = &clock;
        const QString folder = m_base.path() + "/diagnostics-" + QString::fromUtf8(c.code);
        // Each case writes its diagnostics into its own folder, read back below.
        DiagnosticTrace::Options traceOptions;
        traceOptions.folder = folder.toStdString();
        DiagnosticTrace trace(traceOptions);
        options.diagnostics = &trace;
        MainWindow window(options);
        ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
        EXPECT_EQ(window.HostOnline->text(), QString::fromUtf8(c.title));
        EXPECT_TRUE(window.HostStartupProblem->isVisible());
        EXPECT_EQ(count("host-action:start"), c.starts ? 1u : 0u);
        // A failed start is recorded and its reason written into the banner.
        const auto records = testing::OpenLog(folder.toStdString() + "/tester.zrlog");
        const bool recorded = std::any_of(records.begin(), records.end(), [](const Value &r) {
            return r.value("component", "") == "host" && r.value("event", "") == "action-failed";
        });
        EXPECT_EQ(recorded, c.starts);
        // When a start was tried, the banner shows its failure; otherwise the status's own code.
        EXPECT_EQ(window.HostStartupText->text(),
            CoreException::PublicMessageFor(c.starts ? "STORAGE_ERROR" : c.code));

        // At 14 s the status is asked again but no start follows; at 15 s the second start is
        // sent.
        clock.advance(std::chrono::seconds(14));
        testing::AwaitVoid(window.PollAsync());
        EXPECT_EQ(count("host-status"), 2u);
        EXPECT_EQ(count("host-action:start"), c.starts ? 1u : 0u) << "not again within 15 s";
        clock.advance(std::chrono::seconds(1));
        testing::AwaitVoid(window.PollAsync());
        EXPECT_EQ(count("host-action:start"), c.starts ? 2u : 0u);
        EXPECT_TRUE(window.HostStartupProblem->isVisible());
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

// The automatic start's reply is the host's state: the card shows the started host's ID and
// password before any later status is asked for.
TEST_F(MainWindowScriptedCoreTest, TheAutomaticStartShowsTheStartedHostAtOnce)
{
    // The start's reply is the state shown, so the card reads it at once.
    const Value started = {
        {"id", "123456789012"}, {"random_password", "abc123"}, {"online", true}, {"manage", true}};
    MainWindow window(scripted(Value {{"commands",
        {{"account-restore", answer({{"result", nullptr}})},
            {"host-status", answer({{"error", "HOST_ATTACHMENT_UNAVAILABLE"}})},
            {"host-action", answer({{"result", started}})}}}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    // One status and one start: nothing else was needed to show the host.
    EXPECT_EQ(count("host-status"), 1u);
    EXPECT_EQ(count("host-action:start"), 1u);
    EXPECT_EQ(window.HostId->text(), "1234 5678 9012");
    EXPECT_EQ(window.HostPassword->text(), "abc123");
    EXPECT_EQ(window.HostOnline->text(), "Online");
    EXPECT_FALSE(window.HostStartupProblem->isVisible());
    EXPECT_EQ(window.HostState(), started);
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The core takes at most 100 IDs at once: 250 saved computers are asked in three batches.
TEST_F(MainWindowScriptedCoreTest, PresenceIsAskedInBatchesOfAHundred)
{
    Value contacts = Value::array();
    for (int i = 0; i < 250; ++i) {
        // IDs 100000000000 to 100000000249, twelve digits each.
        const std::string digits = std::to_string(100000000000LL + i);
        contacts.push_back(Value {{"id", digits}, {"name", "pc" + std::to_string(i)}});
    }
    MainWindow window(scripted(Value {{"commands",
        {{"account-restore", answer({{"result", nullptr}})},
            {"contacts", answer({{"result", {{"contacts", contacts}}}})}}}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    std::vector<std::size_t> batches;
    std::vector<std::string> asked;
    for (const Value &frame : requestFrames()) {
        if (frame.value("command", std::string()) != "presence")
            continue;
        // A presence frame carries its IDs as a JSON array encoded in its "value" string.
        auto ids = base::json::Parse(frame.value("value", std::string()));
        ASSERT_TRUE(ids && ids->is_array());
        batches.push_back(ids->size());
        for (const Value &id : *ids)
            asked.push_back(id.get<std::string>());
    }
    // Batches go out in order, 100, 100 and 50, covering all IDs from the first to the last.
    EXPECT_EQ(batches, (std::vector<std::size_t> {100, 100, 50}));
    ASSERT_EQ(asked.size(), 250u);
    EXPECT_EQ(asked.front(), "100000000000");
    EXPECT_EQ(asked.back(), "100000000249");
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// An account change while the directory is asked for ends that cycle: neither the presence of
// the old account's contacts nor the update check of the cycle follows.
TEST_F(MainWindowScriptedCoreTest, AnAccountChangeDuringTheDirectoryEndsTheCycle)
{
    struct Case
    {
        const char *held; // the command of the second cycle answered only after the change
        std::size_t presence;
    };
    for (const Case c : {Case {"contacts", 1}, Case {"presence", 2}}) {
        SCOPED_TRACE(c.held);
        QFile::remove(QString::fromStdString(m_log));
        base::FakeClock clock;
        const Value contacts
            = {{"result", {{"contacts", Value::array({Value {{"id", "111122223333"}}})}}}};
        Value commands = Value::object();
        commands["account-restore"]
            = answer(Value {{"result", {{"id", "acc-1"}, {"name", "ola"}, {"role", "member"}}}});
        commands["contacts"] = answer(contacts);
        commands["presence"] = answer(Value {{"result", Value::object()}});
        // The start-up's cycle is answered at once, the second's held one only on release.
        Value first = commands[c.held][0]["reply"];
        commands[c.held] = Value::array({Value {{"call", 1}, {"reply", first}}});
        commands["release"] = Value::array({Value {{"reply", {{"result", Value::object()}}}},
            Value {{"replyTo", c.held}, {"reply", {{"result", Value::object()}}}}});
        MainWindow::Options options = scripted(Value {{"commands", commands}});
        options.clock = &clock;
        MainWindow window(options);
        ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
        ASSERT_TRUE(testing::WaitUntil([&] { return count("update-check") == 1; }));

        // The next cycle is due an update check.
        clock.advance(std::chrono::hours(window.UpdateIntervalHours()) + std::chrono::minutes(1));
        // The flag is set when the poll coroutine ends.
        auto cycle = std::make_shared<bool>(false);
        auto poll = testing::detail::RunToEnd(window.PollAsync(), cycle);
        ASSERT_TRUE(testing::WaitUntil([&] { return count(c.held) == 2; }));
        // The account changes while the held command of the second cycle waits.
        window.ApplyAccount(Value {{"id", "acc-2"}, {"name", "ewa"}, {"role", "member"}});
        ASSERT_TRUE(testing::Await(window.Bridge().CallAsync("release")));
        ASSERT_TRUE(testing::WaitUntil([&] { return *cycle; }));
        QTest::qWait(100);
        // Holding contacts stops presence at the start-up's one; holding presence leaves two,
        // since its held call was already sent.
        EXPECT_EQ(count("presence"), c.presence);
        EXPECT_EQ(count("update-check"), 1u) << "the ended cycle checked for updates";
        // The ended cycle shows no notice.
        EXPECT_FALSE(window.Notice->isVisible()) << window.NoticeText->text().toStdString();
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

// The hourly account refresh: an expired session signs out with a notice, any other failure
// tries again a minute later; usage only for an administrator and at most every 30 s.
TEST_F(MainWindowScriptedCoreTest, AccountRefreshAndUsageKeepTheirPace)
{
    struct Case
    {
        const char *refreshError;
        const char *role;
        bool signedOut;
        std::size_t usageAfterThreePolls;
    };
    // Traces: an expired session signs out with a notice; another failure keeps the account and
    // retries; usage is asked only by an admin.
    const Case cases[] = {
        {"AUTH_REQUIRED", "admin", true, 0},
        {"SERVER_UNAVAILABLE", "admin", false, 2},
        {"SERVER_UNAVAILABLE", "member", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.refreshError) + " " + c.role);
        QFile::remove(QString::fromStdString(m_log));
        base::FakeClock clock;
        Value account = Value::object();
        account["id"] = "acc-1";
        account["name"] = "ola";
        account["role"] = c.role;
        Value commands = Value::object();
        commands["account-restore"] = answer(Value {{"result", account}});
        commands["account-refresh"] = answer(Value {{"error", c.refreshError}});
        commands["usage"] = answer(Value {{"result", Value::object()}});
        MainWindow::Options options = scripted(Value {{"commands", commands}});
        options.clock = &clock;
        MainWindow window(options);
        ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
        // The start-up already made one refresh.
        EXPECT_EQ(count("account-refresh"), 1u);
        EXPECT_EQ(window.SignedIn(), !c.signedOut);
        if (c.signedOut) {
            EXPECT_EQ(
                window.NoticeText->text(), "Sesja konta została zakończona. Zaloguj się ponownie.");
            EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
            continue;
        }
        // At 29 s there is no second refresh; at 61 s there is. Usage comes at 0 s and 61 s but
        // not at 29 s, within 30 s of the first, giving 2.
        clock.advance(std::chrono::seconds(29));
        testing::AwaitVoid(window.PollAsync());
        EXPECT_EQ(count("account-refresh"), 1u) << "not again within the minute";
        clock.advance(std::chrono::seconds(32));
        testing::AwaitVoid(window.PollAsync());
        EXPECT_EQ(count("account-refresh"), 2u) << "again after a minute";
        EXPECT_EQ(count("usage"), c.usageAfterThreePolls);
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

// Session windows get their connections rail from the main window, hand it their frames as
// previews (one a computer every 5 s) and show a session started from the rail in their own
// window.
TEST_F(MainWindowScriptedCoreTest, SessionWindowsGetTheRailThePreviewsAndTheirPresenter)
{
    // Under the application's styles, whose sheet gives every label a colour and a size.
    struct Styles
    {
        // The look is ended when the test leaves, even through a failed assertion.
        Styles() { testing::StartLightLook(); }
        ~Styles() { testing::EndLook(); }
    } styles;
    base::FakeClock clock;
    MainWindow::Options options = scripted(R"({"commands":{"connect":[
        {"call":1,"reply":{"result":{"connectionId":"client_111122223333"}}},
        {"call":2,"reply":{"result":{"connectionId":"client_444455556666"}}}]}})");
    options.clock = &clock;
    MainWindow window(options);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    // Three saved computers, of which only the second is online.
    window.OnCoreEvent(Value {{"type", "directory"}, {"account_id", ""},
        {"contacts",
            Value::array({Value {{"id", "111122223333"}, {"name", "Biuro"}},
                Value {{"id", "444455556666"}, {"name", "Dom"}},
                Value {{"id", "777788889999"}, {"name", "Serwer"}}})},
        {"devices", {{"444455556666", true}}}});
    connectFromTheCard(window);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.SessionWindows().size() == 1; }));
    QPointer<RemoteWindow> first = window.SessionWindows().begin()->second;
    ASSERT_TRUE(first);
    ASSERT_TRUE(testing::WaitUntil([&] { return first->IsVisible(); }));

    // The rail lists the saved computers; the window's own reads "Połączono"; a computer that
    // is neither online nor open cannot be shown, though its files and chat can be asked for.
    first->ToggleRailClick();
    auto *rail = first->findChild<QScrollArea *>(QStringLiteral("ConnectionsRailList"));
    ASSERT_NE(rail, nullptr);
    auto item = [&](const char *id) {
        return rail->findChild<QWidget *>(QStringLiteral("RailDevice-") + QString::fromLatin1(id));
    };
    struct Row
    {
        const char *id;
        bool connected, enabled;
    };
    // Traces: the window's own computer shows the connected label; the online one can be shown;
    // the third can be neither shown nor opened, yet its files button stays usable.
    for (const Row &row : {Row {"111122223333", true, true}, Row {"444455556666", false, true},
             Row {"777788889999", false, false}}) {
        SCOPED_TRACE(row.id);
        QWidget *entry = item(row.id);
        ASSERT_NE(entry, nullptr);
        auto *connected = entry->findChild<QLabel *>(QStringLiteral("RailConnected"));
        EXPECT_EQ(connected != nullptr, row.connected);
        if (connected) {
            // The connected label takes its colour from the appearance's brush and a 12 px font.
            EXPECT_EQ(connected->palette().color(QPalette::WindowText),
                Appearance::Brush(QStringLiteral("#247044"))->color());
            EXPECT_EQ(connected->font().pixelSize(), 12);
        }
        EXPECT_EQ(entry->findChild<QPushButton *>(QStringLiteral("RailDeviceButton"))->isEnabled(),
            row.enabled);
        EXPECT_TRUE(entry->findChild<QPushButton *>(QStringLiteral("Rail-files"))->isEnabled());
        EXPECT_EQ(entry->findChild<QLabel *>(QStringLiteral("RailPreview"))->property("tag"),
            QString::fromLatin1(row.id));
    }

    // Painted frames become the computer's preview, in the directory's cache and in the rail.
    window.OnCoreEvent(Value {{"type", "native"}, {"connectionId", "client_111122223333"},
        {"message", {{"type", "onHostConnected"}}}});
    ASSERT_TRUE(first->Connected());
    // A 640 x 360 frame section; each show publishes a picture and waits until the window has read
    // one more frame.
    auto section = testbed::SharedFrameWriter::Create(640, 360);
    ASSERT_TRUE(section);
    auto show = [&](std::uint32_t index) {
        ASSERT_TRUE((*section)->publish(testbed::RenderSyntheticPicture(640, 360, index), index));
        const int before = first->FramesRead();
        window.OnCoreEvent(Value {{"type", "native"}, {"connectionId", "client_111122223333"},
            {"message", {{"type", "videoFrameReady"}, {"sharedMemoryName", (*section)->name()}}}});
        ASSERT_TRUE(testing::WaitUntil([&] { return first->FramesRead() > before; }));
        QApplication::processEvents();
    };
    show(1);
    const QImage one = window.Preview("111122223333");
    ASSERT_FALSE(one.isNull());
    // The preview is the frame at 480 x 270, the same aspect ratio.
    EXPECT_EQ(one.size(), QSize(480, 270));
    auto railPicture = [&] {
        return item("111122223333")->findChild<QLabel *>(QStringLiteral("RailPreview"))->pixmap();
    };
    // The rail shows the same picture, compared after converting to the rail's pixel format.
    EXPECT_EQ(railPicture().toImage(), one.convertToFormat(railPicture().toImage().format()));
    // At 2 s the preview is still the first picture; at 6 s it is new, matching one per 5 s.
    clock.advance(std::chrono::seconds(2));
    show(2);
    EXPECT_EQ(window.Preview("111122223333"), one) << "2 s later: still the first picture";
    clock.advance(std::chrono::seconds(4));
    show(3);
    EXPECT_NE(window.Preview("111122223333"), one) << "6 s later: a new one";
    EXPECT_TRUE(window.Preview("444455556666").isNull()) << "no picture without a session";
    QApplication::processEvents();
    // The rail stays at most 450 px wide and the 115 px picture sits inside its button.
    EXPECT_LE(first->findChild<QWidget *>(QStringLiteral("ConnectionsRail"))->width(), 450)
        << "a picture does not widen the rail";
    auto *preview = item("111122223333")->findChild<QLabel *>(QStringLiteral("RailPreview"));
    EXPECT_EQ(preview->height(), 115);
    EXPECT_TRUE(preview->parentWidget()->rect().contains(preview->geometry()))
        << "the picture sits inside its button";
    if (!qEnvironmentVariableIsEmpty("HALCYRA_SCREENSHOT_DIR")) {
        // The picture shows the window once its layout has settled: the toolbar has followed the
        // session column's width beside the open rail (its "⋯" only below 820 px), which it does
        // on an event queued after the column's resize.
        auto *column = first->findChild<QWidget *>(QStringLiteral("SessionColumn"));
        auto *overflow = first->findChild<QWidget *>(QStringLiteral("SessionOverflowButton"));
        ASSERT_TRUE(column && overflow);
        EXPECT_TRUE(testing::WaitUntil([&] {
            return overflow->isHidden() == (column->width() >= 820);
        })) << "a column of "
            << column->width() << " px";
        EXPECT_TRUE(testing::SaveWindowPicture(*first->HostWindow(), "session-window-rail"));
    }

    // The other computer chosen in the rail appears in this same window.
    QPointer<SessionShell> shell = first->HostWindow();
    item("444455556666")->findChild<QPushButton *>(QStringLiteral("RailDeviceButton"))->click();
    ASSERT_TRUE(testing::WaitUntil([&] { return window.SessionWindows().size() == 2; }))
        << ::testing::PrintToString(requests()) << window.NoticeText->text().toStdString();
    QPointer<RemoteWindow> second = window.SessionWindows().at("client_444455556666");
    ASSERT_TRUE(second);
    EXPECT_EQ(shell->Content(), second.data());
    EXPECT_FALSE(first->Presented());
    EXPECT_TRUE(first->Connected()) << "the first session runs on behind";
    EXPECT_TRUE(second->RailOpen()) << "the rail came along";
    // The presenter for the desktop mode is the new session; none is given for files.
    EXPECT_EQ(window.DesktopPresenter(QStringLiteral("desktop"), nullptr), second.data());
    EXPECT_EQ(window.DesktopPresenter(QStringLiteral("files"), first), nullptr);

    // A hidden session is asked for one preview frame per tick while its rail can be seen.
    const int read = first->FramesRead();
    // Each tick asks the hidden session for exactly one frame.
    window.PreviewTick();
    ASSERT_TRUE(testing::WaitUntil([&] { return first->FramesRead() == read + 1; }));

    second->EndSession();
    first->EndSession();
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The open form with this title, once it is there.
QDialog *openForm(const QString &title)
{
    QDialog *found = nullptr;
    testing::WaitUntil([&] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QDialog *>(top);
            if (dialog && dialog->isVisible() && dialog->windowTitle() == title)
                found = dialog;
        }
        return found != nullptr;
    });
    return found;
}

// A host that asks for a password: the prompt, titled with the computer's name, comes over the
// window the connect came from (the session window whose rail asked, else the main window); a
// cancelled prompt ends the attempt quietly, a confirmed one sends the typed password.
TEST_F(MainWindowScriptedCoreTest, APasswordRequiredPromptsOverThePresentersWindow)
{
    // Traces: the card's connect is call 1; the cancelled, owner-gone and confirmed prompts follow
    // calls 2, 3 and 4; the confirmed retry is call 5, which succeeds.
    MainWindow window(scripted(R"({"commands":{"connect":[
        {"call":1,"reply":{"result":{"connectionId":"client_111122223333"}}},
        {"call":2,"reply":{"error":"PASSWORD_REQUIRED"}},
        {"call":3,"reply":{"error":"PASSWORD_REQUIRED"}},
        {"call":4,"reply":{"error":"PASSWORD_REQUIRED"}},
        {"call":5,"reply":{"result":{"connectionId":"client_444455556666"}}}]}})"));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    connectFromTheCard(window);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.SessionWindows().size() == 1; }));
    QPointer<RemoteWindow> first = window.SessionWindows().begin()->second;
    ASSERT_TRUE(testing::WaitUntil([&] { return first->IsVisible(); }));
    // The notice is hidden, and a cancelled prompt must leave its text unchanged.
    window.Notice->hide();

    // How the prompt ends: its Cancel, its owner window going (the form cannot outlive it), or
    // its confirm button.
    enum class End { Cancel, OwnerGoes, Confirm };
    struct Case
    {
        const char *mode;
        RemoteWindow *presenter;
        QWidget *owner;
        End end;
    };
    // The files case has no presenter, so its prompt belongs to the main window; the desktop cases
    // belong to the session's host window.
    const Case cases[] = {
        {"files", nullptr, &window, End::Cancel},
        {"desktop", first.data(), first->HostWindow(), End::OwnerGoes},
        {"desktop", first.data(), first->HostWindow(), End::Confirm},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << " " << int(c.end));
        // Shown before each case, since the owner-gone case hides it.
        c.owner->show();
        const std::size_t connects = count("connect");
        auto connecting = window.ConnectAsync(
            "444455556666", "", QStringLiteral("Dom"), QString::fromLatin1(c.mode), c.presenter);
        QDialog *form = openForm(QStringLiteral("Dom"));
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(form->parentWidget(), c.owner);
        // The first attempt sends the stored, empty password.
        EXPECT_EQ(count("connect"), connects + 1) << "first with the stored password";
        EXPECT_EQ(lastConnectPassword(), "");
        auto *password = form->findChild<QLineEdit *>(QStringLiteral("ComputerPassword"));
        ASSERT_NE(password, nullptr);
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        bool labelled = false;
        for (auto *label : form->findChildren<QLabel *>())
            labelled = labelled || label->text() == "Hasło komputera";
        EXPECT_TRUE(labelled);
        auto *confirm = form->findChild<QPushButton *>(QStringLiteral("FormConfirm"));
        EXPECT_EQ(confirm->text(), "Połącz");
        if (c.end == End::Confirm) {
            QTest::keyClicks(password, "tajne-1");
            QTest::mouseClick(confirm, Qt::LeftButton);
        } else if (c.end == End::OwnerGoes) {
            c.owner->hide();
        } else {
            QTest::mouseClick(
                form->findChild<QPushButton *>(QStringLiteral("FormCancel")), Qt::LeftButton);
        }
        // The connect coroutine ends in every case before the checks.
        testing::AwaitVoid(std::move(connecting));
        if (c.end != End::Confirm) {
            EXPECT_EQ(count("connect"), connects + 1) << "cancelled: nothing more";
            EXPECT_EQ(window.NoticeText->text(), "Łączenie…") << "quietly: no error shown";
            continue;
        }
        EXPECT_EQ(count("connect"), connects + 2);
        EXPECT_EQ(lastConnectPassword(), "tajne-1");
        ASSERT_EQ(window.SessionWindows().count("client_444455556666"), 1u);
        QPointer<RemoteWindow> second = window.SessionWindows().at("client_444455556666");
        EXPECT_EQ(first->HostWindow()->Content(), second.data()) << "in the rail's window";
        if (second)
            second->EndSession();
    }
    if (first)
        first->EndSession();
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A prompt over a session window that was already hidden when it opened (a session window
// hides while its file window stays open) sees no hide that would cancel it; when that window is
// then closed and deleted, the prompt goes with it unanswered. The connect still ends, quietly,
// and the computer is not left "connecting": the next connect to it goes ahead.
TEST_F(MainWindowScriptedCoreTest, APromptGoneWithItsHiddenOwnerEndsTheConnect)
{
    MainWindow window(scripted(R"({"commands":{"connect":[
        {"call":1,"reply":{"result":{"connectionId":"client_111122223333"}}},
        {"call":2,"reply":{"error":"PASSWORD_REQUIRED"}},
        {"call":3,"reply":{"error":"PASSWORD_REQUIRED"}}]}})"));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    connectFromTheCard(window);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.SessionWindows().size() == 1; }));
    QPointer<RemoteWindow> first = window.SessionWindows().begin()->second;
    ASSERT_TRUE(testing::WaitUntil([&] { return first->IsVisible(); }));
    QPointer<SessionShell> owner = first->HostWindow();
    // The session window hides, while its shell stays as the prompt's owner.
    first->Hide();

    auto connecting = window.ConnectAsync(
        "444455556666", "", QStringLiteral("Dom"), QStringLiteral("desktop"), first);
    QPointer<QDialog> form = openForm(QStringLiteral("Dom"));
    ASSERT_TRUE(form);
    EXPECT_EQ(form->parentWidget(), owner.data());
    // Ending the session deletes the shell, and the prompt goes with it.
    first->EndSession();
    ASSERT_TRUE(testing::WaitUntil([&] { return owner.isNull(); }));
    EXPECT_TRUE(form.isNull()) << "the prompt went with its owner";
    testing::AwaitVoid(std::move(connecting));
    // Two connects: the card's and the one that prompted; nothing was sent after the prompt went.
    EXPECT_EQ(count("connect"), 2u) << "nothing more was sent";

    // The computer was not left connecting, so this attempt prompts again as call 3.
    auto again = window.ConnectAsync(
        "444455556666", "", QStringLiteral("Dom"), QStringLiteral("files"), nullptr);
    QDialog *prompt = openForm(QStringLiteral("Dom"));
    ASSERT_NE(prompt, nullptr) << "the second connect went ahead";
    EXPECT_EQ(count("connect"), 3u);
    QTest::mouseClick(
        prompt->findChild<QPushButton *>(QStringLiteral("FormCancel")), Qt::LeftButton);
    testing::AwaitVoid(std::move(again));
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A computer whose session window is open is not connected again: the window switches to the
// asked mode; an ended one is closed and a new session starts. A second connect while one runs
// for the same computer is ignored.
TEST_F(MainWindowScriptedCoreTest, ConnectReusesAnOpenWindowAndIgnoresADuplicate)
{
    Value commands = Value::object();
    // The first connect is answered when the test lets it go; the next one at once.
    commands["connect"] = Value::array(
        {Value {{"call", 2}, {"reply", {{"result", {{"connectionId", "client_444455556667"}}}}}}});
    commands["release-connect"] = Value::array({Value {{"reply", {{"result", Value::object()}}}},
        Value {{"replyTo", "connect"},
            {"reply", {{"result", {{"connectionId", "client_444455556666"}}}}}}});
    MainWindow window(scripted(Value {{"commands", commands}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));

    // The first connect is held until released; the duplicate for chat returns before its lookup.
    auto running = window.ConnectAsync(
        "444455556666", "haslo", QStringLiteral("Dom"), QStringLiteral("files"));
    ASSERT_TRUE(testing::WaitUntil([&] { return count("connect") == 1; }));
    testing::AwaitVoid(window.ConnectAsync(
        "444455556666", "haslo", QStringLiteral("Dom"), QStringLiteral("chat")));
    EXPECT_EQ(count("lookup-device"), 1u) << "the duplicate returned at once";
    ASSERT_TRUE(testing::Await(window.Bridge().CallAsync("release-connect")));
    testing::AwaitVoid(std::move(running));
    ASSERT_EQ(window.SessionWindows().size(), 1u);
    QPointer<RemoteWindow> open = window.SessionWindows().at("client_444455556666");
    // The window opens in the first request's mode.
    EXPECT_EQ(open->Mode(), "files");

    // With the window open no lookup or connect is sent; the window switches to chat and opens its
    // rail's chat tab.
    testing::AwaitVoid(
        window.ConnectAsync("444455556666", "", QStringLiteral("Dom"), QStringLiteral("chat")));
    EXPECT_EQ(count("lookup-device"), 1u);
    EXPECT_EQ(count("connect"), 1u);
    ASSERT_EQ(window.SessionWindows().size(), 1u);
    EXPECT_EQ(window.SessionWindows().begin()->second.data(), open.data());
    EXPECT_EQ(open->Mode(), "chat");
    EXPECT_TRUE(open->RailChatTab());

    // Ended: closed, and the computer is connected anew.
    window.OnCoreEvent(Value {{"type", "session-ended"}, {"connectionId", "client_444455556666"}});
    ASSERT_TRUE(open->Ended());
    testing::AwaitVoid(window.ConnectAsync(
        "444455556666", "haslo", QStringLiteral("Dom"), QStringLiteral("files")));
    EXPECT_EQ(count("connect"), 2u);
    EXPECT_EQ(window.SessionWindows().count("client_444455556666"), 0u);
    EXPECT_EQ(window.SessionWindows().count("client_444455556667"), 1u);
    ASSERT_TRUE(testing::WaitUntil([&] { return open.isNull(); }));
    window.SessionWindows().at("client_444455556667")->EndSession();
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The sign-in dialog's password change: "Zresetuj hasło" shows the change form, its rules are
// checked before anything is sent; the account is signed in first and then the password is
// changed; a refused change leaves the account signed in with the reason in the dialog.
TEST_F(MainWindowScriptedCoreTest, SignInChangesThePasswordInItsThirdMode)
{
    Value commands = Value::object();
    commands["account-restore"] = answer(Value {{"result", nullptr}});
    commands["login"] = answer(Value {{"result", {{"id", "acc-1"}, {"name", "ola"}}}});
    // The first change is refused, the second accepted with a new name.
    commands["profile-change"]
        = Value::array({Value {{"call", 1}, {"reply", {{"error", "INVALID_CREDENTIALS"}}}},
            Value {{"call", 2}, {"reply", {{"result", {{"id", "acc-1"}, {"name", "Ola"}}}}}}});
    MainWindow window(scripted(Value {{"commands", commands}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    QTest::mouseClick(window.AccountButton, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.OpenAuthDialog() != nullptr; }));
    QPointer<QDialog> dialog = window.OpenAuthDialog();
    auto find = [&](const char *name) { return dialog->findChild<QWidget *>(name); };
    auto box = [&](const char *name) { return dialog->findChild<QLineEdit *>(name); };
    auto *submit = dialog->findChild<QPushButton *>("AuthSubmit");
    auto *error = dialog->findChild<QLabel *>("AuthError");
    // Checks what each mode shows: the change mode hides the tabs and shows the new password
    // fields and a back button.
    auto shows = [&](bool change) {
        EXPECT_EQ(find("AuthTabs")->isVisible(), !change);
        EXPECT_EQ(dialog->findChild<QLabel *>("AuthHeading")->text(),
            change ? "Zmiana hasła" : "Zaloguj się");
        EXPECT_EQ(box("NewPassword")->isVisible(), change);
        EXPECT_EQ(box("ConfirmPassword")->isVisible(), change);
        EXPECT_EQ(find("AuthReset")->isVisible(), !change);
        EXPECT_EQ(find("AuthBack")->isVisible(), change);
        EXPECT_EQ(submit->text(), change ? "Zmień hasło" : "Zaloguj się");
    };
    shows(false);
    QTest::mouseClick(dialog->findChild<QPushButton *>("AuthReset"), Qt::LeftButton);
    shows(true);
    bool currentLabel = false;
    for (auto *label : dialog->findChildren<QLabel *>())
        currentLabel = currentLabel || (label->isVisible() && label->text() == "Obecne hasło");
    EXPECT_TRUE(currentLabel);
    QTest::mouseClick(dialog->findChild<QPushButton *>("AuthBack"), Qt::LeftButton);
    shows(false);
    QTest::mouseClick(dialog->findChild<QPushButton *>("AuthReset"), Qt::LeftButton);

    // Fills name, current password, new password and its repeat in that order.
    auto fill = [&](const QString &fresh, const QString &confirm) {
        for (const auto &[name, text] : {std::pair {"Username", QStringLiteral("ola")},
                 std::pair {"Password", QStringLiteral("stare-haslo")},
                 std::pair {"NewPassword", fresh}, std::pair {"ConfirmPassword", confirm}}) {
            box(name)->clear();
            QTest::keyClicks(box(name), text);
        }
    };
    // The new password's rules hold before anything goes out.
    for (const auto &[fresh, confirm] :
        {std::pair {QStringLiteral("krotkie"), QStringLiteral("krotkie")},
            std::pair {QStringLiteral("nowe-haslo-1"), QStringLiteral("nowe-haslo-2")}}) {
        fill(fresh, confirm);
        QTest::mouseClick(submit, Qt::LeftButton);
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(error->text(), "Hasła muszą być takie same i mieć 8–128 znaków.");
    }
    EXPECT_EQ(count("login"), 0u);

    // Valid: the login succeeds, then the change is refused; the account stays signed in, the
    // dialog stays open and all password fields are emptied.
    fill(QStringLiteral("nowe-haslo-1"), QStringLiteral("nowe-haslo-1"));
    QTest::mouseClick(submit, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), CoreException::PublicMessageFor("INVALID_CREDENTIALS"));
    EXPECT_TRUE(window.SignedIn()) << "signed in before the change was refused";
    EXPECT_TRUE(dialog && dialog->isVisible());
    for (const char *name : {"Password", "NewPassword", "ConfirmPassword"})
        EXPECT_TRUE(box(name)->text().isEmpty()) << name;
    // The login carries the current password without registering; the change carries it too, with
    // the new one as "value".
    std::vector<Value> logins, changes;
    for (const Value &frame : requestFrames()) {
        if (frame.value("command", std::string()) == "login")
            logins.push_back(frame);
        if (frame.value("command", std::string()) == "profile-change")
            changes.push_back(frame);
    }
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["name"], "ola");
    EXPECT_EQ(logins[0]["password"], "stare-haslo");
    EXPECT_EQ(logins[0]["register"], false);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["name"], "ola");
    EXPECT_EQ(changes[0]["password"], "stare-haslo");
    EXPECT_EQ(changes[0]["value"], "nowe-haslo-1");

    // The second change succeeds: the dialog closes and the name comes from the reply.
    fill(QStringLiteral("nowe-haslo-1"), QStringLiteral("nowe-haslo-1"));
    QTest::mouseClick(submit, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.OpenAuthDialog() == nullptr; }));
    EXPECT_EQ(count("profile-change"), 2u);
    EXPECT_EQ(window.AccountName->text(), "Ola");
    ASSERT_TRUE(
        testing::WaitUntil([&] { return window.NoticeText->text() == "Zmieniono hasło."; }));
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The account settings form: unchanged, it sends nothing and still says it saved; differing new
// passwords send nothing; a change sends the name and both passwords, keeps the window's role
// and reloads the computers; Cancel does nothing.
TEST_F(MainWindowScriptedCoreTest, AccountSettingsFormSavesOnlyAChange)
{
    Value commands = Value::object();
    commands["account-restore"]
        = answer(Value {{"result", {{"id", "acc-1"}, {"name", "ola"}, {"role", "member"}}}});
    commands["profile-change"] = answer(Value {{"result", {{"id", "acc-1"}, {"name", "Ola K"}}}});
    MainWindow window(scripted(Value {{"commands", commands}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    ASSERT_TRUE(window.SignedIn());
    struct Case
    {
        const char *what;
        QString name, current, fresh, repeat;
        bool confirm;
        bool sends;
        const char *notice;
    };
    // Traces: unchanged sends nothing yet confirms; differing passwords send nothing; cancel sends
    // nothing and shows nothing; a change sends once.
    const Case cases[] = {
        {"unchanged", "ola", "", "", "", true, false, "Zapisano ustawienia konta."},
        {"passwords differ", "ola", "stare", "nowe-1", "nowe-2", true, false,
            "Hasła muszą być takie same."},
        {"cancelled", "Ola K", "stare", "nowe-1", "nowe-1", false, false, ""},
        {"changed", "Ola K", "stare", "nowe-1", "nowe-1", true, true, "Zapisano ustawienia konta."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        window.Notice->hide();
        window.NoticeText->clear();
        // The contacts count before the case, to see whether a change reloads the computers.
        const std::size_t contacts = count("contacts");
        QTest::mouseClick(window.AccountButton, Qt::LeftButton);
        ASSERT_NE(window.AccountMenu(), nullptr);
        window.AccountMenu()->hide();
        window.AccountMenu()->findChild<QAction *>("AccountSettingsItem")->trigger();
        QDialog *form = openForm(QStringLiteral("Ustawienia konta"));
        ASSERT_NE(form, nullptr);
        // Four fields: the name, then three passwords, all masked.
        auto boxes = form->findChildren<QLineEdit *>();
        ASSERT_EQ(boxes.size(), 4);
        EXPECT_EQ(boxes[0]->text(), "ola") << "the account's name";
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(boxes[i]->echoMode(), QLineEdit::Password);
        const QString typed[] = {c.name, c.current, c.fresh, c.repeat};
        for (int i = 0; i < 4; ++i) {
            boxes[i]->clear();
            QTest::keyClicks(boxes[i], typed[i]);
        }
        // Guarded pointers, because the form may already be deleted; a deleted field counts as
        // cleared.
        std::vector<QPointer<QLineEdit>> secrets {boxes[1], boxes[2], boxes[3]};
        auto *confirm = form->findChild<QPushButton *>(QStringLiteral("FormConfirm"));
        EXPECT_EQ(confirm->text(), "Zapisz");
        QTest::mouseClick(
            c.confirm ? confirm : form->findChild<QPushButton *>(QStringLiteral("FormCancel")),
            Qt::LeftButton);
        // Waits for the expected notice, or briefly when a cancel shows none.
        if (c.notice[0])
            ASSERT_TRUE(testing::WaitUntil(
                [&] { return window.NoticeText->text() == QString::fromUtf8(c.notice); }));
        else
            QTest::qWait(100);
        for (const auto &secret : secrets)
            EXPECT_TRUE(!secret || secret->text().isEmpty());
        EXPECT_EQ(count("profile-change"), c.sends ? 1u : 0u);
        if (!c.sends) {
            EXPECT_EQ(window.AccountName->text(), "ola");
            continue;
        }
        const auto frames = requestFrames();
        // The last change frame carries the new name, the current password and the new one.
        const Value sent = *std::find_if(frames.rbegin(), frames.rend(),
            [](const Value &f) { return f.value("command", std::string()) == "profile-change"; });
        EXPECT_EQ(sent["name"], "Ola K");
        EXPECT_EQ(sent["password"], "stare");
        EXPECT_EQ(sent["value"], "nowe-1");
        EXPECT_EQ(window.AccountName->text(), "Ola K");
        EXPECT_EQ(window.Role(), "member") << "the reply has no role: the window's is kept";
        EXPECT_EQ(window.RoleLabel(), "Member");
        EXPECT_GT(count("contacts"), contacts) << "the computers are loaded again";
    }
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// An account that ends while sessions are open ends them all and forgets their pictures.
TEST_F(MainWindowScriptedCoreTest, TheAccountsEndEndsItsSessionsAndForgetsThePictures)
{
    Value commands = Value::object();
    commands["account-restore"]
        = answer(Value {{"result", {{"id", "acc-1"}, {"name", "ola"}, {"role", "admin"}}}});
    commands["connect"] = Value::array(
        {Value {{"call", 1}, {"reply", {{"result", {{"connectionId", "client_111122223333"}}}}}},
            Value {
                {"call", 2}, {"reply", {{"result", {{"connectionId", "client_444455556666"}}}}}}});
    MainWindow window(scripted(Value {{"commands", commands}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
    ASSERT_TRUE(window.SignedIn());
    connectFromTheCard(window);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.SessionWindows().size() == 1; }));
    // A second session for files, so two windows are open when the account ends.
    testing::AwaitVoid(window.ConnectAsync(
        "444455556666", "haslo", QStringLiteral("Dom"), QStringLiteral("files")));
    ASSERT_EQ(window.SessionWindows().size(), 2u);
    QPointer<RemoteWindow> first = window.SessionWindows().at("client_111122223333");
    window.OnCoreEvent(Value {{"type", "native"}, {"connectionId", "client_111122223333"},
        {"message", {{"type", "onHostConnected"}}}});
    auto section = testbed::SharedFrameWriter::Create(64, 36);
    ASSERT_TRUE(section);
    ASSERT_TRUE((*section)->publish(testbed::RenderSyntheticPicture(64, 36, 1), 1));
    window.OnCoreEvent(Value {{"type", "native"}, {"connectionId", "client_111122223333"},
        {"message", {{"type", "videoFrameReady"}, {"sharedMemoryName", (*section)->name()}}}});
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.Preview("111122223333").isNull(); }));

    // The expiry closes both sessions and drops the preview of the first.
    window.OnCoreEvent(Value {{"type", "account-expired"}, {"account_id", "acc-1"}});
    EXPECT_FALSE(window.SignedIn());
    EXPECT_TRUE(window.SessionWindows().empty());
    EXPECT_TRUE(window.Preview("111122223333").isNull());
    EXPECT_TRUE(testing::WaitUntil([&] { return first.isNull(); }));
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

} // namespace
} // namespace desktop
