/*
 * Tests the recent-ID store and its drop-down against preferences that are reset around every
 * test. It covers how Clean filters malformed, duplicate and surplus entries, and how Remember and
 * Remove behave on a full list and persist across a reload. It also covers the picker's filtering,
 * keyboard wrapping, choosing and removing while the box keeps the focus. The fixture writes the
 * stored list straight into the preferences, so each test starts from a known list that did not
 * pass through Remember.
 */
#include "desktop/main/recent_connections.h"

#include "desktop/shell/desktop_preferences.h"
#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

namespace desktop {
namespace {

class RecentConnectionsTest : public ::testing::Test
{
protected:
    // Resetting on both sides keeps one test's stored list from leaking into the next.
    void SetUp() override { DesktopPreferences::ResetForTesting(); }
    void TearDown() override { DesktopPreferences::ResetForTesting(); }
    // Writes raw strings into the preferences, bypassing Remember's checks, so List must clean
    // whatever is stored.
    static void stored(const std::vector<std::string> &list)
    {
        DesktopPreferences::Current().RecentConnections = list;
    }
    testing::PrivateHome m_home;
};

TEST_F(RecentConnectionsTest, CleanKeepsTenValidDistinctEntriesInOrder)
{
    struct Case
    {
        QStringList in;
        QStringList out;
    };
    // The second case drops the 11-digit entry, the repeat and the entry with a letter, leaving
    // one ID. The third shows that spaces, tabs and newlines are all removed. The fourth has 11
    // valid IDs, of which only the first ten survive.
    const Case cases[] = {
        {{}, {}},
        {{"12345678901", "123456789012", "123456789012", "12345678901a"}, {"123456789012"}},
        {{"1234 5678\t9012", "1234\n56789013"}, {"123456789012", "123456789013"}},
        {{"100000000000", "100000000001", "100000000002", "100000000003", "100000000004",
             "100000000005", "100000000006", "100000000007", "100000000008", "100000000009",
             "100000000010"},
            {"100000000000", "100000000001", "100000000002", "100000000003", "100000000004",
                "100000000005", "100000000006", "100000000007", "100000000008", "100000000009"}},
        // Digits outside ASCII are no device ID.
        {{QString::fromUtf8("١٢٣٤٥٦٧٨٩٠١٢")}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RecentConnections::Clean(c.in), c.out) << c.in.join(",").toStdString();
}

TEST_F(RecentConnectionsTest, RememberMovesToTheFrontAndDropsTheOldest)
{
    std::vector<std::string> ten;
    // Builds "200000000010" to "200000000019", each 12 digits. The last one stored,
    // "200000000019", is the oldest.
    for (int i = 0; i < 10; ++i)
        ten.push_back("2000000000" + std::to_string(10 + i));
    stored(ten);
    // "200000000015" is already stored, so Remember moves it to the front without growing the list
    // past 10.
    RecentConnections::Remember("2000 0000 0015");
    EXPECT_EQ(RecentConnections::List().front(), "200000000015");
    EXPECT_EQ(RecentConnections::List().size(), 10);
    // A new ID on a full list pushes out the last entry.
    RecentConnections::Remember("999999999999");
    const QStringList list = RecentConnections::List();
    EXPECT_EQ(list.front(), "999999999999");
    EXPECT_EQ(list.size(), 10);
    EXPECT_FALSE(list.contains("200000000019")) << "the oldest went";
    // Five digits are no device ID, so Remember leaves the list untouched.
    RecentConnections::Remember("12345");
    EXPECT_EQ(RecentConnections::List(), list) << "no ID, no change";
    // Remove normalizes its argument the same way, so the spaced form still matches.
    RecentConnections::Remove("9999 9999 9999");
    EXPECT_FALSE(RecentConnections::List().contains("999999999999"));
    // Saved: a fresh load sees the same list.
    const QStringList now = RecentConnections::List();
    DesktopPreferences::ResetForTesting();
    EXPECT_EQ(RecentConnections::List(), now);
}

TEST_F(RecentConnectionsTest, PickerFiltersWrapsAndChoosesWithTheKeyboard)
{
    // Two of the three IDs start with "1234", so typing filters the list down to them.
    stored({"111122223333", "123450000000", "123499999999"});
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *box = new QLineEdit(&window);
    layout->addWidget(box);
    auto *popup = new QFrame(&window);
    popup->setObjectName("RecentIdsPopup");
    // Only the first ID gets a name, so the picker must cope with an empty name for the others.
    RecentIdPicker picker(box, popup,
        [](const QString &id) { return id == "111122223333" ? QString("Biuro") : QString(); });
    window.show();
    QApplication::setActiveWindow(&window);
    box->setFocus();
    // Key clicks reach the box only once it holds the focus, and focus arrives after activation.
    ASSERT_TRUE(testing::WaitUntil([&] { return box->hasFocus(); }));
    picker.Open(false);
    ASSERT_TRUE(picker.IsOpen());
    EXPECT_EQ(picker.Entries().size(), 3);

    QTest::keyClicks(box, "1234");
    EXPECT_EQ(picker.Entries(), (QStringList {"123450000000", "123499999999"}));
    // The box now reads "1234 5", and the match ignores the space, leaving only "123450000000".
    QTest::keyClicks(box, " 5");
    EXPECT_EQ(picker.Entries(), (QStringList {"123450000000"}));
    box->clear();
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_FALSE(picker.IsOpen());

    // Down opens and selects the first; Up from none the last; Down on the last wraps.
    QTest::keyClick(box, Qt::Key_Down);
    ASSERT_TRUE(picker.IsOpen());
    EXPECT_EQ(picker.Selected(), 0);
    // Reopening clears the selection, so the next Up starts from none and lands on the last of
    // three entries (index 2).
    picker.Open(false);
    QTest::keyClick(box, Qt::Key_Up);
    EXPECT_EQ(picker.Selected(), 2);
    // Down on index 2 wraps round to index 0.
    QTest::keyClick(box, Qt::Key_Down);
    EXPECT_EQ(picker.Selected(), 0);
    QTest::keyClick(box, Qt::Key_Return);
    // The chosen ID is written into the box in groups of four digits.
    EXPECT_EQ(box->text(), "1111 2222 3333");
    EXPECT_FALSE(picker.IsOpen()) << "a choice closes the list and does not reopen it";
    EXPECT_TRUE(box->hasFocus()) << "the list never takes the focus";

    // Removing the only matching entry closes the list.
    box->setText("1111");
    // Opening with the filter on matches only "111122223333" against the box text "1111".
    picker.Open(true);
    ASSERT_EQ(picker.Entries().size(), 1);
    // The remove control is found by object name inside the popup.
    auto *remove = popup->findChild<QWidget *>("RecentIdRemove");
    ASSERT_NE(remove, nullptr);
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_FALSE(picker.IsOpen());
    EXPECT_FALSE(RecentConnections::List().contains("111122223333"));
}

} // namespace
} // namespace desktop
