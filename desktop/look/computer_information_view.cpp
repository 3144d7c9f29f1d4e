/*
 * Builds and refreshes one computer's details panel from a JSON metrics object. It shows
 * word-wrapped labels for the summary, the resources and the reading time, three GaugeBars for
 * processor, memory and disk load, and a collapsible Expander that lists the installed programs.
 * Update gives the metrics, or null when they are not an object, to the metrics helpers, which
 * produce every text, value and colour shown. The program lines are rebuilt only when the encoded
 * applications array differs from the one last shown. GaugeBar paints its own rounded track and
 * fill and repaints on each theme change.
 */
#include "desktop/look/computer_information_view.h"

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/device_metrics.h"
#include "desktop/shell/ui_text.h"

#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace desktop {

namespace {

using base::json::Value;

// Plain text keeps metric strings from being read as rich text; the object name lets them be found
// and styled by name.
QLabel *wrapped(QWidget *parent, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

GaugeBar::GaugeBar(QWidget *parent)
    : QProgressBar(parent)
    , m_colour(QStringLiteral("#8293A2"))
{
    // The range 0 to 100 matches the percentages Update clamps to.
    setRange(0, 100);
    setTextVisible(false);
    setMinimumSize(0, 0);
    // The track's colour is read from the theme's brush at paint time, so a theme change only
    // needs a repaint.
    Appearance::OnChanged(this, [this] { update(); });
}

void GaugeBar::SetColour(const QColor &colour)
{
    // Update sets the colour on every call; an unchanged colour skips the repaint.
    if (colour == m_colour)
        return;
    m_colour = colour;
    update();
}

void GaugeBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track = rect();
    // Half the height gives pill-shaped ends: a 5-pixel gauge has a radius of 2.5.
    const double radius = track.height() / 2;
    painter.setBrush(*Appearance::Brush(QStringLiteral("#D7E2EB")));
    painter.drawRoundedRect(track, radius, radius);
    const double span = double(maximum() - minimum());
    // The value's share of the range, for example 42 in 0 to 100 gives 0.42 and fills 42% of the
    // width; an empty range gives 0, avoiding division by zero.
    const double share = span > 0 ? std::clamp(double(value() - minimum()) / span, 0.0, 1.0) : 0;
    if (share <= 0)
        return;
    painter.setBrush(m_colour);
    painter.drawRoundedRect(
        QRectF(track.x(), track.y(), track.width() * share, track.height()), radius, radius);
}

Expander::Expander(const QString &header, QWidget *content, bool expanded, QWidget *parent)
    : QWidget(parent)
    , m_header(new QToolButton(this))
    , m_content(content)
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    m_header->setObjectName(QStringLiteral("ExpanderHeader"));
    m_header->setText(header);
    m_header->setCheckable(true);
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setAutoRaise(true);
    m_header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    stack->addWidget(m_header);
    content->setParent(this);
    stack->addWidget(content);
    // The initial state is set before the click connection, and Changed runs only from that click,
    // never from SetExpanded.
    SetExpanded(expanded);
    connect(m_header, &QToolButton::clicked, this, [this](bool checked) {
        SetExpanded(checked);
        // Changed may be left empty.
        if (Changed)
            Changed(checked);
    });
}

bool Expander::IsExpanded() const
{
    return m_header->isChecked();
}

void Expander::SetExpanded(bool expanded)
{
    m_header->setChecked(expanded);
    m_header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_content->setVisible(expanded);
}

ComputerInformationView::ComputerInformationView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("ComputerInformationDetails"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    m_summary = wrapped(this, "ComputerSummary");
    stack->addWidget(m_summary);
    m_resources = wrapped(this, "ComputerResources");
    stack->addWidget(m_resources);
    const char *names[] = {"ComputerCpuGauge", "ComputerRamGauge", "ComputerDiskGauge"};
    // The order processor, memory, disk must match the loads array in Update.
    for (int i = 0; i < 3; ++i) {
        m_gauges[i] = new GaugeBar(this);
        m_gauges[i]->setObjectName(QString::fromLatin1(names[i]));
        m_gauges[i]->setFixedHeight(5);
        stack->addWidget(m_gauges[i]);
    }
    m_state = wrapped(this, "ComputerState");
    QFont small = m_state->font();
    small.setPixelSize(12);
    m_state->setFont(small);
    AppStyles::SetClasses(m_state, {QStringLiteral("muted")});
    stack->addWidget(m_state);
    // Created without a parent; the Expander below reparents it as its content.
    m_applications = new QWidget;
    m_applicationLines = new QVBoxLayout(m_applications);
    m_applicationLines->setContentsMargins(0, 0, 0, 0);
    m_applicationLines->setSpacing(8);
    auto *installed = new Expander(t("Zainstalowane programy"), m_applications, true, this);
    installed->setObjectName(QStringLiteral("InstalledApplications"));
    stack->addWidget(installed);
}

void ComputerInformationView::Update(const Value *metrics)
{
    // A value that is not an object is treated as no data at all.
    if (metrics && !metrics->is_object())
        metrics = nullptr;
    m_summary->setText(metrics::SummaryText(metrics));
    m_resources->setText(metrics::ResourcesText(metrics));
    const metrics::Gauge loads[]
        = {metrics::Processor(metrics), metrics::Memory(metrics), metrics::Disk(metrics)};
    const char *labels[] = {"CPU", "RAM", "Dysk"};
    for (int i = 0; i < 3; ++i) {
        // A missing or non-finite load shows as 0; the value is then clamped, so 130.5 becomes
        // 100, and the int conversion truncates 99.7 to 99.
        const double value = loads[i].has && std::isfinite(loads[i].value) ? loads[i].value : 0;
        m_gauges[i]->setValue(int(std::clamp(value, 0.0, 100.0)));
        // The second argument marks the disk gauge for ResourceColor.
        m_gauges[i]->SetColour(metrics::ResourceColor(loads[i], i == 2));
        // Only the disk label goes through t(); the processor and memory labels are shown as
        // written.
        const QString label = i == 2 ? t(labels[i]) : QString::fromLatin1(labels[i]);
        m_gauges[i]->setToolTip(label + QStringLiteral(": ") + metrics::ValueText(loads[i]));
    }
    // Without a reading time, the waiting text is shown.
    m_state->setText(metrics::MeasuredAt(metrics, QStringLiteral("dd.MM.yyyy HH:mm:ss"))
                         .value_or(t("Oczekiwanie na pomiar zasobów…")));
    updateApplications(metrics);
}

void ComputerInformationView::updateApplications(const Value *metrics)
{
    const Value *list = nullptr;
    if (metrics) {
        auto it = metrics->find("applications");
        if (it != metrics->end() && it->is_array())
            list = &*it;
    }
    // The encoded array is the change key; a missing list encodes as an empty string.
    const std::string text = list ? base::json::Encode(*list) : std::string();
    // The line count check forces the first build, since an empty initial key would otherwise
    // match a missing list.
    if (text == m_applicationsText && m_applicationLines->count() > 0)
        return;
    m_applicationsText = text;
    // Taking item 0 until none is left empties the layout, deleting each line's label and its
    // layout item.
    while (QLayoutItem *item = m_applicationLines->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int lines = 0;
    if (list) {
        for (const Value &entry : *list) {
            const metrics::Application app = metrics::ApplicationOf(entry);
            QString line = app.text;
            if (!app.date.isEmpty())
                line += QStringLiteral(" · ") + app.dateLabel + QStringLiteral(": ") + app.date;
            auto *label = wrapped(m_applications, "ApplicationLine");
            QFont font = label->font();
            font.setPixelSize(12);
            label->setFont(font);
            label->setText(line);
            m_applicationLines->addWidget(label);
            ++lines;
        }
    }
    auto note = [this](const QString &text) {
        auto *label = wrapped(m_applications, "ApplicationsNote");
        AppStyles::SetClasses(label, {QStringLiteral("muted")});
        label->setText(text);
        m_applicationLines->addWidget(label);
    };
    // The note appears both when the array is missing and when it is empty.
    if (lines == 0)
        note(t("Agent nie przesłał listy programów."));
    if (metrics) {
        auto truncated = metrics->find("applications_truncated");
        // The truncation note is added only when the flag is a boolean and true.
        if (truncated != metrics->end() && truncated->is_boolean() && truncated->get<bool>())
            note(t("Lista aplikacji została skrócona."));
    }
}

} // namespace desktop
