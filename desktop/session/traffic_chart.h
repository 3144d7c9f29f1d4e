#pragma once

// The session's traffic over its last 120 counter intervals: download in blue, upload in green,
// over a rounded background with three grid lines, scaled to the largest rate. It reads the
// session's samples list each time it paints.
//
// Threads: the user-interface thread only.

#include "desktop/session/session_information.h"

#include <QWidget>

#include <memory>

class QPainter;

namespace desktop {

class ConnectionTrafficChart : public QWidget
{
public:
    explicit ConnectionTrafficChart(QWidget *parent = nullptr);

    // Shares the session's list; null shows none.
    void SetSamples(std::shared_ptr<const TrafficSamples> samples);
    const std::shared_ptr<const TrafficSamples> &Samples() const { return m_samples; }
    // Draws the chart at the control's size.
    void Render(QPainter &painter) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::shared_ptr<const TrafficSamples> m_samples;
};

} // namespace desktop
