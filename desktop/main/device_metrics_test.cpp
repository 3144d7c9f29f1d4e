/*
 * Tests the device metrics texts and colours and the usage chart's bar geometry. Gauges are built
 * from a metrics object for the processor, memory and disk, then turned into text and a colour.
 * The summary, resource and application texts come out in Polish because SetUp selects that
 * language. Dates are formatted in local time, and bars are laid out for a given chart size.
 */
#include "desktop/look/device_metrics.h"

#include "desktop/main/usage_chart.h"
#include "desktop/shell/desktop_preferences.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>

#include <cmath>
#include <limits>

namespace desktop::metrics {
namespace {

using Value = base::json::Value;

class DeviceMetricsTest : public ::testing::Test
{
protected:
    // Resets preferences and sets Polish so the expected texts are Polish; the C locale keeps
    // number formatting fixed across machines.
    void SetUp() override
    {
        DesktopPreferences::ResetForTesting();
        DesktopPreferences::Current().Language = "pl";
        // Saves the default locale before replacing it so TearDown can restore it.
        m_locale = QLocale();
        QLocale::setDefault(QLocale::c());
    }
    void TearDown() override
    {
        QLocale::setDefault(m_locale);
        DesktopPreferences::ResetForTesting();
    }
    QLocale m_locale;
};

QString hex(const QColor &colour)
{
    return colour.name(QColor::HexRgb).toUpper();
}

TEST_F(DeviceMetricsTest, GaugesTheirTextsAndColours)
{
    struct Case
    {
        const char *name;
        Value metrics;
        int which; // 0 processor, 1 memory, 2 disk
        const char *text;
        const char *colour;
    };
    // Memory above its total shows 100%, while cpu 120 shows 120% unclamped. A zero memory total
    // gives the dash and the neutral colour. Disk shows the used share, 100 - free%, and is red at
    // 90% used.
    const Case cases[] = {
        {"half the memory", {{"memory_used", 4294967296.0}, {"memory_total", 8589934592.0}}, 1,
            "50%", "#E6AB32"},
        {"cpu 25", {{"cpu", 25}}, 0, "25%", "#7EA04A"},
        {"cpu 12.34", {{"cpu", 12.34}}, 0, "12.3%", nullptr},
        {"cpu 120", {{"cpu", 120}}, 0, "120%", "#D7474F"},
        {"cpu 0", {{"cpu", 0}}, 0, "0%", "#159561"},
        {"no cpu", Value::object(), 0, "—", "#8293A2"},
        {"disk 5% free", {{"disk_free", 5}, {"disk_total", 100}}, 2, "95%", "#D7474F"},
        {"disk 20% free", {{"disk_free", 20}, {"disk_total", 100}}, 2, "80%", "#0076C8"},
        {"disk exactly 90 used", {{"disk_free", 10}, {"disk_total", 100}}, 2, "90%", "#D7474F"},
        {"memory total 0", {{"memory_used", 1}, {"memory_total", 0}}, 1, "—", "#8293A2"},
        {"memory over its total", {{"memory_used", 12}, {"memory_total", 8}}, 1, "100%", "#D7474F"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Gauge gauge = c.which == 0 ? Processor(&c.metrics)
            : c.which == 1               ? Memory(&c.metrics)
                                         : Disk(&c.metrics);
        EXPECT_EQ(ValueText(gauge), QString::fromUtf8(c.text));
        if (c.colour) {
            EXPECT_EQ(hex(ResourceColor(gauge, c.which == 2)), QString::fromLatin1(c.colour));
        }
    }
    // A gauge marked present but holding NaN gets the same colour as a missing value.
    EXPECT_EQ(hex(ResourceColor(Gauge {true, std::numeric_limits<double>::quiet_NaN()}, false)),
        "#8293A2");
    // A null metrics pointer yields a gauge without a value.
    EXPECT_FALSE(Processor(nullptr).has);
    EXPECT_FALSE(Memory(nullptr).has);
}

TEST_F(DeviceMetricsTest, MixRoundsHalvesToEven)
{
    // 0 + 5 x 0.5 = 2.5 -> 2; 1 + 2 x 0.75 = 2.5 -> 2; 3 + 2 x 0.25 = 3.5 -> 4.
    EXPECT_EQ(Mix(QColor(0, 1, 3), QColor(5, 3, 5), 0.5).red(), 2);
    EXPECT_EQ(Mix(QColor(0, 1, 3), QColor(5, 3, 5), 0.75).green(), 2);
    EXPECT_EQ(Mix(QColor(0, 1, 3), QColor(5, 3, 5), 0.25).blue(), 4);
    EXPECT_EQ(Mix(QColor(10, 10, 10), QColor(20, 20, 20), 0).alpha(), 255);
    // The green-amber half of cpu 25: (21+230)/2 = 125.5 -> 126, (149+171)/2 = 160,
    // (97+50)/2 = 73.5 -> 74.
    EXPECT_EQ(hex(ResourceColor(Gauge {true, 25}, false)), "#7EA04A");
}

TEST_F(DeviceMetricsTest, UptimeText)
{
    // 93784 seconds is 1 x 86400 + 2 x 3600 + 3 x 60 + 4, so days are unpadded and the rest is two
    // digits each.
    EXPECT_EQ(Uptime(93784), "1d 02:03:04");
    EXPECT_EQ(Uptime(59), "0d 00:00:59");
}

TEST_F(DeviceMetricsTest, SummaryAndResourceLines)
{
    struct Case
    {
        const char *name;
        Value metrics;
        const char *summary;
    };
    // Empty strings and zero counts or uptimes are skipped, so the model takes the first line;
    // lines join with "\r\n" and an empty object gives the fixed no-data text.
    const Case cases[] = {
        {"system without version", {{"os", "Windows 11"}, {"os_version", ""}}, "Windows 11"},
        {"no system", {{"os", ""}, {"os_version", ""}, {"model", "X1"}}, "X1"},
        {"processor count 0", {{"logical_cpus", 0}, {"model", "X1"}}, "X1"},
        {"processor count 8", {{"logical_cpus", 8}}, "8 procesorów logicznych"},
        {"uptime", {{"uptime", 93784}}, "Czas pracy: 1d 02:03:04"},
        {"uptime 0", {{"uptime", 0}, {"model", "X1"}}, "X1"},
        {"all", {{"os", "Windows"}, {"os_version", "11"}, {"architecture", "x64"}},
            "Windows 11\r\nx64"},
        {"nothing", Value::object(),
            "Brak danych komputera. Zaktualizuj agenta i odśwież stan urządzeń."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SummaryText(&c.metrics), QString::fromUtf8(c.summary));
    }
    EXPECT_EQ(SummaryText(nullptr),
        QString::fromUtf8("Brak danych komputera. Zaktualizuj agenta i odśwież stan urządzeń."));
    // A zero memory total leaves both RAM figures as dashes, while disk 25 free of 100 reads 75%
    // with byte sizes.
    const Value disk = {{"disk_free", 25}, {"disk_total", 100}, {"memory_total", 0}};
    EXPECT_EQ(ResourcesText(&disk),
        QString::fromUtf8("CPU: —\r\nRAM: — · — / —\r\nDysk: 75% · Wolne miejsce: 25 B / 100 B"));
}

TEST_F(DeviceMetricsTest, MeasuredAtAndApplications)
{
    // Zero, negative and this large timestamp all produce no text.
    for (double at : {0.0, -1.0, 253402300800000.0}) {
        const Value outside = {{"at", at}};
        EXPECT_FALSE(MeasuredAt(&outside, QStringLiteral("dd.MM")).has_value());
    }
    EXPECT_FALSE(MeasuredAt(nullptr, QStringLiteral("dd.MM")).has_value());
    // "at" is in milliseconds, while application dates below are in seconds.
    const std::int64_t at = 1700000000000;
    const Value m = {{"at", double(at)}};
    EXPECT_EQ(MeasuredAt(&m, QStringLiteral("dd.MM.yyyy HH:mm:ss")),
        QString::fromUtf8("Ostatni stan: ")
            + QDateTime::fromMSecsSinceEpoch(at).toLocalTime().toString(
                QStringLiteral("dd.MM.yyyy HH:mm:ss")));

    const QString day = QDateTime::fromSecsSinceEpoch(1700000000)
                            .toLocalTime()
                            .toString(QStringLiteral("dd.MM.yyyy"));
    struct Case
    {
        Value entry;
        const char *text, *label;
    };
    // Name and version are trimmed and joined by a space; an empty version is dropped. A date of 0
    // or an oversized date gives no label, and the label follows date_kind, with the default label
    // when it is missing.
    const Case cases[] = {
        {{{"name", "Tool"}, {"version", ""}, {"date", 0}}, "Tool", ""},
        {{{"name", " Tool"}, {"version", "1.2 "}}, "Tool 1.2", ""},
        {{{"name", "Tool"}, {"date", 1700000000}}, "Tool", "Data aktualizacji"},
        {{{"name", "Tool"}, {"date", 1700000000}, {"date_kind", "installed"}}, "Tool",
            "Data instalacji"},
        {{{"name", "Tool"}, {"date", 1700000000}, {"date_kind", "added"}}, "Tool", "Data dodania"},
        {{{"name", "Tool"}, {"date", 253402300800.0}}, "Tool", ""},
        {Value("not an object"), "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Application app = ApplicationOf(c.entry);
        EXPECT_EQ(app.text, QString::fromUtf8(c.text));
        EXPECT_EQ(app.dateLabel, QString::fromUtf8(c.label));
        // When a label is expected, the date is 1700000000 seconds shown as a local day; otherwise
        // the date text is empty.
        EXPECT_EQ(app.date, *c.label ? day : QString());
    }
}

TEST_F(DeviceMetricsTest, ChartBars)
{
    std::vector<std::int64_t> thirty(30, 0);
    thirty[29] = 4;
    thirty[10] = 8;
    // Narrower than 170 keeps only the last 14 values, 16 to 29, so the 8 at index 10 is left out
    // and 4 sets the full height of 80.
    const auto narrow = UsageChart::Bars(thirty, QSizeF(160, 80));
    ASSERT_EQ(narrow.size(), 14u) << "the last 14 when narrower than 170";
    EXPECT_DOUBLE_EQ(narrow.back().height(), 80.0) << "4 is the largest of the last 14";
    // A zero value still gets a 2 high bar at the bottom.
    EXPECT_DOUBLE_EQ(narrow.front().height(), 2.0);
    EXPECT_EQ(UsageChart::Bars(thirty, QSizeF(170, 80)).size(), 30u);
    // With no positive value every bar takes the minimum height, resting at 80 - 2 = 78. Each of
    // the three bars gets a 100 wide slot, drawn 97 wide.
    const auto flat = UsageChart::Bars({0, 0, -3}, QSizeF(300, 80));
    ASSERT_EQ(flat.size(), 3u);
    for (const QRectF &bar : flat) {
        EXPECT_DOUBLE_EQ(bar.height(), 2.0);
        EXPECT_DOUBLE_EQ(bar.y(), 78.0);
        EXPECT_DOUBLE_EQ(bar.width(), 97.0);
    }
    EXPECT_DOUBLE_EQ(flat[1].x(), 100.0);
    // No values give no bars.
    EXPECT_TRUE(UsageChart::Bars({}, QSizeF(100, 30)).empty());
    // A 2 wide slot still yields a bar 1 wide rather than zero or negative.
    EXPECT_DOUBLE_EQ(UsageChart::Bars({1}, QSizeF(2, 30))[0].width(), 1.0);
}

} // namespace
} // namespace desktop::metrics
