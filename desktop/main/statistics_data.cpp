/*
 * Turns a statistics result into the chart days and the texts of the statistics page. The result
 * is an object whose "history" and "sessions" arrays hold session objects and whose "active" and
 * "online" members hold counts. Days merges both arrays into distinct sessions, then spreads each
 * over the last kDays local calendar days: the session is counted on the day it started, and its
 * seconds are added to every day it overlaps, with open sessions running up to now. The other
 * functions read single members leniently, so missing, mistyped or out-of-range members come out
 * as 0 or empty text. They also format durations, transfer totals, row keys and the page's summary
 * line.
 */
#include "desktop/main/statistics_data.h"

#include "desktop/shell/format_bytes.h"
#include "desktop/shell/ui_text.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace desktop::statistics {

namespace {

using Value = base::json::Value;
using base::json::TextOf;

// Returns null both for a value that is not an object and for a missing key, so callers can pass
// any value.
const Value *member(const Value &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A member's text as a whole number: digits of a JSON number or characters of a JSON string,
// white space around and a sign allowed; 0 when it does not read as one.
std::int64_t wholeNumber(const Value &object, const char *key)
{
    const Value *value = member(object, key);
    if (!value)
        return 0;
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    // An unsigned value beyond the signed 64-bit maximum reads as 0, not as a wrapped negative
    // number.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : std::int64_t(u);
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // A float counts only when it is whole and its magnitude is under about 9.2e18. For
        // example, 1700000000.0 reads as 1700000000, while 1.5 reads as 0.
        return std::trunc(d) == d && std::fabs(d) < 9.2e18 ? std::int64_t(d) : 0;
    }
    if (value->is_string()) {
        bool ok = false;
        // The string is trimmed and then parsed with the current locale; a failed parse gives 0.
        const qlonglong n = QLocale().toLongLong(
            QString::fromStdString(value->get<std::string>()).trimmed(), &ok);
        return ok ? n : 0;
    }
    return 0;
}

std::int64_t localMidnight(const QDate &date)
{
    // Each day's bounds come from its own local midnight, so a day that changes to or from
    // daylight saving time is 23 or 25 hours long.
    return QDateTime(date, QTime(0, 0), Qt::LocalTime).toSecsSinceEpoch();
}

// A session's identity for the charts: client, else device, then its start.
std::string chartKey(const Value &session, std::int64_t started)
{
    std::string id = TextOf(session, "client_id");
    if (id.empty())
        id = TextOf(session, "device_id");
    return id + "|" + std::to_string(started);
}

struct Span
{
    std::int64_t started;
    std::int64_t ended;
};

// The arrays are read "history" first, then "sessions". When two entries share a key, the one with
// the later end wins, so a finished copy (ended > 0) replaces an open one (ended 0). The order of
// first appearance is kept.
std::vector<Span> distinctSessions(const Value &result)
{
    std::map<std::string, Span> kept;
    std::vector<std::string> order;
    for (const char *list : {"history", "sessions"}) {
        const Value *items = member(result, list);
        if (!items || !items->is_array())
            continue;
        for (const Value &session : *items) {
            if (!session.is_object())
                continue;
            const std::int64_t started = wholeNumber(session, "started");
            // Entries whose start is missing, non-positive or later than kLastStart are left out
            // entirely.
            if (started < 1 || started > kLastStart)
                continue;
            const Span span {started, wholeNumber(session, "ended")};
            const std::string key = chartKey(session, started);
            auto it = kept.find(key);
            if (it == kept.end()) {
                kept.emplace(key, span);
                order.push_back(key);
            } else if (span.ended > it->second.ended) {
                it->second = span;
            }
        }
    }
    std::vector<Span> out;
    for (const std::string &key : order)
        out.push_back(kept[key]);
    return out;
}

} // namespace

std::vector<Day> Days(const Value &result, std::int64_t nowUnix)
{
    const QDate today = QDateTime::fromSecsSinceEpoch(nowUnix, Qt::LocalTime).date();
    std::vector<Day> days(kDays);
    for (int i = 0; i < kDays; ++i) {
        Day &day = days[std::size_t(i)];
        // Index 0 is kDays − 1 days before today and the last index is today.
        day.Date = today.addDays(i - (kDays - 1));
        day.Start = localMidnight(day.Date);
        day.End = localMidnight(day.Date.addDays(1));
    }
    for (const Span &span : distinctSessions(result)) {
        // An open session (ended ≤ 0) runs to now, and an end later than now is cut back to now.
        const std::int64_t end = std::min(span.ended > 0 ? span.ended : nowUnix, nowUnix);
        for (Day &day : days) {
            // A session counts once, on the day it started, but its seconds go to every day it
            // overlaps. For example, a session from 23:00 to 01:00 gives one count on the first
            // day and 3600 s to each of the two days.
            if (day.Start <= span.started && span.started < day.End)
                ++day.Count;
            // Days with no overlap would give a negative difference, which max turns into 0.
            day.Seconds += std::max<std::int64_t>(
                0, std::min(end, day.End) - std::max(span.started, day.Start));
        }
    }
    return days;
}

QString ValueText(bool time, std::int64_t value)
{
    if (!time)
        return QString::number(value);
    // Under an hour the value shows as whole minutes rounded to nearest. For example, 100 s
    // becomes "2 min".
    if (value < 3600)
        return QString::number(std::int64_t(std::nearbyint(double(value) / 60.0)))
            + QStringLiteral(" min");
    // Hours keep one decimal place, and a trailing zero after the locale's decimal point is
    // dropped. For example, 7200 s becomes "2 h" and 5400 s becomes "1.5 h" (or "1,5 h", depending
    // on the locale).
    QString hours = QLocale().toString(double(value) / 3600.0, 'f', 1);
    const QString zero = QLocale().decimalPoint() + QLatin1Char('0');
    if (hours.endsWith(zero))
        hours.chop(zero.size());
    return hours + QStringLiteral(" h");
}

double BarHeight(std::int64_t value, std::int64_t max)
{
    if (value <= 0)
        return 0;
    // Any positive value gets at least 2 units, so small days stay visible. The largest day
    // reaches 84 units.
    return std::max(2.0, double(value) / double(std::max<std::int64_t>(1, max)) * 84.0);
}

QString Duration(std::int64_t seconds)
{
    // Whole numbers as the locale writes them, without group separators.
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // Two units are shown at most. For example, 3725 s becomes "1 h 2 min" and 125 s becomes "2
    // min 5 s".
    if (seconds >= 3600)
        return locale.toString(qlonglong(seconds / 3600)) + QStringLiteral(" h ")
            + locale.toString(qlonglong(seconds % 3600 / 60)) + QStringLiteral(" min");
    if (seconds >= 60)
        return locale.toString(qlonglong(seconds / 60)) + QStringLiteral(" min ")
            + locale.toString(qlonglong(seconds % 60)) + QStringLiteral(" s");
    return locale.toString(qlonglong(seconds)) + QStringLiteral(" s");
}

std::int64_t Bytes(const Value &session, const char *key)
{
    const Value *value = member(session, key);
    if (!value || !value->is_number())
        return 0;
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    // What reaches here is a float. Infinities and NaN read as 0, values at or above about 9.2e18
    // saturate, and anything else is truncated.
    const double d = value->get<double>();
    if (!std::isfinite(d))
        return 0;
    return d >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : std::int64_t(d);
}

double Rate(const Value &session, const char *key)
{
    const Value *value = member(session, key);
    // Rates stay fractional; a missing member or a non-number reads as 0.
    return value && value->is_number() ? value->get<double>() : 0.0;
}

bool HasTransferData(const Value &session)
{
    // Any nonzero byte count counts as data. So does an id beginning "webclient_", even with no
    // bytes; rfind from position 0 is a prefix test.
    if (Bytes(session, "received_bytes") > 0 || Bytes(session, "sent_bytes") > 0)
        return true;
    std::string id = TextOf(session, "client_id");
    if (id.empty())
        id = TextOf(session, "id");
    return id.rfind("webclient_", 0) == 0;
}

QString TransferText(const Value &session)
{
    if (!HasTransferData(session))
        return t("Brak danych o transferze");
    // Each direction's arrow, word and size hold together with no-break spaces; only the gap
    // between the two directions breaks, so a row too narrow for one line shows one per
    // direction.
    const QString separator = QStringLiteral("   ");
    // The text from TransferTotals is split on its three-space gap between the two directions.
    QStringList halves
        = TransferTotals(Bytes(session, "received_bytes"), Bytes(session, "sent_bytes"))
              .split(separator);
    for (QString &half : halves)
        half.replace(QLatin1Char(' '), QChar::Nbsp);
    return halves.join(separator);
}

namespace {

// A count as the result gives it: a number's digits, a string's characters, else nothing.
QString countText(const Value &result, const char *key)
{
    const Value *value = member(result, key);
    // A missing or null member gives empty text, a string is shown as it is, and any other value
    // is shown as its JSON encoding, e.g. 3 as "3".
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return QString::fromStdString(value->get<std::string>());
    return QString::fromStdString(base::json::Encode(*value));
}

std::int64_t truncatedRate(double rate)
{
    // Clamping before the cast keeps out-of-range rates at the int64 limits, and NaN reads as 0.
    if (std::isnan(rate))
        return 0;
    if (rate >= 9.2e18)
        return std::numeric_limits<std::int64_t>::max();
    if (rate <= -9.2e18)
        return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(rate);
}

} // namespace

QString Summary(const Value &result)
{
    const Value *sessions = member(result, "sessions");
    // A missing "sessions" array or one of another type behaves as an empty list.
    const Value all = sessions && sessions->is_array() ? *sessions : Value::array();
    std::int64_t down = 0, up = 0, withData = 0;
    double rate = 0;
    for (const Value &session : all) {
        if (!session.is_object() || !HasTransferData(session))
            continue;
        ++withData;
        down += Bytes(session, "received_bytes");
        up += Bytes(session, "sent_bytes");
        // The rate adds both directions of every session that has data, giving one combined
        // throughput.
        rate += Rate(session, "received_rate") + Rate(session, "sent_rate");
    }
    QString text = QStringLiteral("Aktywne: ") + countText(result, "active")
        + QStringLiteral(" · Online: ") + countText(result, "online");
    if (withData > 0)
        text += QStringLiteral(" · ↓ ") + FormatBytes(down) + QStringLiteral("  ↑ ")
            + FormatBytes(up) + QStringLiteral(" · ") + FormatBytes(truncatedRate(rate))
            + QStringLiteral("/s");
    // all.size() counts every element, including non-objects. For example, five entries of which
    // three have data give "Brak danych o transferze: 2 sesji".
    const std::int64_t missing = std::int64_t(all.size()) - withData;
    if (missing > 0)
        text += QStringLiteral("\nBrak danych o transferze: ") + QString::number(missing)
            + QStringLiteral(" sesji");
    return text;
}

QString RowKey(const Value &session, bool live, bool global)
{
    std::string id = TextOf(session, "client_id");
    if (id.empty())
        id = TextOf(session, "id");
    if (id.empty())
        id = TextOf(session, "device_id");
    const Value *started = member(session, "started");
    // Keys separate live from history rows and global from other rows. The start is kept in its
    // JSON encoding, so 5 and "5" give different keys, e.g. "live/False/abc/1700000000".
    return QString::fromUtf8(live ? "live" : "history") + QLatin1Char('/')
        + (global ? QStringLiteral("True") : QStringLiteral("False")) + QLatin1Char('/')
        + QString::fromStdString(id) + QLatin1Char('/')
        + (started ? QString::fromStdString(base::json::Encode(*started)) : QString());
}

QString Who(const Value &session)
{
    std::string device = TextOf(session, "device_name");
    // A missing device name falls back to the device ID.
    if (device.empty())
        device = TextOf(session, "device_id");
    return QString::fromStdString(TextOf(session, "username")) + QStringLiteral(" → ")
        + QString::fromStdString(device);
}

QString When(const Value &session, std::int64_t nowUnix)
{
    const std::int64_t started = wholeNumber(session, "started");
    const std::int64_t ended = wholeNumber(session, "ended");
    // A session that has not ended is measured up to now.
    const std::int64_t end = ended >= 1 ? ended : nowUnix;
    const std::string route = TextOf(session, "route");
    // "relay" shows as TURN and "direct" as P2P; any other route shows a dash.
    const QString routeText = route == "relay" ? QStringLiteral("TURN")
        : route == "direct"                    ? QStringLiteral("P2P")
                                               : QStringLiteral("—");
    const QDateTime start = QDateTime::fromSecsSinceEpoch(started, Qt::LocalTime);
    return QLocale().toString(start, QLocale::ShortFormat) + QStringLiteral(" · ")
        + Duration(std::max<std::int64_t>(0, end - started)) + QStringLiteral(" · ") + routeText;
}

} // namespace desktop::statistics
