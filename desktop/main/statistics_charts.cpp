/*
 * Builds the statistics page's two chart cards, one for connections per day and one for session
 * time per day, and refreshes them in place. Build asks statistics::Days for the days ending
 * today, using a clock tests can replace, and makes one card per measure with a title, a total
 * label and a StatisticsChartCanvas. Update recomputes the days and finds those canvases and total
 * labels again by type and object name, so it only acts on widgets that Build made. Each canvas
 * stores per-day bar heights, tips and labels and draws them on a 420 × 125 frame scaled to its
 * size. It maps tooltip positions back into that frame to find the bar under the pointer.
 */
#include "desktop/main/statistics_charts.h"

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/themed_style.h"
#include "desktop/shell/ui_text.h"

#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace desktop {

namespace {

using Value = base::json::Value;

// A function-local static holds the test clock; it stays empty until SetNowForTesting fills it.
std::function<std::int64_t()> &nowSource()
{
    static std::function<std::int64_t()> now;
    return now;
}

std::int64_t nowUnix()
{
    // An empty function falls back to the system clock in seconds since the epoch.
    return nowSource() ? nowSource()() : QDateTime::currentSecsSinceEpoch();
}

QString titleOf(bool time)
{
    return time ? t("Czas sesji · 14 dni") : t("Połączenia · 14 dni");
}

std::int64_t valueOf(const statistics::Day &day, bool time)
{
    return time ? day.Seconds : day.Count;
}

// Total and largest value (at least 1) of one chart.
std::pair<std::int64_t, std::int64_t> totals(const std::vector<statistics::Day> &days, bool time)
{
    // The maximum starts at 1, so an all-zero chart still has a nonzero divisor for BarHeight.
    std::int64_t total = 0, max = 1;
    for (const auto &day : days) {
        total += valueOf(day, time);
        max = std::max(max, valueOf(day, time));
    }
    return {total, max};
}

QWidget *chartCard(bool time, const std::vector<statistics::Day> &days, QWidget *parent)
{
    auto *card = new QFrame(parent);
    AppStyles::SetClasses(card, {QStringLiteral("card")});
    auto *stack = new QVBoxLayout(card);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(10);
    auto *header = new QGridLayout;
    header->setHorizontalSpacing(8);
    auto *title = new QLabel(titleOf(time), card);
    QFont titleFont = title->font();
    titleFont.setPixelSize(14);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title, 0, 0);
    auto *total = new QLabel(card);
    // Update locates this label by exactly this object name, so the two must stay in step.
    total->setObjectName(time ? QStringLiteral("time-total") : QStringLiteral("count-total"));
    QFont totalFont = total->font();
    totalFont.setPixelSize(18);
    totalFont.setWeight(QFont::DemiBold);
    total->setFont(totalFont);
    // The color is given as a function so the themed style can recompute it from the current
    // theme.
    SetThemedStyleSheet(
        total, [] { return QStringLiteral("color: %1;").arg(ThemeColorName("#0076C8")); });
    header->addWidget(total, 0, 1);
    header->setColumnStretch(0, 1);
    stack->addLayout(header);
    auto *canvas = new StatisticsChartCanvas(time, card);
    stack->addWidget(canvas);
    canvas->SetDays(days);
    // The card's total covers all days shown, in the same units as the bars: a count, or minutes
    // and hours.
    total->setText(statistics::ValueText(time, totals(days, time).first));
    return card;
}

} // namespace

StatisticsChartCanvas::StatisticsChartCanvas(bool time, QWidget *parent)
    : QWidget(parent)
    , m_time(time)
{
    setObjectName(time ? QStringLiteral("time-chart") : QStringLiteral("count-chart"));
    // Height-for-width lets layouts keep the canvas at the 420:125 proportion of its drawing
    // frame.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMinimumHeight(60);
}

void StatisticsChartCanvas::SetDays(const std::vector<statistics::Day> &days)
{
    const auto [total, max] = totals(days, m_time);
    bool changed = false;
    // Only as many days as both arrays hold are written; with fewer days the later bars keep their
    // previous values.
    for (std::size_t d = 0; d < m_heights.size() && d < days.size(); ++d) {
        const std::int64_t value = valueOf(days[d], m_time);
        // Heights are relative to the largest day. For example, a value of 2 with a maximum of 8
        // gives 2/8 × 84 = 21 units.
        const double height = statistics::BarHeight(value, max);
        QString tip = QLocale().toString(days[d].Date, QLocale::ShortFormat) + QStringLiteral(": ")
            + statistics::ValueText(m_time, value);
        QString label = days[d].Date.toString(QStringLiteral("dd.MM"));
        // Tips are not compared because they are read only when a tooltip is asked for, so a
        // changed tip alone needs no repaint.
        changed = changed || height != m_heights[d] || label != m_labels[d];
        m_heights[d] = height;
        m_tips[d] = std::move(tip);
        m_labels[d] = std::move(label);
    }
    // The accessible name carries the chart title and its total, since the bars themselves have no
    // text.
    setAccessibleName(
        titleOf(m_time) + QStringLiteral(": ") + statistics::ValueText(m_time, total));
    if (changed)
        update();
}

double StatisticsChartCanvas::scale() const
{
    // The smaller ratio keeps the whole frame in view. For example, 840 × 200 gives min(2, 1.6) =
    // 1.6.
    return std::min(width() / 420.0, height() / 125.0);
}

void StatisticsChartCanvas::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = scale();
    // Centers the scaled frame horizontally and keeps it at the top edge.
    painter.translate((width() - 420 * s) / 2, 0);
    painter.scale(s, s);
    painter.setPen(Qt::NoPen);
    painter.setBrush(*Appearance::Brush(QStringLiteral("#0784CA")));
    for (std::size_t d = 0; d < m_heights.size(); ++d) {
        if (m_heights[d] <= 0)
            continue;
        // Bar d stands at x = 30d + 6, is 18 units wide and has its base at y = 99. The tallest
        // bar (84 units) therefore reaches y = 15.
        painter.drawRoundedRect(
            QRectF(double(d) * 30 + 6, 99 - m_heights[d], 18, m_heights[d]), 4, 4);
    }
    QFont font = painter.font();
    font.setPixelSize(11);
    painter.setFont(font);
    painter.setPen(Appearance::Brush(QStringLiteral("#718594"))->color());
    // Labels go under every third day plus the last one, index 13. Each label box spans 30d − 6 to
    // 30d + 36, centering it on bar d at 30d + 15.
    for (int d : {0, 3, 6, 9, 12, 13})
        painter.drawText(QRectF(d * 30 - 6, 108, 42, 16), Qt::AlignHCenter | Qt::AlignTop,
            m_labels[std::size_t(d)]);
}

bool StatisticsChartCanvas::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const double s = scale();
        // Inverts the paint transform, first removing the horizontal offset and then dividing by
        // the scale, to get frame coordinates.
        const double x = (help->pos().x() - (width() - 420 * s) / 2) / s;
        const double y = help->pos().y() / s;
        // int() truncates toward zero, so x between 0 and 6 also gives d = 0; the x ≥ 30d + 6 test
        // then rejects that gap. For example, x = 100 gives d = 3, whose bar spans 96 to 114, so
        // it is a hit.
        const int d = int((x - 6) / 30);
        if (d >= 0 && d < statistics::kDays && x >= d * 30 + 6 && x < d * 30 + 24
            && y >= 99 - m_heights[std::size_t(d)] && y <= 99 && m_heights[std::size_t(d)] > 0)
            QToolTip::showText(help->globalPos(), m_tips[std::size_t(d)], this);
        else
            QToolTip::hideText();
        // The tooltip event is consumed whether a tip was shown or hidden, so the base class shows
        // no tooltip of its own.
        return true;
    }
    return QWidget::event(event);
}

QWidget *StatisticsCharts::Build(const Value &result, QWidget *parent)
{
    // The days are computed once and shared by both cards, so both charts count up to the same
    // moment.
    const auto days = statistics::Days(result, nowUnix());
    auto *outer = new QWidget(parent);
    outer->setObjectName(QStringLiteral("StatisticsCharts"));
    auto *stack = new QVBoxLayout(outer);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->addWidget(chartCard(false, days, outer), 0, 0);
    grid->addWidget(chartCard(true, days, outer), 0, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    stack->addLayout(grid);
    auto *note = new QLabel(t("Na podstawie dostępnej historii"), outer);
    QFont font = note->font();
    font.setPixelSize(11);
    note->setFont(font);
    AppStyles::SetClasses(note, {QStringLiteral("muted")});
    stack->addWidget(note);
    // The stretch takes the spare height, keeping the cards and note at the top.
    stack->addStretch(1);
    return outer;
}

void StatisticsCharts::Update(QWidget *control, const Value &result)
{
    // A null control is ignored, so callers may update before the page was built.
    if (!control)
        return;
    const auto days = statistics::Days(result, nowUnix());
    // The canvas class has no meta-object of its own: find the widgets by name and type.
    for (QWidget *widget : control->findChildren<QWidget *>()) {
        auto *canvas = dynamic_cast<StatisticsChartCanvas *>(widget);
        // The name check limits the update to canvases that carry Build's tags.
        if (!canvas || !canvas->objectName().endsWith(QStringLiteral("-chart")))
            continue;
        canvas->SetDays(days);
        const bool time = canvas->Time();
        // Each card's total is found by the name chartCard gave it. A missing label is skipped
        // while the canvas is still updated.
        if (auto *total = control->findChild<QLabel *>(
                time ? QStringLiteral("time-total") : QStringLiteral("count-total")))
            total->setText(statistics::ValueText(time, totals(days, time).first));
    }
}

void StatisticsCharts::SetNowForTesting(std::function<std::int64_t()> now)
{
    // Passing an empty function restores the system clock.
    nowSource() = std::move(now);
}

} // namespace desktop
