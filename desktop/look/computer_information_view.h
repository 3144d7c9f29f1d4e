#pragma once

// One computer's technical details as the device information dialog (and the session's
// information) shows them: system summary, loads with their gauges, the time of the readings
// and the installed programs. The programs' lines are rebuilt only when their list changed.
//
// Threads: the user-interface thread only.

#include "internal/base/json.h"

#include <QProgressBar>
#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace desktop {

// A thin load bar painted in one colour over the "#D7E2EB" track.
class GaugeBar : public QProgressBar
{
public:
    explicit GaugeBar(QWidget *parent = nullptr);
    void SetColour(const QColor &colour);
    const QColor &Colour() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_colour;
};

// A header button that shows and hides the content below it.
class Expander : public QWidget
{
public:
    Expander(const QString &header, QWidget *content, bool expanded, QWidget *parent = nullptr);
    bool IsExpanded() const;
    void SetExpanded(bool expanded);
    QToolButton *Header() const { return m_header; }
    QWidget *Content() const { return m_content; }
    // Runs after each change the user makes.
    std::function<void(bool)> Changed;

private:
    QToolButton *m_header;
    QWidget *m_content;
};

class ComputerInformationView : public QWidget
{
public:
    explicit ComputerInformationView(QWidget *parent = nullptr);

    // Shows a metrics object, or no data when metrics is null or not an object.
    void Update(const base::json::Value *metrics);

    QLabel *Summary() const { return m_summary; }
    QLabel *Resources() const { return m_resources; }
    GaugeBar *Gauge(int index) const { return m_gauges[index]; }
    QLabel *State() const { return m_state; }
    QWidget *Applications() const { return m_applications; }

private:
    void updateApplications(const base::json::Value *metrics);

    QLabel *m_summary;
    QLabel *m_resources;
    GaugeBar *m_gauges[3];
    QLabel *m_state;
    QWidget *m_applications;
    QVBoxLayout *m_applicationLines;
    std::string m_applicationsText;
};

} // namespace desktop
