// Connection information: rates from the engine's counters, the texts, the traffic chart's
// pixels, and the information dialog on a session window whose core is faked.

#include "desktop/look/appearance.h"
#include "desktop/look/computer_information_view.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_information.h"
#include "desktop/session/session_view_fixture.h"
#include "desktop/session/session_widgets.h"
#include "desktop/session/traffic_chart.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/test_support.h"
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace desktop {
namespace {

using Value = base::json::Value;
using namespace std::chrono_literals;
using TimePoint = TransferRates::TimePoint;

// Sets the default locale for one test.
class ScopedLocale
{
public:
    // m_saved is initialised before the body runs, so it holds the previous default locale, which
    // the destructor restores.
    explicit ScopedLocale(const QLocale &locale) { QLocale::setDefault(locale); }
    ~ScopedLocale() { QLocale::setDefault(m_saved); }

private:
    QLocale m_saved;
};

// A locale with a decimal comma, used to check that numbers follow the current locale.
const QLocale kPolish(QLocale::Polish, QLocale::Poland);

// The values are passed through unchanged, so a test can hand over numbers, texts, doubles or
// booleans and see how Update reads each kind.
Value counters(Value received, Value sent)
{
    return Value {{"type", "transportStatsUpdate"}, {"receivedBytes", std::move(received)},
        {"sentBytes", std::move(sent)}};
}

// Every row starts from 1,000,000 bytes received and 500,000 sent at 100 s. For 2,250,000 and
// 750,000 one second later, the rates are 1,250,000 × 8 = 10e6 and 250,000 × 8 = 2e6 bit/s; half a
// second later they double. Counters accepted with no time passed give no sample and leave both
// rates at zero.
TEST(TransferRatesTest, SecondCountersGiveRatesAndBadOnesChangeNothing)
{
    ScopedLocale locale(QLocale::c());
    struct Row
    {
        const char *name;
        Value second;
        std::chrono::milliseconds after;
        bool accepted;
        double download;
        double upload;
    };
    // Has receivedBytes but no sentBytes, so one missing counter rejects the whole event.
    const Value absent = Value {{"type", "transportStatsUpdate"}, {"receivedBytes", 2250000}};
    const Row rows[] = {
        {"numbers", counters(2250000, 750000), 1000ms, true, 10e6, 2e6},
        {"numeric texts", counters("2250000", " 750000 "), 1000ms, true, 10e6, 2e6},
        {"whole doubles", counters(2250000.0, 750000.0), 500ms, true, 20e6, 4e6},
        {"no time between", counters(2250000, 750000), 0ms, true, 0, 0},
        {"received went back", counters(999999, 750000), 1000ms, false, 0, 0},
        {"sent went back", counters(2250000, 499999), 1000ms, false, 0, 0},
        {"missing", absent, 1000ms, false, 0, 0},
        {"text", counters("2,25 MB", 750000), 1000ms, false, 0, 0},
        {"fraction", counters(2250000.5, 750000), 1000ms, false, 0, 0},
        {"beyond 64 bits", counters(std::uint64_t(1) << 63, 750000), 1000ms, false, 0, 0},
        {"boolean", counters(true, 750000), 1000ms, false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh object for each row, so a rejected row leaves no state behind for the next.
        TransferRates rates;
        const TimePoint start {std::chrono::seconds(100)};
        ASSERT_TRUE(rates.Update(counters(1000000, 500000), start));
        EXPECT_TRUE(rates.Measured());
        EXPECT_TRUE(rates.Samples()->empty()) << "the first counters only start the measure";
        EXPECT_EQ(rates.Update(row.second, start + row.after), row.accepted);
        EXPECT_DOUBLE_EQ(rates.DownloadRate(), row.download);
        EXPECT_DOUBLE_EQ(rates.UploadRate(), row.upload);
        // A sample is added only when the counters were accepted and some time has passed since
        // the previous ones.
        const bool sampled = row.accepted && row.after > 0ms;
        EXPECT_EQ(rates.Samples()->size(), sampled ? 1u : 0u);
        // A rejected event keeps the counters of the first update.
        EXPECT_EQ(rates.ReceivedBytes(), row.accepted ? 2250000 : 1000000);
    }
}

// Before any counters the line is the waiting text. After the first counters it shows 0.00,
// because a single reading gives no interval. Rates are written in Mbit/s with two decimals and
// the locale's decimal sign.
TEST(TransferRatesTest, RateLineInTwoLocalesAndBeforeAnyCounters)
{
    TransferRates rates;
    EXPECT_EQ(rates.RateLine(), QStringLiteral("Oczekiwanie na pomiar transferu…"));
    const TimePoint start {std::chrono::seconds(5)};
    ASSERT_TRUE(rates.Update(counters(1000000, 500000), start));
    {
        ScopedLocale locale(QLocale::c());
        EXPECT_EQ(rates.RateLine(), QStringLiteral("↓ 0.00 Mbit/s   ↑ 0.00 Mbit/s"));
    }
    ASSERT_TRUE(rates.Update(counters(2250000, 750000), start + 1s));
    {
        ScopedLocale locale(QLocale::c());
        EXPECT_EQ(rates.RateLine(), QStringLiteral("↓ 10.00 Mbit/s   ↑ 2.00 Mbit/s"));
    }
    ScopedLocale locale(kPolish);
    EXPECT_EQ(rates.RateLine(), QStringLiteral("↓ 10,00 Mbit/s   ↑ 2,00 Mbit/s"));
    // A counter text in the locale's own form; group separators are not numbers.
    EXPECT_EQ(TransferRates::Counter(Value {{"n", "-12"}}, "n"), -12);
    EXPECT_EQ(TransferRates::Counter(Value {{"n", "1 000"}}, "n"), std::nullopt);
}

TEST(TransferRatesTest, KeepsTheLast120SamplesInTheSharedListUntilReset)
{
    TransferRates rates;
    // Taken before any update, because the same list object must stay in use through trimming and
    // reset.
    const auto shared = rates.Samples();
    const TimePoint start {std::chrono::seconds(1)};
    // 122 events make 121 samples; sample i carries i × 8 bit/s of download.
    for (int i = 0; i <= 121; ++i)
        ASSERT_TRUE(rates.Update(counters(std::int64_t(i) * (i + 1) / 2, 0), start + i * 1s));
    // Received bytes at event i are i(i + 1) / 2, so event i adds i bytes over one second, which
    // is 8i bit/s. Events 1 to 121 give 121 samples. Trimming to 120 drops the sample of event 1,
    // leaving 16 bit/s first and 968 bit/s last.
    ASSERT_EQ(shared->size(), TransferRates::kMaxSamples);
    EXPECT_DOUBLE_EQ(shared->front().download, 2 * 8.0) << "the first sample was dropped";
    EXPECT_DOUBLE_EQ(shared->back().download, 121 * 8.0);

    rates.Reset();
    EXPECT_EQ(rates.Samples(), shared) << "a chart showing the list sees it emptied";
    EXPECT_TRUE(shared->empty());
    EXPECT_FALSE(rates.Measured());
    EXPECT_EQ(rates.ReceivedBytes(), 0);
    EXPECT_EQ(rates.DownloadRate(), 0);
    // Smaller counters than before the reset start a new measure.
    EXPECT_TRUE(rates.Update(counters(10, 10), start + 200s));
}

// Each row is checked in the C locale and in the Polish locale. The 1920 × 0 row shows that a size
// needs both dimensions. The frame rate keeps one decimal and drops a trailing .0 (29.94 gives
// 29.9, 30.0 gives 30). A readable round trip wins over the network delay. Empty, negative,
// infinite, NaN or wrongly typed values drop their part, while the text 1e3 reads as 1000.
TEST(PerformanceTextTest, PartsThatExistInOrder)
{
    struct Row
    {
        Value statistics;
        int width;
        int height;
        QString c;
        QString polish;
    };
    const Row rows[] = {
        {Value::object(), 0, 0, QString(), QString()},
        {Value::object(), 1920, 0, QString(), QString()},
        {Value {{"codec", "H264"}, {"frameRate", 29.94}, {"roundTripTimeMs", "12"},
             {"networkDelayMs", 40}, {"bandwidthKbps", 5000}},
            1920, 1080, QStringLiteral("1920 × 1080 · H264 · 29.9 FPS · 12 ms RTT · 5000 kbit/s"),
            QStringLiteral("1920 × 1080 · H264 · 29,9 FPS · 12 ms RTT · 5000 kbit/s")},
        // Without a round trip the network delay stands in.
        {Value {{"frameRate", "30.0"}, {"networkDelayMs", 40.25}}, 0, 0,
            QStringLiteral("30 FPS · 40.3 ms"), QStringLiteral("30 FPS · 40,3 ms")},
        // A round trip that cannot be read hides the delay too.
        {Value {{"roundTripTimeMs", "n/a"}, {"networkDelayMs", 40}}, 0, 0, QString(), QString()},
        {Value {{"codec", ""}, {"frameRate", -1}, {"bandwidthKbps", "Infinity"},
             {"networkDelayMs", "NaN"}},
            0, 0, QString(), QString()},
        {Value {{"codec", 7}, {"frameRate", true}, {"bandwidthKbps", "1e3"}}, 0, 0,
            QStringLiteral("1000 kbit/s"), QStringLiteral("1000 kbit/s")},
    };
    // The inner scope restores the previous locale before the Polish one is set for the second
    // check.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.statistics.dump());
        {
            ScopedLocale locale(QLocale::c());
            EXPECT_EQ(PerformanceText(row.statistics, row.width, row.height), row.c);
        }
        ScopedLocale locale(kPolish);
        EXPECT_EQ(PerformanceText(row.statistics, row.width, row.height), row.polish);
    }
}

// SetUp rebuilds every input, so LinesByState can call it again for each row. The defaults
// describe a connected Windows host with an unknown route, empty performance and no metrics. The
// name carries markup to show it is written as typed. m_in points at m_performance and m_rates, so
// those members must stay alive while the text is built.
class InformationTextTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        m_in = SessionInformation {};
        m_performance = Value::object();
        m_metrics = Value::object();
        // Gives the Polish labels the expected texts use; TearDown resets the preferences.
        testing::UsePolishTestPreferences();
        m_in.name = QStringLiteral("Biuro <b>1</b>");
        m_in.formattedId = QStringLiteral("1111 2222 3333");
        m_in.hostPlatform = "windows";
        m_in.route = "unknown";
        m_in.performance = &m_performance;
        m_in.rates = &m_rates;
        m_in.connected = true;
    }
    void TearDown() override { DesktopPreferences::ResetForTesting(); }
    // Splits the built text on its CR LF separators, one entry per line.
    QStringList lines() const { return SessionInformationText(m_in).split(QStringLiteral("\r\n")); }
    // Stands for an established DTLS connection that reports the given version text.
    void encrypted(const char *version)
    {
        m_performance = Value {{"dtlsState", "connected"}, {"tlsVersion", version}};
    }

    // Declared first, so the C locale is set before the other members are built and is restored
    // only after they are gone.
    ScopedLocale m_locale {QLocale::c()};
    SessionInformation m_in;
    Value m_performance = Value::object();
    Value m_metrics = Value::object();
    TransferRates m_rates;
};

// Worked numbers: 17,179,869,184 bytes of memory are 16 × 2^30, shown as 16 GB. 2,250,000 bytes
// received show as 2.1 MB and 750,000 sent as 732.4 KB, so the units step by 1024. 26 h 2 min 3 s
// shows as 02:02:03, so the hours wrap at a day. The padded os_version is trimmed, tlsVersion
// 0xFEFD becomes 1.2 and the route direct becomes P2P.
TEST_F(InformationTextTest, WholeTextOfAnEncryptedDirectSession)
{
    m_metrics = Value {{"os", "Windows 11"}, {"os_version", " 23H2 "}, {"model", "ThinkPad"},
        {"cpu_model", "Ryzen 7"}, {"memory_total", 17179869184}};
    m_in.metrics = &m_metrics;
    m_performance = Value {{"dtlsState", "connected"}, {"tlsVersion", "0xFEFD"},
        {"dtlsCipher", "TLS_ECDHE"}, {"srtpCipher", "AES_CM_128"}, {"codec", "VP8"}};
    m_in.route = "direct";
    m_in.connectedFor = 26h + 2min + 3s;
    m_in.frameSize = QSize(1280, 720);
    ASSERT_TRUE(m_rates.Update(counters(1000000, 500000), TimePoint {}));
    ASSERT_TRUE(m_rates.Update(counters(2250000, 750000), TimePoint {} + 1s));
    const QString expected = QStringLiteral("Biuro <b>1</b> · 1111 2222 3333\r\n"
                                            "Windows 11 23H2\r\n"
                                            "ThinkPad\r\n"
                                            "Ryzen 7\r\n"
                                            "RAM: 16 GB\r\n"
                                            "\r\n"
                                            "Stan połączenia: Połączono\r\n"
                                            "Uwierzytelnianie: SPAKE2 (Curve25519)\r\n"
                                            "Szyfrowanie: DTLS-SRTP / SCTP-DTLS\r\n"
                                            "DTLS: 1.2\r\n"
                                            "DTLS: TLS_ECDHE\r\n"
                                            "SRTP: AES_CM_128\r\n"
                                            "Trasa: P2P\r\n"
                                            "Czas połączenia: 02:02:03\r\n"
                                            "1280 × 720 · VP8\r\n"
                                            "↓ 10.00 Mbit/s   ↑ 2.00 Mbit/s\r\n"
                                            "↓ Pobrano: 2.1 MB   ↑ Wysłano: 732.4 KB");
    EXPECT_EQ(SessionInformationText(m_in), expected);

    // Switching the language changes only the labels. Counting the name line as index 0, index 6
    // is the status and index 13 the duration.
    DesktopPreferences::Current().Language = "en";
    const QStringList english = lines();
    EXPECT_EQ(english[6], QStringLiteral("Connection status: Connected"));
    EXPECT_EQ(english[13], QStringLiteral("Connection duration: 02:02:03"));
    EXPECT_EQ(english.back(), QStringLiteral("↓ Downloaded: 2.1 MB   ↑ Uploaded: 732.4 KB"));
}

// Each row runs SetUp afresh, applies one change, then checks that one line is present and, when
// given, that another is absent.
TEST_F(InformationTextTest, LinesByState)
{
    struct Row
    {
        const char *name;
        std::function<void(InformationTextTest &)> set;
        QString line; // present
        QString absent; // a line that must not be there; empty = none
    };
    const Row rows[] = {
        {"darwin without os",
            [](InformationTextTest &f) {
                // Without os in the metrics, the system line falls back to the platform name, and
                // darwin reads as macOS.
                f.m_metrics = Value {{"os_version", "  "}, {"model", ""}};
                f.m_in.metrics = &f.m_metrics;
                f.m_in.hostPlatform = "darwin";
            },
            QStringLiteral("System: macOS"), QString()},
        {"no metrics, a platform nobody knows",
            [](InformationTextTest &f) { f.m_in.hostPlatform = "plan9"; },
            QStringLiteral("System: Brak danych"), QString()},
        {"version FEFD", [](InformationTextTest &f) { f.encrypted("FEFD"); },
            QStringLiteral("DTLS: 1.2"), QString()},
        {"version FEFC as it is", [](InformationTextTest &f) { f.encrypted("FEFC"); },
            QStringLiteral("DTLS: FEFC"), QStringLiteral("DTLS: 1.2")},
        {"no encryption yet",
            [](InformationTextTest &f) {
                // The state new gives the waiting line and no encryption line.
                f.m_performance = Value {{"dtlsState", "new"}};
            },
            QStringLiteral("Oczekiwanie na dane szyfrowania z połączenia…"),
            QStringLiteral("Szyfrowanie: DTLS-SRTP / SCTP-DTLS")},
        {"relay", [](InformationTextTest &f) { f.m_in.route = "relay"; },
            QStringLiteral("Trasa: TURN"), QString()},
        {"unknown route", [](InformationTextTest &f) { f.m_in.route = "unknown"; },
            QStringLiteral("Trasa: —"), QString()},
        {"no RAM for zero",
            [](InformationTextTest &f) {
                // A memory_total of zero writes no RAM line; the route line only confirms the text
                // was built.
                f.m_metrics = Value {{"memory_total", 0}};
                f.m_in.metrics = &f.m_metrics;
            },
            QStringLiteral("Trasa: —"), QStringLiteral("RAM: 0 B")},
        {"a clock set back", [](InformationTextTest &f) { f.m_in.connectedFor = -5s; },
            QStringLiteral("Czas połączenia: 00:00:00"), QString()},
        {"no counters yet", [](InformationTextTest &) {},
            QStringLiteral("Oczekiwanie na pomiar transferu…"), QString()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.set(*this);
        const QStringList text = lines();
        EXPECT_TRUE(text.contains(row.line)) << text.join(QLatin1Char('|')).toStdString();
        if (!row.absent.isEmpty()) {
            EXPECT_FALSE(text.contains(row.absent));
        }
    }
}

TEST_F(InformationTextTest, EndsAtTheStatusBeforeAcceptanceAndAfterTheEnd)
{
    m_performance = Value {{"dtlsState", "connected"}};
    // Not yet connected stands for before acceptance, and connected with ended stands for after
    // the end. In both cases the text stops at the status, even though DTLS reports connected.
    for (const auto &[connected, ended] : {std::pair(false, false), std::pair(true, true)}) {
        m_in.connected = connected;
        m_in.ended = ended;
        const QStringList text = lines();
        EXPECT_EQ(text.back(), QStringLiteral("Stan połączenia: Brak aktywnego połączenia"));
        EXPECT_EQ(text.size(), 4) << "name, system, empty line, status";
    }
}

// The chart drawn onto a transparent picture of 300 × 130.
QImage renderChart(std::shared_ptr<const TrafficSamples> samples)
{
    // Render paints straight into a transparent ARGB image, so pixels outside the rounded
    // background keep alpha 0 and colours can be read exactly.
    ConnectionTrafficChart chart;
    chart.resize(300, 130);
    chart.SetSamples(std::move(samples));
    QImage image(chart.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    chart.Render(painter);
    painter.end();
    return image;
}

// A pixel matches only when it is fully opaque and each channel is within the tolerance of the
// named colour, so half-covered edge pixels over transparency never count.
bool near(QColor a, const char *b, int tolerance = 12)
{
    const QColor c(QString::fromLatin1(b));
    return a.alpha() == 255 && std::abs(a.red() - c.red()) <= tolerance
        && std::abs(a.green() - c.green()) <= tolerance
        && std::abs(a.blue() - c.blue()) <= tolerance;
}

// Counts matching pixels over the whole image, which tells whether a series colour was drawn at
// all.
int countNear(const QImage &image, const char *colour, int tolerance)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            n += near(image.pixelColor(x, y), colour, tolerance) ? 1 : 0;
    }
    return n;
}

// On a 130-pixel-high control the plot spans y = 8 to 122, which is 114 high, and x = 8 to 292.
// The grid lines sit at 122 − 114 × 3/4 = 36.5, at 65, and at 122 − 114/4 = 93.5. Without samples
// neither series colour appears, and a null list draws the same picture as an empty one.
TEST(TrafficChartTest, BackgroundAndGridOnlyWithoutSamples)
{
    Appearance::ResetForTesting();
    const QImage image = renderChart(std::make_shared<TrafficSamples>());
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "rounded corner";
    EXPECT_TRUE(near(image.pixelColor(150, 20), "#F0F5F9", 0));
    // Grid lines at y = 36.5, 65 and 93.5 from x = 8 to 292, a half-pixel pen: each one darkens
    // the pixels it crosses, and nothing left or right of it.
    for (const int y : {36, 65, 93}) {
        SCOPED_TRACE(y);
        const QColor line = image.pixelColor(150, y);
        EXPECT_LT(line.red(), 0xF0);
        EXPECT_GE(line.red(), 0xCF);
        EXPECT_TRUE(near(image.pixelColor(4, y), "#F0F5F9", 0));
        EXPECT_TRUE(near(image.pixelColor(296, y), "#F0F5F9", 0));
    }
    EXPECT_TRUE(near(image.pixelColor(150, 50), "#F0F5F9", 0));
    EXPECT_EQ(countNear(image, "#0076C8", 40), 0);
    EXPECT_EQ(countNear(image, "#247044", 40), 0);
    EXPECT_EQ(renderChart(nullptr), image) << "no list draws the same";
}

// The scale is the largest rate, 8e6. Download 4e6 is half of it, so y = 122 − 57 = 65, and 8e6
// reaches the top at 8. Upload 2e6 is a quarter, so it stays at y = 93.5. Two samples make one
// segment per series, from x = 8 to x = 292.
TEST(TrafficChartTest, TwoSamplesSpanTheWidthScaledToTheLargest)
{
    Appearance::ResetForTesting();
    // Download rises from half the scale to the top; upload stays at a quarter.
    auto samples
        = std::make_shared<TrafficSamples>(TrafficSamples {{4000000, 2000000}, {8000000, 2000000}});
    const QImage image = renderChart(samples);
    EXPECT_GT(countNear(image, "#0076C8", 40), 200);
    EXPECT_GT(countNear(image, "#247044", 40), 200);
    // Download: from (8, 65) to (292, 8); upload flat at y = 93.5.
    EXPECT_TRUE(near(image.pixelColor(150, 36), "#0076C8", 40));
    // Antialiasing blends more near the segment ends, so the tolerance widens to 60 there.
    EXPECT_TRUE(near(image.pixelColor(10, 64), "#0076C8", 60));
    EXPECT_TRUE(near(image.pixelColor(290, 8), "#0076C8", 60));
    EXPECT_TRUE(near(image.pixelColor(20, 93), "#247044", 40));
    EXPECT_TRUE(near(image.pixelColor(280, 93), "#247044", 40));
    EXPECT_TRUE(near(image.pixelColor(4, 93), "#F0F5F9", 0)) << "the series start at x = 8";
    EXPECT_TRUE(near(image.pixelColor(296, 93), "#F0F5F9", 0));
    EXPECT_TRUE(near(image.pixelColor(150, 110), "#F0F5F9", 0));

    const auto geometry = TrafficChartGeometry::Of(*samples, QSizeF(300, 130));
    ASSERT_EQ(geometry.download.size(), 1u);
    EXPECT_EQ(geometry.download[0], QLineF(8, 65, 292, 8));
    EXPECT_EQ(geometry.upload[0], QLineF(8, 93.5, 292, 93.5));
    // Rates below one bit per second keep the scale at one.
    const auto tiny = TrafficChartGeometry::Of(TrafficSamples {{0, 0}, {0.5, 0}}, QSizeF(300, 130));
    // With a largest rate of 0.5 the scale stays at 1, so 0.5 plots at 122 − 0.5 × 114 = 65 rather
    // than at the top.
    EXPECT_EQ(tiny.download[0].p2(), QPointF(292, 122 - 0.5 * 114));
    // A control narrower than the insets keeps the grid at x = 8.
    EXPECT_EQ(TrafficChartGeometry::Of({}, QSizeF(10, 130)).grid[0], QLineF(8, 36.5, 8, 36.5));
}

// The view with a fake core on a fake clock, connected to the host.
class InformationWindowTest : public testing::SessionViewTest
{
protected:
    // Builds the view on the fake core and makes its metrics come from m_metrics, so each test can
    // set them. Delivering onHostConnected makes the session count as accepted, and settle lets
    // the resulting work finish.
    void SetUp() override
    {
        SessionViewTest::SetUp();
        m_view = newView(services(), QStringLiteral("Biuro <b>1</b>"));
        m_view->MetricsProvider = [this]() -> std::optional<Value> { return m_metrics; };
        m_view->Receive(engine(Value {{"type", "onHostConnected"}}));
        settle();
    }
    // Delivers a transportStatsUpdate with these counters as an engine event.
    void stats(std::int64_t received, std::int64_t sent)
    {
        m_view->Receive(engine(counters(received, sent)));
    }
    QDialog *dialog() const
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("SessionInformationDialog") && w->isVisible())
                return static_cast<QDialog *>(w);
        }
        return nullptr;
    }

    // Empty by default, so the view has no metrics until a test sets some.
    std::optional<Value> m_metrics;
    ScopedLocale m_locale {QLocale::c()};
};

// With only a codec, the performance label's first line is i420 and its second is the waiting
// text. Counters of 1,000,000/500,000 and then 2,250,000/750,000, one fake second apart, give 10
// and 2 Mbit/s. The second event, whose received counter arrives as text, also carries the route
// that the text shows as TURN.
TEST_F(InformationWindowTest, EngineEventsFeedRatesAndThePerformanceText)
{
    QLabel performance;
    m_view->PerformanceLabel = &performance;
    m_view->Receive(engine(Value {{"type", "performanceStatsUpdate"}, {"codec", "i420"}}));
    EXPECT_EQ(performance.text(), QStringLiteral("i420\r\nOczekiwanie na pomiar transferu…"));
    stats(1000000, 500000);
    m_clock.advance(1s);
    m_view->Receive(engine(Value {{"type", "transportStatsUpdate"}, {"receivedBytes", "2250000"},
        {"sentBytes", 750000}, {"route", "relay"}}));
    EXPECT_EQ(performance.text(), QStringLiteral("i420\r\n↓ 10.00 Mbit/s   ↑ 2.00 Mbit/s"));
    EXPECT_EQ(m_view->Route(), "relay");
    EXPECT_TRUE(m_view->SessionInformationText().contains(QStringLiteral("\r\nTrasa: TURN\r\n")));
    // Counters that go back are ignored without a word.
    m_clock.advance(1s);
    // Counters below the accepted ones keep the totals and add no sample.
    stats(100, 100);
    EXPECT_EQ(m_view->Transfer().ReceivedBytes(), 2250000);
    EXPECT_EQ(m_view->Transfer().Samples()->size(), 1u);

    // Before a reconnection attempt everything measured is forgotten.
    m_view->ResetTransferRates();
    // The reset also clears the route, the connection start and the performance statistics, so the
    // label's first line becomes empty.
    EXPECT_EQ(m_view->Route(), "unknown");
    EXPECT_FALSE(m_view->ConnectedSince().has_value());
    EXPECT_EQ(m_view->PerformanceStatistics(), Value::object());
    EXPECT_FALSE(m_view->Transfer().Measured());
    EXPECT_TRUE(m_view->Transfer().Samples()->empty());
    m_view->RefreshPerformance();
    EXPECT_EQ(performance.text(), QStringLiteral("\r\nOczekiwanie na pomiar transferu…"));
    // Cleared before the label on the stack is destroyed, so the view keeps no pointer to it.
    m_view->PerformanceLabel = nullptr;
}

// The refresher counts its calls and swaps the metrics to Windows 12, so seeing Windows 12 proves
// that opening the dialog loaded them once. The label is plain text, so the markup in the model is
// shown literally.
TEST_F(InformationWindowTest, DialogShowsLiveTextChartAndDetailsAndForgetsThemOnClose)
{
    m_metrics = Value {{"os", "Windows 11"}, {"cpu", 20}, {"model", "<b>x</b>"}};
    int loads = 0;
    m_view->MetricsRefresher = [&]() -> QCoro::Task<Outcome<void>> {
        ++loads;
        m_metrics = Value {{"os", "Windows 12"}, {"cpu", 20}, {"model", "<b>x</b>"}};
        co_return Outcome<void> {};
    };
    stats(1000000, 500000);
    m_clock.advance(1s);
    stats(2250000, 750000);
    m_view->OpenMode(QStringLiteral("desktop"));
    m_view->HostWindow()->resize(1000, 700);
    QApplication::processEvents();

    auto *button = m_view->findChild<QPushButton *>(QStringLiteral("SessionInfoButton"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(testing::WaitUntil([&] { return dialog() != nullptr; }));
    QDialog *shown = dialog();
    EXPECT_EQ(shown->windowTitle(), QStringLiteral("Informacje o połączeniu"));
    EXPECT_EQ(shown->width(), 660);
    EXPECT_LE(shown->height(), 700 - 70);
    EXPECT_EQ(loads, 1);
    auto *text = shown->findChild<QLabel *>(QStringLiteral("SessionInformation"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text(), m_view->SessionInformationText());
    EXPECT_TRUE(text->text().contains(QStringLiteral("↓ 10.00 Mbit/s   ↑ 2.00 Mbit/s")));
    EXPECT_TRUE(text->text().contains(QStringLiteral("\r\nWindows 12\r\n<b>x</b>\r\n")))
        << "the loader's metrics, shown as typed";
    auto *chart = shown->findChild<ConnectionTrafficChart *>(QStringLiteral("SessionTrafficChart"));
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->height(), 130);
    EXPECT_EQ(chart->Samples(), m_view->Transfer().Samples());
    // The view has no meta-object of its own: found by its name.
    auto *view = static_cast<ComputerInformationView *>(
        shown->findChild<QWidget *>(QStringLiteral("SessionComputerInformation")));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->Summary()->text().contains(QStringLiteral("Windows 12")));

    // The one-second refresh follows the session's clock.
    m_clock.advance(65s);
    // The session started at the host's acceptance. One second before opening plus the 65 advanced
    // here gives 66 s, which the next one-second tick writes as 00:01:06.
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return text->text().contains(QStringLiteral("Czas połączenia: 00:01:06")); }, 5s))
        << text->text().toStdString();
    auto *timer = shown->findChild<QTimer *>(QStringLiteral("SessionInformationTimer"));
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 1000);

    // A second click while it is open is taken by the modal dialog; a direct call opens none.
    m_view->SessionInfoClick();
    // loads stays at 1, so the direct call made while the modal dialog is open starts no second
    // load.
    EXPECT_EQ(loads, 1);

    QPointer<QDialog> guard(shown);
    QTest::mouseClick(
        shown->findChild<QPushButton *>(QStringLiteral("SessionInformationDone")), Qt::LeftButton);
    // Once the dialog is destroyed, a later counter event must not reach it. The next click builds
    // a new dialog and loads the metrics again, which makes two loads.
    ASSERT_TRUE(testing::WaitUntil([&] { return !guard; }));
    // Nothing of the dialog is touched any more; a new one opens afresh.
    m_clock.advance(1s);
    stats(3250000, 750000);
    m_view->SessionInfoClick();
    ASSERT_TRUE(testing::WaitUntil([&] { return dialog() != nullptr; }));
    EXPECT_EQ(loads, 2);
    QTest::keyClick(dialog(), Qt::Key_Escape);
    EXPECT_TRUE(testing::WaitUntil([&] { return dialog() == nullptr; }));
}

// Core, input/output and cancelled failures are written to the diagnostic records as session
// information-unavailable, and the load still reports success. Invalid data is handed back to the
// caller and recorded nowhere. Each row compares the record count before and after.
TEST_F(InformationWindowTest, FailedLoadsAreRecordedOrHandedBack)
{
    struct Row
    {
        const char *name;
        std::optional<Failure> failure;
        bool recorded;
        bool handedBack;
    };
    const Row rows[] = {
        {"success", std::nullopt, false, false},
        {"core", Failure::FromCore(CoreException("NOT_SIGNED_IN", "device-metrics")), true, false},
        {"input/output", Failure(FailureKind::InputOutput, "pipe"), true, false},
        {"canceled", Failure(FailureKind::Canceled, "canceled"), true, false},
        {"bad data", Failure(FailureKind::InvalidData, "frame"), false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = records().size();
        // Captures the row by reference; Await runs the load to its end within the iteration,
        // while the row is still alive.
        auto loader = [&row]() -> QCoro::Task<Outcome<void>> {
            if (row.failure)
                co_return Fail(*row.failure);
            co_return Outcome<void> {};
        };
        const Outcome<void> loaded = testing::Await(m_view->LoadInformationAsync(loader));
        EXPECT_EQ(!loaded.has_value(), row.handedBack);
        const auto after = records();
        ASSERT_EQ(after.size(), before + (row.recorded ? 1 : 0));
        if (row.recorded) {
            EXPECT_EQ(after.back()["component"], "session");
            EXPECT_EQ(after.back()["event"], "information-unavailable");
        }
    }
}

} // namespace
} // namespace desktop
