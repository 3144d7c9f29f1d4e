// The computers page against the scripted core: rows and tiles, the row cache, search and
// filter, presence, gauges, the technical panel, the details dialog, previews, the refresh and
// the edit and remove forms.

#include "desktop/main/main_window.h"

#include "desktop/look/appearance.h"
#include "desktop/look/computer_information_view.h"
#include "desktop/main/computer_group_store.h"
#include "desktop/main/preview_image.h"
#include "desktop/main/usage_chart.h"
#include "desktop/session/remote_window.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "desktop/testing/look_measures.h"
#include "internal/base/clock.h"
#include "testbed/engine/video_frames.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <algorithm>
#include <unistd.h>

namespace desktop {
namespace {

using Value = base::json::Value;

// The three saved computers' IDs, each twelve digits. The scripted presence reports kBiuro online,
// kDom online and paused, and leaves kSerwer out, so it shows as offline.
constexpr const char *kBiuro = "111122223333";
constexpr const char *kDom = "444455556666";
constexpr const char *kSerwer = "777788889999";

// Finds a descendant of a class that has no meta-object of its own.
template<class T>
std::vector<T *> all(QWidget *root, const char *name = nullptr)
{
    // The search runs over every descendant QWidget, optionally filtered by object name, and
    // dynamic_cast keeps those of type T, in findChildren order. No match gives an empty vector,
    // so callers that take front() rely on at least one match.
    std::vector<T *> out;
    for (QWidget *child :
        root->findChildren<QWidget *>(name ? QString::fromLatin1(name) : QString())) {
        if (auto *match = dynamic_cast<T *>(child))
            out.push_back(match);
    }
    return out;
}

// Each test gets a temporary folder holding a link named halcyra-core that points to the fake
// core, plus a script in the environment. The fake core writes every request it receives as a JSON
// line to m_log, which requests(), frames() and count() read back.
class DirectoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Preferences are reset before the language is set, so every expected text in these tests
        // is the Polish one.
        DesktopPreferences::ResetForTesting();
        DesktopPreferences::Current().Language = "pl";
        // The application's styles, as the pictures show them.
        Appearance::Initialize(qobject_cast<QApplication *>(QCoreApplication::instance()));
        // The link sits in m_base, which scripted() passes as the bridge's base folder. SetUp
        // fails the test if the link cannot be created.
        ASSERT_EQ(::symlink((testing::BinDir() + "/fake-core").c_str(),
                      (m_base.path().toStdString() + "/halcyra-core").c_str()),
            0);
    }
    void TearDown() override
    {
        // The light theme is selected before the reset, so a test that switched to dark does not
        // leave it for the next one.
        Appearance::Select(QStringLiteral("light"));
        Appearance::ResetForTesting();
        DesktopPreferences::ResetForTesting();
    }

    // A script entry is an array of steps. This one holds a single step with no "call" number,
    // unlike the numbered steps the first test passes for device-metrics.
    static Value answer(Value reply) { return Value::array({Value {{"reply", std::move(reply)}}}); }
    // The contacts are deliberately listed out of display order (Serwer, dom, Biuro), so the tests
    // check the window's own sorting. contacts()[2] is Biuro, the entry passed to DeviceMenu
    // throughout.
    static Value contacts()
    {
        return Value::array({Value {{"id", kSerwer}, {"name", "Serwer"}},
            Value {{"id", kDom}, {"name", "dom"}}, Value {{"id", kBiuro}, {"name", "Biuro"}}});
    }
    // Only kBiuro has metrics. The numbers are chosen for readable results: 4294967296 of
    // 8589934592 bytes of memory is 50% and "4 GB / 8 GB"; 5 free of 100 disk is 95% used; uptime
    // 93784 s is 86400 + 7200 + 180 + 4, shown as "1d 02:03:04". The first application is
    // "installed" and the rest "added".
    static Value metrics(double cpu, int applications = 4)
    {
        Value apps = Value::array();
        for (int i = 0; i < applications; ++i)
            apps.push_back(
                Value {{"name", "App " + std::to_string(i)}, {"version", "1." + std::to_string(i)},
                    {"date", 1700000000}, {"date_kind", i == 0 ? "installed" : "added"}});
        // Each application gets name "App i" and version "1.i", so the tests can expect a line
        // such as "App 0 1.0".
        return Value {{kBiuro,
            {{"os", "Windows 11"}, {"os_version", "23H2"}, {"model", "ThinkBox"},
                {"cpu_model", "Fast CPU"}, {"architecture", "x64"}, {"logical_cpus", 8},
                {"cpu", cpu}, {"memory_used", 4294967296.0}, {"memory_total", 8589934592.0},
                {"disk_free", 5}, {"disk_total", 100}, {"uptime", 93784}, {"at", 1700000000000.0},
                {"applications", apps}}}};
    }
    // A signed-in administrator with three saved computers, Biuro online and Dom paused.
    Value commands(Value metricSteps = Value())
    {
        // The keys are the command names the fake core answers. The usage summary of 12 sessions
        // and 754 s yields "Połączenia: 12" and "12 min 34 s", and the five-value device array
        // becomes the activity chart.
        Value c = Value::object();
        c["account-restore"]
            = answer(Value {{"result", {{"id", "acc-1"}, {"name", "ola"}, {"role", "admin"}}}});
        c["host-status"] = answer(Value {{"result", Value::object()}});
        c["contacts"] = answer(Value {{"result", {{"contacts", contacts()}}}});
        c["presence"] = answer(Value {
            {"result", {{"devices", {{kBiuro, true}, {kDom, true}}}, {"paused", {{kDom, true}}}}}});
        c["usage"] = answer(Value {{"result",
            {{"summary", {{kBiuro, {{"sessions", 12}, {"average_seconds", 754}}}}},
                {"devices", {{kBiuro, Value::array({0, 1, 3, 0, 2})}}}}}});
        // A null metricSteps gives one plain reply with 25% CPU. Any other value replaces the
        // whole device-metrics entry, for example numbered steps, an unsupported reply or an
        // error.
        c["device-metrics"] = metricSteps.is_null()
            ? answer(Value {{"result", {{"metrics", metrics(25)}}}})
            : metricSteps;
        return c;
    }
    MainWindow::Options scripted(Value commandSet)
    {
        // The script is JSON-encoded into HALCYRA_FAKE_CORE. m_env is scoped, so the variable does
        // not outlive the test.
        Value script = {{"commands", std::move(commandSet)}, {"log", m_log}};
        m_env.set("HALCYRA_FAKE_CORE", base::json::Encode(script));
        MainWindow::Options o;
        // Port 9 on loopback is only a server address for the core and scope; the fake core
        // answers every command. The one-hour poll interval leaves the polls to the test's own
        // PollAsync calls.
        o.server = "http://127.0.0.1:9";
        o.bridge.baseDir = m_base.path().toStdString();
        o.pollInterval = std::chrono::hours(1);
        return o;
    }
    // Lines of the log that do not parse as JSON are skipped. A frame without "command" counts as
    // an empty name.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> out;
        for (const std::string &line : testing::Lines(testing::ReadFile(m_log))) {
            if (auto frame = base::json::Parse(line))
                out.push_back(frame->value("command", std::string()));
        }
        return out;
    }
    // frames() returns whole logged frames, so tests can check the arguments a command was sent
    // with, not only that it was sent.
    std::vector<Value> frames(const std::string &command) const
    {
        std::vector<Value> out;
        for (const std::string &line : testing::Lines(testing::ReadFile(m_log))) {
            auto frame = base::json::Parse(line);
            if (frame && frame->value("command", std::string()) == command)
                out.push_back(*frame);
        }
        return out;
    }
    // The log is read again on every call, so count() can sit inside WaitUntil and see requests
    // the fake core writes later.
    std::size_t count(const std::string &command) const
    {
        const auto all = requests();
        return std::size_t(std::count(all.begin(), all.end(), command));
    }
    // Opens the computers page and runs one poll there.
    static void openComputers(MainWindow &window)
    {
        // The window must be polling before the page is opened. The explicit poll and the event
        // pass that follows make the rows reflect the scripted replies before the test looks.
        ASSERT_TRUE(testing::WaitUntil([&] { return window.Polling(); }));
        window.ComputersNav->click();
        testing::AwaitVoid(window.PollAsync());
        QApplication::processEvents();
    }
    // The controls in the list (or in the tiles panel), in order.
    static std::vector<QWidget *> shown(MainWindow &window)
    {
        // Only widget items of the list's layout are taken; spacers and nested layouts give no
        // widget and are skipped.
        QWidget *panel = window.ComputerList;
        std::vector<QWidget *> out;
        for (int i = 0; i < panel->layout()->count(); ++i) {
            if (QWidget *w = panel->layout()->itemAt(i)->widget())
                out.push_back(w);
        }
        // In the tiles view the list holds just the tiles panel, so its layout items are returned
        // instead and a test sees tiles and rows the same way.
        if (out.size() == 1 && out.front() == window.TilesPanel()) {
            out.clear();
            for (int i = 0; i < window.TilesPanel()->layout()->count(); ++i)
                out.push_back(window.TilesPanel()->layout()->itemAt(i)->widget());
        }
        return out;
    }
    static QString nameOf(QWidget *control)
    {
        // A control without a DeviceName label, such as the empty-directory text, gives an empty
        // name.
        auto *label = control->findChild<QLabel *>(QStringLiteral("DeviceName"));
        return label ? label->text() : QString();
    }
    static std::vector<QString> names(MainWindow &window)
    {
        std::vector<QString> out;
        for (QWidget *w : shown(window))
            out.push_back(nameOf(w));
        return out;
    }
    static void screenshot(QWidget &widget, const QString &name)
    {
        EXPECT_TRUE(testing::SaveWindowPicture(widget, name));
    }
    static QDialog *modal()
    {
        QDialog *found = nullptr;
        // The wait returns once the active modal widget is a QDialog. If it never is, found stays
        // nullptr, which is why every caller asserts on the result.
        testing::WaitUntil([&] {
            found = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            return found != nullptr;
        });
        return found;
    }

    // The group scope of the restored account, which has not selected a workspace.
    static std::string restoredScope()
    {
        // acc-1 is the account id the scripted account-restore returns, and the empty workspace
        // matches a restored account that has chosen none. The window therefore uses this same
        // scope.
        return ComputerGroupStore::ScopeFor(
            QStringLiteral("http://127.0.0.1:9"), QStringLiteral("acc-1"), QString())
            .toStdString();
    }
    // Saves one group holding as many computers as a state may, so a further entry is
    // refused.
    static ComputerGroup saveFullGroup(ComputerGroupStore &files)
    {
        // The 1000 device IDs run from 500000000000 to 500000000999. All are twelve digits and
        // none is a saved contact, so the group's title still counts zero computers.
        ComputerGroup group;
        group.Name = "Pełna";
        ComputerGroupState full;
        full.Scope = restoredScope();
        full.Groups->push_back(group);
        for (int i = 0; i < 1000; ++i)
            full.Devices->Set(std::to_string(500000000000LL + i), group.Id);
        // EXPECT rather than ASSERT lets the group be returned even when saving fails. The later
        // checks then show the failure.
        EXPECT_TRUE(files.Save(full));
        return group;
    }

    // Members are initialised in declaration order, so m_base must come before m_log, whose path
    // is built from it.
    QTemporaryDir m_base;
    std::string m_log = m_base.path().toStdString() + "/requests.log";
    platform::ScopedEnv m_env;
    testing::PrivateHome m_home;
};

// Rows in order with their presence; a second render keeps the very controls, a new "cpu"
// changes the gauge in place, a new name rebuilds only that row.
TEST_F(DirectoryTest, RowsAreKeptAcrossRendersAndRebuiltOnlyOnChange)
{
    // The numbered steps give the first device-metrics call 25% CPU and the second 80%, so only
    // the later poll changes the load.
    Value steps
        = Value::array({Value {{"call", 1}, {"reply", {{"result", {{"metrics", metrics(25)}}}}}},
            Value {{"call", 2}, {"reply", {{"result", {{"metrics", metrics(80)}}}}}}});
    MainWindow window(scripted(commands(steps)));
    openComputers(window);
    // dom and Serwer are both not connectable and sort by name ignoring case, so "dom" comes
    // before "Serwer" despite the lowercase d.
    EXPECT_EQ(names(window), (std::vector<QString> {"Biuro", "dom", "Serwer"}))
        << "online first, then by name ignoring case";
    // The tooltip says the count is of the contacts synchronised with the account.
    EXPECT_EQ(window.DirectoryCount->text(), "3");
    EXPECT_EQ(window.DirectoryCount->toolTip(), "Kontakty synchronizowane z kontem");
    EXPECT_TRUE(window.ListViewButton->isChecked());
    const std::vector<QWidget *> first = shown(window);
    auto *biuro = first[0];
    // The gauge is the first GaugeBar of that name inside the given control, and front() requires
    // the row to have one.
    auto gauge = [&](QWidget *row, const char *name) { return all<GaugeBar>(row, name).front(); };
    // Each level maps to its own colour: 25% CPU, 50% RAM and 95% disk are expected in three
    // different colours, and 80% CPU in yet another one after the second poll.
    EXPECT_EQ(gauge(biuro, "DeviceCpuGauge")->value(), 25);
    EXPECT_EQ(gauge(biuro, "DeviceCpuGauge")->Colour(), QColor("#7EA04A"));
    EXPECT_EQ(gauge(biuro, "DeviceRamGauge")->Colour(), QColor("#E6AB32"));
    EXPECT_EQ(gauge(biuro, "DeviceDiskGauge")->Colour(), QColor("#D7474F"));
    // 5 free of 100 gives (100 − 5) / 100, so the disk gauge shows used space.
    EXPECT_EQ(gauge(biuro, "DeviceDiskGauge")->value(), 95);
    // The percentage text is a sibling of the gauge, found through the gauge's parent.
    EXPECT_EQ(gauge(biuro, "DeviceCpuGauge")
                  ->parentWidget()
                  ->findChild<QLabel *>(QStringLiteral("DeviceGaugeValue"))
                  ->text(),
        "25%");
    // The compact system line joins "os" and "os_version" with a space.
    EXPECT_EQ(biuro->findChild<QLabel *>(QStringLiteral("DeviceCompactSystem"))->text(),
        "Windows 11 23H2");
    EXPECT_EQ(biuro->findChild<QLabel *>(QStringLiteral("DeviceActivityCount"))->text(),
        "Połączenia: 12");
    // 754 s is 12 × 60 + 34, written as minutes and seconds.
    EXPECT_EQ(
        biuro->findChild<QLabel *>(QStringLiteral("DeviceAverageTime"))->text(), "12 min 34 s");
    EXPECT_EQ(all<UsageChart>(biuro, "DeviceActivityChart").front()->Values(),
        (std::vector<std::int64_t> {0, 1, 3, 0, 2}));
    // first[1] is dom, whose presence is paused.
    EXPECT_EQ(first[1]->findChild<QLabel *>(QStringLiteral("DeviceStatus"))->text(), "Wstrzymany");
    // Serwer does not appear in the presence devices, so it reads as offline.
    EXPECT_EQ(first[2]->findChild<QLabel *>(QStringLiteral("DeviceStatus"))->text(), "Offline");
    EXPECT_TRUE(
        biuro->findChild<QPushButton *>(QStringLiteral("DeviceConnect-files"))->isEnabled());
    EXPECT_FALSE(
        first[1]->findChild<QPushButton *>(QStringLiteral("DeviceConnect-files"))->isEnabled())
        << "a paused computer cannot be connected";
    screenshot(window, "main-computers-rows");

    // This poll receives step 2, CPU 80, while every contact stays the same.
    testing::AwaitVoid(window.PollAsync());
    QApplication::processEvents();
    // The vectors hold pointers, so equality means the same widget objects in the same order, not
    // merely equal-looking ones.
    EXPECT_EQ(shown(window), first) << "unchanged data keeps the very same controls";
    EXPECT_EQ(gauge(biuro, "DeviceCpuGauge")->value(), 80) << "the load is written in place";
    EXPECT_EQ(gauge(biuro, "DeviceCpuGauge")->Colour(), QColor("#DD6F43"));

    // renamed[0] is Serwer, renamed to "Alfa". The expected order puts Alfa, which is offline,
    // before dom, which is paused, so both sort together by name.
    Value renamed = contacts();
    renamed[0]["name"] = "Alfa";
    // A directory event for the same account and workspace replaces the contacts without a poll.
    window.OnCoreEvent(Value {{"type", "directory"}, {"account_id", "acc-1"},
        {"workspace_id", "acc-1"}, {"contacts", renamed}});
    QApplication::processEvents();
    const std::vector<QWidget *> after = shown(window);
    EXPECT_EQ(names(window), (std::vector<QString> {"Biuro", "Alfa", "dom"}));
    // Biuro and dom keep their controls; dom's simply moves from the second position to the third.
    EXPECT_EQ(after[0], first[0]);
    EXPECT_EQ(after[2], first[1]);
    EXPECT_NE(after[1], first[2]) << "the renamed computer was rebuilt";
    // Every test ends by awaiting QuitAsync, so the window shuts down its core before it is
    // destroyed.
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The search and the state filter; nothing that matches shows the empty text alone.
TEST_F(DirectoryTest, SearchAndFilterKeepTheirComputers)
{
    MainWindow window(scripted(commands()));
    openComputers(window);
    // Each case sets the search text and the filter index, then lists the names expected in
    // display order.
    struct Case
    {
        const char *search;
        int filter;
        std::vector<QString> names;
    };
    // "2222" is part of kBiuro's ID, so IDs are searched too. "  biu " finds Biuro, so the search
    // ignores surrounding spaces and letter case. Filter 1 keeps only the connectable Biuro, and
    // filter 2 the others, so "Biuro" with filter 2 matches nothing.
    const Case cases[] = {
        {"", 0, {"Biuro", "dom", "Serwer"}},
        {"DOM", 0, {"dom"}},
        {"2222", 0, {"Biuro"}},
        {"  biu ", 0, {"Biuro"}},
        {"", 1, {"Biuro"}},
        {"", 2, {"dom", "Serwer"}},
        {"Biuro", 2, {}},
        {"zzz", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.search) + " " + std::to_string(c.filter));
        // The box is cleared first, so the typed text replaces the previous case's search instead
        // of extending it.
        window.SearchBox->clear();
        QTest::keyClicks(window.SearchBox, QString::fromUtf8(c.search));
        window.ContactFilter->setCurrentIndex(c.filter);
        QApplication::processEvents();
        // When nothing matches, the list holds only the empty-directory label, with no rows beside
        // it.
        if (c.names.empty()) {
            EXPECT_EQ(shown(window), std::vector<QWidget *> {window.EmptyDirectoryText()});
            EXPECT_EQ(
                static_cast<QLabel *>(window.EmptyDirectoryText())->text(), "Brak komputerów");
        } else {
            EXPECT_EQ(names(window), c.names);
        }
    }
    // The count stays at the total while rows are hidden by the search or filter.
    EXPECT_EQ(window.DirectoryCount->text(), "3") << "the count is of all saved computers";
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Switching to tiles rebuilds every control; a narrow tile sheds its details and shrinks its
// preview; the view is remembered.
TEST_F(DirectoryTest, TilesRebuildAndFitTheirWidth)
{
    MainWindow window(scripted(commands()));
    openComputers(window);
    const std::vector<QWidget *> rows = shown(window);
    // A click on the view button switches to tiles and stores the choice in the preferences.
    QTest::mouseClick(window.ViewButton, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(DesktopPreferences::Current().Tiles);
    EXPECT_TRUE(window.ViewButton->isChecked());
    const std::vector<QWidget *> tiles = shown(window);
    ASSERT_EQ(tiles.size(), 3u);
    for (QWidget *tile : tiles) {
        // No tile is one of the former row pointers, so every control was built again for the new
        // view.
        EXPECT_EQ(std::count(rows.begin(), rows.end(), tile), 0);
        EXPECT_EQ(tile->objectName(), "DeviceTile");
    }
    EXPECT_EQ(tiles[1]->findChild<QLabel *>(QStringLiteral("DeviceStatus"))->text(), "Wstrzymany");
    EXPECT_EQ(tiles[2]->findChild<QLabel *>(QStringLiteral("DeviceStatus"))->text(), "Offline");
    EXPECT_EQ(tiles[0]->findChild<QLabel *>(QStringLiteral("DevicePreviewMissing"))->text(),
        "Brak podglądu");
    // The tiles get their width only after layout, and the picture taken next needs that width.
    ASSERT_TRUE(testing::WaitUntil([&] { return tiles[0]->width() > 0; }));
    screenshot(window, "main-computers-tiles");

    // A tile fits its parent: details from 250, status from 260, buttons from 220.
    QWidget holder;
    // The holder is shown, so resizing it runs the tile's layout just as the window would.
    holder.show();
    QWidget *tile = tiles[0];
    // The tile leaves the window's panel, so only the holder's width decides its size.
    tile->setParent(&holder);
    struct Case
    {
        int parent;
        int width;
        bool details, status, buttons;
        int preview;
    };
    // The widths show the rule: the tile is 12 px narrower than its parent, up to 300 px. A 262 px
    // parent gives 250, which still keeps the details and the 155 px preview, while 261 gives 249,
    // which drops them and shrinks the preview to 90.
    for (const Case &c : {Case {400, 300, true, true, true, 155},
             Case {272, 260, true, true, true, 155}, Case {271, 259, true, false, true, 155},
             Case {262, 250, true, false, true, 155}, Case {261, 249, false, false, true, 90},
             Case {232, 220, false, false, true, 90}, Case {231, 219, false, false, false, 90}}) {
        SCOPED_TRACE(c.parent);
        holder.resize(c.parent, 600);
        QApplication::processEvents();
        // The tile's width is set by a later layout pass, so the test waits for the expected value
        // before checking.
        ASSERT_TRUE(testing::WaitUntil([&] { return tile->width() == c.width; }));
        EXPECT_EQ(
            tile->findChild<QWidget *>(QStringLiteral("DeviceTileDetails"))->isVisibleTo(tile),
            c.details);
        EXPECT_EQ(tile->findChild<QWidget *>(QStringLiteral("DeviceStatus"))->isVisibleTo(tile),
            c.status);
        EXPECT_EQ(
            tile->findChild<QWidget *>(QStringLiteral("DeviceTileButtons"))->isVisibleTo(tile),
            c.buttons);
        EXPECT_EQ(
            tile->findChild<QWidget *>(QStringLiteral("DevicePreviewScreen"))->minimumHeight(),
            c.preview);
    }
    // The tile is taken out of the holder before it is deleted, so it is destroyed exactly once
    // and before the holder.
    tile->setParent(nullptr);
    delete tile;
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A row's columns by its width, from both sides of each threshold. The avatar is decided with
// the mode: a width that keeps the mode changes nothing.
TEST_F(DirectoryTest, RowColumnsFollowTheirWidth)
{
    MainWindow window(scripted(commands()));
    openComputers(window);
    // The first row is Biuro, which has metrics and usage, so every column it can show exists.
    QWidget *row = shown(window)[0];
    MainWindow::Reconcile(window.ComputerList, {});
    // Detached from the list, the row's size comes only from resize() below.
    row->setParent(nullptr);
    struct Case
    {
        int width;
        bool avatar, technical, statistics, summary, status;
    };
    // The order of the cases matters. Statistics and status appear from 680, the avatar from 820,
    // and the technical and summary columns from 1240. Between 680 and 819 the avatar keeps its
    // last state: 680 reached from 679 has none, while 700 reached from 820 keeps it.
    for (const Case &c :
        {Case {679, false, false, false, false, false}, Case {680, false, false, true, false, true},
            Case {1240, true, true, true, true, true}, Case {1239, true, false, true, false, true},
            Case {819, true, false, true, false, true},
            Case {679, false, false, false, false, false},
            Case {820, true, false, true, false, true},
            Case {700, true, false, true, false, true}}) {
        SCOPED_TRACE(c.width);
        // The row is resized and shown before events run, so its layout sees the new width.
        row->resize(c.width, 140);
        row->show();
        QApplication::processEvents();
        auto visible = [&](const char *name) {
            return row->findChild<QWidget *>(QString::fromLatin1(name))->isVisibleTo(row);
        };
        EXPECT_EQ(visible("DeviceAvatar"), c.avatar);
        EXPECT_EQ(visible("DeviceInlineTechnical"), c.technical);
        EXPECT_EQ(visible("DeviceStatistics"), c.statistics);
        EXPECT_EQ(visible("DeviceUsageSummary"), c.summary);
        EXPECT_EQ(visible("DeviceStatus"), c.status);
    }
    delete row;
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The list of further applications keeps its expansion when its row is rebuilt.
TEST_F(DirectoryTest, ExpandedApplicationsSurviveARebuild)
{
    MainWindow window(scripted(commands()));
    openComputers(window);
    QWidget *row = shown(window)[0];
    auto expander = [&](QWidget *control) {
        return all<Expander>(control, "DeviceApplicationsMore").front();
    };
    Expander *more = expander(row);
    // The four default applications put one under the further-applications expander, hence "(1)".
    EXPECT_EQ(more->Header()->text(), "Pozostałe aplikacje (1)");
    EXPECT_FALSE(more->IsExpanded());
    more->Header()->click();
    EXPECT_TRUE(more->IsExpanded());
    // Once expanded, all four application lines exist as labels of the row.
    auto lines = row->findChildren<QLabel *>(QStringLiteral("DeviceApplication"));
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0]->text(), "App 0 1.0");
    // The tooltip carries the date kind: the first application is "installed" and the others
    // "added", so their labels differ.
    EXPECT_TRUE(lines[0]->toolTip().startsWith("App 0 1.0 · Data instalacji: "));
    EXPECT_TRUE(lines[1]->toolTip().startsWith("App 1 1.1 · Data dodania: "));

    // renamed[2] is Biuro. Renamed to "Biuro 2" it still sorts first, so shown(window)[0] is its
    // new control.
    Value renamed = contacts();
    renamed[2]["name"] = "Biuro 2";
    window.OnCoreEvent(Value {{"type", "directory"}, {"account_id", "acc-1"},
        {"workspace_id", "acc-1"}, {"contacts", renamed}});
    QApplication::processEvents();
    QWidget *rebuilt = shown(window)[0];
    ASSERT_NE(rebuilt, row);
    // The expanded state belongs to the computer, not to the widget: the new control opens already
    // expanded.
    EXPECT_TRUE(expander(rebuilt)->IsExpanded());
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A busy computer can be connected only when this application has its session window; that
// window's row shows a disconnect button instead of its status.
TEST_F(DirectoryTest, BusyWithAndWithoutAnOwnWindow)
{
    Value c = commands();
    // Both online computers are busy and neither is paused.
    c["presence"] = answer(Value {{"result",
        {{"devices", {{kBiuro, true}, {kDom, true}}}, {"busy", {{kBiuro, true}, {kDom, true}}}}}});
    // The connect reply gives the connection id that the session window is known by.
    c["connect"] = answer(Value {{"result", {{"connectionId", "client_111122223333"}}}});
    MainWindow window(scripted(c));
    openComputers(window);
    auto row = [&](int i) { return shown(window)[std::size_t(i)]; };
    // Busy without a session window of this application: the status reads as connected and the
    // connect buttons are off.
    EXPECT_EQ(row(0)->findChild<QLabel *>(QStringLiteral("DeviceStatus"))->text(), "Połączony");
    EXPECT_FALSE(
        row(0)->findChild<QPushButton *>(QStringLiteral("DeviceConnect-chat"))->isEnabled());

    // Opening a session on Biuro from this application is what makes its row connectable again.
    testing::AwaitVoid(
        window.ConnectAsync(kBiuro, "haslo", QStringLiteral("Biuro"), QStringLiteral("files")));
    ASSERT_EQ(window.SessionWindows().size(), 1u);
    // The page is opened again and polled, so the rows are rendered with the new session window.
    window.ComputersNav->click();
    testing::AwaitVoid(window.PollAsync());
    EXPECT_TRUE(
        row(0)->findChild<QPushButton *>(QStringLiteral("DeviceConnect-chat"))->isEnabled());
    // The status keeps its object name but becomes a QPushButton, so a QLabel lookup would no
    // longer find it.
    auto *end = row(0)->findChild<QPushButton *>(QStringLiteral("DeviceStatus"));
    ASSERT_NE(end, nullptr) << "the status became a disconnect button";
    // dom is busy without a window of this application, so it stays disabled.
    EXPECT_FALSE(
        row(1)->findChild<QPushButton *>(QStringLiteral("DeviceConnect-chat"))->isEnabled());
    // A QPointer is used because ending the session may delete the window.
    QPointer<RemoteWindow> session = window.SessionWindows().begin()->second;
    end->click();
    // Either outcome counts: the window closed, or it was already destroyed.
    ASSERT_TRUE(testing::WaitUntil([&] { return !session || session->IsClosed(); }));
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The details dialog: its view, chart and summary, refreshed each second, closed by the next
// tick after the account ends.
TEST_F(DirectoryTest, DeviceDetailsShowTheComputerAndCloseAfterSignOut)
{
    MainWindow window(scripted(commands()));
    openComputers(window);
    QWidget *row = shown(window)[0];
    // The menu is created as a child of the more button, so it is looked up there once it is
    // visible.
    auto *more = row->findChild<QPushButton *>(QStringLiteral("DeviceMoreButton"));
    QTest::mouseClick(more, Qt::LeftButton);
    QMenu *menu = nullptr;
    ASSERT_TRUE(testing::WaitUntil([&] {
        menu = more->findChild<QMenu *>(QStringLiteral("DeviceMenu"));
        return menu && menu->isVisible();
    }));
    // A disabled action would carry " (off)". The expected list has none, so all seven items are
    // enabled for Biuro.
    QStringList items;
    for (QAction *action : menu->actions())
        items << action->text() + (action->isEnabled() ? "" : " (off)");
    EXPECT_EQ(items,
        (QStringList {"Informacje o komputerze", "Pliki", "Czat", "Połącz podgląd",
            "Przenieś do grupy", "Edytuj komputer", "Usuń komputer"}));
    // The menu is closed after the trigger, so the active modal widget becomes the details dialog.
    menu->actions().front()->trigger();
    menu->close();
    QDialog *dialog = modal();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(window.DeviceDetailsDialog(), dialog);
    // The guard becomes null if the dialog is deleted when it closes, which the final wait allows
    // for.
    QPointer<QDialog> guard(dialog);
    auto *view = all<ComputerInformationView>(dialog).front();
    // The lines are separated by \r\n. "8 procesorów logicznych" comes from logical_cpus, and the
    // uptime is 93784 s.
    EXPECT_EQ(view->Summary()->text(),
        "Windows 11 23H2\r\nThinkBox\r\nFast CPU\r\nx64\r\n8 procesorów logicznych\r\nCzas pracy: "
        "1d "
        "02:03:04");
    // 4294967296 / 8589934592 = 50%, and the sizes are whole gigabytes of 2^30 bytes.
    EXPECT_TRUE(view->Resources()->text().startsWith("CPU: 25%\r\nRAM: 50% · 4 GB / 8 GB"));
    // Gauge index 2 is the disk, at 95% the same colour as the row's disk gauge.
    EXPECT_EQ(view->Gauge(2)->Colour(), QColor("#D7474F"));
    // Four applications give four labels in the applications area.
    EXPECT_EQ(view->Applications()->findChildren<QLabel *>().size(), 4);
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("DeviceDetailsStatus"))->text(),
        "Połączenia: 12 · Średnio (30 dni): 12 min 34 s");
    auto *timer = dialog->findChild<QTimer *>(QStringLiteral("DeviceDetailsTimer"));
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 1000);
    // The dialog's height is the window's height less 70, kept between 350 and 800; a 600 px
    // window, for example, gives 530.
    EXPECT_EQ(dialog->height(), std::clamp(window.height() - 70, 350, 800));
    EXPECT_TRUE(timer->isActive());
    screenshot(*dialog, "main-device-details");

    // The expired account signs the window out at once; the dialog closes only on its timer's next
    // tick.
    window.OnCoreEvent(Value {{"type", "account-expired"}, {"account_id", "acc-1"}});
    ASSERT_FALSE(window.SignedIn());
    ASSERT_TRUE(testing::WaitUntil([&] { return guard.isNull() || !guard->isVisible(); }))
        << "the next tick closes it";
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The details of a computer without metrics.
TEST_F(DirectoryTest, InformationViewWithoutDataAndUnchangedApplications)
{
    ComputerInformationView view;
    // A null pointer stands for a computer without metrics: placeholder texts, zero gauges and a
    // single note line where the applications would be.
    view.Update(nullptr);
    EXPECT_EQ(view.Summary()->text(),
        "Brak danych komputera. Zaktualizuj agenta i odśwież stan urządzeń.");
    EXPECT_EQ(view.State()->text(), "Oczekiwanie na pomiar zasobów…");
    EXPECT_EQ(view.Gauge(0)->Colour(), QColor("#8293A2"));
    EXPECT_EQ(view.Gauge(1)->value(), 0);
    auto notes = view.Applications()->findChildren<QLabel *>();
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0]->text(), "Agent nie przesłał listy programów.");

    // Minimal metrics: one application, the truncated flag and a CPU value of 150, beyond the
    // gauge's range.
    Value m = {{"applications", Value::array({Value {{"name", "Tool"}}})},
        {"applications_truncated", true}, {"cpu", 150}, {"at", 1700000000000.0}};
    view.Update(&m);
    auto lines = view.Applications()->findChildren<QLabel *>();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0]->text(), "Tool");
    EXPECT_EQ(lines[1]->text(), "Lista aplikacji została skrócona.");
    // The gauge stops at 100 while the text still shows 150%.
    EXPECT_EQ(view.Gauge(0)->value(), 100);
    EXPECT_TRUE(view.Resources()->text().startsWith("CPU: 150%"));
    EXPECT_TRUE(view.State()->text().startsWith("Ostatni stan: "));
    // kept tracks one line: an update with the same applications must keep it, while an added
    // application must delete it.
    QPointer<QLabel> kept = lines[0];
    m["cpu"] = 10;
    view.Update(&m);
    EXPECT_FALSE(kept.isNull()) << "an unchanged list keeps its lines";
    m["applications"].push_back(Value {{"name", "Other"}});
    view.Update(&m);
    // Events run before the check, so a deletion queued with deleteLater has taken place.
    QApplication::processEvents();
    EXPECT_TRUE(kept.isNull()) << "a changed list replaces them";
}

// The refresh asks the agents for fresh values and loads four times; a server without metrics
// is not asked, and its gauges say why.
TEST_F(DirectoryTest, RefreshLoadsFourTimesUnlessTheServerHasNoMetrics)
{
    // Each pass uses a new window, and the log is removed first, so the counts start from zero.
    for (const bool supported : {true, false}) {
        SCOPED_TRACE(supported);
        QFile::remove(QString::fromStdString(m_log));
        // "supported" tells the window whether the server has metrics; the unsupported reply
        // carries an empty metrics object.
        Value c = commands(answer(Value {{"result",
            {{"supported", supported}, {"metrics", supported ? metrics(25) : Value::object()}}}}));
        MainWindow window(scripted(c));
        // The spacing between the refresh's loads is cut to 1 ms, so the four loads finish
        // quickly.
        window.DirectoryRefreshSpacing = std::chrono::milliseconds(1);
        openComputers(window);
        EXPECT_EQ(window.MetricsSupported(), supported);
        const std::size_t before = count("device-metrics");
        testing::AwaitVoid(window.DirectoryRefreshClick());
        EXPECT_TRUE(window.DirectoryRefreshButton->isEnabled());
        EXPECT_EQ(count("device-metrics-refresh"), supported ? 1u : 0u);
        // Measured from before the click, a supported server gets 5 more device-metrics requests
        // and an unsupported one gets 1.
        EXPECT_EQ(count("device-metrics") - before, supported ? 5u : 1u)
            << "one in the poll, then four";
        if (!supported) {
            QWidget *row = shown(window)[0];
            auto *gauge = all<GaugeBar>(row, "DeviceCpuGauge").front();
            // Without metrics the gauge's text is a dash rather than a percentage.
            EXPECT_EQ(gauge->parentWidget()
                          ->findChild<QLabel *>(QStringLiteral("DeviceGaugeValue"))
                          ->text(),
                "—");
            EXPECT_EQ(row->findChild<QWidget *>(QStringLiteral("DeviceMetricsGroup"))->toolTip(),
                "Pomiary wymagają aktualizacji serwera.");
        }
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

// A server that answers the metrics with "HTTP_404" has none: the panels say so, and neither
// the poll nor the refresh reports a failure.
TEST_F(DirectoryTest, MetricsNotFoundMarksThemUnsupportedSilently)
{
    // The device-metrics command answers with an error only, with no result.
    Value c = commands(answer(Value {{"error", "HTTP_404"}}));
    MainWindow window(scripted(c));
    window.DirectoryRefreshSpacing = std::chrono::milliseconds(1);
    openComputers(window);
    ASSERT_GE(count("device-metrics"), 1u);
    EXPECT_FALSE(window.MetricsSupported());
    // The notice's text is printed if the check fails, to show which failure was reported.
    EXPECT_FALSE(window.Notice->isVisible()) << window.NoticeText->text().toStdString();
    // No metrics are kept from the failed answer.
    EXPECT_TRUE(window.DeviceMetrics().empty());
    testing::AwaitVoid(window.DirectoryRefreshClick());
    // As with "supported": false, the refresh asks no agent for fresh values.
    EXPECT_EQ(count("device-metrics-refresh"), 0u);
    EXPECT_FALSE(window.Notice->isVisible()) << window.NoticeText->text().toStdString();
    QWidget *row = shown(window)[0];
    EXPECT_EQ(row->findChild<QWidget *>(QStringLiteral("DeviceMetricsGroup"))->toolTip(),
        "Pomiary wymagają aktualizacji serwera.");
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Editing only the name keeps the ID and the password; removing asks first.
TEST_F(DirectoryTest, EditAndRemoveForms)
{
    Value c = commands();
    MainWindow window(scripted(c));
    openComputers(window);
    // The menu is built for Biuro with its second argument true, and its actions run in the same
    // order as in the details menu, so index 5 is edit and index 6 is remove.
    auto edit = window.DeviceMenu(contacts()[2], true);
    QAction *editItem = edit->actions()[5];
    ASSERT_EQ(editItem->text(), "Edytuj komputer");
    editItem->trigger();
    QDialog *form = modal();
    ASSERT_NE(form, nullptr);
    auto *name = form->findChild<QLineEdit *>(QStringLiteral("AddComputerName"));
    ASSERT_NE(name, nullptr);
    // The ID field is filled with the stored ID without spaces.
    EXPECT_EQ(form->findChild<QLineEdit *>(QStringLiteral("AddComputerId"))->text(), kBiuro);
    EXPECT_EQ(
        form->findChild<QLineEdit *>(QStringLiteral("AddComputerPassword"))->placeholderText(),
        "Bez zmian");
    // Only the name changes; the ID and password fields are left as filled.
    name->setText("Biuro nowe");
    form->findChild<QPushButton *>(QStringLiteral("FormConfirm"))->click();
    ASSERT_TRUE(testing::WaitUntil([&] { return count("contact-update") == 1; }));
    // count covers the whole log, so at least three contacts requests means the list was reloaded
    // after the update.
    ASSERT_TRUE(testing::WaitUntil([&] { return count("contacts") >= 3; }));
    const Value update = frames("contact-update").front();
    // "device" is the ID after the edit and "value" the ID before it; with the ID unchanged both
    // are kBiuro.
    EXPECT_EQ(update["device"], kBiuro);
    EXPECT_EQ(update["value"], kBiuro);
    EXPECT_EQ(update["name"], "Biuro nowe");
    EXPECT_EQ(count("contact-save"), 0u) << "an empty password keeps the stored one";
    delete edit;

    auto remove = window.DeviceMenu(contacts()[2], true);
    // Index 6 is "Usuń komputer", which asks a question before doing anything.
    remove->actions()[6]->trigger();
    QDialog *question = modal();
    ASSERT_NE(question, nullptr);
    bool asked = false;
    // The question quotes the computer's name with „ and ”.
    for (auto *label : question->findChildren<QLabel *>())
        asked = asked || label->text() == "Usunąć komputer „Biuro” z listy?";
    EXPECT_TRUE(asked);
    question->reject();
    // A short wait lets any request the rejection might still send reach the log.
    QTest::qWait(50);
    EXPECT_EQ(count("contact-delete"), 0u);
    delete remove;
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Previews are asked for only while someone can see one: not in the list view.
TEST_F(DirectoryTest, NoPreviewPulseInTheListView)
{
    Value c = commands();
    // The connect reply lets ConnectAsync open a session window on Biuro.
    c["connect"] = answer(Value {{"result", {{"connectionId", "client_111122223333"}}}});
    MainWindow window(scripted(c));
    openComputers(window);
    testing::AwaitVoid(
        window.ConnectAsync(kBiuro, "haslo", QStringLiteral("Biuro"), QStringLiteral("files")));
    ASSERT_EQ(window.SessionWindows().size(), 1u);
    QPointer<RemoteWindow> session = window.SessionWindows().begin()->second;
    // The host-connected message marks the session as live, so it can deliver frames.
    window.OnCoreEvent(Value {{"type", "native"}, {"connectionId", "client_111122223333"},
        {"message", {{"type", "onHostConnected"}}}});
    // The session is hidden and the list view shown, so the only place a preview could appear is
    // the computers page.
    session->Hide();
    window.ComputersNav->click();
    window.ShowForUser();
    // The shared frame is 64 × 36 and gets one synthetic picture with sequence 1, which the
    // videoFrameReady message then announces by its memory name.
    auto section = testbed::SharedFrameWriter::Create(64, 36);
    ASSERT_TRUE(section);
    ASSERT_TRUE((*section)->publish(testbed::RenderSyntheticPicture(64, 36, 1), 1));
    window.OnCoreEvent(Value {{"type", "native"}, {"connectionId", "client_111122223333"},
        {"message", {{"type", "videoFrameReady"}, {"sharedMemoryName", (*section)->name()}}}});
    QTest::qWait(100);
    // The baseline is read after the frame was announced; in the list view the tick must leave it
    // unchanged.
    const int read = session->FramesRead();
    window.PreviewTick();
    QTest::qWait(200);
    EXPECT_EQ(session->FramesRead(), read) << "no pulse in the list view";

    // In the tiles view the next tick reads exactly one more frame.
    QTest::mouseClick(window.ViewButton, Qt::LeftButton);
    window.PreviewTick();
    ASSERT_TRUE(testing::WaitUntil([&] { return session->FramesRead() == read + 1; }));
    // The window's preview for Biuro becomes non-null once that frame is read, and the tile then
    // shows the same picture.
    ASSERT_TRUE(testing::WaitUntil([&] { return !window.Preview(kBiuro).isNull(); }));
    QApplication::processEvents();
    QWidget *tile = shown(window)[0];
    auto images = all<PreviewImage>(tile);
    ASSERT_EQ(images.size(), 1u) << "the tile shows the picture";
    EXPECT_EQ(images.front()->Picture(), window.Preview(kBiuro));
    // The session is ended before the window quits.
    session->EndSession();
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The sizes and colours the rows, tiles and details give their own texts hold under the
// application's sheet, whose rule for every widget brings the window's 14 px and text colour.
TEST_F(DirectoryTest, OwnTextSizesAndColoursHoldUnderTheApplicationStyles)
{
    MainWindow window(scripted(commands()));
    // The window is sized and shown, so the style sheet and layouts apply as they would for a
    // user.
    window.resize(1400, 820);
    window.show();
    openComputers(window);
    struct Text
    {
        QLabel *label;
        int pixels;
        int weight;
    };
    auto check = [](const char *what, const std::vector<Text> &texts) {
        for (const Text &text : texts) {
            SCOPED_TRACE(std::string(what) + " " + text.label->objectName().toStdString() + " "
                + text.label->text().toStdString());
            // Polishing applies the style sheet's font before it is read.
            text.label->ensurePolished();
            // QFontInfo gives the size actually used, not the one requested.
            EXPECT_EQ(QFontInfo(text.label->font()).pixelSize(), text.pixels);
            EXPECT_EQ(text.label->font().weight(), text.weight);
        }
    };
    auto named = [](QWidget *root, const char *name) {
        auto *label = root->findChild<QLabel *>(QString::fromLatin1(name));
        EXPECT_NE(label, nullptr) << name;
        return label;
    };
    QWidget *row = shown(window)[0];
    std::vector<Text> rowTexts {{named(row, "DeviceName"), 18, QFont::DemiBold},
        {named(row, "DeviceId"), 12, QFont::Normal},
        {named(row, "DeviceCompactSystem"), 11, QFont::Normal},
        {named(row, "DeviceAverageTime"), 15, QFont::Medium},
        {named(row, "DeviceGaugeValue"), 11, QFont::DemiBold}};
    auto *technical = row->findChild<QWidget *>(QStringLiteral("DeviceTechnicalInfo"));
    ASSERT_NE(technical, nullptr);
    // Only direct children of the technical panel are checked.
    const auto lines = technical->findChildren<QLabel *>(Qt::FindDirectChildrenOnly);
    ASSERT_FALSE(lines.isEmpty());
    // The technical lines at 11 px, the applications' at 10.
    for (QLabel *line : lines)
        rowTexts.push_back(
            {line, line->objectName() == "DeviceApplication" ? 10 : 11, line->font().weight()});
    check("row", rowTexts);
    // A text without a size of its own keeps the window's.
    EXPECT_EQ(QFontInfo(window.DirectoryCount->font()).pixelSize(), 14);

    QTest::mouseClick(window.ViewButton, Qt::LeftButton);
    QApplication::processEvents();
    const std::vector<QWidget *> tiles = shown(window);
    ASSERT_EQ(tiles.size(), 3u);
    check("tile",
        {{named(tiles[0], "DeviceName"), 16, QFont::DemiBold},
            {named(tiles[0], "DeviceStatus"), 12, QFont::Normal}});
    // A tile's status is green while the computer can be reached, grey otherwise, in both themes.
    for (const char *theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        Appearance::Select(QString::fromLatin1(theme));
        QApplication::processEvents();
        // Biuro can be reached. dom, which is paused, and Serwer, which is offline, share the
        // other colour. Both names go through Appearance::Brush, so each theme's own colour is
        // expected.
        for (auto [tile, colour] : {std::pair {tiles[0], "#247044"},
                 std::pair {tiles[1], "#758595"}, std::pair {tiles[2], "#758595"}}) {
            QLabel *status = named(tile, "DeviceStatus");
            status->ensurePolished();
            EXPECT_EQ(status->palette().color(QPalette::WindowText),
                Appearance::Brush(QString::fromLatin1(colour))->color())
                << status->text().toStdString();
        }
    }
    // The light theme is selected again before the details are opened.
    Appearance::Select(QStringLiteral("light"));

    auto details = window.ShowDeviceDetails(kBiuro, QStringLiteral("Biuro"));
    QDialog *dialog = modal();
    ASSERT_NE(dialog, nullptr);
    auto *view = all<ComputerInformationView>(dialog).front();
    // The state line, the "Biuro" name, the "Połączenia (30 dni)" heading and four ApplicationLine
    // labels make the 7 asserted below.
    std::vector<Text> detailTexts {{view->State(), 12, QFont::Normal}};
    for (QLabel *label : dialog->findChildren<QLabel *>()) {
        if (label->text() == "Biuro")
            detailTexts.push_back({label, 21, QFont::Normal});
        else if (label->text() == "Połączenia (30 dni)")
            detailTexts.push_back({label, 14, QFont::DemiBold});
    }
    for (QLabel *line :
        view->Applications()->findChildren<QLabel *>(QStringLiteral("ApplicationLine")))
        detailTexts.push_back({line, 12, QFont::Normal});
    ASSERT_EQ(detailTexts.size(), 7u);
    check("details", detailTexts);
    dialog->reject();
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Both themes of the rows, tiles and details, for the README.
TEST_F(DirectoryTest, ScreenshotsInTheDarkTheme)
{
    // The test runs only when a screenshot folder is given in the environment.
    if (qEnvironmentVariable("HALCYRA_SCREENSHOT_DIR").isEmpty())
        GTEST_SKIP() << "no screenshot folder";
    Appearance::Select(QStringLiteral("dark"));
    MainWindow window(scripted(commands()));
    window.resize(1400, 820);
    openComputers(window);
    screenshot(window, "main-computers-rows-dark");
    QTest::mouseClick(window.ViewButton, Qt::LeftButton);
    QApplication::processEvents();
    // A short wait lets the tiles finish their layout before the picture.
    QTest::qWait(50);
    screenshot(window, "main-computers-tiles-dark");
    auto details = window.ShowDeviceDetails(kBiuro, QStringLiteral("Biuro"));
    QDialog *dialog = modal();
    ASSERT_NE(dialog, nullptr);
    screenshot(*dialog, "main-device-details-dark");
    dialog->reject();
    Appearance::Select(QStringLiteral("light"));
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// What the style draws by itself follows the theme as the rest does: every text stands out from
// what is behind it, the scroll bars, check boxes, combo boxes and the expander header are dark
// in the dark theme, the combo boxes keep their rounded right side and the options button "⋯"
// shows no menu arrow; in either theme from the start and after a switch from light to dark
// with the window and the details open.
TEST_F(DirectoryTest, TheStyleDrawsInTheThemesColours)
{
    // Each case sets its theme with Start and may change it with Switch once the window and
    // details are open.
    for (const testing::ThemeCase &c : testing::ThemeCases()) {
        const std::string name = c.Name();
        SCOPED_TRACE(name);
        c.Start();
        // Forty programs make the details scroll, and at the window's least height the
        // computers scroll.
        MainWindow window(
            scripted(commands(answer(Value {{"result", {{"metrics", metrics(25, 40)}}}}))));
        window.resize(1100, 650);
        window.show();
        openComputers(window);
        auto details = window.ShowDeviceDetails(kBiuro, QStringLiteral("Biuro"));
        QDialog *dialog = modal();
        ASSERT_NE(dialog, nullptr);
        c.Switch();
        // The theme is read after the switch, since some cases change it there.
        const bool dark = Appearance::Dark();

        auto look = testing::ExpectThemedLook(*dialog, "details, " + name, dark);
        EXPECT_EQ(testing::CountOf(look.parts, "QScrollBar"), 2) << "the details scroll";
        EXPECT_EQ(testing::CountOf(look.parts, "QToolButton#ExpanderHeader"), 1);
        dialog->reject();
        QApplication::processEvents();
        look = testing::ExpectThemedLook(window, "computers, " + name, dark);
        EXPECT_EQ(testing::CountOf(look.parts, "QScrollBar"), 2) << "the computers scroll";
        EXPECT_EQ(testing::CountOf(look.dropDowns, "QComboBox#ContactFilter"), 1);
        EXPECT_EQ(testing::CountOf(look.menus, "QPushButton#DirectoryMenuButton"), 1);
        // Each check box of the window, checked and unchecked.
        auto expectBox = [&](const char *box) {
            for (const char *state : {" indicator checked", " indicator unchecked"})
                EXPECT_EQ(testing::CountOf(look.states, box + std::string(state)), 1) << box;
        };
        // A computer whose agent this user manages: its start-up box is enabled.
        window.ApplyHostState(Value {{"manage", true}});
        window.SupportNav->click();
        QApplication::processEvents();
        look = testing::ExpectThemedLook(window, "support, " + name, dark);
        expectBox("QCheckBox#AutostartBox");
        window.ShowSettings();
        // The settings page is scrolled until AutoUpdateBox is in view, so it appears in the
        // picture.
        window.SettingsPage->ensureWidgetVisible(window.AutoUpdateBox);
        QApplication::processEvents();
        look = testing::ExpectThemedLook(window, "settings, " + name, dark);
        EXPECT_EQ(testing::CountOf(look.parts, "QScrollBar"), 2) << "the settings scroll";
        EXPECT_GE(testing::CountOf(look.dropDowns, "QComboBox"), 1);
        expectBox("QCheckBox#AutoUpdateBox");
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

// The theme's palette goes to the widgets while the application's stays the system's, which
// "auto" reads: on a light system, "auto" after "dark" is light again, the style's own parts
// included.
TEST_F(DirectoryTest, AutoAfterDarkIsTheLightSystemsTheme)
{
    // The test needs a light platform palette, meaning text darker than the window background;
    // otherwise "auto" could not be told from light.
    ASSERT_LT(testing::RelativeLuminance(QGuiApplication::palette().color(QPalette::WindowText)),
        testing::RelativeLuminance(QGuiApplication::palette().color(QPalette::Window)))
        << "the platform's palette is light";
    MainWindow window(scripted(commands()));
    window.resize(1100, 650);
    window.show();
    openComputers(window);
    // Night first, then auto, so the check covers a return from dark.
    window.NightThemeItem->trigger();
    QApplication::processEvents();
    ASSERT_TRUE(Appearance::Dark());
    window.AutoThemeItem->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(Appearance::Dark());
    const testing::WindowLook look(window);
    // The page's most common colour must have a luminance above 0.8, and every style-drawn part
    // above 0.5, as expected in a light theme.
    const QRect page = look.Shown(window.ComputersPage, window.ComputersPage->rect());
    EXPECT_GT(testing::RelativeLuminance(testing::MostCommonColour(look.Picture(), page)), 0.8);
    const auto parts = look.StyleDrawnLuminances();
    EXPECT_EQ(testing::CountOf(parts, "QScrollBar"), 2);
    for (const testing::Measure &part : parts)
        EXPECT_GT(part.value, 0.5) << part.what;
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

} // namespace
} // namespace desktop

namespace desktop {
namespace {

// The sections of the group tree, in order, with their titles.
QStringList sectionTitles(MainWindow &window)
{
    // Sections are the widgets of the list's layout; spacers and nested layouts give none and are
    // skipped.
    QStringList out;
    QLayout *list = window.ComputerList->layout();
    for (int i = 0; i < list->count(); ++i) {
        QWidget *section = list->itemAt(i)->widget();
        if (!section)
            continue;
        // A section's own title comes before those of the groups nested in it.
        for (auto *title : section->findChildren<QLabel *>(QStringLiteral("ComputerGroupTitle"))) {
            // Titles hidden inside the list are skipped, so only the titles a user sees are
            // counted.
            if (title->isVisibleTo(window.ComputerList))
                out << title->text();
        }
    }
    return out;
}

// Groups: created at the top level, a computer moved through its menu, a nested group un-nested,
// a deleted group's children and computers one level up; names unique ignoring case.
TEST_F(DirectoryTest, GroupsArrangeTheComputers)
{
    MainWindow window(scripted(commands()));
    openComputers(window);
    // The spaces around "  Biura " are trimmed, as the stored name "Biura" shows. The parent "x"
    // is refused because a new group starts at the top level, and "BIURA" matches Biura ignoring
    // case.
    EXPECT_TRUE(window.CreateComputerGroup(QStringLiteral("  Biura "), ""));
    EXPECT_FALSE(window.CreateComputerGroup(QStringLiteral("Podgrupa"), "x")) << "top level only";
    EXPECT_FALSE(window.CreateComputerGroup(QStringLiteral("BIURA"), ""));
    EXPECT_EQ(window.NoticeText->text(), "Podaj unikalną nazwę grupy (1–80 znaków).");
    ASSERT_TRUE(window.CreateComputerGroup(QStringLiteral("Dom"), ""));
    // groups is a reference, so it keeps showing the state's list after later changes.
    const auto &groups = *window.GroupState().Groups;
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]->Name, "Biura");
    const std::string biura = groups[0]->Id, dom = groups[1]->Id;
    // Each title is the name, " · " and its computer count. The ungrouped section comes last,
    // holding all three computers.
    EXPECT_EQ(sectionTitles(window), (QStringList {"Biura · 0", "Dom · 0", "Bez grupy · 3"}))
        << "top-level groups by name, the ungrouped section last";

    // Through the computer's menu.
    QMenu *menu = window.DeviceMenu(contacts()[2], true);
    // The move submenu is a child of the device menu, found by its object name.
    auto *move = menu->findChild<QMenu *>(QStringLiteral("GroupMoveMenu"));
    ASSERT_NE(move, nullptr);
    QStringList entries;
    for (QAction *a : move->actions())
        entries << a->text();
    // Ungrouped comes first, then the groups by name, so index 1 is Biura.
    EXPECT_EQ(entries, (QStringList {"Bez grupy", "Biura", "Dom"}));
    move->actions()[1]->trigger();
    delete menu;
    EXPECT_EQ(*window.GroupState().Devices->Find(kBiuro), biura);
    EXPECT_TRUE(window.MoveComputerToGroup(kDom, dom));
    // Moves are refused for an ID that is not a saved contact and for a group ID that does not
    // exist.
    EXPECT_FALSE(window.MoveComputerToGroup("999999999999", dom)) << "not a saved computer";
    EXPECT_FALSE(window.MoveComputerToGroup(kDom, std::string(32, 'f'))) << "no such group";
    // Dom nested under Biura shows inside it, with its own count only.
    ASSERT_TRUE(window.MoveComputerGroup(dom, biura));
    EXPECT_FALSE(window.MoveComputerGroup(biura, dom)) << "a cycle";
    EXPECT_EQ(window.GroupPath(*(*window.GroupState().Groups)[1]), "Biura / Dom");
    // Each section counts only its own computers: Biura has Biuro, Dom has dom, and Serwer is left
    // ungrouped.
    EXPECT_EQ(sectionTitles(window), (QStringList {"Biura · 1", "Dom · 1", "Bez grupy · 1"}));
    // The row is kept as a pointer, so after the next poll its identity can be compared.
    QWidget *biuroRow = window.ContactWidget(kBiuro);
    window.ComputersNav->click();
    testing::AwaitVoid(window.PollAsync());
    EXPECT_EQ(window.ContactWidget(kBiuro), biuroRow) << "the tree keeps its rows across polls";
    screenshot(window, "main-computers-groups");

    // Deleting Biura moves Dom to the top level and its computer out of every group.
    window.RemoveComputerGroup(biura);
    ASSERT_EQ(window.GroupState().Groups->size(), 1u);
    EXPECT_EQ((*window.GroupState().Groups)[0]->ParentId, "");
    EXPECT_EQ(window.GroupState().Devices->Find(kBiuro), nullptr);
    EXPECT_EQ(*window.GroupState().Devices->Find(kDom), dom);
    EXPECT_EQ(sectionTitles(window), (QStringList {"Dom · 1", "Bez grupy · 2"}));

    // The state is this scope's file: a new window of the same account reads it back.
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    // The new window uses the same account and scope, so it reads the group file the first one
    // saved.
    MainWindow again(scripted(commands()));
    openComputers(again);
    EXPECT_EQ(sectionTitles(again), (QStringList {"Dom · 1", "Bez grupy · 2"}));
    EXPECT_TRUE(testing::Await(again.QuitAsync(false)));
}

// A change the store refuses (a 1001st device entry) is undone with a notice; an unreadable
// file is reported and never overwritten. A restored account has not selected a workspace.
TEST_F(DirectoryTest, GroupFailuresRollBackAndKeepUnreadableFiles)
{
    const std::string scope = restoredScope();
    // The store with default options writes where the window reads, as the 1000 entries the window
    // sees confirm.
    ComputerGroupStore files(ComputerGroupStore::Options {});
    const ComputerGroup group = saveFullGroup(files);
    {
        MainWindow window(scripted(commands()));
        openComputers(window);
        ASSERT_EQ(window.GroupState().Devices->size(), 1000u);
        // Adding Biuro would be the 1001st entry, so saving fails and the state goes back to what
        // it was.
        EXPECT_FALSE(window.MoveComputerToGroup(kBiuro, group.Id));
        EXPECT_EQ(window.NoticeText->text(), "Nie można zapisać grup komputerów.");
        EXPECT_EQ(window.GroupState().Devices->size(), 1000u);
        EXPECT_EQ(window.GroupState().Devices->Find(kBiuro), nullptr);
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
    // Plain text replaces the saved file, so the store cannot read it.
    const std::string path = files.PathFor(scope);
    testing::WriteFile(path, "not sealed");
    MainWindow window(scripted(commands()));
    openComputers(window);
    EXPECT_EQ(window.NoticeText->text(), "Nie można odczytać zapisanych grup komputerów.");
    // While the file is unreadable, group changes are refused, so the file is never overwritten.
    EXPECT_FALSE(window.CreateComputerGroup(QStringLiteral("Nowa"), ""));
    EXPECT_EQ(testing::ReadFile(path), "not sealed") << "the unreadable file stays as it was";
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

} // namespace
} // namespace desktop

namespace desktop {
namespace {

// Dragging computers onto groups and the saved-computer forms, with real pointer and key events
// sent through the window as the system sends them.
class GroupDragTest : public DirectoryTest
{
protected:
    // Where a widget's point lies in the window.
    static QPoint at(MainWindow &window, QWidget *widget, QPoint local = {})
    {
        // QPoint() is null, and so is (0, 0), so an explicit local (0, 0) also maps to the
        // widget's centre.
        return widget->mapTo(&window, local.isNull() ? widget->rect().center() : local);
    }
    // The name of a computer's row: a plain text, so a press there is the row's own.
    static QWidget *rowName(MainWindow &window, const char *id)
    {
        // Pressing on the plain name label keeps the press away from the row's buttons.
        return window.ContactWidget(id)->findChild<QLabel *>(QStringLiteral("DeviceName"));
    }
    // The header of the section of a group (empty: no group).
    static QWidget *header(MainWindow &window, const std::string &group)
    {
        // Headers are matched by the "tag" property, which holds the group ID or is empty for the
        // ungrouped section. Only visible headers count, and nullptr means none was found.
        for (auto *h : window.ComputerList->findChildren<QWidget *>(
                 QStringLiteral("ComputerGroupDropTarget"))) {
            if (h->property("tag").toString().toStdString() == group && h->isVisible())
                return h;
        }
        return nullptr;
    }
    static void press(MainWindow &window, QPoint point)
    {
        // The events go to the window handle in window coordinates, so they reach widgets through
        // Qt's normal window delivery, as real input does.
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, point);
    }
    static void move(MainWindow &window, QPoint point)
    {
        QTest::mouseMove(window.windowHandle(), point);
    }
    static void release(MainWindow &window, QPoint point)
    {
        QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, point);
        QApplication::processEvents();
    }
    // The highlighted header is recognised by the "2px solid" outline in its style sheet.
    static bool thick(QWidget *header) { return header->styleSheet().contains("2px solid"); }
    static QString titleOf(QWidget *header)
    {
        return header->findChild<QLabel *>(QStringLiteral("ComputerGroupTitle"))->text();
    }
    // A click would look the computer up first; here it is refused, so nothing else follows.
    Value lookupRefused()
    {
        // With the lookup refused, a click leaves only one lookup-device request, which lets the
        // tests count clicks.
        Value c = commands();
        c["lookup-device"] = answer(Value {{"result", nullptr}, {"error", "DEVICE_NOT_FOUND"}});
        return c;
    }
    void open(MainWindow &window)
    {
        window.resize(1100, 760);
        openComputers(window);
        ASSERT_NE(window.windowHandle(), nullptr);
        // Events sent to the window handle need an exposed window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
};

// A drag begins 7 px from the press, both axes added: 3 + 3 is still a click that connects,
// 4 + 3 drags, and the release that ends the drag does not connect.
TEST_F(GroupDragTest, ADragStartsSevenPixelsFromThePress)
{
    MainWindow window(scripted(lookupRefused()));
    open(window);
    ASSERT_TRUE(window.CreateComputerGroup(QStringLiteral("Biura"), ""));
    struct Case
    {
        int dx, dy;
        bool drags;
    };
    std::size_t clicks = 0;
    // The distance is the sum of the absolute moves on both axes: 3 + 3 = 6 stays a click, while 4
    // + 3 and |−3| + |−4| are both 7 and drag.
    for (const Case c : {Case {3, 3, false}, Case {4, 3, true}, Case {-3, -4, true}}) {
        SCOPED_TRACE(std::to_string(c.dx) + "+" + std::to_string(c.dy));
        QWidget *row = window.ContactWidget(kBiuro);
        const QPoint start = at(window, rowName(window, kBiuro));
        press(window, start);
        move(window, start + QPoint(c.dx, c.dy));
        EXPECT_EQ(window.DraggingComputer(), c.drags);
        EXPECT_EQ(window.DragGhost->isVisible(), c.drags);
        // While dragging, the row is faded by an opacity effect at 0.45.
        auto *fade = qobject_cast<QGraphicsOpacityEffect *>(row->graphicsEffect());
        EXPECT_EQ(fade != nullptr, c.drags);
        if (c.drags) {
            EXPECT_DOUBLE_EQ(fade->opacity(), 0.45);
            EXPECT_EQ(window.DragGhostName->text(), "Biuro");
            EXPECT_EQ(window.DragGhostTarget->text(), "Upuść na grupę");
            // Over no group, the cursor says the computer cannot be dropped there.
            ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
            EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::ForbiddenCursor);
        }
        release(window, start + QPoint(c.dx, c.dy));
        // Only non-drag cases add an expected lookup.
        clicks += c.drags ? 0 : 1;
        // The test waits for the expected count and then 50 ms more, so a late extra lookup would
        // also show.
        ASSERT_TRUE(testing::WaitUntil([&] { return count("lookup-device") == clicks; }));
        QTest::qWait(50);
        EXPECT_EQ(count("lookup-device"), clicks) << "the release of a drag is no click";
        EXPECT_FALSE(window.DraggingComputer());
        EXPECT_FALSE(window.DragGhost->isVisible());
        EXPECT_EQ(row->graphicsEffect(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        // Nothing was under the pointer on release, so Biuro stays ungrouped.
        EXPECT_EQ(window.GroupState().Devices->Find(kBiuro), nullptr) << "dropped on no group";
    }
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Dropped on a group's header the computer joins the group; dropped on "Bez grupy" it leaves it.
// The header under the pointer is outlined and named by the ghost.
TEST_F(GroupDragTest, DropOnAGroupAndOnBezGrupy)
{
    MainWindow window(scripted(lookupRefused()));
    open(window);
    ASSERT_TRUE(window.CreateComputerGroup(QStringLiteral("Biura"), ""));
    const std::string biura = (*window.GroupState().Groups)[0]->Id;
    QWidget *target = header(window, biura);
    ASSERT_NE(target, nullptr);
    const QPoint start = at(window, rowName(window, kBiuro));
    press(window, start);
    // The first move of 10 px starts the drag; the second lands on the header's right edge, at x
    // equal to its width.
    move(window, start + QPoint(0, -10));
    move(window, at(window, target, QPoint(target->width(), 1)));
    EXPECT_EQ(window.DropTarget(), target) << "the header's right edge is inside";
    EXPECT_TRUE(thick(target));
    EXPECT_FALSE(thick(header(window, "")));
    EXPECT_EQ(window.DragGhostTarget->text(), "Przenieś do: Biura");
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::DragMoveCursor);
    // The ghost's top-left corner must lie inside the overlay.
    const QRect overlay = window.DragOverlay->rect();
    EXPECT_TRUE(overlay.contains(window.DragGhost->geometry().topLeft()));
    screenshot(window, "main-computers-drag");
    release(window, at(window, target, QPoint(target->width(), 1)));
    ASSERT_NE(window.GroupState().Devices->Find(kBiuro), nullptr);
    EXPECT_EQ(*window.GroupState().Devices->Find(kBiuro), biura);
    EXPECT_FALSE(thick(target));
    // The section's title now counts one computer.
    EXPECT_EQ(titleOf(target), "Biura · 1");

    // Out again, from inside the group's section onto the ungrouped header.
    QWidget *ungrouped = header(window, "");
    const QPoint inGroup = at(window, rowName(window, kBiuro));
    press(window, inGroup);
    // Moving 8 px is past the 7 px threshold, so the drag starts before the pointer reaches the
    // header.
    move(window, inGroup + QPoint(8, 0));
    move(window, at(window, ungrouped));
    EXPECT_EQ(window.DragGhostTarget->text(), "Przenieś do: Bez grupy");
    release(window, at(window, ungrouped));
    EXPECT_EQ(window.GroupState().Devices->Find(kBiuro), nullptr);
    // All three computers are ungrouped again.
    EXPECT_EQ(titleOf(ungrouped), "Bez grupy · 3");
    QTest::qWait(50);
    // Both presses ended as drags, so no lookup was ever sent.
    EXPECT_EQ(count("lookup-device"), 0u);
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Escape ends a drag where it is: the row, the ghost and every header as before, and the
// release that follows neither drops nor clicks.
TEST_F(GroupDragTest, EscapeCancelsADrag)
{
    MainWindow window(scripted(lookupRefused()));
    open(window);
    ASSERT_TRUE(window.CreateComputerGroup(QStringLiteral("Biura"), ""));
    const std::string biura = (*window.GroupState().Groups)[0]->Id;
    QWidget *target = header(window, biura);
    QWidget *row = window.ContactWidget(kBiuro);
    const QPoint start = at(window, rowName(window, kBiuro));
    press(window, start);
    // One move straight onto the header both starts the drag and selects the target.
    move(window, at(window, target));
    ASSERT_TRUE(window.DraggingComputer());
    ASSERT_TRUE(thick(target));
    // Escape goes to the window handle, as the system would deliver it.
    QTest::keyClick(window.windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(window.DraggingComputer());
    EXPECT_FALSE(window.DragGhost->isVisible());
    EXPECT_EQ(row->graphicsEffect(), nullptr);
    EXPECT_FALSE(thick(target));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    move(window, start);
    release(window, start);
    QTest::qWait(50);
    EXPECT_EQ(window.GroupState().Devices->Find(kBiuro), nullptr);
    EXPECT_EQ(count("lookup-device"), 0u) << "the release after Escape is no click";
    // The next plain click connects again.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, start);
    EXPECT_TRUE(testing::WaitUntil([&] { return count("lookup-device") == 1; }));
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A click on a group's header folds or unfolds its section; a click on the header's own menu
// button does not.
TEST_F(GroupDragTest, AClickOnAHeaderTogglesItsSection)
{
    MainWindow window(scripted(lookupRefused()));
    open(window);
    ASSERT_TRUE(window.CreateComputerGroup(QStringLiteral("Biura"), ""));
    // collapsed reads the first group's stored Collapsed flag, so the check is on the group state
    // rather than on widget visibility.
    auto collapsed = [&] { return (*window.GroupState().Groups)[0]->Collapsed; };
    QWidget *target = header(window, (*window.GroupState().Groups)[0]->Id);
    const QPoint title = at(window, target->findChild<QLabel *>("ComputerGroupTitle"));
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, title);
    EXPECT_TRUE(collapsed());
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, title);
    EXPECT_FALSE(collapsed());
    auto *more = target->findChild<QPushButton *>("GroupMoreButton");
    // A click on the menu button opens its menu without folding the section.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at(window, more));
    EXPECT_FALSE(collapsed());
    // The popup is closed if open, so the next click reaches the ungrouped header.
    if (QWidget *menu = QApplication::activePopupWidget())
        menu->close();
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at(window, header(window, "")));
    // The ungrouped section's fold is stored separately in UngroupedCollapsed.
    EXPECT_TRUE(window.GroupState().UngroupedCollapsed);
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// A drop the store refuses (a 1001st device entry) is undone: the computer stays ungrouped,
// shown where it was, with the notice.
TEST_F(GroupDragTest, ADropTheStoreRefusesIsRolledBack)
{
    const std::string scope = restoredScope();
    ComputerGroupStore files(ComputerGroupStore::Options {});
    const ComputerGroup group = saveFullGroup(files);

    MainWindow window(scripted(lookupRefused()));
    open(window);
    // The full group loaded from the store has a header of its own.
    QWidget *target = header(window, group.Id);
    ASSERT_NE(target, nullptr);
    QWidget *row = window.ContactWidget(kBiuro);
    const QPoint start = at(window, rowName(window, kBiuro));
    press(window, start);
    // One move onto the header is far enough to start the drag and target the group.
    move(window, at(window, target));
    release(window, at(window, target));
    EXPECT_EQ(window.NoticeText->text(), "Nie można zapisać grup komputerów.");
    EXPECT_EQ(window.GroupState().Devices->size(), 1000u);
    EXPECT_EQ(window.GroupState().Devices->Find(kBiuro), nullptr);
    // The refused drop leaves every count unchanged: the full group shows 0 and the ungrouped
    // section 3.
    EXPECT_EQ(titleOf(target), "Pełna · 0");
    EXPECT_EQ(titleOf(header(window, "")), "Bez grupy · 3");
    // The row is the same widget, visible in the ungrouped section and no longer faded.
    EXPECT_EQ(window.ContactWidget(kBiuro), row);
    EXPECT_TRUE(row->isVisibleTo(header(window, "")->parentWidget()));
    EXPECT_EQ(row->graphicsEffect(), nullptr);
    // Loading the file again shows the refused entry was never written.
    auto stored = files.Load(scope);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Devices->size(), 1000u) << "the file keeps what it had";
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

} // namespace
} // namespace desktop

namespace desktop {
namespace {

class ComputerFormTest : public DirectoryTest
{
protected:
    template<class T>
    static T *in(QDialog *form, const char *name)
    {
        // Returns nullptr when the form has no child of that type and name.
        return form->findChild<T *>(QString::fromLatin1(name));
    }
    static QStringList entries(QComboBox *combo)
    {
        QStringList out;
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i);
        return out;
    }
    // Groups whose order by path differs from their order by name.
    static std::map<std::string, std::string> nestedGroups(MainWindow &window)
    {
        // Dom, Biura and Archiwum are created at the top level, then Archiwum goes under Biura. By
        // name Archiwum would come first, but by path the order is Biura, Biura / Archiwum, Dom.
        std::map<std::string, std::string> ids;
        for (const char *name : {"Dom", "Biura", "Archiwum"}) {
            EXPECT_TRUE(window.CreateComputerGroup(QString::fromUtf8(name), ""));
            ids[name] = window.GroupState().Groups->back()->Id;
        }
        EXPECT_TRUE(window.MoveComputerGroup(ids["Archiwum"], ids["Biura"]));
        return ids;
    }
};

// The form's frame: margin 26 and spacing 12, a 23 px semibold heading with 10 more below it,
// the buttons right-aligned 8 apart.
TEST_F(ComputerFormTest, TheFormKeepsItsMarginsAndHeading)
{
    MainWindow window(scripted(commands()));
    openComputers(window);
    QTest::mouseClick(window.AddComputerButton, Qt::LeftButton);
    QDialog *form = modal();
    ASSERT_NE(form, nullptr);
    // The form's top layout is a box layout whose first item is the heading.
    auto *layout = qobject_cast<QBoxLayout *>(form->layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->contentsMargins(), QMargins(26, 26, 26, 26));
    EXPECT_EQ(layout->spacing(), 12);
    auto *heading = qobject_cast<QLabel *>(layout->itemAt(0)->widget());
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "Dodaj komputer");
    EXPECT_EQ(QFontInfo(heading->font()).pixelSize(), 23);
    EXPECT_EQ(heading->font().weight(), QFont::DemiBold);
    QWidget *firstLabel = layout->itemAt(1)->widget();
    ASSERT_NE(firstLabel, nullptr);
    // The heading's height includes its 10 px bottom margin, so its text ends 10 px above its
    // bottom. 10 plus the 12 px spacing gives 22.
    EXPECT_EQ(firstLabel->y() - (heading->y() + heading->height() - 10), 22)
        << "the heading's margin and the spacing";
    auto *cancel = in<QPushButton>(form, "FormCancel");
    auto *confirm = in<QPushButton>(form, "FormConfirm");
    // 8 px separates the two buttons, and the confirm button ends 26 px from the form's right
    // edge, the margin.
    EXPECT_EQ(confirm->x() - (cancel->x() + cancel->width()), 8);
    EXPECT_EQ(form->width() - (confirm->x() + confirm->width()), 26) << "right-aligned";
    cancel->click();
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The add form: "Ten komputer" needs a 12-digit host ID and fills this computer; the ID is sent
// without spaces, "remember" only with a password; the group chosen in the picker, listed by
// path, follows the saved computer; no password stays in the form.
TEST_F(ComputerFormTest, AddFormSavesTheComputerIntoItsGroup)
{
    MainWindow window(scripted(commands()));
    openComputers(window);
    auto ids = nestedGroups(window);
    struct Case
    {
        const char *hostId;
        bool fill;
        const char *typedId, *typedPassword;
        int group;
        const char *device, *password;
        bool remember;
        std::string expectedGroup;
    };
    // First case: the host ID is kDom and fills the form, picker index 2 is "Biura / Archiwum",
    // and the password "abc" is sent with remember. Second case: the host ID "12345" is not 12
    // digits, so the button is off; the ID is typed with spaces and sent as kBiuro without
    // password or remember; index 0 leaves it ungrouped.
    const Case cases[] = {
        {kDom, true, "", "", 2, kDom, "abc", true, ids["Archiwum"]},
        {"12345", false, "1111 2222 3333", "", 0, kBiuro, "", false, ""},
    };
    std::size_t saves = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        // The host state gives the ID, name and password that "Ten komputer" copies into the form.
        window.ApplyHostState(
            Value {{"id", c.hostId}, {"name", "Laptop"}, {"random_password", "abc"}});
        QTest::mouseClick(window.AddComputerButton, Qt::LeftButton);
        QDialog *form = modal();
        ASSERT_NE(form, nullptr);
        auto *thisComputer = in<QPushButton>(form, "ThisComputerButton");
        ASSERT_NE(thisComputer, nullptr);
        EXPECT_EQ(thisComputer->isEnabled(), c.fill);
        auto *picker = in<QComboBox>(form, "ComputerGroupPicker");
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(entries(picker), (QStringList {"Bez grupy", "Biura", "Biura / Archiwum", "Dom"}));
        EXPECT_EQ(picker->currentIndex(), 0);
        QPointer<QLineEdit> password = in<QLineEdit>(form, "AddComputerPassword");
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        if (c.fill) {
            QTest::mouseClick(thisComputer, Qt::LeftButton);
            EXPECT_EQ(in<QLineEdit>(form, "AddComputerName")->text(), "Laptop");
            // The ID is shown in groups of four digits, but sent without the spaces.
            EXPECT_EQ(in<QLineEdit>(form, "AddComputerId")->text(), "4444 5555 6666");
            EXPECT_EQ(password->text(), "abc");
            picker->setCurrentIndex(c.group);
            screenshot(*form, "main-add-computer");
        } else {
            in<QLineEdit>(form, "AddComputerName")->setText("Nowy");
            in<QLineEdit>(form, "AddComputerId")->setText(QString::fromUtf8(c.typedId));
            password->setText(QString::fromUtf8(c.typedPassword));
        }
        // The group is set again for both cases; in the first it is already index 2.
        picker->setCurrentIndex(c.group);
        in<QPushButton>(form, "FormConfirm")->click();
        ++saves;
        // saves counts across cases because the log is never cleared here.
        ASSERT_TRUE(testing::WaitUntil([&] { return count("contact-save") == saves; }));
        const Value save = frames("contact-save").back();
        EXPECT_EQ(save["device"], c.device);
        EXPECT_EQ(save["password"], c.password);
        EXPECT_EQ(save["remember"], c.remember);
        if (c.expectedGroup.empty()) {
            // For an ungrouped save the test waits a little, so a late group entry would still be
            // seen.
            QTest::qWait(100);
            EXPECT_EQ(window.GroupState().Devices->Find(c.device), nullptr);
        } else {
            ASSERT_TRUE(testing::WaitUntil(
                [&] { return window.GroupState().Devices->Find(c.device) != nullptr; }));
            EXPECT_EQ(*window.GroupState().Devices->Find(c.device), c.expectedGroup);
        }
        // The password field is either destroyed or cleared once the form is done.
        EXPECT_TRUE(!password || password->text().isEmpty());
    }
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Editing a computer's ID moves its group entry to the new ID, into the group the picker shows
// (its current one, preselected); another group can be chosen in the same step.
TEST_F(ComputerFormTest, AnEditedIdKeepsItsGroup)
{
    MainWindow window(scripted(commands()));
    openComputers(window);
    auto ids = nestedGroups(window);
    ASSERT_TRUE(window.MoveComputerToGroup(kBiuro, ids["Biura"]));
    struct Case
    {
        const char *newId;
        int group; // -1: as preselected
        std::string expected;
    };
    // The new ID differs from kBiuro only in its last four digits.
    const std::string moved = "111122224444";
    // The first case changes kBiuro to the moved ID, typed with spaces, and keeps the preselected
    // group. The second opens the moved computer, keeps its ID and picks index 3, Dom.
    for (const Case &c :
        {Case {"1111 2222 4444", -1, ids["Biura"]}, Case {"111122224444", 3, ids["Dom"]}}) {
        SCOPED_TRACE(c.newId);
        // In the second case the contact passed is the moved one, still named Biuro.
        Value contact = c.group < 0 ? contacts()[2] : Value {{"id", moved}, {"name", "Biuro"}};
        std::unique_ptr<QMenu> menu(window.DeviceMenu(contact, true));
        for (QAction *item : menu->actions()) {
            if (item->text() == "Edytuj komputer")
                item->trigger();
        }
        QDialog *form = modal();
        ASSERT_NE(form, nullptr);
        auto *picker = in<QComboBox>(form, "ComputerGroupPicker");
        ASSERT_NE(picker, nullptr);
        // Both cases open with Biura shown: after the first case the moved ID's entry is in Biura.
        EXPECT_EQ(picker->currentText(), "Biura") << "the computer's group, preselected";
        if (c.group >= 0)
            picker->setCurrentIndex(c.group);
        in<QLineEdit>(form, "AddComputerId")->setText(QString::fromUtf8(c.newId));
        const std::size_t updates = count("contact-update");
        in<QPushButton>(form, "FormConfirm")->click();
        // The update is sent first; the group entry follows, so the test waits for both.
        ASSERT_TRUE(testing::WaitUntil([&] { return count("contact-update") == updates + 1; }));
        ASSERT_TRUE(testing::WaitUntil([&] {
            const auto *entry = window.GroupState().Devices->Find(moved);
            return entry && *entry == c.expected;
        }));
        EXPECT_EQ(window.GroupState().Devices->Find(kBiuro), nullptr);
        EXPECT_EQ(*window.GroupState().Devices->Find(moved), c.expected);
    }
    // The first update sends the new ID as "device" and the former one as "value".
    const Value update = frames("contact-update").front();
    EXPECT_EQ(update["device"], moved);
    EXPECT_EQ(update["value"], kBiuro);
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// Signing out while the add form is open closes it: nothing is sent and no password stays.
TEST_F(ComputerFormTest, SigningOutWhileTheAddFormIsOpenDiscardsIt)
{
    MainWindow window(scripted(commands()));
    openComputers(window);
    QTest::mouseClick(window.AddComputerButton, Qt::LeftButton);
    QPointer<QDialog> form = modal();
    ASSERT_NE(form, nullptr);
    QPointer<QLineEdit> password = in<QLineEdit>(form, "AddComputerPassword");
    in<QLineEdit>(form, "AddComputerName")->setText("Nowy");
    in<QLineEdit>(form, "AddComputerId")->setText(kDom);
    password->setText("tajne");
    // With no account the window is signed out while the form is still open.
    window.ApplyAccount(std::nullopt);
    EXPECT_TRUE(!form || !form->isVisible()) << "the account's form went with it";
    QTest::qWait(200);
    EXPECT_EQ(count("contact-save"), 0u);
    // The password field is either gone with the form or emptied.
    EXPECT_TRUE(!password || password->text().isEmpty());
    EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
}

// The account ends in the background poll while a question or form of the window is open: it
// is closed as cancelled, and a user who still finds it and confirms sends nothing into the
// signed-out window.
TEST_F(ComputerFormTest, AnAccountEndClosesItsQuestionsAndForms)
{
    struct Case
    {
        const char *what;
        const char *command;
    };
    // The test covers one question, the removal, and one form, the account settings, each with the
    // command that confirming would send.
    for (const Case c :
        {Case {"remove question", "contact-delete"}, Case {"account settings", "profile-change"}}) {
        SCOPED_TRACE(c.what);
        QFile::remove(QString::fromStdString(m_log));
        Value set = commands();
        // The first account refresh succeeds and the second reports AUTH_REQUIRED, which ends the
        // account.
        set["account-refresh"]
            = Value::array({Value {{"call", 1}, {"reply", {{"result", Value::object()}}}},
                Value {{"call", 2}, {"reply", {{"error", "AUTH_REQUIRED"}}}}});
        MainWindow::Options options = scripted(set);
        // With a fake clock, time passes only when the test advances it.
        base::FakeClock clock;
        options.clock = &clock;
        MainWindow window(options);
        openComputers(window);
        ASSERT_TRUE(window.SignedIn());
        std::unique_ptr<QMenu> menu;
        if (std::string_view(c.what) == "remove question") {
            menu.reset(window.DeviceMenu(contacts()[2], true));
            for (QAction *item : menu->actions()) {
                if (item->text() == "Usuń komputer")
                    item->trigger();
            }
        } else {
            QTest::mouseClick(window.AccountButton, Qt::LeftButton);
            ASSERT_NE(window.AccountMenu(), nullptr);
            // The account menu is hidden before its settings item is triggered, so the dialog
            // becomes the active modal widget.
            window.AccountMenu()->hide();
            window.AccountMenu()->findChild<QAction *>("AccountSettingsItem")->trigger();
        }
        QPointer<QDialog> open = modal();
        ASSERT_NE(open, nullptr);
        // Only the settings form has a line edit. The typed name gives confirming something to
        // send.
        if (auto *name = open->findChild<QLineEdit *>())
            name->setText("nowa nazwa");

        // The test relies on the two-hour jump bringing the account refresh into this poll, which
        // then receives AUTH_REQUIRED.
        clock.advance(std::chrono::hours(2));
        testing::AwaitVoid(window.PollAsync());
        ASSERT_FALSE(window.SignedIn());
        EXPECT_TRUE(!open || !open->isVisible());
        // If the dialog were still open, its confirm button is pressed, so the test also checks
        // that a late confirmation sends nothing.
        if (open && open->isVisible()) {
            for (auto *button : open->findChildren<QPushButton *>()) {
                // "Tak" confirms the question, and FormConfirm confirms the form.
                if (button->text() == "Tak" || button->objectName() == "FormConfirm") {
                    button->click();
                    break;
                }
            }
        }
        // The wait gives a request time to reach the log before the count is checked.
        QTest::qWait(200);
        EXPECT_EQ(count(c.command), 0u);
        EXPECT_TRUE(testing::Await(window.QuitAsync(false)));
    }
}

} // namespace
} // namespace desktop
