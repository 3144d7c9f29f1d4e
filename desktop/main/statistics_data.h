#pragma once

// What the statistics page computes from the core's "sessions" and "global-sessions" replies,
// without widgets: the 14 local days of the charts, the chart value texts, the summary line
// and the texts of one session row.
//
// Stateless; the user-interface thread (the texts read the language preference).

#include "internal/base/json.h"

#include <QDate>
#include <QString>

#include <cstdint>
#include <vector>

namespace desktop::statistics {

// One local calendar day of the charts.
struct Day
{
    QDate Date;
    // Midnights that begin this day and the next, as Unix seconds with the offset in force on
    // each date.
    std::int64_t Start = 0;
    std::int64_t End = 0;
    std::int32_t Count = 0;
    std::int64_t Seconds = 0;
};

inline constexpr int kDays = 14;
// The last second of the year 9999.
inline constexpr std::int64_t kLastStart = 253402300799;

// The 14 days that end with the local date of nowUnix, oldest first, filled from the result's
// "history" and "sessions". The same session in both lists counts once, with the later end.
std::vector<Day> Days(const base::json::Value &result, std::int64_t nowUnix);

// A chart value: connections as digits; session time as whole minutes (halves to even) below
// an hour, else hours with one optional decimal in the current locale.
QString ValueText(bool time, std::int64_t value);

// The bar height of a value on a chart whose largest value is max (at least 1): 0 for 0, else
// at least 2 and at most 84.
double BarHeight(std::int64_t value, std::int64_t max);

// "1 h 2 min", "12 min 34 s", "5 s".
QString Duration(std::int64_t seconds);

// A byte counter or rate of a session; anything that is not a number reads 0.
std::int64_t Bytes(const base::json::Value &session, const char *key);
double Rate(const base::json::Value &session, const char *key);

// Counters above 0, or a browser client ("webclient_…"), whose counters may well be 0.
bool HasTransferData(const base::json::Value &session);
// "↓ Pobrano: 2 KB   ↑ Wysłano: 1 KB", with no-break spaces inside each direction's half.
QString TransferText(const base::json::Value &session);

// The line above the tabs: counts, the traffic of sessions with counters, and how many
// sessions have none.
QString Summary(const base::json::Value &result);

// The key a row is kept under across refreshes.
QString RowKey(const base::json::Value &session, bool live, bool global);

// "<user> → <device>" and "<start> · <duration> · <route>" of a row.
QString Who(const base::json::Value &session);
QString When(const base::json::Value &session, std::int64_t nowUnix);

} // namespace desktop::statistics
