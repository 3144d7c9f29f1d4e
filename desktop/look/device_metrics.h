#pragma once

// What the directory and the device details make of one computer's metrics object, without a
// widget: the three loads, their texts and colours, durations and the text lines of the
// technical panel and of the information view.
//
// Stateless; any thread (texts read the current locale and the text table).

#include "internal/base/json.h"

#include <QColor>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace desktop::metrics {

// A load in percent, or none.
struct Gauge
{
    bool has = false;
    double value = 0;
};

// The member read as an integer (a fraction is cut), 0 when absent or not a number.
std::int64_t Integer(const base::json::Value *metrics, const char *key);
// A text member's characters, another value's JSON text, empty when absent or null.
QString Text(const base::json::Value *metrics, const char *key);

// used x 100 / total clamped to 0 ... 100; none without metrics or a positive total.
Gauge Percent(const base::json::Value *metrics, const char *used, const char *total);
// "cpu" as it stands (not clamped); none when absent.
Gauge Processor(const base::json::Value *metrics);
Gauge Memory(const base::json::Value *metrics);
// The used share of the disk.
Gauge Disk(const base::json::Value *metrics);

// "12.3%" (one optional decimal in the current locale) or "—".
QString ValueText(const Gauge &gauge);
// Each channel a + (b - a) x t rounded half to even; opaque.
QColor Mix(const QColor &a, const QColor &b, double t);
// Grey without a value; the disk blue below 90 and red from 90; processor and memory from
// green through amber (50) to red (100).
QColor ResourceColor(const Gauge &gauge, bool disk);

// "1d 02:03:04".
QString Uptime(std::int64_t seconds);

// The lines of the information view's summary, joined by CR LF, or its text for no data.
QString SummaryText(const base::json::Value *metrics);
// The information view's three resource lines, joined by CR LF.
QString ResourcesText(const base::json::Value *metrics);
// "Ostatni stan: dd.MM.yyyy HH:mm:ss" (with the date pattern given), or none when "at" is
// not within 1 ... 253402300799999.
std::optional<QString> MeasuredAt(const base::json::Value *metrics, const QString &pattern);

// One installed application: its text and the label and date of its "date" (none when the
// date is not within 1 ... 253402300799).
struct Application
{
    QString text;
    QString dateLabel;
    QString date;
};
// "installed" and "added" dates have labels of their own; any other kind is an update.
Application ApplicationOf(const base::json::Value &entry);

} // namespace desktop::metrics
