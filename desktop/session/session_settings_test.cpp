// The session's settings: the quality arithmetic and texts, the display list, the settings
// dialog driven through its widgets, the quality requests behind a held send, and the actions
// menu.

#include "desktop/session/session_settings.h"

#include "desktop/look/app_styles.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_view_fixture.h"
#include "desktop/session/session_widgets.h"
#include "desktop/shell/completion.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTest>

#include <deque>
#include <memory>
#include <set>

namespace desktop {
namespace {

using Value = base::json::Value;
using namespace std::chrono_literals;

// BitrateOf gives each quality index a minimum and maximum in bits per second, and the table is
// read by index, so it needs a row for every index below kQualityCount.
TEST(SessionSettingsLogicTest, EachQualityIndexAsksForItsPair)
{
    // From index 3 on, the minimum stays at 1,000,000 while only the maximum rises. For example,
    // index 3 asks for 1,000,000 to 5,000,000 and index 4 for 1,000,000 to 15,000,000.
    const std::pair<std::int64_t, std::int64_t> expected[] = {{250000, 500000}, {500000, 1000000},
        {1000000, 2000000}, {1000000, 5000000}, {1000000, 15000000}};
    for (int index = 0; index < SessionSettings::kQualityCount; ++index) {
        SCOPED_TRACE(index);
        const auto rate = SessionSettings::BitrateOf(index);
        EXPECT_EQ(rate.min, expected[index].first);
        EXPECT_EQ(rate.max, expected[index].second);
    }
}

// QualityText shows the maximum of the index's pair in Mbit/s, with the decimal sign of the locale
// passed in. The text stays Polish whatever Language says. Index 0 has a maximum of 500000, shown
// as "0,5" under pl_PL and "0.5" under en_US. Index 2 under de_DE gives "2", because a whole
// number has no decimal part.
TEST(SessionSettingsLogicTest, QualityTextFollowsTheLocaleButNotTheLanguage)
{
    // Preferences are reset here and again at the end, so the Language values written in the loop
    // do not carry into later tests.
    DesktopPreferences::ResetForTesting();
    DesktopPreferences::UseEphemeral();
    struct Row
    {
        const char *language;
        QLocale locale;
        int index;
        const char *text;
    };
    const Row rows[] = {
        {"pl", QLocale(QLocale::Polish, QLocale::Poland), 0, "Limit obrazu: 0,5 Mbit/s"},
        {"pl", QLocale(QLocale::Polish, QLocale::Poland), 4, "Limit obrazu: 15 Mbit/s"},
        {"en", QLocale(QLocale::English, QLocale::UnitedStates), 0, "Limit obrazu: 0.5 Mbit/s"},
        {"en", QLocale(QLocale::English, QLocale::UnitedStates), 1, "Limit obrazu: 1 Mbit/s"},
        {"en", QLocale(QLocale::German, QLocale::Germany), 2, "Limit obrazu: 2 Mbit/s"},
    };
    for (const Row &row : rows) {
        DesktopPreferences::Current().Language = row.language;
        EXPECT_EQ(SessionSettings::QualityText(row.index, row.locale).toStdString(), row.text);
    }
    DesktopPreferences::ResetForTesting();
}

// DisplaysOf takes "displays" when it is an array, even an empty one, and otherwise takes
// "displayList". The active index is kept as text only when it is a whole number: 1.0 gives "1",
// but 1.5 and "1" give "0". It is read even when there is no list at all. A message that is not an
// object gives an empty list and "0".
TEST(SessionSettingsLogicTest, DisplayListComesFromEitherKey)
{
    const Value two = Value::array({Value {{"id", "0"}}, Value {{"id", "1"}}});
    struct Row
    {
        const char *what;
        Value message;
        std::size_t count;
        const char *active;
    };
    const Row rows[] = {
        {"displays", Value {{"displays", two}, {"activeDisplayIndex", 1}}, 2, "1"},
        {"displayList only", Value {{"displayList", two}}, 2, "0"},
        {"displays wins", Value {{"displays", Value::array()}, {"displayList", two}}, 0, "0"},
        {"displays not a list", Value {{"displays", "x"}, {"displayList", two}}, 2, "0"},
        {"neither", Value {{"activeDisplayIndex", 3}}, 0, "3"},
        {"index as a whole double", Value {{"displays", two}, {"activeDisplayIndex", 1.0}}, 2, "1"},
        {"index not whole", Value {{"displays", two}, {"activeDisplayIndex", 1.5}}, 2, "0"},
        {"index as text", Value {{"displays", two}, {"activeDisplayIndex", "1"}}, 2, "0"},
        {"not an object", Value::array(), 0, "0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const auto displays = SessionSettings::DisplaysOf(row.message);
        // Every row, even the ones without a list, must give an array, so callers can take its
        // size without checking.
        EXPECT_TRUE(displays.list.is_array());
        EXPECT_EQ(displays.list.size(), row.count);
        EXPECT_EQ(displays.active, row.active);
    }
}

// DisplayName uses a non-empty "name" and otherwise falls back to "Monitor" followed by the index
// plus one. The fallback also covers a value that is not an object. ActiveDisplayItem reads the
// text as a number and gives 0 for text that is not one.
TEST(SessionSettingsLogicTest, NamesAndChoices)
{
    EXPECT_EQ(SessionSettings::DisplayName(Value {{"name", "Lewy"}}, 0), QStringLiteral("Lewy"));
    EXPECT_EQ(SessionSettings::DisplayName(Value {{"name", ""}}, 1), QStringLiteral("Monitor 2"));
    EXPECT_EQ(SessionSettings::DisplayName(Value {{"id", "7"}}, 1), QStringLiteral("Monitor 2"));
    EXPECT_EQ(SessionSettings::DisplayName(Value("odd"), 2), QStringLiteral("Monitor 3"));
    EXPECT_EQ(SessionSettings::ActiveDisplayItem("2"), 2);
    EXPECT_EQ(SessionSettings::ActiveDisplayItem("abc"), 0);
    // Minutes not offered read as off.
    const std::pair<int, const char *> reconnect[] = {{0, "Wyłączone"}, {1, "1 min"},
        {2, "Wyłączone"}, {3, "3 min"}, {5, "5 min"}, {10, "Wyłączone"}};
    for (const auto &[minutes, text] : reconnect) {
        const int item = SessionSettings::ReconnectItem(minutes);
        EXPECT_EQ(SessionSettings::ReconnectChoiceText(item), QString::fromUtf8(text)) << minutes;
    }
    // Item 3, the fourth choice, stands for 5 minutes, which matches the order 0, 1, 3, 5 above.
    // An item past the end, such as 7, gives 0 minutes, the same as off.
    EXPECT_EQ(SessionSettings::ReconnectMinutesOf(3), 5);
    EXPECT_EQ(SessionSettings::ReconnectMinutesOf(7), 0);
}

// Each test gets one view named "Biuro", opened in desktop mode and shown at 1000 by 700.
class SessionSettingsTest : public testing::SessionViewTest
{
protected:
    void SetUp() override
    {
        SessionViewTest::SetUp();
        m_view = newView(services(), QStringLiteral("Biuro"));
        m_view->ActiveOverride = [] { return true; };
        showView();
    }
    // The dialog is rejected and every held request is let go before the base teardown deletes the
    // view. Otherwise the view's pending calls would still be waiting on completions owned by
    // m_core.
    void TearDown() override
    {
        if (QDialog *dialog = settingsDialog())
            dialog->reject();
        while (!m_core.held.empty())
            m_core.letOneGo();
        settle();
        SessionViewTest::TearDown();
    }
    // The view is a QPointer, so this returns null once the view is deleted. Tests wait for null
    // to see that a dialog has closed, which holds only because a closed dialog is no longer a
    // child of the host window.
    QDialog *settingsDialog()
    {
        if (!m_view)
            return nullptr;
        return m_view->HostWindow()->findChild<QDialog *>(QStringLiteral("SessionSettingsDialog"));
    }
    // Opens the dialog as the toolbar button does and returns it once shown.
    QDialog *openSettings()
    {
        QTest::mouseClick(find<QPushButton>("SessionSettingsButton"), Qt::LeftButton);
        QDialog *dialog = nullptr;
        // The predicate stores each dialog it finds, so on success the dialog returned is the one
        // that was visible. On a timeout it may be null or still hidden.
        testing::WaitUntil([&] { return (dialog = settingsDialog()) && dialog->isVisible(); });
        return dialog;
    }
    // Returns null when no dialog is open or it has no child of that name. The monitor test
    // compares against null for exactly this reason.
    template<class T = QWidget>
    T *inDialog(const char *name)
    {
        QDialog *dialog = settingsDialog();
        return dialog ? dialog->findChild<T *>(QString::fromUtf8(name)) : nullptr;
    }
    void closeSettings()
    {
        QTest::mouseClick(inDialog<QPushButton>("SessionSettingsDone"), Qt::LeftButton);
        // An ASSERT inside a void helper ends only the helper. The calling test goes on after a
        // failure here.
        ASSERT_TRUE(testing::WaitUntil([&] { return !settingsDialog(); }));
    }
};

// The first setBitrate goes out on connect with the pair of index 4, the initial limit.
TEST_F(SessionSettingsTest, QualityIsSentOnConnectWithTheInitialLimit)
{
    m_view->Receive(engine(Value {{"type", "onHostConnected"}}));
    settle();
    const auto rates = m_core.ofType("setBitrate");
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0],
        (Value {{"type", "setBitrate"}, {"minBitrateBps", 1000000}, {"maxBitrateBps", 15000000}}));
    // Coming back to the desktop asks again.
    m_view->OpenMode(QStringLiteral("desktop"));
    settle();
    EXPECT_EQ(m_core.ofType("setBitrate").size(), 2u);
}

TEST_F(SessionSettingsTest, SliderMovesBehindAHeldSendSendOnlyTheFirstAndTheLast)
{
    connect();
    // setBitrate requests now wait at the fake core until letOneGo, yet each is recorded the
    // moment it is sent.
    m_core.holding = {"setBitrate"};
    openSettings();
    auto *slider = inDialog<QSlider>("QualitySlider");
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->value(), 4);
    // Three presses move the slider from 4 to 1. Index 3 (1,000,000 to 5,000,000) goes out and is
    // held. Index 2 (1,000,000 to 2,000,000) is then replaced by index 1 (500,000 to 1,000,000)
    // before it can be sent.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(slider, Qt::Key_Left);
    settle();
    EXPECT_EQ(m_view->QualityIndex, 1);
    EXPECT_EQ(inDialog<QLabel>("QualityText")->text(), QStringLiteral("Limit obrazu: 1 Mbit/s"));
    ASSERT_EQ(m_core.ofType("setBitrate").size(), 1u) << "one in flight, two waiting";
    m_core.letOneGo();
    // Once the first request is answered, only the latest choice is sent, and it is held as well.
    // The second letOneGo frees it.
    ASSERT_TRUE(testing::WaitUntil([&] { return m_core.ofType("setBitrate").size() == 2; }));
    m_core.letOneGo();
    settle();
    const auto rates = m_core.ofType("setBitrate");
    ASSERT_EQ(rates.size(), 2u) << "the middle request was superseded";
    EXPECT_EQ(rates[0]["maxBitrateBps"], 5000000);
    EXPECT_EQ(rates[0]["minBitrateBps"], 1000000);
    EXPECT_EQ(rates[1]["maxBitrateBps"], 1000000);
    EXPECT_EQ(rates[1]["minBitrateBps"], 500000);
    // With nothing left waiting, the lock that serialised the quality sends is free again.
    EXPECT_FALSE(m_view->QualityLock.IsHeld());
    // The choice outlives the dialog.
    closeSettings();
    EXPECT_EQ(m_view->QualityIndex, 1);
}

// While the dialog is open, the toolbar button carries the "selected" class and PerformanceLabel
// points at the dialog's label. Closing clears both.
TEST_F(SessionSettingsTest, DialogHoldsItsItemsInOrderWhileTheButtonIsSelected)
{
    connect();
    m_view->Receive(engine(Value {{"type", "displayListChanged"},
        {"displays", Value::array({Value {{"name", "Lewy <b>"}}, Value {{"id", "1"}}})},
        {"activeDisplayIndex", 1}}));
    auto *button = find<QPushButton>("SessionSettingsButton");
    EXPECT_FALSE(AppStyles::Classes(button).contains(QStringLiteral("selected")));
    QDialog *dialog = openSettings();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Ustawienia sesji"));
    EXPECT_EQ(dialog->width(), 420);
    EXPECT_EQ(dialog->parentWidget(), m_view->HostWindow());
    EXPECT_TRUE(AppStyles::Classes(button).contains(QStringLiteral("selected")));
    // Each item by its name, or a caption by its text.
    std::vector<std::string> items;
    QLayout *layout = dialog->layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget *w = layout->itemAt(i)->widget();
        // Every layout item must be a widget. A spacer or a nested layout would fail here.
        ASSERT_NE(w, nullptr);
        auto *label = qobject_cast<QLabel *>(w);
        items.push_back(w->objectName().isEmpty() && label ? label->text().toStdString()
                                                           : w->objectName().toStdString());
    }
    // "Monitor" and MonitorBox appear because two displays were announced. With one display both
    // are left out.
    const std::vector<std::string> expected = {"SessionSettingsHeading", "PointerLockBox",
        "Jakość obrazu", "QualitySlider", "QualityText", "PerformanceText", "Rozmiar obrazu",
        "ScaleModeBox", "ClipboardSyncBox", "LiteralShortcutsRow", "Monitor", "MonitorBox",
        "Ponawiaj po zerwaniu połączenia", "ReconnectBox", "SessionSettingsDone"};
    EXPECT_EQ(items, expected);
    auto *monitors = inDialog<QComboBox>("MonitorBox");
    // The name is shown as given, markup characters included.
    EXPECT_EQ(monitors->itemText(0), QStringLiteral("Lewy <b>"));
    EXPECT_EQ(monitors->itemText(1), QStringLiteral("Monitor 2"));
    EXPECT_EQ(monitors->currentIndex(), 1);
    auto *clipboard = inDialog<QCheckBox>("ClipboardSyncBox");
    EXPECT_TRUE(clipboard->isChecked());
    EXPECT_FALSE(clipboard->isEnabled());
    auto *done = inDialog<QPushButton>("SessionSettingsDone");
    EXPECT_TRUE(done->isDefault());
    EXPECT_TRUE(AppStyles::Classes(done).contains(QStringLiteral("primary")));
    EXPECT_EQ(m_view->PerformanceLabel.data(), inDialog<QLabel>("PerformanceText"));
    EXPECT_TRUE(AppStyles::Classes(m_view->PerformanceLabel).contains(QStringLiteral("muted")));

    // Esc closes it like the button: the view forgets the dialog's controls.
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(testing::WaitUntil([&] { return !settingsDialog(); }));
    EXPECT_FALSE(AppStyles::Classes(button).contains(QStringLiteral("selected")));
    EXPECT_EQ(m_view->PerformanceLabel.data(), nullptr);
    // A pointer state after the close changes no box of a closed dialog, and sends nothing.
    m_core.calls.clear();
    m_view->Receive(engine(Value {{"type", "skillBridgeResponse"},
        {"data",
            R"({"protocol":"tn-pointer-v1","type":"state","supported":true,"local_blocked":true})"}}));
    settle();
    EXPECT_TRUE(m_core.messages().empty());
    // The pointer state still reaches the view's own flag. Only the dialog and the core are left
    // untouched.
    EXPECT_TRUE(m_view->LocalPointerBlocked());
}

// The rows run in turn on one view. After the two-display row, a message without either key
// empties the list rather than keeping the old one, so the box disappears again.
TEST_F(SessionSettingsTest, MonitorListOnlyForSeveralDisplays)
{
    connect();
    struct Row
    {
        const char *what;
        Value message;
        bool list;
    };
    const Value one = Value::array({Value {{"id", "0"}}});
    const Value two = Value::array({Value {{"id", "0"}}, Value {{"id", "1"}}});
    const Row rows[] = {
        {"one display", Value {{"displays", one}}, false},
        {"two in displayList", Value {{"displayList", two}}, true},
        {"neither key", Value::object(), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Value event = row.message;
        event["type"] = "displayListChanged";
        m_view->Receive(engine(event));
        EXPECT_EQ(m_view->DisplayCount(), int(m_view->Displays.list.size()));
        openSettings();
        EXPECT_EQ(inDialog("MonitorBox") != nullptr, row.list);
        closeSettings();
    }
}

// No active index was sent, so the box starts on item 0. Choosing item 2 sends "2", its position
// as text, not its id "c". Displays.active takes the same value, so the next dialog opens on item
// 2.
TEST_F(SessionSettingsTest, ChosenMonitorIsSentAsItsIndexText)
{
    connect();
    m_view->Receive(engine(Value {{"type", "displayListChanged"},
        {"displayList",
            Value::array({Value {{"id", "a"}}, Value {{"id", "b"}}, Value {{"id", "c"}}})}}));
    openSettings();
    auto *monitors = inDialog<QComboBox>("MonitorBox");
    ASSERT_NE(monitors, nullptr);
    EXPECT_EQ(monitors->currentIndex(), 0);
    QTest::keyClick(monitors, Qt::Key_End);
    settle();
    EXPECT_EQ(m_view->Displays.active, "2");
    const auto chosen = m_core.ofType("selectDisplay");
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], (Value {{"type", "selectDisplay"}, {"displayId", "2"}}));
    closeSettings();
    // The next dialog opens on the chosen one.
    openSettings();
    EXPECT_EQ(inDialog<QComboBox>("MonitorBox")->currentIndex(), 2);
}

// Reconnect minutes and scale mode take effect as soon as they are chosen. Turning literal
// shortcuts on waits for the key release to be answered first.
TEST_F(SessionSettingsTest, ScaleReconnectAndLiteralShortcutsActAtOnce)
{
    connect();
    m_view->ReconnectMinutes = 2;
    openSettings();
    auto *reconnect = inDialog<QComboBox>("ReconnectBox");
    EXPECT_EQ(reconnect->currentText(), QStringLiteral("Wyłączone")) << "2 minutes is not offered";
    EXPECT_EQ(m_view->ReconnectMinutes, 2) << "showing is not choosing";
    QTest::keyClick(reconnect, Qt::Key_End);
    // End picks the last choice, 5 minutes. Home then picks the first, which is off and stored as
    // 0.
    EXPECT_EQ(m_view->ReconnectMinutes, 5);
    QTest::keyClick(reconnect, Qt::Key_Home);
    EXPECT_EQ(m_view->ReconnectMinutes, 0);

    auto *scale = inDialog<QComboBox>("ScaleModeBox");
    EXPECT_EQ(scale->currentIndex(), 0);
    QTest::keyClick(scale, Qt::Key_Down);
    EXPECT_EQ(m_view->ScaleMode, QStringLiteral("actual"));
    // The view took the new mode: the screen keeps its own size inside the scroll area.
    EXPECT_FALSE(find<QScrollArea>("DesktopScroll")->widgetResizable());

    // The keys are released first; the flag changes only once that went out.
    // Opening the dialog took the focus from the view, which released the keys by itself.
    settle();
    m_core.calls.clear();
    m_core.holding = {"sendAction"};
    auto *literal = inDialog<QCheckBox>("LiteralShortcutsBox");
    // Space toggles the box. The view sends only the release of all keys, and that send is held,
    // so the flag stays false until letOneGo.
    QTest::keyClick(literal, Qt::Key_Space);
    settle();
    ASSERT_EQ(m_core.messages().size(), 1u);
    EXPECT_EQ(m_core.messages()[0],
        (Value {{"type", "sendAction"}, {"action", "releaseAllInputAction"}}));
    EXPECT_FALSE(m_view->LiteralShortcuts);
    m_core.letOneGo();
    ASSERT_TRUE(testing::WaitUntil([&] { return m_view->LiteralShortcuts; }));
    closeSettings();
    openSettings();
    EXPECT_TRUE(inDialog<QCheckBox>("LiteralShortcutsBox")->isChecked());
    // The reopened dialog reads both choices back from the view: literal shortcuts on, and scale
    // item 1, "actual".
    EXPECT_EQ(inDialog<QComboBox>("ScaleModeBox")->currentIndex(), 1);
    // The box's text wraps in a label of its own; a click on it works the box.
    m_core.holding.clear();
    QTest::mouseClick(inDialog("LiteralShortcutsText"), Qt::LeftButton);
    EXPECT_FALSE(inDialog<QCheckBox>("LiteralShortcutsBox")->isChecked());
    EXPECT_TRUE(testing::WaitUntil([&] { return !m_view->LiteralShortcuts; }));
}

// openActions returns null when the view made no menu. closeMenu waits until the closed menu is
// deleted, so the next findChild cannot return the old menu.
class SessionActionsTest : public SessionSettingsTest
{
protected:
    QMenu *openActions()
    {
        m_view->ActionsClick();
        auto *menu = m_view->findChild<QMenu *>(QStringLiteral("SessionActionsMenu"));
        if (menu)
            testing::WaitUntil([&] { return menu->isVisible(); });
        return menu;
    }
    void closeMenu(QMenu *menu)
    {
        QPointer<QMenu> guard(menu);
        menu->close();
        testing::WaitUntil([&] { return !guard; });
    }
};

// The rows share one view and must stay in this order. Row 1 is not yet connected, so even full
// capabilities enable nothing. Row 2 connects, and every later row depends on that. After the
// disconnect all three items are disabled again.
TEST_F(SessionActionsTest, ItemsAreEnabledByConnectionAndCapability)
{
    struct Row
    {
        const char *what;
        std::function<void()> state;
        std::vector<bool> enabled; // Ctrl+Alt+Del, lock, release
    };
    auto capabilities = [this](bool attention, bool lock) {
        m_view->Receive(engine(Value {{"type", "hostCapabilities"},
            {"supportsSendAttentionSequence", attention}, {"supportsLockWorkstation", lock}}));
    };
    const Row rows[] = {
        {"before the host accepts, capable", [&] { capabilities(true, true); },
            {false, false, false}},
        {"accepted, no capability",
            [&] {
                connect();
                capabilities(false, false);
            },
            {false, false, true}},
        {"accepted, lock only", [&] { capabilities(false, true); }, {false, true, true}},
        {"accepted, both", [&] { capabilities(true, true); }, {true, true, true}},
        {"dropped",
            [&] {
                m_view->Receive(engine(Value {{"type", "onHostDisconnected"}}));
            },
            {false, false, false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        row.state();
        QMenu *menu = openActions();
        ASSERT_NE(menu, nullptr);
        const auto actions = menu->actions();
        ASSERT_EQ(actions.size(), 3);
        std::vector<bool> enabled;
        for (QAction *a : actions)
            enabled.push_back(a->isEnabled());
        EXPECT_EQ(enabled, row.enabled);
        EXPECT_EQ(actions[0]->text(), QStringLiteral("Ctrl+Alt+Del"));
        EXPECT_EQ(actions[1]->text(), QStringLiteral("Zablokuj komputer"));
        EXPECT_EQ(actions[2]->text(), QStringLiteral("Zwolnij klawisze"));
        for (QAction *a : actions)
            EXPECT_FALSE(a->icon().isNull());
        closeMenu(menu);
    }
}

TEST_F(SessionActionsTest, ChosenItemSendsItsActionAndTheMenuOpensAtAVisibleButton)
{
    connect();
    m_view->Receive(engine(Value {{"type", "hostCapabilities"},
        {"supportsSendAttentionSequence", true}, {"supportsLockWorkstation", true}}));
    const char *names[] = {"sendCtrlAltDel", "lockWorkstation", "releaseAllInputAction"};
    // Each pass opens a new menu and clicks the centre of item i. Exactly one sendAction, carrying
    // that item's name, must follow.
    for (int i = 0; i < 3; ++i) {
        QMenu *menu = openActions();
        ASSERT_NE(menu, nullptr);
        QAction *action = menu->actions()[i];
        // Opening the popup took the focus from the view, which released the keys by itself.
        settle();
        m_core.calls.clear();
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        settle();
        ASSERT_EQ(m_core.messages().size(), 1u);
        EXPECT_EQ(m_core.messages()[0], (Value {{"type", "sendAction"}, {"action", names[i]}}));
    }

    // Wide: at the actions button; narrow: at the overflow button that stands for it.
    struct Row
    {
        int width;
        const char *anchor;
    };
    for (const Row &row :
        {Row {1000, "SessionActionsButton"}, Row {600, "SessionOverflowButton"}}) {
        SCOPED_TRACE(row.width);
        m_view->HostWindow()->resize(row.width, 700);
        QApplication::processEvents();
        // The overflow is refreshed after the resize has been processed, so the visibility check
        // below sees the layout for the new width.
        m_view->RefreshSessionOverflow();
        auto *anchor = find<QPushButton>(row.anchor);
        ASSERT_TRUE(anchor->isVisible());
        QMenu *menu = openActions();
        ASSERT_NE(menu, nullptr);
        // The menu's top-left corner must sit at the anchor's bottom-left in global coordinates. A
        // button 38 high at global (x, y) gives (x, y + 38).
        const QPoint corner = anchor->mapToGlobal(QPoint(0, anchor->height()));
        EXPECT_EQ(menu->pos(), corner);
        closeMenu(menu);
    }
}

} // namespace
} // namespace desktop
