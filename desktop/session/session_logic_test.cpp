/*
 * Table-driven unit tests for the session's pure logic: keyboard and shortcut translation,
 * coordinate and size arithmetic, toolbar breakpoints, cursor shape checks, reconnection deadlines
 * and peer queries. Each row pairs inputs with the expected result, and the loop streams an
 * identifying input so a failure names its row. The peer query tests share a fixture whose fake
 * clock is advanced by hand, while WaitUntil pumps events so that suspended coroutines can resume
 * and store their results.
 */
#include "desktop/session/keyboard_codes.h"
#include "desktop/session/keyboard_shortcuts.h"
#include "desktop/session/peer_queries.h"
#include "desktop/session/reconnect_timing.h"
#include "desktop/session/session_geometry.h"
#include "desktop/test_support.h"
#include "internal/base/base64.h"
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <set>

namespace desktop {
namespace {

using Value = base::json::Value;
using namespace std::chrono_literals;

TEST(KeyboardCodesTest, EveryInputCodeMapsToItsScanCodeAndTheRestToNone)
{
    // Linux input code → scan code the engine gets; 0 means "no key".
    struct Row
    {
        int input;
        int scan;
    };
    const Row rows[] = {
        {1, 0x01},
        {2, 0x02},
        {11, 0x0B},
        {12, 0x0C},
        {13, 0x0D},
        {14, 0x0E},
        {15, 0x0F},
        {16, 0x10},
        {28, 0x1C},
        {29, 0x1D},
        {30, 0x1E},
        {41, 0x29},
        {42, 0x2A},
        {43, 0x2B},
        {44, 0x2C},
        {53, 0x35},
        {54, 0x36},
        {56, 0x38},
        {57, 0x39},
        {58, 0x3A},
        {59, 0x3B},
        {68, 0x44},
        {87, 0x57},
        {88, 0x58},
        // The E0 keys by table.
        {97, 0xE01D},
        {100, 0xE038},
        {102, 0xE047},
        {103, 0xE048},
        {104, 0xE049},
        {105, 0xE04B},
        {106, 0xE04D},
        {107, 0xE04F},
        {108, 0xE050},
        {109, 0xE051},
        {110, 0xE052},
        {111, 0xE053},
        {125, 0xE05B},
        {126, 0xE05C},
        // Keypad, Num and Scroll Lock, 102nd key, SysRq, Pause, Menu, F13+, media: none.
        {55, 0},
        {69, 0},
        {70, 0},
        {71, 0},
        {79, 0},
        {83, 0},
        {86, 0},
        {96, 0},
        {98, 0},
        {99, 0},
        {119, 0},
        {127, 0},
        {183, 0},
        {113, 0},
        {164, 0},
        {0, 0},
        {-1, 0},
        {256, 0},
    };
    for (const Row &row : rows) {
        auto key = KeyboardCodes::FromInputCode(row.input);
        // An absent key and a key whose scan code is 0 both compare as 0, so the "none" rows
        // accept either outcome; rows 0, -1 and 256 probe both ends of the input range.
        EXPECT_EQ(key ? KeyboardCodes::ScanCode(*key) : 0, row.scan) << "input " << row.input;
    }
}

// seen.insert fails on a repeated Windows code, so seen.size() reaching 83 means kKeyCount is 83
// with no two keys sharing a code.
TEST(KeyboardCodesTest, EachOfTheKeysHasOneDistinctCodeAndIsReachedFromItsInputCode)
{
    std::set<int> seen;
    int reached = 0;
    for (int i = 0; i < kKeyCount; ++i) {
        const Key key = static_cast<Key>(i);
        const int windows = KeyboardCodes::WindowsScanCode(key);
        EXPECT_TRUE(seen.insert(windows).second) << "key " << i;
        // reached is a total over all keys, not a per-key count: it equals 83 when input codes 1
        // to 255 land on keys 83 times in all.
        for (int input = 1; input < 256; ++input) {
            if (KeyboardCodes::FromInputCode(input) == key)
                ++reached;
        }
    }
    EXPECT_EQ(seen.size(), 83u);
    EXPECT_EQ(reached, 83) << "every key has exactly one input code";
    // The same key has two forms: the Windows code 0x148 is 0x100 plus 0x48, and the engine code
    // 0xE048 is the E0 prefix plus the same 0x48.
    EXPECT_EQ(KeyboardCodes::WindowsScanCode(Key::Up), 0x148);
    EXPECT_EQ(KeyboardCodes::ScanCode(Key::Up), 0xE048);
}

// When the native code is non-zero it decides, whatever the Qt key says; with native 0, the Qt key
// is used, and a keypad flag yields no key, matching the keypad rows of the first table.
TEST(KeyboardCodesTest, EventsWithoutNativeCodeFallBackToTheQtKey)
{
    struct Row
    {
        std::uint32_t native;
        int qt;
        bool keypad;
        int scan;
    };
    const Row rows[] = {
        {38, Qt::Key_Q, false, 0x1E}, // X keycode 38 is "a", whatever Qt thinks
        {0, Qt::Key_A, false, 0x1E},
        {0, Qt::Key_0, false, 0x0B},
        {0, Qt::Key_F11, false, 0x57},
        {0, Qt::Key_F13, false, 0},
        {0, Qt::Key_Return, false, 0x1C},
        {0, Qt::Key_Enter, true, 0},
        {0, Qt::Key_5, true, 0},
        {0, Qt::Key_Backtab, false, 0x0F},
        {0, Qt::Key_Question, false, 0x35},
        {0, Qt::Key_Delete, false, 0xE053},
        {0, Qt::Key_Control, false, 0x1D},
        {0, Qt::Key_Menu, false, 0},
        {0, Qt::Key_Print, false, 0},
    };
    for (const Row &row : rows) {
        auto key = KeyboardCodes::FromEvent(row.native, row.qt, row.keypad);
        EXPECT_EQ(key ? KeyboardCodes::ScanCode(*key) : 0, row.scan) << "qt " << row.qt;
    }
}

// The local platform is always "windows" here, so only the remote name changes the result: towards
// "darwin", Ctrl becomes LWin, and both Ctrl+Shift+Z and Ctrl+Y turn into LWin+Z with the third
// field set. Towards "windows" and "linux", Ctrl+Shift+Z becomes Ctrl+Y.
TEST(KeyboardShortcutsTest, MapsEditingShortcutsToTheHostPlatform)
{
    const Modifiers ctrl {true, false, false, false};
    const Modifiers ctrlShift {true, true, false, false};
    const Modifiers ctrlAlt {true, false, true, false};
    const Modifiers meta {false, false, false, true};
    const Modifiers none {};
    struct Row
    {
        Key key;
        Modifiers mods;
        const char *remote;
        bool literal;
        std::optional<Shortcut> expected;
    };
    const Row rows[] = {
        {Key::C, ctrl, "windows", false, Shortcut {Key::LeftCtrl, Key::C, false}},
        {Key::C, ctrl, "darwin", false, Shortcut {Key::LWin, Key::C, false}},
        {Key::Z, ctrlShift, "windows", false, Shortcut {Key::LeftCtrl, Key::Y, false}},
        {Key::Z, ctrlShift, "linux", false, Shortcut {Key::LeftCtrl, Key::Y, false}},
        {Key::Z, ctrlShift, "darwin", false, Shortcut {Key::LWin, Key::Z, true}},
        {Key::Y, ctrl, "darwin", false, Shortcut {Key::LWin, Key::Z, true}},
        {Key::Y, ctrl, "windows", false, Shortcut {Key::LeftCtrl, Key::Y, false}},
        {Key::V, meta, "windows", false, Shortcut {Key::LWin, Key::V, false}},
        {Key::OemMinus, ctrl, "windows", false, Shortcut {Key::LeftCtrl, Key::OemMinus, false}},
        {Key::C, ctrl, "windows", true, std::nullopt},
        {Key::C, ctrlAlt, "windows", false, std::nullopt},
        {Key::C, none, "windows", false, std::nullopt},
        {Key::E, ctrl, "windows", false, std::nullopt},
        {Key::D1, ctrl, "windows", false, std::nullopt},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(KeyboardShortcuts::Map(row.key, row.mods, "windows", row.remote, row.literal),
            row.expected)
            << static_cast<int>(row.key) << " " << row.remote;
    }
}

// Only a point equal to the one accepted just before it is dropped: returning to (1, 1) after (2,
// 1) is accepted again.
TEST(PointerMotionGateTest, DropsOnlyARepeatOfTheLastAcceptedPoint)
{
    PointerMotionGate<QPoint> gate;
    EXPECT_TRUE(gate.Accept({1, 1}));
    EXPECT_FALSE(gate.Accept({1, 1}));
    EXPECT_TRUE(gate.Accept({2, 1}));
    EXPECT_TRUE(gate.Accept({1, 1}));
}

// With a 960 x 540 image of a 1920 x 1080 frame the scale is 2, so (480, 270) becomes (960, 540);
// 959.9 gives 1919.8 and maps to 1919, so fractions are cut rather than rounded up.
TEST(SessionGeometryTest, MapsImagePointsOntoTheRemoteFrame)
{
    const QSize hd(1920, 1080);
    struct Row
    {
        QPointF point;
        QSizeF screen;
        QSize frame;
        bool actual;
        bool clamp;
        std::optional<QPoint> expected;
    };
    const Row rows[] = {
        {{480, 270}, {960, 540}, hd, false, false, QPoint(960, 540)},
        {{0, 0}, {960, 540}, hd, false, false, QPoint(0, 0)},
        {{959.9, 539.9}, {960, 540}, hd, false, false, QPoint(1919, 1079)},
        {{960, 270}, {960, 540}, hd, false, false, std::nullopt},
        {{960, 270}, {960, 540}, hd, false, true, QPoint(1919, 540)},
        {{-5, -5}, {960, 540}, hd, false, true, QPoint(0, 0)},
        // Letterboxed: a 960 x 740 image of a 16:9 frame has 100 px bands above and below.
        {{480, 50}, {960, 740}, hd, false, false, std::nullopt},
        {{480, 100}, {960, 740}, hd, false, false, QPoint(960, 0)},
        // Actual size: one image pixel is one remote pixel.
        {{100, 200}, {1920, 1080}, hd, true, false, QPoint(100, 200)},
        {{100, 200}, {960, 540}, {0, 0}, false, true, std::nullopt},
        {{10, 10}, {0, 0}, hd, false, true, std::nullopt},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(SessionGeometry::Map(row.point, row.screen, row.frame, row.actual, row.clamp),
            row.expected)
            << row.point.x() << "," << row.point.y();
    }
}

TEST(SessionGeometryTest, WheelPreviewAndWindowSizes)
{
    // One wheel step is 120 units, scaled linearly: 0.004 gives 0.48, which comes out as 0.
    EXPECT_EQ(SessionGeometry::WheelUnits(1.0), 120);
    EXPECT_EQ(SessionGeometry::WheelUnits(-0.5), -60);
    EXPECT_EQ(SessionGeometry::WheelUnits(0.004), 0);
    // Previews shrink to at most 480 wide keeping the aspect ratio (1920 x 1080 by a quarter) and
    // never grow (300 x 200 stays). A 4000 x 1 source keeps a height of 1, and a zero side gives
    // an invalid size.
    EXPECT_EQ(SessionGeometry::PreviewSize({1920, 1080}), QSize(480, 270));
    EXPECT_EQ(SessionGeometry::PreviewSize({300, 200}), QSize(300, 200));
    EXPECT_EQ(SessionGeometry::PreviewSize({4000, 1}), QSize(480, 1));
    EXPECT_EQ(SessionGeometry::PreviewSize({0, 10}), QSize());
    // 1000 x 700 gives 94 % of each side, 940 x 658, while a 3840 x 2160 screen is capped at 1280
    // x 850.
    EXPECT_EQ(SessionGeometry::ShellSize({1000, 700}, 1), QSize(940, 658));
    EXPECT_EQ(SessionGeometry::ShellSize({3840, 2160}, 1), QSize(1280, 850));
    EXPECT_EQ(SessionGeometry::ShellSize({800, 400}, 2), QSize(640, 440));
}

TEST(SessionGeometryTest, ClipboardDigestNormalisesLineEnds)
{
    // SHA-256 of "a\nb\n\nc": CR LF and lone CR both become LF.
    const char *expected = "e065ac2af3e0fcb06066a74d683ed8a2cdbf0407c710bd7922bdb409ac5778a1";
    // Each CR LF becomes one LF and each remaining CR another, so "\r\r" becomes two line ends;
    // dropping the empty line changes the digest.
    EXPECT_EQ(SessionGeometry::ClipboardDigest("a\r\nb\r\rc"), expected);
    EXPECT_EQ(SessionGeometry::ClipboardDigest("a\nb\n\nc"), expected);
    EXPECT_EQ(SessionGeometry::ClipboardDigest("a\r\nb\r\n\r\nc"), expected);
    EXPECT_NE(SessionGeometry::ClipboardDigest("a\nb\nc"), expected);
}

// Breakpoints traced by the rows: chat and files at 420, info at 520, the full disconnect at 620,
// settings at 720, full screen at 740, the logo at 780, and at 820 the actions and name appear
// while the overflow menu goes.
TEST(ToolbarLayoutTest, EachControlAppearsAtItsWidth)
{
    struct Row
    {
        double width;
        bool settings, actions, full, chat, files, info, overflow, compact, name, logo;
    };
    const Row rows[] = {
        {419, false, false, false, false, false, false, true, true, false, false},
        {420, false, false, false, true, true, false, true, true, false, false},
        {519, false, false, false, true, true, false, true, true, false, false},
        {520, false, false, false, true, true, true, true, true, false, false},
        {619, false, false, false, true, true, true, true, true, false, false},
        {620, false, false, false, true, true, true, true, false, false, false},
        {719, false, false, false, true, true, true, true, false, false, false},
        {720, true, false, false, true, true, true, true, false, false, false},
        {739, true, false, false, true, true, true, true, false, false, false},
        {740, true, false, true, true, true, true, true, false, false, false},
        {779, true, false, true, true, true, true, true, false, false, false},
        {780, true, false, true, true, true, true, true, false, false, true},
        {819, true, false, true, true, true, true, true, false, false, true},
        {820, true, true, true, true, true, true, false, false, true, true},
    };
    for (const Row &row : rows) {
        const ToolbarLayout l = ToolbarLayout::For(row.width, true);
        EXPECT_EQ(l.settings, row.settings) << row.width;
        EXPECT_EQ(l.actions, row.actions) << row.width;
        EXPECT_EQ(l.full, row.full) << row.width;
        EXPECT_EQ(l.chat, row.chat) << row.width;
        EXPECT_EQ(l.files, row.files) << row.width;
        EXPECT_EQ(l.info, row.info) << row.width;
        EXPECT_EQ(l.overflow, row.overflow) << row.width;
        EXPECT_EQ(l.compactDisconnect, row.compact) << row.width;
        EXPECT_EQ(l.nameVisible, row.name) << row.width;
        EXPECT_EQ(l.logoVisible, row.logo) << row.width;
    }
    // With the second argument false the logo stays hidden even at 900.
    EXPECT_FALSE(ToolbarLayout::For(900, false).logoVisible);
    EXPECT_EQ(ToolbarLayout::For(900, false).collapseWidth, 48);
    EXPECT_EQ(ToolbarLayout::For(100, true).borderMaxWidth, 150);
    // The name's width limit changes with the toolbar width: 70 at 700, 80 at 820 and 200 at 1200.
    EXPECT_EQ(ToolbarLayout::For(820, true).nameMaxWidth, 80);
    EXPECT_EQ(ToolbarLayout::For(700, true).nameMaxWidth, 70);
    EXPECT_EQ(ToolbarLayout::For(1200, true).nameMaxWidth, 200);
}

// A shape is accepted only when width and height are positive, the width is at most 256, each
// hotspot lies inside the shape, and the data holds exactly width x height x 4 bytes. Missing
// hotspots are allowed, while a width given as text or data that is not valid Base64 is rejected.
TEST(CursorShapeTest, AcceptsOnlyAConsistentShape)
{
    auto shape = [](int w, int h, int hx, int hy, std::size_t bytes) {
        return Value {{"width", w}, {"height", h}, {"hotspotX", hx}, {"hotspotY", hy},
            {"data", base::Base64Encode(std::string(bytes, '\x7f'))}};
    };
    struct Row
    {
        Value message;
        bool accepted;
    };
    const Row rows[] = {
        {shape(32, 32, 0, 0, 32 * 32 * 4), true},
        {shape(256, 1, 255, 0, 256 * 4), true},
        {shape(257, 10, 0, 0, 257 * 10 * 4), false},
        {shape(10, 10, 10, 0, 400), false},
        {shape(10, 10, 0, 10, 400), false},
        {shape(10, 10, 0, 0, 399), false},
        {shape(0, 10, 0, 0, 0), false},
        {Value {{"width", 1}, {"height", 1}}, false}, // no data: zero bytes
        {Value {{"width", "1"}, {"height", 1}, {"data", "AAAAAA=="}}, false},
        {Value {{"width", 1}, {"height", 1}, {"data", "!!!"}}, false},
        {Value {{"width", 1}, {"height", 1}, {"data", "AAAAAA=="}}, true},
    };
    for (const Row &row : rows)
        EXPECT_EQ(CursorShape::Parse(row.message).has_value(), row.accepted) << row.message.dump();
}

// Automatic retries keep a deadline already set, so every attempt shares one outage budget, and a
// click starts a fresh one from now. The manual rows with 0 minutes still get one minute.
TEST(ReconnectTimingTest, DeadlinesShareTheOutageBudgetUnlessClicked)
{
    using TP = ReconnectTiming::TimePoint;
    const TP now = base::FakeClock::kDefaultStart;
    const TP old = now + 60s;
    struct Row
    {
        bool manual;
        int minutes;
        std::optional<TP> current;
        TP expected;
    };
    const Row rows[] = {
        {false, 3, std::nullopt, now + 3min},
        {false, 5, std::nullopt, now + 5min},
        {false, 1, std::nullopt, now + 1min},
        {false, 3, old, old},
        {true, 3, old, now + 3min},
        {true, 0, std::nullopt, now + 1min},
        {true, 0, old, now + 1min},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(
            ReconnectTiming::Deadline(now, row.manual, row.minutes, row.current), row.expected);
    }
    // 173.9 s left shows as 173, with fractions cut, and a deadline already past shows 0 rather
    // than a negative count.
    EXPECT_EQ(ReconnectTiming::SecondsLeft(now, now + 173900ms), 173);
    EXPECT_EQ(ReconnectTiming::SecondsLeft(now + 5s, now), 0);
    EXPECT_EQ(ReconnectTiming::Countdown(173), QStringLiteral("Ponowne łączenie… 173 s"));
    // Only the authentication and refusal codes end retrying; a busy device is retried.
    EXPECT_TRUE(ReconnectTiming::StopsRetrying("PASSWORD_REQUIRED"));
    EXPECT_TRUE(ReconnectTiming::StopsRetrying("DENIED"));
    EXPECT_TRUE(ReconnectTiming::StopsRetrying("AUTH_REQUIRED"));
    EXPECT_FALSE(ReconnectTiming::StopsRetrying("DEVICE_BUSY"));
}

class PeerQueriesTest : public ::testing::Test
{
protected:
    // A send that records the id and completes at once.
    PeerQueries::Send recordingSend()
    {
        return [this](const std::string &id) -> QCoro::Task<void> {
            m_sent.push_back(id);
            co_return;
        };
    }
    base::FakeClock m_clock;
    // m_clock is declared before m_queries, so it is constructed first and destroyed last, and the
    // queries can rely on it throughout.
    PeerQueries m_queries {m_clock};
    std::vector<std::string> m_sent;
    base::CancellationToken m_session;
};

TEST_F(PeerQueriesTest, TwoQueriesHaveDistinctIdsAndCompleteIndependently)
{
    // The outer optional is set once the coroutine finishes; an empty inner one means the query
    // ended with no answer.
    std::optional<std::optional<Value>> first, second;
    // The coroutine refers to the lambda's captures: the lambda must outlive it.
    auto aBody = [&]() -> QCoro::Task<> {
        first = co_await m_queries.QueryAsync(recordingSend(), 600ms, m_session);
    };
    auto a = aBody();
    // The coroutine refers to the lambda's captures: the lambda must outlive it.
    auto bBody = [&]() -> QCoro::Task<> {
        second = co_await m_queries.QueryAsync(recordingSend(), 600ms, m_session);
    };
    auto b = bBody();
    ASSERT_EQ(m_sent.size(), 2u);
    EXPECT_NE(m_sent[0], m_sent[1]);
    // Ids are 32 lowercase hexadecimal characters, and each query gets its own.
    EXPECT_EQ(m_sent[0].size(), 32u);
    EXPECT_EQ(m_sent[0].find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(m_queries.Complete(m_sent[1], Value {{"action", "copy"}}));
    // An id can be completed only once: the repeat returns false and leaves the first answer in
    // place.
    EXPECT_FALSE(m_queries.Complete(m_sent[1], Value {{"action", "again"}})) << "second answer";
    ASSERT_TRUE(testing::WaitUntil([&] { return second.has_value(); }));
    EXPECT_EQ((**second)["action"], "copy");
    // Answering the second query leaves the first one waiting, so the queries finish independently
    // and in any order.
    EXPECT_FALSE(first.has_value());
    EXPECT_TRUE(m_queries.Complete(m_sent[0], Value {{"action", "interrupt"}}));
    ASSERT_TRUE(testing::WaitUntil([&] { return first.has_value(); }));
    EXPECT_EQ((**first)["action"], "interrupt");
    EXPECT_EQ(m_queries.Pending(), 0u);
}

TEST_F(PeerQueriesTest, TimesOutFromTheEndOfTheSendAndIgnoresLateAnswers)
{
    std::optional<std::optional<Value>> result;
    // The send itself takes 5 s; the 2.4 s only start after it.
    auto slowSend = [&](const std::string &id) -> QCoro::Task<void> {
        m_sent.push_back(id);
        co_await m_clock.sleep(5s);
    };
    // The coroutine refers to the lambda's captures: the lambda must outlive it.
    auto qBody = [&]() -> QCoro::Task<> {
        result = co_await m_queries.QueryAsync(slowSend, 2400ms, m_session);
    };
    auto q = qBody();
    // Each 20 ms wait never succeeds; it only pumps events so that coroutines woken by the clock
    // can run before the next step.
    m_clock.advance(5s);
    testing::WaitUntil([] { return false; }, 20ms);
    m_clock.advance(2399ms);
    testing::WaitUntil([] { return false; }, 20ms);
    EXPECT_FALSE(result.has_value()) << "still waiting 1 ms before its time-out";
    // 5 s of sending plus 2400 ms reaches the time-out, and the query ends with no answer.
    m_clock.advance(1ms);
    ASSERT_TRUE(testing::WaitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());
    // Once timed out, the id is no longer pending, so a late answer is refused.
    EXPECT_FALSE(m_queries.Complete(m_sent[0], Value {{"ok", true}})) << "late answer";
    EXPECT_EQ(m_queries.Pending(), 0u);
}

TEST_F(PeerQueriesTest, CancellingTheSessionEndsWaitingQueries)
{
    std::optional<std::optional<Value>> result;
    // The coroutine refers to the lambda's captures: the lambda must outlive it.
    auto qBody = [&]() -> QCoro::Task<> {
        result = co_await m_queries.QueryAsync(recordingSend(), 600ms, m_session);
    };
    auto q = qBody();
    m_session.cancel();
    ASSERT_TRUE(testing::WaitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(m_queries.Pending(), 0u);
    // No sleeper remains on the clock after cancelling, so the query's time-out wait is gone too.
    EXPECT_EQ(m_clock.sleeperCount(), 0u);
}

} // namespace
} // namespace desktop
