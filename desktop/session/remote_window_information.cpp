// The session's connection information: transfer rates from the engine's counters, the settings
// dialog's performance text, and the information dialog with its text, traffic chart and the
// computer's details.

#include "desktop/look/app_styles.h"
#include "desktop/look/computer_information_view.h"
#include "desktop/look/dialogs.h"
#include "desktop/session/remote_window.h"
#include "desktop/session/session_widgets.h"
#include "desktop/session/traffic_chart.h"
#include "desktop/shell/device_id.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/clock.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace desktop {

namespace {

using Value = base::json::Value;

// Turns the session's state into a text summary and keeps the performance label and, while it is
// open, the information dialog up to date. Transfer messages update the rate counters. When they
// change, RefreshPerformance redraws the label and calls RefreshInformation, which updates
// whichever of the dialog's text, chart and computer view are currently set. ShowInformationAsync
// builds the dialog and stores its widgets in the members RefreshInformation reads. It also starts
// a one-second refresh timer and an optional metrics load, and clears those members once the
// dialog closes. Without a metrics provider every refresh passes a null metrics pointer.
std::optional<Value> metricsOf(const RemoteWindow &view)
{
    return view.MetricsProvider ? view.MetricsProvider() : std::nullopt;
}

// The SessionInformation holds borrowed pointers to metrics, performance and rates, which must
// stay valid until SessionInformationText returns.
QString informationText(
    const RemoteWindow &view, const Value *metrics, std::chrono::system_clock::time_point now)
{
    SessionInformation in;
    in.name = view.Name();
    in.formattedId = FormatId(QString::fromStdString(view.Device()));
    in.metrics = metrics;
    in.hostPlatform = view.HostPlatform();
    in.connected = view.Connected();
    in.ended = view.Ended();
    in.performance = &view.PerformanceStatistics();
    in.route = view.Route();
    // connectedFor stays at its default unless a connection time is known; 95.7 s after
    // connecting, duration_cast truncates it to 95 seconds.
    if (const auto since = view.ConnectedSince())
        in.connectedFor = std::chrono::duration_cast<std::chrono::seconds>(now - *since);
    in.frameSize = view.RemoteFrameSize();
    in.rates = &view.Transfer();
    return desktop::SessionInformationText(in);
}

QLabel *wrapping(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain-text format keeps host-supplied strings from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

void RemoteWindow::UpdateTransferRates(const Value &message)
{
    // Update reports whether the counters changed at the given steady time, and only then are the
    // label and dialog redrawn.
    if (m_transfer.Update(message, clock().steadyNow()))
        RefreshPerformance();
}

// Returns rates, connection time, route and performance to their initial values without refreshing
// any widget.
void RemoteWindow::ResetTransferRates()
{
    m_transfer.Reset();
    m_connectedSince.reset();
    m_route = "unknown";
    m_performance = Value::object();
}

void RemoteWindow::RefreshPerformance()
{
    // The dialog is refreshed first and even when there is no performance label.
    RefreshInformation();
    if (!PerformanceLabel)
        return;
    const QString text = PerformanceText(m_performance, m_frameSize.width(), m_frameSize.height())
        + QStringLiteral("\r\n") + m_transfer.RateLine();
    // Setting the text only when it differs avoids needless relayout on every counter update.
    if (PerformanceLabel->text() != text)
        PerformanceLabel->setText(text);
}

QString RemoteWindow::SessionInformationText() const
{
    // The metrics live in a local optional, so the pointer handed on stays valid for the whole
    // call.
    const std::optional<Value> metrics = metricsOf(*this);
    return informationText(*this, metrics ? &*metrics : nullptr, clock().now());
}

void RemoteWindow::RefreshInformation()
{
    // Nothing is open, so nothing is fetched; otherwise the metrics are fetched once and shared by
    // all three widgets.
    if (!m_informationView && !m_trafficChart && !m_informationText)
        return;
    const std::optional<Value> metrics = metricsOf(*this);
    if (m_informationView)
        m_informationView->Update(metrics ? &*metrics : nullptr);
    if (m_trafficChart) {
        m_trafficChart->SetSamples(m_transfer.Samples());
        // update() only schedules a repaint with the new samples.
        m_trafficChart->update();
    }
    if (m_informationText) {
        const QString text = informationText(*this, metrics ? &*metrics : nullptr, clock().now());
        if (m_informationText->text() != text)
            m_informationText->setText(text);
    }
}

// Core, InputOutput and Canceled failures are logged to diagnostics and reported as success; any
// other failure goes back to the caller, and a successful load refreshes the dialog at once.
QCoro::Task<Outcome<void>> RemoteWindow::LoadInformationAsync(
    std::function<QCoro::Task<Outcome<void>>()> loader)
{
    QPointer<RemoteWindow> self(this);
    auto load = loader();
    auto loaded = co_await std::move(load);
    // The window may have been destroyed while the loader was suspended; then no member is
    // touched.
    if (!self)
        co_return Outcome<void> {};
    if (!loaded) {
        const FailureKind kind = loaded.error().Kind();
        if (kind != FailureKind::Core && kind != FailureKind::InputOutput
            && kind != FailureKind::Canceled)
            co_return Fail(loaded.error());
        // The dialog's timer refreshes it with the cached metrics anyway.
        if (m_services.diagnostics)
            m_services.diagnostics->Failure("session", "information-unavailable", loaded.error());
        co_return Outcome<void> {};
    }
    RefreshInformation();
    co_return Outcome<void> {};
}

void RemoteWindow::SessionInfoClick()
{
    // The task is started and not awaited, so the click handler returns immediately.
    auto shown = ShowInformationAsync();
    static_cast<void>(shown);
}

QCoro::Task<void> RemoteWindow::ShowInformationAsync()
{
    // One dialog at a time: a second one would take the first one's controls.
    if (m_informationDialog)
        co_return;
    QWidget *owner = HostWindow();
    auto *dialog = Dialogs::Modal(owner, t("Informacje o połączeniu"), 660);
    dialog->setObjectName(QStringLiteral("SessionInformationDialog"));
    auto *scroll = new QScrollArea(dialog);
    scroll->setObjectName(QStringLiteral("SessionInformationScroll"));
    // A resizable widget follows the scroll area's width, and with horizontal scrolling off long
    // lines wrap instead.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(18);

    auto *heading = wrapping(t("Informacje o połączeniu"), content);
    QFont big = heading->font();
    big.setPixelSize(21);
    big.setWeight(QFont::DemiBold);
    heading->setFont(big);
    stack->addWidget(heading);
    // Names, metrics and codes come from the host: plain text.
    auto *text = wrapping(QString(), content);
    text->setObjectName(QStringLiteral("SessionInformation"));
    stack->addWidget(text);
    // The chart's caption and legend have no English entries.
    auto *caption = wrapping(QStringLiteral("Wykres połączenia · pobieranie / wysyłanie"), content);
    QFont bold = caption->font();
    bold.setWeight(QFont::DemiBold);
    caption->setFont(bold);
    stack->addWidget(caption);
    auto *chart = new ConnectionTrafficChart(content);
    chart->setObjectName(QStringLiteral("SessionTrafficChart"));
    chart->setFixedHeight(130);
    stack->addWidget(chart);
    auto *legend = wrapping(
        QStringLiteral("Niebieski: pobieranie · zielony: wysyłanie · ostatnie 120 pomiarów"),
        content);
    legend->setObjectName(QStringLiteral("SessionTrafficLegend"));
    QFont small = legend->font();
    small.setPixelSize(11);
    legend->setFont(small);
    AppStyles::SetClasses(legend, {QStringLiteral("muted")});
    stack->addWidget(legend);
    auto *view = new ComputerInformationView(content);
    view->setObjectName(QStringLiteral("SessionComputerInformation"));
    stack->addWidget(view);
    auto *done = new QPushButton(t("Gotowe"), content);
    done->setObjectName(QStringLiteral("SessionInformationDone"));
    done->setAutoDefault(false);
    // Default without auto-default means Enter triggers Done no matter which button has focus.
    done->setDefault(true);
    // Esc rejects the dialog, which closes it the same way.
    connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    stack->addWidget(done, 0, Qt::AlignRight);
    scroll->setWidget(content);
    // Both backgrounds stay unfilled so the dialog's own style shows through the scroll area.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    // RefreshInformation reads these members, so they are set before the first refresh to open the
    // dialog already filled.
    m_informationDialog = dialog;
    m_informationText = text;
    m_informationView = view;
    m_trafficChart = chart;
    RefreshInformation();
    if (MetricsRefresher) {
        // The load's outcome is not awaited, so any failure it returns is dropped.
        auto load = LoadInformationAsync(MetricsRefresher);
        static_cast<void>(load);
    }

    // The content's height, up to the host window's height less 70 (never below 350); the
    // scroll area holds the rest.
    const int limit = std::max(350, owner->window()->height() - 70);
    // Height-for-width is measured at the dialog's width because wrapped labels grow taller when
    // narrower; with a 900 px owner the limit is 830, so 1000 px of content scrolls inside 830,
    // while a 300 px owner still gets 350.
    const int wanted = stack->hasHeightForWidth() ? stack->totalHeightForWidth(dialog->width())
                                                  : stack->totalSizeHint().height();
    scroll->setFixedHeight(std::min(wanted, limit));

    // Parented to the dialog, the timer is deleted with it; until then it refreshes everything
    // once a second.
    auto *timer = new QTimer(dialog);
    timer->setObjectName(QStringLiteral("SessionInformationTimer"));
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, [this] { RefreshInformation(); });
    timer->start();

    // After the dialog closes, either the timer or the window may already be gone, so each is
    // checked; clearing the members re-allows a new dialog.
    QPointer<RemoteWindow> self(this);
    QPointer<QTimer> ticking(timer);
    auto shown = Dialogs::ShowAsync(dialog);
    co_await std::move(shown);
    if (ticking)
        ticking->stop();
    if (!self)
        co_return;
    m_informationDialog.clear();
    m_informationText.clear();
    m_informationView.clear();
    m_trafficChart.clear();
}

} // namespace desktop
