/*
 * Turns engine JSON and session facts into the text and chart data of the session view's
 * information panel. TransferRates takes the engine's cumulative byte counters and derives
 * download and upload bit rates from each pair of updates. It keeps the last counters, the time of
 * the last sample and a bounded history of rate samples. Counters lower than the stored ones are
 * refused until Reset clears the baseline. SessionInformationText builds the CR LF-joined
 * description of host, connection and performance, adding the rate lines when rates are supplied,
 * and TrafficChartGeometry::Of lays out a sequence of samples as grid and line segments.
 */
#include "desktop/session/session_information.h"

#include "desktop/shell/format_bytes.h"
#include "desktop/shell/ui_text.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace desktop {

namespace {

using Value = base::json::Value;

// Null or non-object inputs give null, so lookups on optional metrics need no checks at the call
// site.
const Value *member(const Value *object, const char *key)
{
    if (!object || !object->is_object())
        return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// A missing or non-string member gives an empty string, which callers treat as absent.
QString textOf(const Value *object, const char *key)
{
    const Value *value = member(object, key);
    return value && value->is_string() ? QString::fromStdString(value->get<std::string>())
                                       : QString();
}

// A statistic as the engine writes it, number or text, read in the invariant form; none when
// it is not a finite, non-negative number.
std::optional<double> statistic(const Value &statistics, const char *key)
{
    const Value *value = member(&statistics, key);
    if (!value)
        return std::nullopt;
    // Numbers are re-encoded as JSON text so both forms go through the same C-locale parse. "12.5"
    // and 12.5 both give 12.5, while "12,5" is rejected.
    const QString text = value->is_string() ? QString::fromStdString(value->get<std::string>())
                                            : QString::fromStdString(base::json::Encode(*value));
    bool ok = false;
    const double number = QLocale::c().toDouble(text.trimmed(), &ok);
    // Infinite, NaN and negative values are dropped, so their part of the text is simply left out.
    if (!ok || !std::isfinite(number) || number < 0)
        return std::nullopt;
    return number;
}

QString twoDigits(std::int64_t value)
{
    // Pads to two digits, so 5 gives "05". Larger values keep all their digits.
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

std::optional<std::int64_t> TransferRates::Counter(const Value &message, const char *key)
{
    const Value *value = member(&message, key);
    if (!value)
        return std::nullopt;
    // Unsigned values above the largest int64 are refused rather than wrapped.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(number);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    if (value->is_number_float()) {
        // Only whole numbers that fit: 2^63 itself is one past the largest.
        const double number = value->get<double>();
        // The lower bound is -2^63 itself, the smallest int64. Fractional values such as 1.5 are
        // refused.
        if (!std::isfinite(number) || number != std::trunc(number)
            || number < -9.2233720368547758e18 || number >= 9.2233720368547758e18)
            return std::nullopt;
        return std::int64_t(number);
    }
    if (value->is_string()) {
        // Strings are parsed in the default locale with group separators refused, so a grouped
        // figure and a non-integer string both give none.
        QLocale locale;
        locale.setNumberOptions(QLocale::RejectGroupSeparator);
        bool ok = false;
        const qlonglong number
            = locale.toLongLong(QString::fromStdString(value->get<std::string>()).trimmed(), &ok);
        if (ok)
            return std::int64_t(number);
    }
    return std::nullopt;
}

// Returns false and leaves the state untouched when either counter is missing, unreadable or lower
// than the stored one.
bool TransferRates::Update(const Value &message, TimePoint now)
{
    const auto received = Counter(message, "receivedBytes");
    const auto sent = Counter(message, "sentBytes");
    if (!received || !sent)
        return false;
    // The counters only grow; a restart of them waits for Reset.
    if (*received < m_received || *sent < m_sent)
        return false;
    // The first accepted update only sets the baseline; rates start from the second. For example,
    // 1,000,000 more received bytes over 2 s give 4,000,000 bit/s.
    if (m_lastSample) {
        const double seconds = std::chrono::duration<double>(now - *m_lastSample).count();
        // When no time has passed or the clock went back, the counters and timestamp still advance
        // but no sample is recorded, which avoids a division by zero.
        if (seconds > 0) {
            m_download = double(*received - m_received) * 8.0 / seconds;
            m_upload = double(*sent - m_sent) * 8.0 / seconds;
            m_samples->push_back({m_download, m_upload});
            // Once the history is longer than kMaxSamples, the oldest sample is dropped.
            if (m_samples->size() > kMaxSamples)
                m_samples->pop_front();
        }
    }
    m_received = *received;
    m_sent = *sent;
    m_lastSample = now;
    return true;
}

// With the counters at zero, the next Update is taken as a fresh baseline and any non-negative
// counters are accepted.
void TransferRates::Reset()
{
    m_samples->clear();
    m_received = 0;
    m_sent = 0;
    m_lastSample.reset();
    m_download = 0;
    m_upload = 0;
}

QString TransferRates::RateLine() const
{
    // No English entry: the same in both languages.
    if (!Measured())
        return QStringLiteral("Oczekiwanie na pomiar transferu…");
    QLocale locale;
    // Rates are shown in Mbit/s with two decimals and no grouping: 12,345,678 bit/s reads as
    // 12.35, with the locale's decimal mark.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return QStringLiteral("↓ ") + locale.toString(m_download / 1000000.0, 'f', 2)
        + QStringLiteral(" Mbit/s   ↑ ") + locale.toString(m_upload / 1000000.0, 'f', 2)
        + QStringLiteral(" Mbit/s");
}

QString TransferRates::TotalsLine() const
{
    return TransferTotals(m_received, m_sent);
}

QString PerformanceText(const Value &statistics, int width, int height)
{
    QStringList parts;
    // The size is left out unless both dimensions are positive.
    if (width > 0 && height > 0)
        parts << QString::number(width) + QStringLiteral(" × ") + QString::number(height);
    const QString codec = textOf(&statistics, "codec");
    if (!codec.isEmpty())
        parts << codec;
    const auto add = [&](const char *key, const char *unit) {
        if (const auto value = statistic(statistics, key))
            parts << OneDecimal(*value) + QLatin1String(unit);
    };
    add("frameRate", " FPS");
    // The mere presence of roundTripTimeMs picks it over networkDelayMs. If that value is
    // unusable, neither delay is shown.
    if (member(&statistics, "roundTripTimeMs"))
        add("roundTripTimeMs", " ms RTT");
    else
        add("networkDelayMs", " ms");
    add("bandwidthKbps", " kbit/s");
    return parts.join(QStringLiteral(" · "));
}

QString HostPlatformName(const std::string &platform)
{
    if (platform == "windows")
        return QStringLiteral("Windows");
    if (platform == "darwin")
        return QStringLiteral("macOS");
    if (platform == "linux")
        return QStringLiteral("Linux");
    if (platform == "android")
        return QStringLiteral("Android");
    // No English entry: the same in both languages.
    return QStringLiteral("Brak danych");
}

QString SessionInformationText(const SessionInformation &in)
{
    // The empty object stands in for missing performance data, so every lookup below yields
    // nothing.
    static const Value kEmpty = Value::object();
    const Value &performance = in.performance ? *in.performance : kEmpty;
    const QString separator = QStringLiteral(": ");
    QStringList lines;
    lines << in.name + QStringLiteral(" · ") + in.formattedId;

    QStringList system;
    // The OS name and version are joined by a space. If both are empty, the line falls back to the
    // platform name.
    for (const char *key : {"os", "os_version"}) {
        const QString part = textOf(in.metrics, key).trimmed();
        if (!part.isEmpty())
            system << part;
    }
    lines << (system.isEmpty()
            ? QStringLiteral("System") + separator + HostPlatformName(in.hostPlatform)
            : system.join(QLatin1Char(' ')));
    for (const char *key : {"model", "cpu_model"}) {
        const QString part = textOf(in.metrics, key);
        if (!part.isEmpty())
            lines << part;
    }
    // The memory total must be a JSON number greater than zero. A numeric string passes Counter
    // but is skipped here by is_number.
    if (const Value *memory = member(in.metrics, "memory_total")) {
        const auto bytes = TransferRates::Counter(*in.metrics, "memory_total");
        if (memory->is_number() && bytes && *bytes > 0)
            lines << QStringLiteral("RAM: ") + FormatBytes(*bytes);
    }
    // The blank line separates the host's facts from the connection's.
    lines << QString();

    const bool active = in.connected && !in.ended;
    lines << t("Stan połączenia") + separator
            + (active ? t("Połączono") : t("Brak aktywnego połączenia"));
    // Without an active session the text ends after the state line.
    if (!active)
        return lines.join(QStringLiteral("\r\n"));

    // The engine's contract: its sessions are always authenticated this way.
    lines << t("Uwierzytelnianie") + QStringLiteral(": SPAKE2 (Curve25519)");
    // The encryption lines appear only once dtlsState reports "connected".
    if (textOf(&performance, "dtlsState") == QLatin1String("connected")) {
        lines << t("Szyfrowanie") + QStringLiteral(": DTLS-SRTP / SCTP-DTLS");
        QString version = textOf(&performance, "tlsVersion");
        if (!version.isEmpty()) {
            // The DTLS 1.2 wire code FEFD, with or without the 0x prefix, is shown as "1.2". Any
            // other value is shown as received.
            if (version == QLatin1String("FEFD") || version == QLatin1String("0xFEFD"))
                version = QStringLiteral("1.2");
            lines << QStringLiteral("DTLS: ") + version;
        }
        const QString dtls = textOf(&performance, "dtlsCipher");
        if (!dtls.isEmpty())
            lines << QStringLiteral("DTLS: ") + dtls;
        const QString srtp = textOf(&performance, "srtpCipher");
        if (!srtp.isEmpty())
            lines << QStringLiteral("SRTP: ") + srtp;
    } else {
        lines << t("Oczekiwanie na dane szyfrowania z połączenia…");
    }
    // Any route other than "direct" or "relay", including an empty one, shows a dash.
    const QString route = in.route == "direct" ? QStringLiteral("P2P")
        : in.route == "relay"                  ? QStringLiteral("TURN")
                                               : QStringLiteral("—");
    lines << t("Trasa") + separator + route;
    if (in.connectedFor) {
        // A clock set back reads as no time at all; whole days are not shown.
        const std::int64_t seconds = std::max<std::int64_t>(0, in.connectedFor->count());
        // Hours wrap at 24: 90061 s is 25 h 1 min 1 s and reads "01:01:01".
        lines << t("Czas połączenia") + separator + twoDigits(seconds / 3600 % 24)
                + QLatin1Char(':') + twoDigits(seconds / 60 % 60) + QLatin1Char(':')
                + twoDigits(seconds % 60);
    }
    lines << PerformanceText(performance, in.frameSize.width(), in.frameSize.height());
    if (in.rates) {
        lines << in.rates->RateLine();
        lines << in.rates->TotalsLine();
    }
    return lines.join(QStringLiteral("\r\n"));
}

TrafficChartGeometry TrafficChartGeometry::Of(const TrafficSamples &samples, QSizeF size)
{
    const double w = size.width();
    const double h = size.height();
    TrafficChartGeometry out;
    // Draws three horizontal grid lines at the quarter heights of the area inside the inset.
    for (int i = 1; i <= 3; ++i) {
        const double y = (h - 2 * kInset) * i * 0.25 + kInset;
        // The max keeps the end x from falling left of the start when the area is narrower than
        // two insets.
        out.grid.emplace_back(kInset, y, std::max(kInset, w - kInset), y);
    }
    double top = 0;
    for (const TrafficSample &s : samples)
        top = std::max({top, s.download, s.upload});
    // The scale top is at least 1, so all-zero samples divide safely and lie on the bottom line.
    if (top < 1)
        top = 1;
    const std::size_t n = samples.size();
    // Dividing by n - 1 puts the first and last samples on the two edges. With a single sample the
    // loop below adds no segments.
    const double steps = n > 1 ? double(n - 1) : 1.0;
    const auto point = [&](std::size_t i, double value) {
        const double x = (w - 2 * kInset) * double(i) / steps + kInset;
        // The y axis is flipped: zero sits at the bottom inset and the largest value at the top
        // inset.
        return QPointF(x, h - kInset - value / top * (h - 2 * kInset));
    };
    // n samples give n - 1 segments in each series.
    for (std::size_t i = 1; i < n; ++i) {
        out.download.emplace_back(
            point(i - 1, samples[i - 1].download), point(i, samples[i].download));
        out.upload.emplace_back(point(i - 1, samples[i - 1].upload), point(i, samples[i].upload));
    }
    return out;
}

} // namespace desktop
