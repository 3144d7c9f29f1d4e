/*
 * Checks the statistics computations under fixed conditions: Warsaw local time, Polish texts and
 * the C locale, so that day boundaries and every expected string stay the same on any machine. The
 * WarsawTime member sets TZ when the fixture is constructed, before SetUp, and puts it back when
 * the fixture is destroyed, after TearDown. Tests build core-style replies with session() and find
 * instants with local(), then check the day buckets, chart texts and bar heights, durations and
 * row texts, transfer detection, summary lines and row keys. Most tests are tables: a local Case
 * struct, a loop, and a label naming the failing case.
 */
#include "desktop/main/statistics_data.h"

#include "desktop/shell/desktop_preferences.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace desktop::statistics {
namespace {

using Value = base::json::Value;

// Local time is Europe/Warsaw for the life of the object.
class WarsawTime
{
public:
    // Saves any existing TZ before overwriting it so the destructor can restore it; tzset makes
    // the C library reread TZ, without which local-time conversions could keep the old zone.
    WarsawTime()
    {
        // The pointer from getenv may not survive the later setenv, so its text is copied into a
        // std::string at once.
        if (const char *tz = std::getenv("TZ"))
            m_old = tz;
        ::setenv("TZ", "Europe/Warsaw", 1);
        ::tzset();
    }
    // Restores the saved TZ, or removes it when none was set, and calls tzset again so code run
    // after this fixture sees the original zone.
    ~WarsawTime()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was unset at construction, which is different from a TZ that was set to an
    // empty text.
    std::optional<std::string> m_old;
};

class StatisticsDataTest : public ::testing::Test
{
protected:
    // Preferences are reset and the language set to "pl" because the texts read the language
    // preference ("Pobrano", "Aktywne"). The C locale makes decimals use a dot, so 5400 seconds
    // reads "1.5 h".
    void SetUp() override
    {
        DesktopPreferences::ResetForTesting();
        DesktopPreferences::Current().Language = "pl";
        QLocale::setDefault(QLocale::c());
    }
    // Resets again so a preference changed here does not carry into other tests.
    void TearDown() override { DesktopPreferences::ResetForTesting(); }

    // Unix seconds of a Warsaw wall-clock time.
    static std::int64_t local(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0)
    {
        // Uses the same process-local conversion as the code under test, so expected midnights
        // follow each date's own offset.
        return QDateTime(QDate(y, m, d), QTime(hh, mm, ss), Qt::LocalTime).toSecsSinceEpoch();
    }
    // A minimal session keyed by client_id; an ended of 0 means it is still running.
    static Value session(std::int64_t started, std::int64_t ended, const char *client = "c1")
    {
        return Value {{"client_id", client}, {"started", started}, {"ended", ended}};
    }

    // As a member it is constructed before SetUp and destroyed after TearDown, so Warsaw time
    // covers the whole test.
    WarsawTime m_zone;
};

// Each day runs from its own local midnight to the next: 23 hours on the last Sunday of March,
// 25 on the last Sunday of October.
TEST_F(StatisticsDataTest, DaysFollowEachDatesOwnOffsetAcrossBothChanges)
{
    struct Case
    {
        QDate changeDay;
        std::int64_t hours;
    };
    // One case for each direction of the clock change, with the length in hours of that changed
    // day.
    for (const Case c : {Case {QDate(2026, 3, 29), 23}, Case {QDate(2026, 10, 25), 25}}) {
        // Now is noon three days after the change, so the changed day falls inside the 14-day
        // window.
        const QDate later = c.changeDay.addDays(3);
        const std::int64_t now = local(later.year(), later.month(), later.day(), 12);
        // An empty reply still gives all 14 days, so the boundaries can be checked without any
        // sessions.
        const auto days = Days(Value::object(), now);
        ASSERT_EQ(days.size(), 14u);
        EXPECT_EQ(days.back().Date, c.changeDay.addDays(3));
        // Each day's End must equal the next day's Start, leaving no gap and no overlap between
        // days.
        for (std::size_t i = 0; i + 1 < days.size(); ++i)
            EXPECT_EQ(days[i].End, days[i + 1].Start) << i;
        for (const Day &day : days) {
            EXPECT_EQ(day.Start, local(day.Date.year(), day.Date.month(), day.Date.day()));
            // The changed day lasts 82800 seconds in March and 90000 in October; every other day
            // lasts 86400.
            EXPECT_EQ(day.End - day.Start, day.Date == c.changeDay ? c.hours * 3600 : 86400)
                << day.Date.toString(Qt::ISODate).toStdString();
        }
        // A session over the whole changing day counts its real length.
        const std::int64_t start
            = local(c.changeDay.year(), c.changeDay.month(), c.changeDay.day());
        // A history session from the changed day's midnight to its real end must put all its
        // seconds on that day and none on the next.
        const auto filled = Days(
            Value {{"history", Value::array({session(start, start + c.hours * 3600)})}}, now);
        for (const Day &day : filled)
            EXPECT_EQ(day.Seconds, day.Date == c.changeDay ? c.hours * 3600 : 0);
    }
}

TEST_F(StatisticsDataTest, SessionsAreCountedSplitCutAndDeduplicated)
{
    // With now on 15 December, days[13] is the 15th, days[12] the 14th and days[11] the 13th;
    // midnight is the start of the 14th.
    const std::int64_t now = local(2026, 12, 15, 12);
    const std::int64_t midnight = local(2026, 12, 14);
    struct Case
    {
        const char *name;
        Value result;
        std::int32_t countYesterday, countToday;
        std::int64_t secondsYesterday, secondsToday;
        std::int32_t countBefore = 0;
        std::int64_t secondsBefore = 0;
    };
    // Despite its name this is 10:00, two hours before now, so a session still running from it
    // gathers 7200 seconds.
    const std::int64_t noon = local(2026, 12, 15, 10);
    // Fields after the reply: count and seconds for yesterday and today, then the day before. The
    // first case counts once on its start day (the 13th) and splits its two seconds one per day.
    // Sessions appearing in both lists with the same client and start merge, and the later end
    // wins. device_id keys a session without client_id. A start given as text may carry spaces and
    // a sign. Starts of 0, negative, after kLastStart or unreadable drop the entry, as do
    // non-objects.
    const Case cases[] = {
        {"23:59:59 to 00:00:01 across the night",
            Value {{"history", Value::array({session(midnight - 1, midnight + 1)})}}, 0, 0, 1, 0, 1,
            1},
        {"live and still running: grows to now",
            Value {{"sessions", Value::array({session(noon, 0)})}}, 0, 1, 0, 7200},
        {"an end in the future is cut at now",
            Value {{"sessions", Value::array({session(noon, now + 5000)})}}, 0, 1, 0, 7200},
        {"a start in the future counts once and adds no time",
            Value {{"sessions", Value::array({session(now + 60, 0)})}}, 0, 1, 0, 0},
        {"history and live with one key count once with the later end",
            Value {{"history", Value::array({session(noon, noon + 100)})},
                {"sessions", Value::array({session(noon, 0)})}},
            0, 1, 0, 100},
        {"a later end in the live list wins",
            Value {{"history", Value::array({session(noon, noon + 100)})},
                {"sessions", Value::array({session(noon, noon + 300)})}},
            0, 1, 0, 300},
        {"other clients are other sessions",
            Value {{"history", Value::array({session(noon, noon + 100, "a")})},
                {"sessions", Value::array({session(noon, noon + 100, "b")})}},
            0, 2, 0, 200},
        {"device ID when there is no client",
            Value {{"history",
                Value::array({Value {{"device_id", "111122223333"},
                    {"started", std::to_string(noon)}, {"ended", noon + 60}}})}},
            0, 1, 0, 60},
        {"history with ended 0 runs until now",
            Value {{"history", Value::array({session(noon, 0)})}}, 0, 1, 0, 7200},
        {"started as a string with spaces and a sign",
            Value {{"history",
                Value::array(
                    {Value {{"client_id", "x"}, {"started", " +" + std::to_string(noon) + " "},
                        {"ended", std::to_string(noon + 30)}}})}},
            0, 1, 0, 30},
        {"started 0, negative, past 9999 or text are skipped",
            Value {{"history",
                Value::array({session(0, noon), session(-5, noon), session(253402300800, 0),
                    Value {{"client_id", "x"}, {"started", "soon"}}, Value("not an object")})}},
            0, 0, 0, 0},
        {"an unreadable end counts as live",
            Value {{"history",
                Value::array({Value {{"client_id", "x"}, {"started", noon}, {"ended", "later"}}})}},
            0, 1, 0, 7200},
    };
    // SCOPED_TRACE attaches the case name to every failure inside this iteration.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto days = Days(c.result, now);
        // Index 13 is today because Days lists its days oldest first and ends with the date of
        // now.
        EXPECT_EQ(days[13].Count, c.countToday);
        EXPECT_EQ(days[13].Seconds, c.secondsToday);
        EXPECT_EQ(days[12].Count, c.countYesterday);
        EXPECT_EQ(days[12].Seconds, c.secondsYesterday);
        EXPECT_EQ(days[11].Count, c.countBefore);
        EXPECT_EQ(days[11].Seconds, c.secondsBefore);
    }
}

TEST_F(StatisticsDataTest, ValueTextsAndBars)
{
    struct Case
    {
        bool time;
        std::int64_t value;
        const char *text;
    };
    // Minutes round halves to even: 30 s is half a minute and reads 0, 90 s reads 2 and 150 s also
    // 2. 3599 s stays "60 min" because anything below an hour is shown in minutes; 5400 s is "1.5
    // h".
    for (const Case c : {Case {false, 0, "0"}, Case {false, 17, "17"}, Case {true, 0, "0 min"},
             Case {true, 30, "0 min"}, Case {true, 59, "1 min"}, Case {true, 90, "2 min"},
             Case {true, 150, "2 min"}, Case {true, 3599, "60 min"}, Case {true, 3600, "1 h"},
             Case {true, 5400, "1.5 h"}, Case {true, 86400, "24 h"}})
        EXPECT_EQ(ValueText(c.time, c.value).toStdString(), c.text) << c.value;
    // In the Polish locale the decimal separator becomes a comma; the C locale is restored
    // straight away for the checks that follow.
    QLocale::setDefault(QLocale(QLocale::Polish));
    EXPECT_EQ(ValueText(true, 5400).toStdString(), "1,5 h");
    QLocale::setDefault(QLocale::c());

    // The tallest bar is 84: 500 of 1000 gives 42, and 1 of 1000 would be 0.084 but is raised to
    // the minimum of 2.
    EXPECT_EQ(BarHeight(0, 1000), 0);
    EXPECT_EQ(BarHeight(1, 1000), 2) << "the smallest visible bar";
    EXPECT_EQ(BarHeight(1000, 1000), 84);
    EXPECT_EQ(BarHeight(500, 1000), 42);
}

TEST_F(StatisticsDataTest, DurationsAndRowTexts)
{
    // From an hour up, seconds are dropped (3725 s reads "1 h 2 min"); below an hour, minutes and
    // seconds; below a minute, seconds only, negatives included. Hours have no upper limit.
    for (auto [seconds, text] : {std::pair {3725, "1 h 2 min"}, {3600, "1 h 0 min"},
             {754, "12 min 34 s"}, {125, "2 min 5 s"}, {59, "59 s"}, {0, "0 s"}, {-5, "-5 s"},
             {3600 * 1234, "1234 h 0 min"}})
        EXPECT_EQ(Duration(seconds).toStdString(), text) << seconds;

    const std::int64_t start = local(2026, 12, 15, 9, 30);
    struct Case
    {
        Value session;
        const char *who;
        const char *whenTail;
    };
    // Route "relay" reads TURN, "direct" P2P and anything else "—". device_id stands in for a
    // missing device_name, and an end before the start gives "0 s". With ended 0 the duration runs
    // to now, start + 100, giving "1 min 40 s". Without a user or device, Who is just " → ".
    const Case cases[] = {
        {Value {{"username", "ola"}, {"device_name", "Biuro"}, {"device_id", "1"},
             {"started", start}, {"ended", start + 754}, {"route", "relay"}},
            "ola → Biuro", " · 12 min 34 s · TURN"},
        {Value {{"username", "jan"}, {"device_id", "111122223333"}, {"started", start},
             {"ended", start - 10}, {"route", "direct"}},
            "jan → 111122223333", " · 0 s · P2P"},
        {Value {{"started", start}, {"ended", 0}, {"route", "other"}}, " → ", " · 1 min 40 s · —"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Who(c.session).toStdString(), c.who);
        const QString when = When(c.session, start + 100);
        EXPECT_TRUE(when.endsWith(QString::fromUtf8(c.whenTail))) << when.toStdString();
        // The expected start text is produced the same way, in the default locale's short format,
        // so the check does not depend on that format's exact characters.
        EXPECT_TRUE(when.startsWith(QLocale().toString(
            QDateTime::fromSecsSinceEpoch(start, Qt::LocalTime), QLocale::ShortFormat)));
    }
}

TEST_F(StatisticsDataTest, TransferDataSummaryAndRowKeys)
{
    // The two rates add up to 1501.3, which the summary below shows as "1.5 KB/s".
    const Value bytes = {{"client_id", "c1"}, {"received_bytes", 2048}, {"sent_bytes", 1024},
        {"received_rate", 1000.7}, {"sent_rate", 500.6}};
    const Value none = {{"client_id", "c2"}};
    const Value web = {{"client_id", "webclient_7"}, {"received_bytes", 0}};
    // A browser client is also recognised by the "webclient_" prefix of "id".
    const Value webById = {{"id", "webclient_8"}};
    // The counter is text, so it reads 0 and the session counts as having no transfer data.
    const Value textBytes = {{"client_id", "c3"}, {"received_bytes", "900"}};
    EXPECT_TRUE(HasTransferData(bytes));
    EXPECT_FALSE(HasTransferData(none));
    EXPECT_TRUE(HasTransferData(web));
    EXPECT_TRUE(HasTransferData(webById));
    EXPECT_FALSE(HasTransferData(textBytes)) << "a count that is no number reads 0";
    // No-break spaces inside each direction, ordinary ones between the two.
    EXPECT_EQ(TransferText(web).toStdString(),
        "↓\u00A0Pobrano:\u00A00\u00A0B   ↑\u00A0Wysłano:\u00A00\u00A0B");
    EXPECT_EQ(TransferText(none).toStdString(), "Brak danych o transferze");

    struct Case
    {
        Value result;
        const char *summary;
    };
    // "online" given as text appears as it is, and missing counts leave the text empty. Of bytes,
    // none and none, only the first adds traffic, and the other two are counted as sessions
    // without data. A browser client with zero counters still shows "0 B". A non-object session
    // counts as having no data.
    const Case cases[] = {
        {Value {{"active", 0}, {"online", "3"}, {"sessions", Value::array()}},
            "Aktywne: 0 · Online: 3"},
        {Value {{"sessions", Value::array()}}, "Aktywne:  · Online: "},
        {Value {{"active", 3}, {"online", 5}, {"sessions", Value::array({bytes, none, none})}},
            "Aktywne: 3 · Online: 5 · ↓ 2 KB  ↑ 1 KB · 1.5 KB/s\nBrak danych o transferze: 2 "
            "sesji"},
        {Value {{"active", 1}, {"online", 1}, {"sessions", Value::array({web})}},
            "Aktywne: 1 · Online: 1 · ↓ 0 B  ↑ 0 B · 0 B/s"},
        {Value {{"active", 1}, {"online", 1}, {"sessions", Value::array({Value(7)})}},
            "Aktywne: 1 · Online: 1\nBrak danych o transferze: 1 sesji"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Summary(c.result).toStdString(), c.summary);

    // A key is built from the list ("live" or "history"), the global flag as True or False, the
    // session's identifier ("id" ahead of device_id here, client_id for bytes) and its start,
    // which is empty when missing.
    const Value keyed = {{"id", "i"}, {"device_id", "d"}, {"started", 42}};
    EXPECT_EQ(RowKey(bytes, true, false).toStdString(), "live/False/c1/");
    EXPECT_EQ(RowKey(keyed, false, true).toStdString(), "history/True/i/42");
    // A start of 7.0 must appear as "7", with no decimal part.
    EXPECT_EQ(RowKey(Value {{"device_id", "d"}, {"started", 7.0}}, true, true).toStdString(),
        "live/True/d/7")
        << "the core's numbers arrive as doubles";
    EXPECT_EQ(
        Summary(Value {{"active", 2.0}, {"online", 4.0}}).toStdString(), "Aktywne: 2 · Online: 4");
}

} // namespace
} // namespace desktop::statistics
