#pragma once

// The two 14-day charts of the statistics page (connections per day, session time per day),
// painted with QPainter. Build makes the cards once; Update rewrites their values in place, so
// the bars and labels keep their widgets across refreshes.
//
// Threads: the user-interface thread only.

#include "desktop/main/statistics_data.h"

#include <QWidget>

#include <array>
#include <functional>

class QLabel;

namespace desktop {

// One chart: 14 bars standing on one line and the day labels under them, drawn on a 420 × 125
// canvas scaled uniformly to the width it gets. Its objectName is its tag ("count-chart" or
// "time-chart").
class StatisticsChartCanvas : public QWidget
{
public:
    StatisticsChartCanvas(bool time, QWidget *parent);
    void SetDays(const std::vector<statistics::Day> &days);

    double BarHeight(int day) const { return m_heights[std::size_t(day)]; }
    QString BarTip(int day) const { return m_tips[std::size_t(day)]; }
    QString Label(int day) const { return m_labels[std::size_t(day)]; }
    bool Time() const { return m_time; }

    QSize sizeHint() const override { return {420, 125}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width * 125 / 420; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    double scale() const;

    bool m_time;
    std::array<double, statistics::kDays> m_heights {};
    std::array<QString, statistics::kDays> m_tips;
    std::array<QString, statistics::kDays> m_labels;
};

class StatisticsCharts
{
public:
    // The two chart cards and the footnote, from a statistics result (an empty object when the
    // page is prepared).
    static QWidget *Build(const base::json::Value &result, QWidget *parent = nullptr);
    // Rewrites the charts that Build made inside control.
    static void Update(QWidget *control, const base::json::Value &result);
    // The current time the charts count up to; the system clock unless a test set another.
    static void SetNowForTesting(std::function<std::int64_t()> now);
};

} // namespace desktop
