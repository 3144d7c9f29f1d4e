// The main window's host card, statistics page and updates, against the scripted core where a
// reply must come on cue and against the real core and testbed where it can.

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/main/main_window.h"
#include "desktop/main/main_window_test_support.h"
#include "desktop/main/statistics_charts.h"
#include "desktop/session/remote_window.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "internal/base/clock.h"
#include "internal/platform/test_env.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>

#include <algorithm>
#include <future>
#include <unistd.h>

namespace desktop {
namespace {

using Value = base::json::Value;

// The open confirmation dialog, once it is there.
QDialog *confirmDialog()
{
    // Polls the top-level widgets until a visible one named ConfirmDialog appears. If the wait
    // ends first, found stays null.
    QDialog *found = nullptr;
    testing::WaitUntil([&] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (top->objectName() == "ConfirmDialog" && top->isVisible())
                found = static_cast<QDialog *>(top);
        }
        return found != nullptr;
    });
    return found;
}

// Answers the open confirmation with its "Tak" or "Nie" button; false when none opened.
bool answerConfirmation(bool yes)
{
    // Finds the button by its text, so it relies on the Polish interface that SetUp selects.
    QDialog *dialog = confirmDialog();
    if (!dialog)
        return false;
    for (auto *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == (yes ? "Tak" : "Nie")) {
            QTest::mouseClick(button, Qt::LeftButton);
            return true;
        }
    }
    return false;
}

// Saves a PNG only when HALCYRA_SCREENSHOT_DIR is set; otherwise the call does nothing, so the
// tests run the same either way.
void screenshot(QWidget &widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        EXPECT_TRUE(widget.grab().save(folder + "/" + name + ".png", "PNG"));
    }
}

class HostCardTest : public ::testing::Test
{
protected:
    // Each test starts from default preferences in Polish, the language of every expected text
    // below. A link named as the core, pointing at the fake-core program, is placed in m_base;
    // scripted() points a window's bridge at that folder.
    void SetUp() override
    {
        DesktopPreferences::ResetForTesting();
        DesktopPreferences::Current().Language = "pl";
        ASSERT_EQ(::symlink((testing::BinDir() + "/fake-core").c_str(),
                      (m_base.path().toStdString() + "/halcyra-core").c_str()),
            0);
    }
    void TearDown() override
    {
        // What the window's end canceled (a copy's feedback) resumes from the event loop and
        // lets its timer go later: both run before the test ends.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        StatisticsCharts::SetNowForTesting(nullptr);
        // Some tests install the application's styles; the next test starts without them.
        Appearance::ResetForTesting();
        DesktopPreferences::ResetForTesting();
    }

    static MainWindow::Options offline() { return testing::OfflineWindowOptions(); }
    // A window whose core is the scripted stand-in; it notes every request for requests().
    MainWindow::Options scripted(
        Value commands, Value defaults = "echo", Value more = Value::object())
    {
        // The scripted core reads its script from HALCYRA_FAKE_CORE. The script holds replies per
        // command, the default for any other command, and the log file where each request is
        // noted.
        Value script = std::move(more);
        script["commands"] = std::move(commands);
        script["default"] = std::move(defaults);
        script["log"] = m_log;
        m_env.set("HALCYRA_FAKE_CORE", base::json::Encode(script));
        MainWindow::Options o;
        o.server = "http://127.0.0.1:9";
        o.bridge.baseDir = m_base.path().toStdString();
        // A one-hour interval keeps the timer from polling during a test, so polls come only from
        // start-up and from explicit PollAsync calls.
        o.pollInterval = std::chrono::hours(1);
        // The shutdown hook records the exit code instead of ending the process; the update tests
        // compare the record with {0}.
        o.shutdown = [this](int code) { m_shutdowns.push_back(code); };
        return o;
    }
    // A script entry is a list of replies. answer() gives a one-element list; host() gives one
    // whose result is the given host state.
    static Value answer(Value reply) { return Value::array({Value {{"reply", std::move(reply)}}}); }
    static Value host(Value state) { return answer(Value {{"result", std::move(state)}}); }
    std::vector<Value> requestFrames() const { return testing::ScriptedRequestFrames(m_log); }
    // The commands so far, a host action as "host-action:<name>".
    std::vector<std::string> requests() const { return testing::ScriptedRequests(m_log); }
    // Counts exact names, such as "host-action:install".
    std::size_t count(const std::string &command) const
    {
        const auto all = requests();
        return std::size_t(std::count(all.begin(), all.end(), command));
    }
    // The requests from the given one on, without the polls' own.
    std::vector<std::string> requestsAfter(std::size_t first) const
    {
        auto all = requests();
        // The start is clamped to the list's size, so an index past the end gives an empty list.
        return {all.begin() + std::ptrdiff_t(std::min(first, all.size())), all.end()};
    }
    // The last request frame of a command (named as requests() names it), or null.
    const Value *lastFrame(const std::string &command) const
    {
        // The frame is kept in a static so the returned pointer stays valid after return. Each
        // call overwrites it, so a pointer holds only until the next lastFrame call. Frames and
        // names are paired by position, and the last match wins.
        static Value kept;
        const auto frames = requestFrames();
        const auto names = requests();
        kept = Value();
        for (std::size_t i = 0; i < frames.size() && i < names.size(); ++i) {
            if (names[i] == command)
                kept = frames[i];
        }
        return kept.is_null() ? nullptr : &kept;
    }
    // The start-up is over: the first poll has ended and the core has logged the update check
    // that poll sends last, so counts taken from here on see only what the test caused.
    void started(MainWindow &window)
    {
        ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
        ASSERT_TRUE(testing::WaitUntil([&] { return count("update-check") >= 1; }));
    }
    // A session window opened from the connect card.
    static void openSession(MainWindow &window)
    {
        // Types the twelve digits with spaces, then the password, pressing Return in each field.
        // The scripted "connect" answer then opens exactly one session window.
        window.ConnectId->setText("1111 2222 3333");
        QTest::keyClick(window.ConnectId, Qt::Key_Return);
        ASSERT_TRUE(testing::WaitUntil([&] { return window.ConnectPasswordPanel->isVisible(); }));
        QTest::keyClicks(window.ConnectPassword, "haslo-1234");
        QTest::keyClick(window.ConnectPassword, Qt::Key_Return);
        ASSERT_TRUE(testing::WaitUntil([&] { return window.SessionWindows().size() == 1; }));
    }

    testing::PrivateHome m_home;
    QTemporaryDir m_base;
    std::string m_log = m_base.path().toStdString() + "/requests.log";
    platform::ScopedEnv m_env;
    std::vector<int> m_shutdowns;
};

// ---- This computer ----------------------------------------------------------------------------

TEST_F(HostCardTest, ApplyHostWritesTheCardFromEachState)
{
    MainWindow window(offline());
    // Eight bullets (U+2022) are the text the card shows for a password it hides.
    const QString bullets(8, QChar(0x2022));
    // One row per host state: the expected online text, ID and password text, then whether each
    // control is enabled or shown, and whether the random-mode button is selected (the permanent
    // one must be the opposite).
    struct Case
    {
        const char *name;
        Value state;
        QString online, id, password;
        bool copyId, copyPassword, modeSwitch, modeHint, saveName, disconnect, badge,
            randomSelected;
    };
    // full has every capability on; each variant below changes one field of it.
    const Value full = {{"id", "123456789012"}, {"name", "Biuro"}, {"online", true},
        {"manage", true}, {"random_password", "Abc23xyz"}, {"has_permanent_password", true},
        {"password_modes_supported", true}, {"service", true}};
    Value paused = full;
    paused["paused"] = true;
    Value unmanaged = full;
    unmanaged["manage"] = false;
    Value permanent = full;
    permanent.erase("random_password");
    permanent["password_mode"] = "permanent";
    Value shortId = full;
    shortId["id"] = "12345678901";
    Value noModes = full;
    noModes["password_modes_supported"] = false;
    Value connected = full;
    connected["connected"] = true;
    // "123456789012" shows as "1234 5678 9012", while the 11-digit "12345678901" is shown as it
    // is, with copying disabled. The empty state shows an em dash and the bullets.
    const Case cases[] = {
        {"online and managed", full, "Online", "1234 5678 9012", "Abc23xyz", true, true, true,
            false, true, false, true, true},
        {"paused stays grey while online", paused, "Wstrzymany", "1234 5678 9012", "Abc23xyz", true,
            true, true, false, true, false, true, true},
        {"without manage", unmanaged, "Online", "1234 5678 9012", "Abc23xyz", true, false, false,
            false, false, false, true, true},
        {"permanent password", permanent, "Online", "1234 5678 9012", bullets, true, false, true,
            false, true, false, true, false},
        {"an 11-digit ID", shortId, "Online", "12345678901", "Abc23xyz", false, true, true, false,
            true, false, true, true},
        {"service without mode switching", noModes, "Online", "1234 5678 9012", "Abc23xyz", true,
            true, false, true, true, false, true, true},
        {"someone connected", connected, "Online", "1234 5678 9012", "Abc23xyz", true, true, true,
            false, true, true, false, true},
        {"empty state", Value::object(), "Offline", QString(QChar(0x2014)), bullets, false, false,
            false, false, false, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        window.ApplyHostState(c.state);
        EXPECT_EQ(window.HostOnline->text(), c.online);
        EXPECT_EQ(window.HostId->text(), c.id);
        EXPECT_EQ(window.HostPassword->text(), c.password);
        EXPECT_EQ(window.PasswordLabel->text(), "Hasło");
        EXPECT_EQ(window.CopyIdButton->isEnabled(), c.copyId);
        EXPECT_EQ(!window.CopyPasswordButton->isHidden(), c.copyPassword);
        EXPECT_EQ(!window.RandomPasswordButton->isHidden(), c.copyPassword);
        EXPECT_EQ(!window.PasswordModeSwitch->isHidden(), c.modeSwitch);
        EXPECT_EQ(!window.PasswordModeHint->isHidden(), c.modeHint);
        EXPECT_EQ(window.SaveHostNameButton->isEnabled(), c.saveName);
        EXPECT_EQ(window.AutostartBox->isEnabled(), c.saveName);
        EXPECT_EQ(!window.HostDisconnect->isHidden(), c.disconnect);
        EXPECT_EQ(!window.HostBadge->isHidden(), c.badge);
        EXPECT_EQ(
            AppStyles::Classes(window.RandomModeButton).contains("selected"), c.randomSelected);
        EXPECT_EQ(
            AppStyles::Classes(window.PermanentModeButton).contains("selected"), !c.randomSelected);
    }
    // The badge is green only online and not paused.
    window.ApplyHostState(full);
    EXPECT_TRUE(window.HostOnline->styleSheet().contains("#247044"));
    window.ApplyHostState(paused);
    EXPECT_TRUE(window.HostOnline->styleSheet().contains("#657a8d"));

    // Forms get this computer only with a 12-digit ID; a permanent password is not given out.
    QLineEdit name, id, password;
    window.ApplyHostState(shortId);
    // With the 11-digit ID the form's ID field stays empty.
    window.FillThisComputer(&name, &id, &password);
    EXPECT_TRUE(id.text().isEmpty());
    window.ApplyHostState(full);
    window.FillThisComputer(&name, &id, &password);
    EXPECT_EQ(name.text(), "Biuro");
    EXPECT_EQ(id.text(), "1234 5678 9012");
    EXPECT_EQ(password.text(), "Abc23xyz");
    window.ApplyHostState(permanent);
    window.FillThisComputer(&name, &id, &password);
    EXPECT_TRUE(password.text().isEmpty());
}

// A growing "show" brings the window forward once, on the settings page when asked.
TEST_F(HostCardTest, ShowCounterBringsTheWindowForwardOnce)
{
    MainWindow window(offline());
    // The counter is applied before hiding, so the second 2 is not new and the window stays
    // hidden. 3 is new and opens the window, on the settings page because "settings" is set.
    window.ApplyHostState(Value {{"show", 2}});
    window.HideToTray();
    window.ApplyHostState(Value {{"show", 2}});
    EXPECT_FALSE(window.isVisible()) << "the same counter again does nothing";
    window.ApplyHostState(Value {{"show", 3}, {"settings", true}});
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.CurrentPage(), "settings");
    window.HideToTray();
    window.ApplyHostState(Value {{"show", 3}});
    EXPECT_FALSE(window.isVisible());
}

TEST_F(HostCardTest, PermanentPasswordEditorFollowsTheHostAndTheEditingState)
{
    MainWindow window(offline());
    // With manage and no permanent password, the editor is open for setting one. The confirmation
    // row is hidden until a password is generated.
    window.ApplyHostState(Value {{"manage", true}});
    EXPECT_EQ(window.PermanentPasswordStatus->text(), "Własne hasło");
    EXPECT_EQ(window.SavePermanentPassword->text(), "Ustaw własne hasło");
    EXPECT_FALSE(window.PermanentPasswordEditor->isHidden());
    EXPECT_TRUE(window.PermanentPasswordConfirmation->isHidden());
    EXPECT_EQ(window.HostPermanentPassword->placeholderText(), "8–128 znaków");

    // The generator fills both fields with the same 20 characters.
    QTest::mouseClick(window.GeneratePermanentPasswordButton, Qt::LeftButton);
    const QString generated = window.HostPermanentPassword->text();
    EXPECT_EQ(generated.size(), 20);
    EXPECT_EQ(window.HostPermanentConfirm->text(), generated);
    EXPECT_FALSE(window.PermanentPasswordConfirmation->isHidden());
    EXPECT_EQ(window.HostPermanentPassword->echoMode(), QLineEdit::Password);
    // One reveal button switches both fields: the second click hides the confirmation field as
    // well.
    QTest::mouseClick(window.RevealPermanentPasswordButton, Qt::LeftButton);
    EXPECT_EQ(window.HostPermanentPassword->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(window.RevealPermanentPasswordButton->toolTip(), "Ukryj hasło");
    QTest::mouseClick(window.RevealPermanentPasswordButton, Qt::LeftButton);
    EXPECT_EQ(window.HostPermanentConfirm->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window.RevealPermanentPasswordButton->toolTip(), "Pokaż hasło");
    window.HostPermanentPassword->clear();
    EXPECT_TRUE(window.HostPermanentConfirm->text().isEmpty()) << "the confirmation goes with it";

    // With a password set, the editor folds away behind "Zmień hasło". Clicking it reopens the
    // editor in change mode, and a second click cancels.
    window.ApplyHostState(Value {{"manage", true}, {"has_permanent_password", true}});
    EXPECT_EQ(window.PermanentPasswordStatus->text(), "Własne hasło jest ustawione");
    EXPECT_TRUE(window.PermanentPasswordEditor->isHidden());
    EXPECT_EQ(window.ChangePermanentPassword->text(), "Zmień hasło");
    QTest::mouseClick(window.ChangePermanentPassword, Qt::LeftButton);
    EXPECT_EQ(window.PermanentPasswordStatus->text(), "Zmień własne hasło");
    EXPECT_EQ(window.ChangePermanentPassword->text(), "Anuluj");
    EXPECT_EQ(window.SavePermanentPassword->text(), "Zapisz nowe hasło");
    EXPECT_EQ(window.HostPermanentPassword->placeholderText(), "Nowe hasło (8–128 znaków)");
    window.HostPermanentPassword->setText("typed-password");
    QTest::mouseClick(window.ChangePermanentPassword, Qt::LeftButton);
    EXPECT_TRUE(window.HostPermanentPassword->text().isEmpty()) << "cancel empties the fields";

    // Without manage, both change and removal are disabled.
    window.ApplyHostState(Value {{"has_permanent_password", true}});
    EXPECT_FALSE(window.ChangePermanentPassword->isEnabled()) << "without manage";
    EXPECT_FALSE(window.RemovePermanentPassword->isEnabled());
}

// Each control sends its one host action; what ApplyHost writes sends nothing.
TEST_F(HostCardTest, HandlersSendTheirHostActions)
{
    // pointer_supported makes the remote-mouse box available. Every host action answers with this
    // same state.
    const Value state = {{"id", "123456789012"}, {"manage", true}, {"random_password", "Abc23xyz"},
        {"connected", true}, {"pointer_supported", true}, {"has_permanent_password", false},
        {"password_modes_supported", true}};
    MainWindow window(scripted(Value {{"account-restore", answer({{"result", nullptr}})},
        {"host-status", host(state)}, {"host-action", host(state)}}));
    started(window);
    window.SelectPage("settings", "Ustawienia");
    // first marks where the test's own requests start, after start-up.
    const std::size_t first = requests().size();

    // Five clicks, five host actions in this order; each mode button sends its own password-mode
    // request.
    QTest::mouseClick(window.RandomPasswordButton, Qt::LeftButton);
    QTest::mouseClick(window.HostDisconnect, Qt::LeftButton);
    QTest::mouseClick(window.RandomModeButton, Qt::LeftButton);
    QTest::mouseClick(window.PermanentModeButton, Qt::LeftButton);
    window.HostNameInput->setText("Nowa nazwa");
    QTest::mouseClick(window.SaveHostNameButton, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return requests().size() >= first + 5; }));
    ASSERT_FALSE(window.HostRemoteMouseBlock->isHidden());
    QTest::mouseClick(window.HostRemoteMouseBlock, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return count("host-action:pointer-remote") == 1; }));
    EXPECT_EQ((*lastFrame("host-action:pointer-remote"))["value"], "on");
    // The state says "not blocked": applying it unchecks the box without a request.
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.HostRemoteMouseBlock->isChecked(); }));
    // A poll afterwards sends host-status, contacts and presence, and, as the expected list shows,
    // no second pointer-remote.
    testing::AwaitVoid(window.PollAsync());
    EXPECT_EQ(count("host-action:pointer-remote"), 1u);

    EXPECT_EQ(requestsAfter(first),
        (std::vector<std::string> {"host-action:password-random", "host-action:disconnect",
            "host-action:password-mode", "host-action:password-mode", "host-action:name",
            "host-action:pointer-remote", "host-status", "contacts", "presence"}));
    EXPECT_EQ((*lastFrame("host-action:name"))["value"], "Nowa nazwa");

    // The permanent password: empty does nothing, a mismatch only tells, a match is sent.
    const std::size_t before = requests().size();
    // Both fields empty: this click sends nothing. The count is compared only after the mismatch
    // below.
    QTest::mouseClick(window.SavePermanentPassword, Qt::LeftButton);
    window.HostPermanentPassword->setText("haslo-123");
    window.HostPermanentConfirm->setText("haslo-124");
    QTest::mouseClick(window.SavePermanentPassword, Qt::LeftButton);
    EXPECT_EQ(window.NoticeText->text(), "Hasła muszą być takie same.");
    // The short wait gives a wrongly sent request time to reach the log before the count is
    // compared.
    QTest::qWait(100);
    EXPECT_EQ(requests().size(), before);
    window.HostPermanentConfirm->setText("haslo-123");
    // Return in the confirmation field saves just as the button does.
    QTest::keyClick(window.HostPermanentConfirm, Qt::Key_Return);
    ASSERT_TRUE(testing::WaitUntil([&] { return count("host-action:password") == 1; }));
    EXPECT_EQ((*lastFrame("host-action:password"))["value"], "haslo-123");
    ASSERT_TRUE(testing::WaitUntil([&] { return window.HostPermanentPassword->text().isEmpty(); }));
    EXPECT_EQ(window.NoticeText->text(), "Zapisano własne hasło.");
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A failed action shows the banner with the code's text, a notice, and keeps the card.
TEST_F(HostCardTest, FailedActionShowsTheBannerAndKeepsTheState)
{
    const Value state = {{"id", "123456789012"}, {"manage", true}, {"random_password", "Abc23xyz"}};
    // The first host action fails with STORAGE_ERROR; a second one would succeed, but only the
    // first is used here.
    MainWindow window(scripted(
        Value {{"account-restore", answer({{"result", nullptr}})}, {"host-status", host(state)},
            {"host-action",
                Value::array({Value {{"call", 1}, {"reply", {{"error", "STORAGE_ERROR"}}}},
                    Value {{"call", 2}, {"reply", {{"result", state}}}}})}}));
    started(window);
    QTest::mouseClick(window.RandomPasswordButton, Qt::LeftButton);
    // The failure shows the startup-problem banner with a non-empty text and a notice, while the
    // card keeps the password of the last good state.
    ASSERT_TRUE(testing::WaitUntil([&] { return window.HostStartupProblem->isVisible(); }));
    EXPECT_FALSE(window.HostStartupText->text().isEmpty());
    EXPECT_TRUE(window.Notice->isVisible());
    EXPECT_EQ(window.HostPassword->text(), "Abc23xyz");
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Start with the system: a portable host installs first (the install request carries only
// its name) and then turns autostart on; unchecking only turns it off.
TEST_F(HostCardTest, AutostartInstallsAPortableHostFirst)
{
    // The host answers as portable until the install; the install's answer is the installed state
    // with autostart on.
    const Value portable = {{"id", "123456789012"}, {"manage", true}, {"service", false}};
    const Value installed
        = {{"id", "123456789012"}, {"manage", true}, {"service", true}, {"autostart", true}};
    MainWindow window(scripted(Value {{"account-restore", answer({{"result", nullptr}})},
        {"host-status", host(portable)}, {"host-action", host(installed)}}));
    started(window);
    window.SelectPage("settings", "Ustawienia");
    const std::size_t first = requests().size();
    QTest::mouseClick(window.AutostartBox, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return count("host-action:autostart") == 1; }));
    // The second host-status is the single poll after the actions; the first came from start-up.
    ASSERT_TRUE(testing::WaitUntil([&] { return count("host-status") == 2; }));
    ASSERT_TRUE(testing::WaitUntil([&] { return window.AutostartBox->isEnabled(); }));
    EXPECT_TRUE(window.InstallDesktopButton->isEnabled());
    const auto sent = requestsAfter(first);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "host-action:install");
    EXPECT_EQ(sent[1], "host-action:autostart");
    EXPECT_EQ(sent[2], "host-status") << "one poll cycle at the end";
    const Value *install = lastFrame("host-action:install");
    // The install frame carries no value; its dump goes into the failure message.
    EXPECT_FALSE(install->contains("value")) << install->dump();
    EXPECT_EQ((*lastFrame("host-action:autostart"))["value"], "on");
    EXPECT_EQ(window.NoticeText->text(),
        "Aplikacja została zainstalowana. ID i hasło zostały zachowane.");

    // Not installed for all users under the program files folder: unchecking sends "off".
    window.ApplyHostState(Value {{"manage", true}, {"service", false}, {"autostart", true}});
    // With service false again the box starts checked, and a click unchecks it: only "off" is
    // sent, with no second install.
    QTest::mouseClick(window.AutostartBox, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return count("host-action:autostart") == 2; }));
    EXPECT_EQ((*lastFrame("host-action:autostart"))["value"], "off");
    EXPECT_EQ(count("host-action:install"), 1u);
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Quitting ends the poll under way (the core's end fails its call) before it returns, so the
// window may go at once: nothing of it resumes on the deleted window afterwards.
TEST_F(HostCardTest, QuitLetsThePollUnderWayEndFirst)
{
    const Value state = {{"id", "123456789012"}, {"manage", true}};
    // The window's first poll learns the contacts' presence; the next one's is never answered.
    // The core stays after its input ends, so the bridge ends it after a short wait and only
    // then cancels the calls under way.
    const Value presence
        = Value::array({Value {{"reply", {{"result", Value::object()}}}, {"call", 1}}});
    MainWindow::Options options
        = scripted(Value {{"account-restore", answer({{"result", nullptr}})},
                       {"host-status", host(state)}, {"presence", presence}},
            "echo", Value {{"onEnd", "ignore"}});
    // exitWait sets the bridge's wait for the core to end to 200 ms.
    options.bridge.exitWait = std::chrono::milliseconds(200);
    auto window = std::make_unique<MainWindow>(options);
    started(*window);
    // The second poll's presence request is never answered, so that poll is still under way when
    // the quit starts.
    window->PollAsync();
    ASSERT_TRUE(testing::WaitUntil([&] { return count("presence") == 2; }));
    // One round of events at a time, so nothing queued meanwhile runs before the quit is seen
    // to end: the window goes as soon as the quit has returned.
    auto quit = std::make_shared<std::optional<bool>>();
    // RunInto stores the quit's result in quit when the coroutine finishes; the loop below runs
    // events until then.
    auto quitting = testing::detail::RunInto(window->QuitAsync(false), quit);
    while (!quit->has_value())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_TRUE(**quit);
    // The window is destroyed right after the quit returned true, before anything queued meanwhile
    // has run.
    window.reset();
    // What is still queued runs now; the sanitized build reports any use of the window.
    QCoreApplication::sendPostedEvents();
}

// The install button shows only for a portable host with the installer beside the application.
TEST_F(HostCardTest, InstallButtonNeedsTheInstallerAndNoService)
{
    MainWindow window(offline());
    // The default base folder holds no installer, so even a portable host hides the button.
    window.ApplyHostState(Value {{"service", false}});
    EXPECT_TRUE(window.InstallDesktopButton->isHidden()) << "no installer";
    QTemporaryDir folder;
    MainWindow::Options options = offline();
    options.bridge.baseDir = folder.path().toStdString();
    ASSERT_TRUE(QDir(folder.path()).mkpath("agent"));
    // The installer is looked for at agent/halcyra-install under the base folder; a two-line
    // script is enough here.
    testing::WriteFile(folder.path().toStdString() + "/agent/halcyra-install", "#!/bin/sh\n");
    MainWindow beside(options);
    beside.ApplyHostState(Value {{"service", false}});
    EXPECT_FALSE(beside.InstallDesktopButton->isHidden());
    // With service true the button hides again, even with the installer present.
    beside.ApplyHostState(Value {{"service", true}});
    EXPECT_TRUE(beside.InstallDesktopButton->isHidden());
}

// With a session window open the installation asks first; "Nie" sends nothing, "Tak" ends the
// session and installs.
TEST_F(HostCardTest, InstallAsksWhileASessionWindowIsOpen)
{
    MainWindow window(scripted(Value {{"account-restore", answer({{"result", nullptr}})},
        {"host-status", host(Value {{"manage", true}})},
        {"connect", answer({{"result", {{"connectionId", "client_000000000007"}}}})}}));
    started(window);
    openSession(window);
    const std::size_t first = requests().size();
    // Declined first: no request is sent and the session window stays open.
    window.InstallDesktopAsync(false);
    ASSERT_TRUE(answerConfirmation(false));
    QTest::qWait(100);
    EXPECT_EQ(requests().size(), first) << "declined: nothing sent";
    EXPECT_EQ(window.SessionWindows().size(), 1u);

    // Accepted the second time: the session's disconnect goes first, then the install.
    window.InstallDesktopAsync(false);
    ASSERT_TRUE(answerConfirmation(true));
    ASSERT_TRUE(testing::WaitUntil([&] { return count("host-action:install") == 1; }));
    const auto sent = requestsAfter(first);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "disconnect") << "the session ends before the installation";
    EXPECT_EQ(sent[1], "host-action:install");
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A window deleted while one of its calls has been answered but the continuation is still
// queued: the continuation runs after the window is gone and must leave it alone. The core
// answers the held request only when a later one comes, so by then the held request's own
// write is done too, and it says so with an event that the reader thread sees while the event
// loop stands still.
TEST_F(HostCardTest, AWindowDeletedBeforeItsAnswerResumesIsLeftAlone)
{
    const Value state = {{"id", "123456789012"}, {"manage", true}};
    const Value member = {{"id", "m"}, {"name", "M"}, {"role", "member"}};
    struct Case
    {
        const char *name;
        Value account; // the restored account, null when signed out
        const char *command; // the held request's command
        const char *noted; // the same as requests() names it
        Value answer; // the held request's answer
        std::function<void(MainWindow &)> start;
    };
    // One case per path that awaits a core call. Each case's start begins the call that the core
    // then holds.
    const Case cases[] = {
        {"installing", nullptr, "host-action", "host-action:install", {{"result", state}},
            [](MainWindow &window) { window.InstallDesktopAsync(false); }},
        {"polling", nullptr, "host-status", "host-status", {{"result", state}},
            [](MainWindow &window) { window.PollAsync(); }},
        {"connecting from the directory", nullptr, "lookup-device", "lookup-device",
            {{"result", Value::object()}},
            [](MainWindow &window) {
                window.ConnectAsync("111122223333", "", "Biuro", "desktop", nullptr);
            }},
        {"signing out", member, "logout", "logout", {{"result", nullptr}},
            [](MainWindow &window) {
                QTest::mouseClick(window.AccountButton, Qt::LeftButton);
                ASSERT_NE(window.AccountMenu(), nullptr);
                window.AccountMenu()->hide();
                window.AccountMenu()->findChild<QAction *>("LogoutItem")->trigger();
            }},
        {"quitting", nullptr, "host-action", "host-action:quit", {{"result", state}},
            [](MainWindow &window) { window.QuitAsync(false); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty log, so requests() sees only this window's requests.
        QFile::remove(QString::fromStdString(m_log));
        // The first poll's host status is answered; the held command is not, until asked.
        Value commands = {{"account-restore", answer({{"result", c.account}})},
            {"host-status", Value::array({Value {{"reply", {{"result", state}}}, {"call", 1}}})},
            {"answer-held",
                Value::array({Value {{"reply", c.answer}, {"replyTo", c.command}},
                    Value {{"event", {{"type", "held-answered"}}}}})}};
        // An empty reply list leaves the held command unanswered. host-status answers only its
        // call 1, so in the polling case the case's own poll, call 2, is the one held.
        if (std::string(c.command) != "host-status")
            commands[c.command] = Value::array();
        auto window = std::make_unique<MainWindow>(scripted(commands));
        started(*window);
        auto answered = std::make_shared<std::promise<void>>();
        auto seen = answered->get_future();
        // The promise lets the test block without running the event loop: the held answer arrives,
        // but its continuation stays queued.
        window->Bridge().Event([answered](const Value &frame) {
            if (frame.value("type", std::string()) == "held-answered")
                answered->set_value();
        });

        c.start(*window);
        // answer-held makes the core send the held reply and then the held-answered event.
        auto asking = window->Bridge().CallAsync("answer-held");
        ASSERT_EQ(seen.wait_for(testing::DefaultWaitLimit()), std::future_status::ready);
        const auto sent = requests();
        ASSERT_GE(sent.size(), 2u);
        // The held request is the second to last noted; the last is answer-held itself.
        EXPECT_EQ(sent[sent.size() - 2], c.noted);
        window.reset();
        // The held answer's continuation runs now; the sanitized build reports any use of the
        // deleted window.
        QCoreApplication::sendPostedEvents();
    }
}

// ---- Statistics -------------------------------------------------------------------------------

Value statisticsResult(std::int64_t now)
{
    // live has run 754 s (12 min 34 s) over relay, with 2048 and 1024 bytes. web is a web client
    // with no byte counts. ended finished an hour ago after an hour. notEnded has ended 0, which
    // the page leaves out of its history.
    const Value live = {{"client_id", "client_1"}, {"username", "ola"}, {"device_name", "Biuro"},
        {"started", now - 754}, {"route", "relay"}, {"received_bytes", 2048}, {"sent_bytes", 1024}};
    const Value web = {{"client_id", "webclient_2"}, {"username", "jan"},
        {"device_id", "111122223333"}, {"started", now - 30}, {"route", "direct"}};
    const Value ended = {{"client_id", "client_3"}, {"username", "ewa"}, {"device_name", "Dom"},
        {"started", now - 7200}, {"ended", now - 3600}};
    const Value notEnded = {{"client_id", "client_4"}, {"started", now - 100}, {"ended", 0}};
    return Value {{"active", 2}, {"online", 4}, {"sessions", Value::array({live, web})},
        {"history", Value::array({ended, notEnded})}};
}

TEST_F(HostCardTest, StatisticsNeedAnAdministratorOrTheServersOperator)
{
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    struct Case
    {
        const char *name;
        Value account;
        const char *command; // "" when nothing is asked
    };
    // Only the lower-case role "admin" and server_admin open the page: the admin asks "sessions",
    // the server administrator "global-sessions". "Admin" and member ask nothing, and the window
    // stays on the support page.
    const Case cases[] = {
        {"role Admin in another case", Value {{"id", "a"}, {"name", "A"}, {"role", "Admin"}}, ""},
        {"member", Value {{"id", "m"}, {"name", "M"}, {"role", "member"}}, ""},
        {"admin", Value {{"id", "d"}, {"name", "D"}, {"role", "admin"}}, "sessions"},
        {"server administrator",
            Value {{"id", "s"}, {"name", "S"}, {"role", "member"}, {"server_admin", true}},
            "global-sessions"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(m_log));
        MainWindow window(scripted(Value {{"account-restore", answer({{"result", c.account}})},
            {"contacts", answer({{"result", {{"contacts", Value::array()}}}})},
            {"sessions", answer({{"result", statisticsResult(now)}})},
            {"global-sessions", answer({{"result", statisticsResult(now)}})}}));
        started(window);
        QTest::mouseClick(window.StatisticsNav, Qt::LeftButton);
        auto refreshed = testing::Await(window.RefreshStatisticsAsync());
        EXPECT_TRUE(refreshed);
        QTest::qWait(50);
        if (std::string(c.command).empty()) {
            EXPECT_EQ(window.CurrentPage(), "support");
            EXPECT_EQ(count("sessions") + count("global-sessions"), 0u);
        } else {
            EXPECT_EQ(window.CurrentPage(), "statistics");
            EXPECT_GE(count(c.command), 1u);
            // The two counts together equal the one command's count, so the other command is never
            // asked.
            EXPECT_EQ(count("sessions") + count("global-sessions"), count(c.command));
        }
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

// The page: summary, live rows kept across refreshes, history of ended sessions, charts in
// place, and the end button of a server administrator's row.
TEST_F(HostCardTest, StatisticsPageKeepsItsRowsAndEndsASession)
{
    Appearance::Initialize(qobject_cast<QApplication *>(QCoreApplication::instance()));
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // second keeps only the first live session, with its received bytes raised to 4096; it answers
    // calls 2 to 4.
    Value second = statisticsResult(now);
    second["sessions"] = Value::array({second["sessions"][0]});
    second["sessions"][0]["received_bytes"] = 4096;
    const Value account = {{"id", "s"}, {"name", "S"}, {"server_admin", true}};
    MainWindow window(scripted(Value {{"account-restore", answer({{"result", account}})},
        {"contacts", answer({{"result", {{"contacts", Value::array()}}}})},
        {"global-sessions",
            Value::array({Value {{"call", 1}, {"reply", {{"result", statisticsResult(now)}}}},
                Value {{"call", 2}, {"reply", {{"result", second}}}},
                Value {{"call", 3}, {"reply", {{"result", second}}}},
                Value {{"call", 4}, {"reply", {{"result", second}}}}})}}));
    started(window);
    window.resize(1100, 760);
    QTest::mouseClick(window.StatisticsNav, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return count("global-sessions") == 1; }));
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.StatisticsSummary->text().isEmpty(); }));
    // 2 KB and 1 KB are the live session's 2048 and 1024 bytes; the web session adds none.
    EXPECT_EQ(window.StatisticsSummary->text().toStdString(),
        "Aktywne: 2 · Online: 4 · ↓ 2 KB  ↑ 1 KB · 0 B/s");
    auto rows = [](QWidget *panel) {
        std::vector<QWidget *> out;
        for (auto *row : panel->findChildren<QWidget *>("StatisticsRow"))
            if (!row->isHidden())
                out.push_back(row);
        return out;
    };
    ASSERT_EQ(rows(window.LiveSessions).size(), 2u);
    ASSERT_EQ(rows(window.SessionHistory).size(), 1u) << "a history entry with ended 0 is left out";
    QWidget *kept = rows(window.LiveSessions)[0];
    EXPECT_EQ(kept->findChild<QLabel *>("SessionWho")->text(), "ola → Biuro");
    // 754 s is shown in minutes, and the relay route is shown as TURN.
    EXPECT_TRUE(kept->findChild<QLabel *>("SessionWhen")->text().contains(" min "));
    EXPECT_TRUE(kept->findChild<QLabel *>("SessionWhen")->text().endsWith(" · TURN"));
    // The web session without byte counts shows zero both ways, joined by non-breaking spaces.
    EXPECT_EQ(rows(window.LiveSessions)[1]->findChild<QLabel *>("SessionTransfer")->text(),
        QString::fromUtf8("↓\u00A0Pobrano:\u00A00\u00A0B   ↑\u00A0Wysłano:\u00A00\u00A0B"));
    auto *count14 = window.StatisticsChartHost->findChild<QLabel *>("count-total");
    ASSERT_NE(count14, nullptr);
    EXPECT_EQ(count14->text(), "4");
    QWidget *timeChart = window.StatisticsChartHost->findChild<QWidget *>("time-chart");
    window.ManagementTabs->setCurrentIndex(0);
    // Screenshots in both themes, then back to light for the rest of the test.
    screenshot(window, "main-statistics");
    Appearance::Select("dark");
    screenshot(window, "main-statistics-dark");
    Appearance::Select("light");

    // Refresh, call 2, drops the web session. The first row is reused, and its transfer now reads
    // 4 KB, from 4096 bytes.
    QTest::mouseClick(window.StatisticsRefreshButton, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return rows(window.LiveSessions).size() == 1; }));
    EXPECT_EQ(rows(window.LiveSessions)[0], kept) << "the same row, its texts rewritten";
    EXPECT_TRUE(kept->findChild<QLabel *>("SessionTransfer")
                    ->text()
                    .contains(QString::fromUtf8("4\u00A0KB")));
    EXPECT_EQ(window.StatisticsChartHost->findChild<QWidget *>("time-chart"), timeChart)
        << "charts are updated in place";

    // A server administrator's row has an end button that asks first. Confirming sends
    // global-session-end with the client id and then a refresh, the third global-sessions call.
    auto *end = kept->findChild<QPushButton *>("SessionEndButton");
    ASSERT_NE(end, nullptr);
    QTest::mouseClick(end, Qt::LeftButton);
    ASSERT_TRUE(answerConfirmation(true));
    ASSERT_TRUE(testing::WaitUntil([&] { return count("global-sessions") == 3; }));
    EXPECT_EQ((*lastFrame("global-session-end"))["value"], "client_1");

    // Another account: the page is emptied and the charts start over.
    window.ApplyAccount(Value {{"id", "other"}, {"name", "O"}});
    EXPECT_TRUE(rows(window.LiveSessions).empty());
    EXPECT_TRUE(window.StatisticsSummary->text().isEmpty());
    EXPECT_NE(window.StatisticsChartHost->findChild<QWidget *>("time-chart"), timeChart);
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A row's transfer text takes the width it needs, up to 190: one line where it fits, else one
// line for each direction, its arrow, word and size together.
TEST_F(HostCardTest, StatisticsTransferTextBreaksOnlyBetweenTheDirections)
{
    Appearance::Initialize(qobject_cast<QApplication *>(QCoreApplication::instance()));
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // 12478054 bytes is 11.9 MB (12478054 / 1048576 ≈ 11.9), 873 stays in bytes, and 1073636966
    // bytes is 1023.9 MB, still below the next unit. With both counts at 0, only the no-data text
    // shows. The longer rows break into one line per direction.
    const struct
    {
        const char *user;
        std::int64_t received;
        std::int64_t sent;
        QStringList lines;
    } rows[] = {
        {"ala", 0, 0, {QStringLiteral("Brak danych o transferze")}},
        {"ola", 12478054, 873,
            {QStringLiteral("↓ Pobrano: 11.9 MB"), QStringLiteral("↑ Wysłano: 873 B")}},
        {"ewa", 1073636966, 1073636966,
            {QStringLiteral("↓ Pobrano: 1023.9 MB"), QStringLiteral("↑ Wysłano: 1023.9 MB")}},
    };
    Value sessions = Value::array();
    for (const auto &row : rows) {
        sessions.push_back(Value {{"client_id", std::string("client_") + row.user},
            {"username", row.user}, {"device_name", "Biuro"}, {"started", now - 60},
            {"route", "direct"}, {"received_bytes", row.received}, {"sent_bytes", row.sent}});
    }
    const Value account = {{"id", "a"}, {"name", "A"}, {"role", "admin"}};
    MainWindow window(scripted(Value {{"account-restore", answer({{"result", account}})},
        {"contacts", answer({{"result", {{"contacts", Value::array()}}}})},
        {"sessions",
            answer({{"result", {{"active", 3}, {"online", 3}, {"sessions", sessions}}}})}}));
    started(window);
    window.resize(1100, 760);
    QTest::mouseClick(window.StatisticsNav, Qt::LeftButton);
    // Finds a row's transfer label by the user name that starts its "who" text.
    auto transferOf = [&](const char *user) -> QLabel * {
        for (auto *row : window.LiveSessions->findChildren<QWidget *>("StatisticsRow")) {
            if (row->findChild<QLabel *>("SessionWho")->text().startsWith(user))
                return row->findChild<QLabel *>("SessionTransfer");
        }
        return nullptr;
    };
    ASSERT_TRUE(
        testing::WaitUntil([&] { return transferOf("ewa") && transferOf("ewa")->isVisible(); }));
    // One more round of events, so the label has its final width before it is measured.
    QApplication::processEvents();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.user);
        QLabel *label = transferOf(row.user);
        // The lines as the label lays its text out at its width.
        QTextLayout layout(label->text(), label->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QStringList lines;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(label->contentsRect().width());
            // Non-breaking spaces become plain ones for the comparison, so the expected lines are
            // written with plain spaces.
            lines << label->text()
                         .mid(line.textStart(), line.textLength())
                         .replace(QChar::Nbsp, QLatin1Char(' '))
                         .trimmed();
        }
        layout.endLayout();
        EXPECT_EQ(lines, row.lines) << label->width() << " wide";
        EXPECT_LE(label->width(), 190);
        // The label is at least as tall as its text needs at its width, so no line is cut off.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    }
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// No live sessions: only the "no connections" text; a failed refresh keeps the page.
TEST_F(HostCardTest, StatisticsWithoutSessionsAndAfterAFailure)
{
    const Value account = {{"id", "d"}, {"name", "D"}, {"role", "admin"}};
    // Call 1 answers with no sessions; call 2 fails with SERVER_UNAVAILABLE.
    MainWindow window(scripted(Value {{"account-restore", answer({{"result", account}})},
        {"contacts", answer({{"result", {{"contacts", Value::array()}}}})},
        {"sessions",
            Value::array(
                {Value {{"call", 1},
                     {"reply",
                         {{"result",
                             {{"active", 0}, {"online", 1}, {"sessions", Value::array()}}}}}},
                    Value {{"call", 2}, {"reply", {{"error", "SERVER_UNAVAILABLE"}}}}})}}));
    started(window);
    window.SelectPage("statistics", "Sesje i statystyki");
    auto first = testing::Await(window.RefreshStatisticsAsync());
    ASSERT_TRUE(first);
    // With no sessions and no bytes, the summary carries only the two counts.
    EXPECT_EQ(window.StatisticsSummary->text(), "Aktywne: 0 · Online: 1");
    auto *none = window.LiveSessions->findChild<QLabel *>("NoSessionsText");
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->isHidden());
    EXPECT_EQ(none->text(), "Brak połączeń");
    // The failed refresh returns false and leaves the summary as it was.
    auto failed = testing::Await(window.RefreshStatisticsAsync());
    EXPECT_FALSE(failed);
    EXPECT_EQ(window.StatisticsSummary->text(), "Aktywne: 0 · Online: 1");
    EXPECT_EQ(count("sessions"), 2u);
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// ---- Updates ----------------------------------------------------------------------------------

TEST_F(HostCardTest, UpdateSettingsMigrateAndStoreTheInterval)
{
    // Per case: the stored policy version and interval, the automatic flag, and the combo index
    // the window should show.
    struct Case
    {
        std::int32_t policy, stored;
        bool automatic;
        int index;
        bool saved;
    };
    // An old policy is moved to automatic updates every 12 h; a stored 5 behaves as 12.
    for (const Case c :
        {Case {0, 24, false, 2, true}, Case {1, 5, false, 2, false}, Case {1, 6, true, 1, false}}) {
        // Each case starts from fresh preferences, so no case sees another's stored interval.
        DesktopPreferences::ResetForTesting();
        auto &prefs = DesktopPreferences::Current();
        prefs.Language = "pl";
        prefs.UpdatePolicyVersion = c.policy;
        prefs.UpdateIntervalHours = c.stored;
        prefs.AutomaticUpdates = c.automatic;
        MainWindow window(offline());
        // The index follows the hours: 0 is 2 h, 1 is 6 h, 2 is 12 h and 3 is 24 h, as the checks
        // below show. Policy 0 with 24 stored lands on 12.
        EXPECT_EQ(window.AutoUpdateInterval->currentIndex(), c.index) << c.stored;
        EXPECT_EQ(window.UpdateIntervalHours(), c.index == 2 ? 12 : 6);
        // An old policy (0) turns automatic updates on; under policy 1 the stored flag decides.
        EXPECT_EQ(window.AutoUpdateBox->isChecked(), c.policy == 0 || c.automatic);
        EXPECT_EQ(window.AutoUpdateInterval->isEnabled(), window.AutoUpdateBox->isChecked());
        EXPECT_EQ(window.AutoUpdateBox->text(), "Automatyczne aktualizacje");
        EXPECT_EQ(window.AppBehaviorTitle->text(), "Uruchamianie i aktualizacje");
        // Choosing an entry stores its hours at once in the preferences.
        window.AutoUpdateInterval->setCurrentIndex(3);
        EXPECT_EQ(DesktopPreferences::Current().UpdateIntervalHours, 24);
        window.AutoUpdateInterval->setCurrentIndex(0);
        EXPECT_EQ(DesktopPreferences::Current().UpdateIntervalHours, 2);
    }
    Appearance::Initialize(qobject_cast<QApplication *>(QCoreApplication::instance()));
    // Screenshots of the settings and support pages in both themes, with a full host state
    // applied.
    for (const char *theme : {"light", "dark"}) {
        Appearance::Select(QString::fromUtf8(theme));
        MainWindow window(offline());
        window.resize(1100, 760);
        window.SelectPage("settings", "Ustawienia");
        window.ApplyHostState(Value {{"id", "123456789012"}, {"manage", true}, {"online", true},
            {"random_password", "Kp7dQ2mZx9"}, {"has_permanent_password", true},
            {"password_modes_supported", true}});
        QTest::qWait(50);
        const QString suffix = std::string_view(theme) == "dark" ? "-dark" : "";
        screenshot(window, "main-update-settings" + suffix);
        window.SelectPage("support", "Pomoc zdalna");
        QTest::qWait(50);
        screenshot(window, "main-this-computer" + suffix);
    }
    Appearance::Select("light");
}

// The flyout of earlier versions: the current release is never offered, at most ten are.
TEST_F(HostCardTest, UpdateFlyoutListsEarlierVersions)
{
    // Entries count down from 2.0.50, build 50. Since the first entry is never offered, two
    // entries give one button.
    auto versions = [](int entries) {
        Value list = Value::array();
        for (int i = 0; i < entries; ++i)
            list.push_back(Value {{"version", "2.0." + std::to_string(50 - i)}, {"build", 50 - i}});
        return list;
    };
    struct Case
    {
        const char *name;
        Value reply;
        std::vector<std::string> buttons;
        const char *text; // the closing text, "" for none
    };
    // One entry offers nothing and says so. Fifteen offer the next ten, builds 49 to 40. A
    // non-object entry is skipped. A failure shows the retry text.
    const Case cases[] = {
        {"one entry", Value {{"result", versions(1)}}, {},
            "Brak wcześniejszych wersji dla tego systemu."},
        {"two entries", Value {{"result", versions(2)}}, {"2.0.49 · 49"}, ""},
        {"fifteen entries", Value {{"result", versions(15)}},
            {"2.0.49 · 49", "2.0.48 · 48", "2.0.47 · 47", "2.0.46 · 46", "2.0.45 · 45",
                "2.0.44 · 44", "2.0.43 · 43", "2.0.42 · 42", "2.0.41 · 41", "2.0.40 · 40"},
            ""},
        {"current and a non-object", Value {{"result", Value::array({versions(1)[0], 7})}}, {},
            "Brak wcześniejszych wersji dla tego systemu."},
        {"a failure", Value {{"error", "SERVER_UNAVAILABLE"}}, {},
            "Nie udało się pobrać listy wersji. Spróbuj ponownie."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QString::fromStdString(m_log));
        MainWindow window(scripted(Value {{"account-restore", answer({{"result", nullptr}})},
            {"update-versions", answer(c.reply)}}));
        started(window);
        testing::AwaitVoid(window.UpdateHistoryOpening());
        std::vector<std::string> buttons;
        for (auto *button : window.UpdateHistoryItems->findChildren<QPushButton *>())
            buttons.push_back(button->text().toStdString());
        EXPECT_EQ(buttons, c.buttons);
        QStringList texts;
        for (auto *label : window.UpdateHistoryItems->findChildren<QLabel *>())
            texts << label->text();
        if (std::string(c.text).empty()) {
            // When versions are offered, the heading is the only label.
            EXPECT_EQ(texts, QStringList {"Wybierz wersję do instalacji"});
        } else {
            EXPECT_TRUE(texts.endsWith(QString::fromUtf8(c.text))) << texts.join('|').toStdString();
        }
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

// The service path: "update-start", then the host state every second until "ready", then the
// bridge goes and the application ends; a state that never ends gives up after 36 minutes.
TEST_F(HostCardTest, ServiceUpdateFollowsTheHostStateOrTimesOut)
{
    // Only the button starts this update: an idle window would otherwise start one on its own.
    DesktopPreferences::Current().UpdatePolicyVersion = 1;
    DesktopPreferences::Current().AutomaticUpdates = false;
    // The service reports it can update itself, hidden or visible, and reconnect afterwards.
    const Value service = {{"manage", true}, {"service", true}, {"update_supported", true},
        {"update_visibility_supported", true}, {"update_reconnect_supported", true}};
    auto withState = [&](const char *state) {
        Value s = service;
        s["update_state"] = state;
        return Value {{"reply", {{"result", s}}}};
    };
    for (const bool ready : {true, false}) {
        SCOPED_TRACE(ready ? "ready" : "time-out");
        QFile::remove(QString::fromStdString(m_log));
        m_shutdowns.clear();
        base::FakeClock clock;
        // Until the end, a service that answers "installing" whenever it is asked: a long
        // jump of the clock may see several polls.
        Value statuses = Value::array({withState("installing")});
        // In the ready case, call 1 (the start-up poll) gives an empty state, calls 2 and 3
        // "downloading", and call 4 "ready".
        if (ready) {
            statuses = Value::array();
            for (int call = 1; call <= 4; ++call) {
                Value step = withState(call == 4 ? "ready" : call == 1 ? "" : "downloading");
                step["call"] = call;
                statuses.push_back(step);
            }
        }
        MainWindow::Options options = scripted(Value {
            {"account-restore", answer({{"result", nullptr}})}, {"host-status", statuses},
            {"update-check",
                answer(
                    {{"result", {{"available", true}, {"version", "9.9.9"}, {"build", 999}}}})}});
        options.clock = &clock;
        MainWindow window(options);
        started(window);
        // The start-up check offers 9.9.9, which shows the badge and sets the tooltip.
        ASSERT_TRUE(testing::WaitUntil([&] { return !window.UpdateBadge->isHidden(); }));
        EXPECT_EQ(window.UpdateButton->toolTip(), "Dostępna aktualizacja: 9.9.9");
        QTest::mouseClick(window.UpdateButton, Qt::LeftButton);
        ASSERT_TRUE(answerConfirmation(true));
        // One sleeper means the update loop is waiting on the test clock for its next poll.
        ASSERT_TRUE(testing::WaitUntil([&] { return clock.sleeperCount() == 1; }));
        // The manual start asks for the visible, reconnecting kind of update.
        EXPECT_EQ((*lastFrame("host-action:update-start"))["value"], "show-reconnect");
        EXPECT_TRUE(window.Updating());
        EXPECT_EQ(window.UpdateProgress->maximum(), 0) << "indeterminate";
        // Each one-second advance wakes the loop for one more host-status. In the ready case the
        // fourth poll ends in shutdown instead of another wait.
        for (int poll = 2; poll <= 4; ++poll) {
            clock.advance(std::chrono::seconds(1));
            ASSERT_TRUE(testing::WaitUntil([&] {
                return count("host-status") == std::size_t(poll)
                    && (clock.sleeperCount() == 1 || !m_shutdowns.empty());
            }));
        }
        if (ready) {
            ASSERT_TRUE(testing::WaitUntil([&] { return !m_shutdowns.empty(); }));
            EXPECT_EQ(m_shutdowns, std::vector<int> {0});
            EXPECT_FALSE(window.isVisible());
            continue;
        }
        // In the time-out case, 35 minutes pass without giving up. One more minute reaches 36, and
        // the update ends with a notice, the button enabled again, the progress hidden and no
        // shutdown.
        clock.advance(std::chrono::minutes(35));
        ASSERT_TRUE(testing::WaitUntil(
            [&] { return count("host-status") >= 5 && clock.sleeperCount() == 1; }));
        EXPECT_TRUE(window.Updating()) << "still within 36 minutes";
        clock.advance(std::chrono::minutes(1));
        ASSERT_TRUE(testing::WaitUntil([&] { return !window.Updating(); }));
        EXPECT_EQ(
            window.NoticeText->text(), "Nie udało się zaktualizować aplikacji. Spróbuj ponownie.");
        EXPECT_TRUE(window.UpdateButton->isEnabled());
        EXPECT_TRUE(window.UpdateProgress->isHidden());
        EXPECT_TRUE(m_shutdowns.empty());
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

// The own path for a chosen earlier build: download, end the sessions, disconnect the
// controller of this computer, launch the setup with this process's ID, quit.
TEST_F(HostCardTest, OwnUpdateRunsItsStepsInOrder)
{
    // A portable host that someone controls, plus an open session window, so every step in the
    // expected list has something to act on.
    const Value portable = {{"manage", true}, {"connected", true}};
    MainWindow window(scripted(Value {{"account-restore", answer({{"result", nullptr}})},
        {"host-status", host(portable)}, {"host-action", host(portable)},
        {"connect", answer({{"result", {{"connectionId", "client_000000000007"}}}})}}));
    started(window);
    openSession(window);
    const std::size_t first = requests().size();
    // Build 42, version 2.0.42; the confirmation quotes the version.
    window.InstallVersionAsync(42, "2.0.42");
    QDialog *ask = confirmDialog();
    ASSERT_NE(ask, nullptr);
    EXPECT_TRUE(
        ask->findChild<QLabel *>()->text().startsWith("Zainstalować wybraną wersję? 2.0.42. "));
    ASSERT_TRUE(answerConfirmation(true));
    ASSERT_TRUE(testing::WaitUntil([&] { return !m_shutdowns.empty(); }));
    EXPECT_EQ(requestsAfter(first),
        (std::vector<std::string> {"update-download", "disconnect", "host-action:disconnect",
            "update-launch", "host-action:quit"}));
    // The download names the build; the launch names this process's ID.
    EXPECT_EQ((*lastFrame("update-download"))["value"], "42");
    EXPECT_EQ(
        (*lastFrame("update-launch"))["value"], std::to_string(QCoreApplication::applicationPid()));
    EXPECT_EQ(m_shutdowns, std::vector<int> {0});
}

// An automatic attempt that fails shows nothing and waits a full interval; a session window
// keeps any attempt away.
TEST_F(HostCardTest, FailedAutomaticUpdateWaitsAFullIntervalSilently)
{
    auto &prefs = DesktopPreferences::Current();
    prefs.UpdatePolicyVersion = 1;
    prefs.AutomaticUpdates = true;
    prefs.UpdateIntervalHours = 6;
    // Not managed: quitting at the end asks the core nothing.
    const Value service
        = {{"service", true}, {"update_supported", true}, {"update_visibility_supported", true}};
    base::FakeClock clock;
    MainWindow::Options options = scripted(
        Value {{"account-restore", answer({{"result", nullptr}})}, {"host-status", host(service)},
            {"host-action", answer({{"error", "SERVICE_UNAVAILABLE"}})},
            {"update-check", answer({{"result", {{"available", true}, {"version", "9.9.9"}}}})}});
    options.clock = &clock;
    // A background window. The first poll's check finds 9.9.9 and starts an attempt on its own,
    // which fails with SERVICE_UNAVAILABLE.
    options.background = true;
    MainWindow window(options);
    started(window);
    ASSERT_TRUE(testing::WaitUntil([&] { return count("host-action:update-start") == 1; }));
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.Updating(); }));
    EXPECT_EQ((*lastFrame("host-action:update-start"))["value"], "background");
    EXPECT_TRUE(window.Notice->isHidden()) << "automatic failures are silent";
    // The attempt time is the test clock's now, in Unix seconds.
    const auto attempt = prefs.LastAutomaticUpdateAttemptUnix;
    EXPECT_EQ(attempt,
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());

    // One second short of six hours, no attempt; two seconds later (6 h + 1 s) the next poll tries
    // again.
    clock.advance(std::chrono::hours(6) - std::chrono::seconds(1));
    testing::AwaitVoid(window.PollAsync());
    QTest::qWait(100);
    EXPECT_EQ(count("host-action:update-start"), 1u) << "not within the interval";
    clock.advance(std::chrono::seconds(2));
    testing::AwaitVoid(window.PollAsync());
    ASSERT_TRUE(testing::WaitUntil([&] { return count("host-action:update-start") == 2; }));
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.Updating(); }));
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Each condition that keeps an offered update from installing itself, on the window.
TEST_F(HostCardTest, NoAutomaticUpdateWhileTheComputerIsInUse)
{
    auto &prefs = DesktopPreferences::Current();
    prefs.UpdatePolicyVersion = 1;
    prefs.AutomaticUpdates = true;
    const Value service = {{"manage", true}, {"service", true}, {"update_supported", true}};
    MainWindow::Options options = scripted(
        Value {{"account-restore", answer({{"result", nullptr}})}, {"host-status", host(service)},
            {"update-check", answer({{"result", {{"available", false}}}})},
            {"connect", answer({{"result", {{"connectionId", "client_000000000007"}}}})}});
    MainWindow window(options);
    started(window);
    // Baseline: a managed service, automatic updates on, the window hidden, nobody connected, so
    // an update is allowed. Each condition below is then set alone and undone.
    window.ApplyHostState(service);
    window.hide();
    ASSERT_TRUE(window.CanAutomaticallyUpdate());
    Value connected = service;
    connected["connected"] = true;
    window.ApplyHostState(connected);
    EXPECT_FALSE(window.CanAutomaticallyUpdate()) << "someone controls this computer";
    window.ApplyHostState(service);
    prefs.AutomaticUpdates = false;
    EXPECT_FALSE(window.CanAutomaticallyUpdate()) << "automatic updates off";
    prefs.AutomaticUpdates = true;
    window.ApplyHostState(Value {{"manage", true}, {"service", false}, {"update_supported", true}});
    EXPECT_FALSE(window.CanAutomaticallyUpdate()) << "a portable host";
    window.ApplyHostState(service);
    // The window is shown to use the connect card and hidden again, so only the session window
    // counts.
    window.show();
    openSession(window);
    window.hide();
    EXPECT_FALSE(window.CanAutomaticallyUpdate()) << "a session window is open";
    // Ending the session makes an update allowed again once the window has seen the end.
    window.SessionWindows().begin()->second->EndSession();
    ASSERT_TRUE(testing::WaitUntil([&] { return window.CanAutomaticallyUpdate(); }))
        << "an ended session no longer counts";
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

} // namespace
} // namespace desktop

namespace desktop {
namespace {

// A manual check tells when nothing is offered; an automatic one that fails is silent; the
// automatic-updates box on a portable host installs the agent and turns itself off again when
// the host still cannot update itself.
TEST_F(HostCardTest, ChecksAndTheAutomaticUpdatesBox)
{
    auto &prefs = DesktopPreferences::Current();
    // update-check replies: call 1, the start-up check, fails silently; call 2, the manual click,
    // finds nothing. The final count of 2 shows call 3 is never asked.
    prefs.UpdatePolicyVersion = 1;
    prefs.AutomaticUpdates = false;
    const Value portable = {{"manage", true}, {"service", false}};
    MainWindow window(scripted(Value {{"account-restore", answer({{"result", nullptr}})},
        {"host-status", host(portable)}, {"host-action", host(portable)},
        {"update-check",
            Value::array({Value {{"call", 1}, {"reply", {{"error", "SERVER_UNAVAILABLE"}}}},
                Value {{"call", 2}, {"reply", {{"result", {{"available", false}}}}}},
                Value {{"call", 3}, {"reply", {{"result", {{"available", false}}}}}}})}}));
    started(window);
    ASSERT_TRUE(testing::WaitUntil([&] { return count("update-check") == 1; }));
    QTest::qWait(100);
    EXPECT_TRUE(window.Notice->isHidden()) << "the failed automatic check is silent";

    QTest::mouseClick(window.UpdateButton, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return window.Notice->isVisible(); }));
    EXPECT_EQ(window.NoticeText->text(), "Aplikacja jest aktualna.");
    EXPECT_TRUE(window.UpdateBadge->isHidden());
    EXPECT_EQ(window.UpdateButton->toolTip(), "Sprawdź aktualizacje");

    window.SelectPage("settings", "Ustawienia");
    // On the box itself: the stretched control takes clicks only on its box and label.
    QTest::mouseClick(
        window.AutoUpdateBox, Qt::LeftButton, {}, QPoint(8, window.AutoUpdateBox->height() / 2));
    // On a portable host the box installs the agent. The answer is still portable, so the box
    // unchecks itself and the preference stays off.
    ASSERT_TRUE(testing::WaitUntil([&] { return count("host-action:install") == 1; }));
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.AutoUpdateBox->isChecked(); }));
    EXPECT_FALSE(DesktopPreferences::Current().AutomaticUpdates);
    EXPECT_FALSE(window.AutoUpdateInterval->isEnabled());
    EXPECT_EQ(count("update-check"), 2u) << "no check without service updates";
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Copying the password only when there is one; removing the permanent password asks first.
TEST_F(HostCardTest, CopyAndRemoveThePermanentPassword)
{
    const Value permanent = {{"id", "123456789012"}, {"manage", true},
        {"has_permanent_password", true}, {"password_mode", "permanent"}};
    MainWindow window(scripted(Value {{"account-restore", answer({{"result", nullptr}})},
        {"host-status", host(permanent)}, {"host-action", host(permanent)}}));
    started(window);
    // In permanent mode with no random password the copy button is hidden, and clicking it anyway
    // leaves the clipboard as it was.
    EXPECT_TRUE(window.CopyPasswordButton->isHidden());
    QApplication::clipboard()->setText("before");
    window.CopyPasswordButton->click();
    QTest::qWait(50);
    EXPECT_EQ(QApplication::clipboard()->text(), "before") << "nothing to copy";
    // Copying the ID puts the raw twelve digits on the clipboard, without the card's spaces.
    window.CopyIdButton->click();
    ASSERT_TRUE(
        testing::WaitUntil([&] { return QApplication::clipboard()->text() == "123456789012"; }));

    window.SelectPage("settings", "Ustawienia");
    // Removal asks first: "Nie" sends nothing; "Tak" sends password-remove, and the notice says
    // the random password is active.
    QTest::mouseClick(window.RemovePermanentPassword, Qt::LeftButton);
    ASSERT_TRUE(answerConfirmation(false));
    QTest::qWait(50);
    EXPECT_EQ(count("host-action:password-remove"), 0u);
    QTest::mouseClick(window.RemovePermanentPassword, Qt::LeftButton);
    ASSERT_TRUE(answerConfirmation(true));
    ASSERT_TRUE(testing::WaitUntil([&] { return count("host-action:password-remove") == 1; }));
    ASSERT_TRUE(testing::WaitUntil([&] {
        return window.NoticeText->text() == "Usunięto własne hasło. Aktywne jest hasło losowe.";
    }));
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

} // namespace
} // namespace desktop
