/*
 * Reads device metrics from a JSON object and turns them into gauges, colours and display text.
 * Missing keys, null values and non-objects read as absent: Integer gives 0, Text an empty string,
 * and a Gauge stays without a value, shown as a dash. Percent, Memory and Disk derive percentages
 * from used or free counts and a total; Processor takes the cpu number as given. SummaryText and
 * ResourcesText join their lines with CR LF, and MeasuredAt and ApplicationOf format timestamps in
 * local time.
 */
#include "desktop/look/device_metrics.h"

#include "desktop/shell/format_bytes.h"
#include "desktop/shell/ui_text.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace desktop::metrics {

namespace {

using base::json::Value;

const Value *member(const Value *metrics, const char *key)
{
    if (!metrics || !metrics->is_object())
        return nullptr;
    auto it = metrics->find(key);
    // A present key holding null counts as missing, so every reader below treats it like an absent
    // key.
    return it == metrics->end() || it->is_null() ? nullptr : &*it;
}

// Numbers are read as double and truncated toward zero, so 12.9 gives 12 and -3.7 gives -3;
// non-numbers, NaN and infinities give 0, and magnitudes from 9.2e18 on saturate instead of being
// cast out of int64's range.
std::int64_t integerOf(const Value &value)
{
    if (!value.is_number())
        return 0;
    const double number = value.get<double>();
    if (!std::isfinite(number))
        return 0;
    if (number >= 9.2e18)
        return INT64_MAX;
    if (number <= -9.2e18)
        return INT64_MIN;
    return static_cast<std::int64_t>(number);
}

QString bytesOrDash(std::int64_t bytes)
{
    // Zero and negative counts, which include absent keys, show a dash instead of a size.
    return bytes < 1 ? QStringLiteral("—") : FormatBytes(bytes);
}

} // namespace

std::int64_t Integer(const Value *metrics, const char *key)
{
    const Value *value = member(metrics, key);
    return value ? integerOf(*value) : 0;
}

QString Text(const Value *metrics, const char *key)
{
    const Value *value = member(metrics, key);
    if (!value)
        return {};
    if (value->is_string())
        return QString::fromStdString(value->get<std::string>());
    // A value that is not a string is shown in its JSON encoding, so a logical_cpus of 8 reads as
    // 8.
    return QString::fromStdString(base::json::Encode(*value));
}

Gauge Percent(const Value *metrics, const char *used, const char *total)
{
    if (!metrics || !metrics->is_object())
        return {};
    const std::int64_t whole = Integer(metrics, total);
    // A total that is zero, negative or absent gives no gauge instead of a division by zero.
    if (whole <= 0)
        return {};
    // The share is clamped, so 12 used of 8 reads 100 and a negative used count reads 0.
    const double share = double(Integer(metrics, used)) * 100.0 / double(whole);
    return Gauge {true, std::clamp(share, 0.0, 100.0)};
}

Gauge Processor(const Value *metrics)
{
    const Value *cpu = member(metrics, "cpu");
    if (!cpu || !cpu->is_number())
        return {};
    // The cpu number is passed through unclamped; ResourceColor clamps it later, while ValueText
    // shows it as it is.
    return Gauge {true, cpu->get<double>()};
}

Gauge Memory(const Value *metrics)
{
    return Percent(metrics, "memory_used", "memory_total");
}

Gauge Disk(const Value *metrics)
{
    const Gauge free = Percent(metrics, "disk_free", "disk_total");
    // Disk shows the used share as 100 minus the free share: 25 free of 100 gives 75.
    return free.has ? Gauge {true, 100.0 - free.value} : Gauge {};
}

QString ValueText(const Gauge &gauge)
{
    if (!gauge.has || !std::isfinite(gauge.value))
        return QStringLiteral("—");
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // One decimal, rounded half away from zero, and none when it is 0.
    const double rounded = std::round(gauge.value * 10.0) / 10.0;
    QString text = locale.toString(rounded, 'f', 1);
    // Built from the locale's own decimal point and zero digit, so a locale writing 10,0 is
    // stripped to 10 just as 10.0 is.
    const QString zero = locale.decimalPoint() + locale.zeroDigit();
    if (text.endsWith(zero))
        text.chop(zero.size());
    return text + QLatin1Char('%');
}

QColor Mix(const QColor &a, const QColor &b, double t)
{
    auto channel = [t](int from, int to) {
        // Linear blend per channel, rounded and clamped to 0..255; the result is always opaque.
        return std::clamp(int(std::nearbyint(from + (to - from) * t)), 0, 255);
    };
    return QColor(
        channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()), 255);
}

QColor ResourceColor(const Gauge &gauge, bool disk)
{
    if (!gauge.has || !std::isfinite(gauge.value))
        return QColor(QStringLiteral("#8293A2"));
    // Out-of-range values clamp first. For example, 25 lands halfway from green to amber and 75
    // halfway from amber to red, while the disk colour switches at 90 with no blend.
    const double value = std::clamp(gauge.value, 0.0, 100.0);
    if (disk)
        return QColor(value < 90 ? QStringLiteral("#0076C8") : QStringLiteral("#D7474F"));
    const QColor green(QStringLiteral("#159561"));
    const QColor amber(QStringLiteral("#E6AB32"));
    const QColor red(QStringLiteral("#D7474F"));
    return value < 50 ? Mix(green, amber, value / 50) : Mix(amber, red, (value - 50) / 50);
}

QString Uptime(std::int64_t seconds)
{
    // 90061 seconds gives 1 day and 3661 left over, shown as 1d 01:01:01.
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    return QStringLiteral("%1d %2:%3:%4")
        .arg(days)
        .arg(rest / 3600, 2, 10, QLatin1Char('0'))
        .arg(rest % 3600 / 60, 2, 10, QLatin1Char('0'))
        .arg(rest % 60, 2, 10, QLatin1Char('0'));
}

QString SummaryText(const Value *metrics)
{
    QStringList lines;
    auto keep = [&](const QString &line) {
        if (!line.isEmpty())
            lines << line;
    };
    QStringList system;
    for (const char *key : {"os", "os_version"}) {
        if (const QString part = Text(metrics, key); !part.isEmpty())
            system << part;
    }
    keep(system.join(QLatin1Char(' ')));
    keep(Text(metrics, "model"));
    keep(Text(metrics, "cpu_model"));
    keep(Text(metrics, "architecture"));
    // The count is printed in its text form, and only when it reads as a positive integer.
    if (Integer(metrics, "logical_cpus") > 0)
        keep(Text(metrics, "logical_cpus") + QLatin1Char(' ') + t("procesorów logicznych"));
    if (const std::int64_t uptime = Integer(metrics, "uptime"); uptime > 0)
        keep(t("Czas pracy") + QStringLiteral(": ") + Uptime(uptime));
    if (lines.isEmpty())
        return t("Brak danych komputera. Zaktualizuj agenta i odśwież stan urządzeń.");
    return lines.join(QStringLiteral("\r\n"));
}

QString ResourcesText(const Value *metrics)
{
    const QString sep = QStringLiteral(" · ");
    return QStringList {QStringLiteral("CPU: ") + ValueText(Processor(metrics)),
        QStringLiteral("RAM: ") + ValueText(Memory(metrics)) + sep
            + bytesOrDash(Integer(metrics, "memory_used")) + QStringLiteral(" / ")
            + bytesOrDash(Integer(metrics, "memory_total")),
        t("Dysk") + QStringLiteral(": ") + ValueText(Disk(metrics)) + sep + t("Wolne miejsce")
            + QStringLiteral(": ") + bytesOrDash(Integer(metrics, "disk_free"))
            + QStringLiteral(" / ") + bytesOrDash(Integer(metrics, "disk_total"))}
        .join(QStringLiteral("\r\n"));
}

std::optional<QString> MeasuredAt(const Value *metrics, const QString &pattern)
{
    const std::int64_t at = Integer(metrics, "at");
    // The timestamp is in milliseconds; values below 1 or above this bound give no line at all.
    if (at < 1 || at > 253402300799999LL)
        return std::nullopt;
    return t("Ostatni stan") + QStringLiteral(": ")
        + QDateTime::fromMSecsSinceEpoch(at).toLocalTime().toString(pattern);
}

Application ApplicationOf(const Value &entry)
{
    // A non-object entry is read as null, so its name and version are empty; the trim drops the
    // joining space when either part is missing.
    const Value *object = entry.is_object() ? &entry : nullptr;
    Application out;
    out.text = (Text(object, "name") + QLatin1Char(' ') + Text(object, "version")).trimmed();
    const std::int64_t date = Integer(object, "date");
    // The same bound as in MeasuredAt, but in seconds: an out-of-range or absent date leaves
    // dateLabel and date empty.
    if (date < 1 || date > 253402300799LL)
        return out;
    const QString kind = Text(object, "date_kind");
    // Any other date_kind, including an absent one, takes the third label.
    if (kind == QLatin1String("installed"))
        out.dateLabel = t("Data instalacji");
    else if (kind == QLatin1String("added"))
        out.dateLabel = t("Data dodania");
    else
        out.dateLabel = t("Data aktualizacji");
    out.date
        = QDateTime::fromSecsSinceEpoch(date).toLocalTime().toString(QStringLiteral("dd.MM.yyyy"));
    return out;
}

} // namespace desktop::metrics
