// Device metrics in the computers directory: the load of the "device-metrics" reply, the manual
// refresh, the gauges and technical panels of rows and tiles, the in-place refresh of a kept
// control and the device information dialog.

#include "desktop/main/main_window.h"

#include "desktop/look/app_styles.h"
#include "desktop/look/appearance.h"
#include "desktop/look/computer_information_view.h"
#include "desktop/look/device_metrics.h"
#include "desktop/look/dialogs.h"
#include "desktop/look/themed_style.h"
#include "desktop/main/preview_image.h"
#include "desktop/main/statistics_data.h"
#include "desktop/main/usage_chart.h"
#include "desktop/session/remote_window.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/device_id.h"
#include "desktop/shell/format_bytes.h"
#include "desktop/shell/ui_text.h"

#include <QDateTime>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorotimer.h>

namespace desktop {

namespace {

using base::json::FlagOf;
using base::json::Value;

// Builds one plain-text label of the given pixel size and weight in the "muted" style, optionally
// named so that later refreshes can find it with findChildren.
QLabel *line(
    const QString &text, QWidget *parent, int size, bool strong, const char *name = nullptr)
{
    auto *label = new QLabel(text, parent);
    // Plain text keeps any markup in metric values or application names from being rendered as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    QFont font = label->font();
    font.setPixelSize(size);
    font.setWeight(strong ? QFont::DemiBold : QFont::Normal);
    label->setFont(font);
    // The Ignored horizontal policy lets the layout shrink the label below its text width, so a
    // long model or application name cannot widen a row or tile.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    AppStyles::SetClasses(label, {QStringLiteral("muted")});
    return label;
}

// The tip of each gauge by its bar's name: the memory sizes and the free disk space.
QString gaugeTip(const QString &bar, const Value *m, bool has)
{
    // Without a reading the gauge has no tip at all.
    if (!has)
        return {};
    // The processor gauge has no size to show, so its tip is only its name.
    if (bar == QLatin1String("DeviceCpuGauge"))
        return QStringLiteral("CPU");
    if (bar == QLatin1String("DeviceRamGauge"))
        return FormatBytes(metrics::Integer(m, "memory_used")) + QStringLiteral(" / ")
            + FormatBytes(metrics::Integer(m, "memory_total"));
    // Any name other than the CPU and RAM bars falls through to the disk tip, for example "Wolne
    // miejsce: " followed by the formatted disk_free bytes.
    return t("Wolne miejsce") + QStringLiteral(": ")
        + FormatBytes(metrics::Integer(m, "disk_free"));
}

// Maps a bar's object name, as set in ResourceGauge, back to its reading; like gaugeTip, any
// unrecognised name is read as the disk gauge, so callers filter names first.
metrics::Gauge gaugeOf(const QString &bar, const Value *m)
{
    if (bar == QLatin1String("DeviceCpuGauge"))
        return metrics::Processor(m);
    if (bar == QLatin1String("DeviceRamGauge"))
        return metrics::Memory(m);
    return metrics::Disk(m);
}

int barValue(const metrics::Gauge &gauge)
{
    // A missing or non-finite reading shows an empty bar; otherwise the percentage is clamped and
    // truncated: 57.9 gives 57, 130 gives 100, -3 gives 0.
    return gauge.has && std::isfinite(gauge.value) ? int(std::clamp(gauge.value, 0.0, 100.0)) : 0;
}

// Looks up usage["summary"][id] and returns it only if both levels are JSON objects; otherwise
// null, which callers treat as "no summary".
const Value *summaryOf(const Value &usage, const std::string &id)
{
    auto summary = usage.find("summary");
    if (summary == usage.end() || !summary->is_object())
        return nullptr;
    auto entry = summary->find(id);
    return entry != summary->end() && entry->is_object() ? &*entry : nullptr;
}

// Descendants of a class without its own meta-object (findChildren would take any widget).
template<class T>
std::vector<T *> descendants(QObject *root, const QString &name = QString())
{
    std::vector<T *> out;
    // A null name matches every descendant widget, so without a name the whole subtree is scanned
    // and the dynamic_cast does the filtering.
    for (QWidget *child : root->findChildren<QWidget *>(name)) {
        if (auto *match = dynamic_cast<T *>(child))
            out.push_back(match);
    }
    return out;
}

} // namespace

// Returns a pointer into m_deviceMetrics, or null when the device has no object entry; a load
// replaces the whole object, so the pointer must not be kept across one.
const Value *MainWindow::MetricsOf(const std::string &id) const
{
    auto it = m_deviceMetrics.find(id);
    return it != m_deviceMetrics.end() && it->is_object() ? &*it : nullptr;
}

// Reads usage["devices"][id] as one value per day; a non-number becomes 0 so positions stay
// aligned, and numbers are truncated: [3, null, 2.7] gives [3, 0, 2].
std::vector<std::int64_t> MainWindow::UsageValues(const std::string &id) const
{
    std::vector<std::int64_t> values;
    auto devices = m_usage.find("devices");
    if (devices == m_usage.end() || !devices->is_object())
        return values;
    auto list = devices->find(id);
    if (list == devices->end() || !list->is_array())
        return values;
    for (const Value &day : *list)
        values.push_back(day.is_number() ? std::int64_t(day.get<double>()) : 0);
    return values;
}

// What belongs to the account that ended: its metrics, its usage and the expanded panels.
void MainWindow::ForgetDeviceData()
{
    m_deviceMetrics = Value::object();
    // Support is assumed again until the next account's load says otherwise, so the panels do not
    // keep the "server needs an update" message.
    m_metricsSupported = true;
    m_expandedPanels.clear();
}

// Runs the load and shows its error, unless the window was destroyed while the call was pending.
QCoro::Task<void> MainWindow::LoadDeviceMetricsAsync()
{
    QPointer<MainWindow> self(this);
    auto load = LoadDeviceMetricsCoreAsync();
    auto loaded = co_await std::move(load);
    if (self && !loaded)
        ShowError(loaded.error());
}

QCoro::Task<Outcome<void>> MainWindow::LoadDeviceMetricsCoreAsync()
{
    // A load already in flight or a signed-out state reports success at once; a second caller does
    // not wait for the running load to finish.
    if (m_metricsLoading || !SignedIn())
        co_return Outcome<void> {};
    m_metricsLoading = true;
    // The generation taken before the call lets a reply that arrives after an account change be
    // dropped below.
    const std::uint64_t generation = m_generation;
    QPointer<MainWindow> self(this);
    auto call = m_bridge->CallAsync("device-metrics");
    auto reply = co_await std::move(call);
    // After the await the window may be gone, so no member is touched.
    if (!self)
        co_return Outcome<void> {};
    // The busy flag is cleared before any error is handled, so a failed call never blocks later
    // loads.
    m_metricsLoading = false;
    if (!reply) {
        // A server without device metrics: the panels say so, nobody is told of a failure.
        const CoreException *core = reply.error().Core();
        // Only the "HTTP_404" core code marks the server as unsupported; every other failure is
        // passed up to the caller.
        if (core && core->Code() == "HTTP_404") {
            m_metricsSupported = false;
            co_return Outcome<void> {};
        }
        co_return Fail(reply.error());
    }
    // A reply for an earlier generation is discarded, so the new account never sees the old
    // account's metrics.
    if (generation != m_generation)
        co_return Outcome<void> {};
    auto result = reply->is_object() ? reply->find("result") : reply->end();
    // A reply with no "result" counts as a supported server with no readings yet, which empties
    // every panel.
    if (!reply->is_object() || result == reply->end()) {
        m_metricsSupported = true;
        m_deviceMetrics = Value::object();
        co_return Outcome<void> {};
    }
    // Only an explicit boolean false in "supported" turns support off; a missing or non-boolean
    // value, such as "no", counts as supported.
    m_metricsSupported = !(result->is_object() && result->contains("supported")
        && (*result)["supported"].is_boolean() && !(*result)["supported"].get<bool>());
    auto metrics = result->is_object() ? result->find("metrics") : result->end();
    // The metrics map is replaced wholesale; a missing or non-object "metrics" leaves it empty
    // rather than keeping the older readings.
    m_deviceMetrics = result->is_object() && metrics != result->end() && metrics->is_object()
        ? *metrics
        : Value::object();
    co_return Outcome<void> {};
}

// Gives a session window two callbacks: one returns a copy of this device's current readings, and
// the other asks for a fresh load.
void MainWindow::WireSessionMetrics(
    RemoteWindow *window, std::string device, std::uint64_t generation)
{
    QPointer<MainWindow> self(this);
    window->MetricsProvider = [self, device, generation]() -> std::optional<Value> {
        // No readings are handed out once the main window is gone or the account changed after
        // wiring, so a session cannot show another account's data.
        if (!self || self->m_generation != generation)
            return std::nullopt;
        const Value *metrics = self->MetricsOf(device);
        return metrics ? std::optional<Value>(*metrics) : std::nullopt;
    };
    // The refresher does not check whether the device is supported; the load itself and the
    // generation test in RefreshSessionMetricsAsync decide.
    window->MetricsRefresher = [self, generation]() -> QCoro::Task<Outcome<void>> {
        if (!self)
            return []() -> QCoro::Task<Outcome<void>> { co_return Outcome<void> {}; }();
        return self->RefreshSessionMetricsAsync(generation);
    };
}

QCoro::Task<Outcome<void>> MainWindow::RefreshSessionMetricsAsync(std::uint64_t generation)
{
    // A session wired under an earlier account gets success without any call being made.
    if (generation != m_generation)
        co_return Outcome<void> {};
    auto load = LoadDeviceMetricsCoreAsync();
    co_return co_await std::move(load);
}

// The button stays disabled while the refresh runs, so clicks cannot stack up overlapping
// refreshes; it is re-enabled only if the window survived.
QCoro::Task<void> MainWindow::DirectoryRefreshClick()
{
    DirectoryRefreshButton->setEnabled(false);
    QPointer<MainWindow> self(this);
    std::function<QCoro::Task<Outcome<void>>()> refresh
        = [this] { return DirectoryRefreshAsync(); };
    auto run = RunAsync(std::move(refresh));
    co_await std::move(run);
    if (self)
        DirectoryRefreshButton->setEnabled(true);
}

// Polls first, then, when signed in and the server supports metrics, asks the server to refresh
// and reloads four times with DirectoryRefreshSpacing between loads.
QCoro::Task<Outcome<void>> MainWindow::DirectoryRefreshAsync()
{
    QPointer<MainWindow> self(this);
    auto poll = PollAsync();
    co_await std::move(poll);
    if (!self)
        co_return Outcome<void> {};
    if (SignedIn() && m_metricsSupported) {
        auto call = m_bridge->CallAsync("device-metrics-refresh");
        auto asked = co_await std::move(call);
        if (!self)
            co_return Outcome<void> {};
        if (!asked)
            co_return Fail(asked.error());
        // Each load is followed by a render, so newer readings appear as soon as one load brings
        // them; the first failure stops the remaining loads.
        for (int i = 0; i < 4; ++i) {
            auto pause = QCoro::sleepFor(DirectoryRefreshSpacing);
            co_await std::move(pause);
            if (!self)
                co_return Outcome<void> {};
            auto load = LoadDeviceMetricsCoreAsync();
            auto loaded = co_await std::move(load);
            if (!self)
                co_return Outcome<void> {};
            if (!loaded)
                co_return Fail(loaded.error());
            RenderContacts();
        }
    }
    // The closing render also covers the signed-out and unsupported path, where only the poll ran.
    RenderContacts();
    co_return Outcome<void> {};
}

// A rounded frame that holds a label, a bold value and a 4 px bar; the frame and the bar carry
// object names that UpdateContactData later uses to refresh them in place.
QWidget *MainWindow::ResourceGauge(
    const QString &label, double value, bool has, bool disk, const QString &tip, QWidget *parent)
{
    const metrics::Gauge gauge {has, value};
    auto *border = new QFrame(parent);
    border->setObjectName(QStringLiteral("DeviceGauge"));
    SetThemedStyleSheet(border, [] {
        return QStringLiteral("QFrame#DeviceGauge { background: %1; border-radius: 6px; }")
            .arg(ThemeColorName("#F0F5F9"));
    });
    auto *stack = new QVBoxLayout(border);
    stack->setContentsMargins(7, 5, 7, 5);
    stack->setSpacing(4);
    auto *header = new QGridLayout;
    header->setHorizontalSpacing(5);
    header->addWidget(line(label, border, 10, false), 0, 0);
    auto *valueText = line(metrics::ValueText(gauge), border, 11, true, "DeviceGaugeValue");
    // Clearing the classes takes the value out of the muted style that line() gives every label.
    AppStyles::SetClasses(valueText, {});
    // Unlike the label's Ignored policy, the value keeps its preferred width, so when space is
    // short the label is the one that shrinks.
    valueText->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    header->addWidget(valueText, 0, 1);
    // The stretch on column 0 pushes the value to the right edge of the header.
    header->setColumnStretch(0, 1);
    stack->addLayout(header);
    auto *bar = new GaugeBar(border);
    // The bar's name comes from the disk flag first, then from the label: "CPU" names the
    // processor bar, and any other label names the memory bar.
    bar->setObjectName(disk                 ? QStringLiteral("DeviceDiskGauge")
            : label == QLatin1String("CPU") ? QStringLiteral("DeviceCpuGauge")
                                            : QStringLiteral("DeviceRamGauge"));
    bar->setFixedHeight(4);
    bar->setValue(barValue(gauge));
    bar->SetColour(metrics::ResourceColor(gauge, disk));
    stack->addWidget(bar);
    border->setToolTip(tip);
    // The accessible name joins the label, the value and the tip, for example "RAM: <value>.
    // <used> / <total>".
    border->setAccessibleName(
        label + QStringLiteral(": ") + metrics::ValueText(gauge) + QStringLiteral(". ") + tip);
    return border;
}

// The tip shows when the readings were measured; without a time it explains why there are none,
// depending on whether the server supports metrics.
QString MainWindow::metricsTip(const Value *m) const
{
    if (const auto at = metrics::MeasuredAt(m, QStringLiteral("dd.MM HH:mm:ss")))
        return *at;
    return m_metricsSupported ? t("Agent przesyła zasoby po połączeniu z serwerem.")
                              : t("Pomiary wymagają aktualizacji serwera.");
}

QWidget *MainWindow::DeviceMetricsPanel(const std::string &id, QWidget *parent)
{
    // Signed out, callers still get a widget, but it is an empty hidden frame.
    if (!SignedIn()) {
        auto *none = new QFrame(parent);
        none->hide();
        return none;
    }
    const Value *m = MetricsOf(id);
    auto *panel = new QWidget(parent);
    auto *stack = new QVBoxLayout(panel);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto *pair = new QGridLayout;
    pair->setHorizontalSpacing(5);
    const metrics::Gauge cpu = metrics::Processor(m);
    const metrics::Gauge ram = metrics::Memory(m);
    const metrics::Gauge disk = metrics::Disk(m);
    // CPU and RAM share one row, and the disk gauge takes the full width beneath them.
    pair->addWidget(ResourceGauge(QStringLiteral("CPU"), cpu.value, cpu.has, false,
                        QStringLiteral("CPU"), panel),
        0, 0);
    pair->addWidget(ResourceGauge(QStringLiteral("RAM"), ram.value, ram.has, false,
                        gaugeTip(QStringLiteral("DeviceRamGauge"), m, ram.has), panel),
        0, 1);
    stack->addLayout(pair);
    stack->addWidget(ResourceGauge(t("Dysk"), disk.value, disk.has, true,
        gaugeTip(QStringLiteral("DeviceDiskGauge"), m, disk.has), panel));
    // UpdateContactData finds the group by this name to refresh its tooltip after each load.
    panel->setObjectName(QStringLiteral("DeviceMetricsGroup"));
    panel->setToolTip(metricsTip(m));
    return panel;
}

// The first three applications, and the rest behind an expander whose state outlives the row.
QWidget *MainWindow::applicationsPanel(
    const std::string &id, const Value &list, QWidget *panel, QVBoxLayout *stack)
{
    // Each application becomes one capped-width label; its tip adds the date label and date when
    // the entry has a date.
    auto application = [](const Value &entry, QWidget *owner) {
        const metrics::Application app = metrics::ApplicationOf(entry);
        auto *label = line(app.text, owner, 10, false, "DeviceApplication");
        label->setMaximumWidth(230);
        label->setToolTip(app.date.isEmpty() ? app.text
                                             : app.text + QStringLiteral(" · ") + app.dateLabel
                    + QStringLiteral(": ") + app.date);
        return label;
    };
    {
        const Value *applications = &list;
        const std::size_t n = applications->size();
        for (std::size_t i = 0; i < std::min<std::size_t>(3, n); ++i)
            stack->addWidget(application((*applications)[i], panel));
        // With more than three entries the rest go into a scroll area capped at 220 px behind an
        // expander: 10 applications show 3 lines and "Pozostałe aplikacje (7)".
        if (n > 3) {
            auto *scroll = new QScrollArea;
            scroll->setWidgetResizable(true);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setMaximumHeight(220);
            auto *rest = new QWidget(scroll);
            auto *restStack = new QVBoxLayout(rest);
            restStack->setContentsMargins(0, 0, 0, 0);
            restStack->setSpacing(5);
            for (std::size_t i = 3; i < n; ++i)
                restStack->addWidget(application((*applications)[i], rest));
            scroll->setWidget(rest);
            auto *more = new Expander(t("Pozostałe aplikacje") + QStringLiteral(" (")
                    + QString::number(n - 3) + QLatin1Char(')'),
                scroll, m_expandedPanels.count(id) > 0, panel);
            more->setObjectName(QStringLiteral("DeviceApplicationsMore"));
            QFont small = more->Header()->font();
            small.setPixelSize(10);
            more->Header()->setFont(small);
            // Each toggle records or clears the device's id, which is what lets the state outlive
            // the row that is destroyed on the next render.
            more->Changed = [this, id](bool expanded) {
                if (expanded)
                    m_expandedPanels.insert(id);
                else
                    m_expandedPanels.erase(id);
            };
            stack->addWidget(more);
        }
    }
    // Returns the panel it was given, now holding the application lines.
    return panel;
}

// Lists the readings' system details as lines; blank values are skipped, and the panel hides
// itself when it has nothing to show.
QWidget *MainWindow::DeviceTechnicalPanel(const std::string &id, QWidget *parent)
{
    const Value *m = MetricsOf(id);
    auto *panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("DeviceTechnicalInfo"));
    panel->setMaximumWidth(230);
    auto *stack = new QVBoxLayout(panel);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(5);
    int lines = 0;
    // Blank text adds nothing and does not count as a line, so `lines` tracks what was actually
    // shown.
    auto add = [&](const QString &text, bool strong, const char *name = nullptr) {
        if (text.trimmed().isEmpty())
            return;
        stack->addWidget(line(text, panel, 11, strong, name));
        ++lines;
    };
    // Drops blank parts before joining: os "Linux" with an empty os_version gives "Linux" with no
    // trailing space.
    auto joined = [](const QStringList &parts) {
        QStringList kept;
        for (const QString &part : parts) {
            if (!part.trimmed().isEmpty())
                kept << part;
        }
        return kept;
    };
    add(joined({metrics::Text(m, "os"), metrics::Text(m, "os_version")}).join(QLatin1Char(' ')),
        true);
    add(metrics::Text(m, "model"), false);
    add(metrics::Text(m, "cpu_model"), false);
    QStringList cpu = joined({metrics::Text(m, "architecture")});
    // A processor count of zero or less is left out, so a missing count leaves only the
    // architecture.
    if (const std::int64_t count = metrics::Integer(m, "logical_cpus"); count > 0)
        cpu << QString::number(count) + QLatin1Char(' ') + t("procesorów logicznych");
    add(cpu.join(QStringLiteral(" · ")), false);
    QStringList sizes;
    // Each size appears only when positive, so with no disk total the line is just "RAM <size>".
    if (const std::int64_t memory = metrics::Integer(m, "memory_total"); memory > 0)
        sizes << QStringLiteral("RAM ") + FormatBytes(memory);
    if (const std::int64_t disk = metrics::Integer(m, "disk_total"); disk > 0)
        sizes << t("Dysk") + QLatin1Char(' ') + FormatBytes(disk);
    add(sizes.join(QStringLiteral(" · ")), false);
    // The uptime line exists only when uptime is positive at build time, and only then can
    // UpdateContactData find it by its name.
    if (const std::int64_t uptime = metrics::Integer(m, "uptime"); uptime > 0)
        add(t("Czas pracy") + QStringLiteral(": ") + statistics::Duration(uptime), false,
            "DeviceUptimeText");
    const Value *applications = nullptr;
    if (m) {
        auto it = m->find("applications");
        // Only a non-empty array counts; an empty list adds neither the header nor the panel.
        if (it != m->end() && it->is_array() && !it->empty())
            applications = &*it;
    }
    if (applications) {
        // The header counts every application, including those hidden behind the expander.
        add(t("Aplikacje") + QStringLiteral(" · ") + QString::number(applications->size()), true);
        applicationsPanel(id, *applications, panel, stack);
    }
    if (m && FlagOf(*m, "applications_truncated"))
        add(t("Lista aplikacji została skrócona."), false);
    // With no readings at all, nothing is added and the panel is hidden.
    panel->setVisible(lines > 0 || applications);
    return panel;
}

// Refreshes a row or tile that was already built, in place, by finding its widgets through the
// object names set when it was built, so expanders and scroll positions survive.
void MainWindow::UpdateContactData(QWidget *control, const std::string &id)
{
    if (!control)
        return;
    const Value *m = MetricsOf(id);
    const Value *s = summaryOf(m_usage, id);
    const auto setText = [&](const char *name, const QString &text) {
        // Every label with that name is updated, and its tooltip repeats the text because the
        // labels may be cut short.
        for (auto *label : control->findChildren<QLabel *>(QString::fromLatin1(name))) {
            label->setText(text);
            label->setToolTip(text);
        }
    };
    QStringList system;
    for (const char *key : {"os", "os_version"}) {
        if (const QString part = metrics::Text(m, key); !part.trimmed().isEmpty())
            system << part;
    }
    setText("DeviceCompactSystem", system.join(QLatin1Char(' ')));
    // This only reaches a label that the technical panel created, which it did only for a positive
    // uptime.
    setText("DeviceUptimeText",
        t("Czas pracy") + QStringLiteral(": ")
            + statistics::Duration(metrics::Integer(m, "uptime")));
    // The session count is shown as its JSON encoding, so a number 12 shows as "12"; a missing
    // summary or field shows "0".
    const QString sessions = s && s->contains("sessions")
        ? QString::fromStdString(base::json::Encode((*s)["sessions"]))
        : QStringLiteral("0");
    setText("DeviceActivityCount", t("Połączenia") + QStringLiteral(": ") + sessions);
    setText("DeviceAverageTime", statistics::Duration(metrics::Integer(s, "average_seconds")));

    // Only the three resource bars are refreshed; any other GaugeBar inside the control is left
    // alone.
    for (auto *bar : descendants<GaugeBar>(control)) {
        const QString name = bar->objectName();
        if (name != QLatin1String("DeviceCpuGauge") && name != QLatin1String("DeviceRamGauge")
            && name != QLatin1String("DeviceDiskGauge"))
            continue;
        const metrics::Gauge gauge = gaugeOf(name, m);
        bar->setValue(barValue(gauge));
        bar->SetColour(metrics::ResourceColor(gauge, name == QLatin1String("DeviceDiskGauge")));
        // The bar's parent is the DeviceGauge frame from ResourceGauge, which holds the value
        // label and carries the tip.
        QWidget *border = bar->parentWidget();
        const QString value = metrics::ValueText(gauge);
        if (auto *text = border->findChild<QLabel *>(QStringLiteral("DeviceGaugeValue")))
            text->setText(value);
        const QString tip = gaugeTip(name, m, gauge.has);
        border->setToolTip(tip);
        border->setAccessibleName(value + QStringLiteral(" · ") + tip);
    }
    // The readings' time changes with every load, and so may the server's support.
    for (auto *panel : control->findChildren<QWidget *>(QStringLiteral("DeviceMetricsGroup")))
        panel->setToolTip(metricsTip(m));
    // Each usage chart in the control gets the device's current day values.
    for (auto *chart : descendants<UsageChart>(control))
        chart->SetValues(UsageValues(id));
    const QImage picture = Preview(id);
    // Without a cached picture the preview area keeps whatever it shows now.
    if (picture.isNull())
        return;
    for (auto *screen : control->findChildren<QFrame *>(QStringLiteral("DevicePreviewScreen"))) {
        const auto images = descendants<PreviewImage>(screen);
        PreviewImage *image = images.empty() ? nullptr : images.front();
        // The first picture hides the screen's direct placeholder labels and adds a PreviewImage
        // to the screen's layout; later calls reuse that image.
        if (!image) {
            for (auto *old : screen->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
                old->hide();
            image = new PreviewImage(screen);
            screen->layout()->addWidget(image);
        }
        image->SetPicture(picture);
    }
}

// Opens a modal dialog for one device that re-reads the stored metrics and usage every second, and
// closes itself if the account changes while it is open.
QCoro::Task<void> MainWindow::ShowDeviceDetails(std::string id, QString name)
{
    auto *dialog = Dialogs::Modal(this, t("Informacje o komputerze"), 620);
    dialog->setObjectName(QStringLiteral("DeviceDetails"));
    auto *scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);
    auto *title = new QLabel(name, content);
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    QFont big = title->font();
    big.setPixelSize(21);
    title->setFont(big);
    stack->addWidget(title);
    auto *idText = new QLabel(FormatId(QString::fromStdString(id)), content);
    AppStyles::SetClasses(idText, {QStringLiteral("muted")});
    stack->addWidget(idText);
    auto *view = new ComputerInformationView(content);
    stack->addWidget(view);
    auto *heading = new QLabel(t("Połączenia (30 dni)"), content);
    QFont bold = heading->font();
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    stack->addWidget(heading);
    auto *chart = new UsageChart(content);
    chart->setFixedHeight(80);
    stack->addWidget(chart);
    auto *status = new QLabel(content);
    status->setObjectName(QStringLiteral("DeviceDetailsStatus"));
    status->setWordWrap(true);
    AppStyles::SetClasses(status, {QStringLiteral("muted")});
    stack->addWidget(status);
    auto *close = new QPushButton(t("Zamknij"), content);
    close->setObjectName(QStringLiteral("DeviceDetailsClose"));
    stack->addWidget(close, 0, Qt::AlignRight);
    connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    scroll->setWidget(content);
    auto *outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The dialog's own surface shows through, in either theme.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    // The height follows the main window, not the content: the scroll area holds it.
    const int fixed = std::clamp(height() - 70, 350, 800);
    scroll->setFixedHeight(fixed);
    dialog->setFixedHeight(fixed);

    const std::uint64_t generation = m_generation;
    // Only redraws from data that is already loaded and makes no server call; the raw widget
    // pointers are safe because it runs only from here and from a timer that belongs to the
    // dialog.
    auto update = [this, generation, id, view, chart, status] {
        if (generation != m_generation)
            return;
        view->Update(MetricsOf(id));
        chart->SetValues(UsageValues(id));
        chart->update();
        const Value *s = summaryOf(m_usage, id);
        // A missing summary or field shows a dash rather than zero, unlike the rows, which show
        // "0".
        const QString sessions = s && s->contains("sessions")
            ? QString::fromStdString(base::json::Encode((*s)["sessions"]))
            : QStringLiteral("—");
        const QString average = s && s->contains("average_seconds")
            ? statistics::Duration(metrics::Integer(s, "average_seconds"))
            : QStringLiteral("—");
        status->setText(t("Połączenia") + QStringLiteral(": ") + sessions + QStringLiteral(" · ")
            + t("Średnio (30 dni)") + QStringLiteral(": ") + average);
    };
    auto *timer = new QTimer(dialog);
    timer->setObjectName(QStringLiteral("DeviceDetailsTimer"));
    timer->setInterval(1000);
    QPointer<QDialog> guard(dialog);
    // The dialog is the connection's context, so the tick stops being delivered once the dialog is
    // destroyed.
    connect(timer, &QTimer::timeout, dialog, [this, generation, guard, update] {
        // An account change closes the dialog on the next tick instead of showing the new
        // account's data.
        if (generation != m_generation) {
            if (guard)
                guard->reject();
            return;
        }
        update();
    });
    // Filled once before the first tick, so the dialog never opens empty.
    update();
    timer->start();
    m_deviceDetails = dialog;
    auto shown = Dialogs::ShowAsync(dialog);
    co_await std::move(shown);
    // If the dialog is gone, the timer went with it as the dialog's child, so it is stopped only
    // while the guard holds.
    if (guard)
        timer->stop();
}

} // namespace desktop
