#pragma once

// The session's running picture of its connection, without widgets: transfer rates from the
// transport's byte counters (the last 120 kept for the chart), the one-line performance summary,
// the multi-line information text and the chart's geometry. Numbers are written in the current
// locale.
//
// Threads: the user-interface thread, where the engine events and the dialog's refresh arrive.

#include "internal/base/json.h"

#include <QLineF>
#include <QSize>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

// Bits per second over one interval between two counter events.
struct TrafficSample
{
    double download = 0;
    double upload = 0;
};
using TrafficSamples = std::deque<TrafficSample>;

class TransferRates
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::size_t kMaxSamples = 120;

    // Takes the counters of a "transportStatsUpdate" read at `now` (monotonic). Counters that
    // are missing, malformed or smaller than the last accepted ones change nothing: false.
    // The first accepted counters after a reset only record a starting point.
    bool Update(const base::json::Value &message, TimePoint now);
    // Forgets the counters, the rates and the samples (the list object itself stays, emptied,
    // so a chart showing it sees the change).
    void Reset();

    std::int64_t ReceivedBytes() const { return m_received; }
    std::int64_t SentBytes() const { return m_sent; }
    // Whether counters were accepted since the last reset.
    bool Measured() const { return m_lastSample.has_value(); }
    double DownloadRate() const { return m_download; }
    double UploadRate() const { return m_upload; }
    // Oldest first, at most kMaxSamples; the traffic chart keeps a reference and reads it when
    // it paints.
    std::shared_ptr<const TrafficSamples> Samples() const { return m_samples; }
    // "↓ 10.00 Mbit/s   ↑ 2.00 Mbit/s", or the waiting text before the first counters.
    QString RateLine() const;
    // "↓ Pobrano: 2.1 MB   ↑ Wysłano: 732.4 KB".
    QString TotalsLine() const;

    // A counter given as a JSON integer, a whole number or a numeric text in the current
    // locale; none otherwise.
    static std::optional<std::int64_t> Counter(const base::json::Value &message, const char *key);

private:
    std::int64_t m_received = 0;
    std::int64_t m_sent = 0;
    std::optional<TimePoint> m_lastSample;
    double m_download = 0;
    double m_upload = 0;
    std::shared_ptr<TrafficSamples> m_samples = std::make_shared<TrafficSamples>();
};

// What the information text is made of. The pointers must live while the text is built.
struct SessionInformation
{
    QString name;
    // The device ID as FormatId writes it.
    QString formattedId;
    // The device metrics the main window holds; null when none.
    const base::json::Value *metrics = nullptr;
    std::string hostPlatform;
    bool connected = false;
    bool ended = false;
    // The last "performanceStatsUpdate"; null counts as empty.
    const base::json::Value *performance = nullptr;
    std::string route;
    // Time since the host accepted the session; none before that.
    std::optional<std::chrono::seconds> connectedFor;
    QSize frameSize;
    const TransferRates *rates = nullptr;
};

// Width × height, codec, frame rate, round trip (or network delay) and bandwidth, the ones that
// exist joined with " · ".
QString PerformanceText(const base::json::Value &statistics, int width, int height);
// "Windows", "macOS", "Linux", "Android" or "Brak danych".
QString HostPlatformName(const std::string &platform);
// The lines joined with CR LF; before the host accepts (or after the end) the text stops at the
// connection status.
QString SessionInformationText(const SessionInformation &information);

// The traffic chart's lines for a control of that size: three grid lines, then one segment per
// pair of neighbouring samples for each series, scaled to the largest rate.
struct TrafficChartGeometry
{
    static constexpr double kInset = 8;
    static constexpr double kCornerRadius = 8;

    std::vector<QLineF> grid;
    std::vector<QLineF> download;
    std::vector<QLineF> upload;

    static TrafficChartGeometry Of(const TrafficSamples &samples, QSizeF size);
};

} // namespace desktop
