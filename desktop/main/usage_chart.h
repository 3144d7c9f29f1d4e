#pragma once

// A computer's connections per day as bars: the last 14 days when narrower than 170, else all;
// bars of days with connections blue, the others pale and 2 high.
//
// Threads: the user-interface thread only.

#include <QWidget>

#include <cstdint>
#include <vector>

namespace desktop {

class UsageChart : public QWidget
{
public:
    explicit UsageChart(QWidget *parent = nullptr);

    const std::vector<std::int64_t> &Values() const { return m_values; }
    // Takes the values and repaints; false (and nothing repainted) when they are the same.
    bool SetValues(std::vector<std::int64_t> values);

    // The bars of a chart of that size: x, y, width, height each.
    static std::vector<QRectF> Bars(const std::vector<std::int64_t> &values, QSizeF size);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::vector<std::int64_t> m_values;
};

} // namespace desktop
