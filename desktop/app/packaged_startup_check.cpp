/*
 * Carries out the packaged start-up check. Configure finds --startup-check and its report path and
 * switches the process to ephemeral Polish preferences. Attach waits for the main window to open,
 * hands it a made-up host, lets it settle for kSettleMs, verifies that it is built and renders it
 * into "<report>.png". Write records the result as JSON at the report path. The check's state is
 * only the report path and a diagnostics pointer, copied into each callback, so the object Attach
 * ran on need not outlive it. The shutdown callback runs last, after the window has been asked to
 * quit, with 0 for a rendered window and 1 otherwise.
 */
#include "desktop/app/packaged_startup_check.h"

#include "desktop/main/main_window.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/diagnostic_trace.h"
#include "internal/base/atomic_file.h"
#include "internal/base/json.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>

#include <unistd.h>

#include <memory>

namespace desktop {

namespace {

// The failure message when the window lacks a native handle or either of the two named buttons.
constexpr const char *kIncomplete = "STARTUP_CHECK_WINDOW_INCOMPLETE";
// Milliseconds the window gets, after receiving the host, before it is checked and rendered.
constexpr int kSettleMs = 300;
// 96 dots per inch in dots per metre.
constexpr int kDotsPerMetre = 3780;

// It cannot fail as written. It returns an Outcome so Attach can pass a failure through to the
// same report as checkAndRender's.
Outcome<void> renderWindow(MainWindow *window)
{
    window->ApplyHost({"123456789012", "Test uruchomienia paczki", false, false});
    return {};
}

Outcome<void> checkAndRender(MainWindow *window, const std::string &report)
{
    // Activating the layout first gives the child widgets their geometry before the lookup and the
    // rendering.
    if (QLayout *layout = window->layout())
        layout->activate();
    // The window counts as built only with a native handle and both named buttons. A renamed
    // button fails here with kIncomplete, before any picture is written.
    if (!window->windowHandle() || window->internalWinId() == 0
        || !window->findChild<QWidget *>(QStringLiteral("ThemeMenuButton"))
        || !window->findChild<QWidget *>(QStringLiteral("UpdateButton")))
        return Fail(Failure(FailureKind::InputOutput, kIncomplete));
    // One picture pixel per device-independent unit, at 96 dots per inch.
    QImage picture(window->width(), window->height(), QImage::Format_ARGB32_Premultiplied);
    // A ratio of 1 and 3780 dots per metre turn an 800 by 700 window into an 800 by 700 picture
    // tagged as 96 dots per inch.
    picture.setDevicePixelRatio(1);
    picture.setDotsPerMeterX(kDotsPerMetre);
    picture.setDotsPerMeterY(kDotsPerMetre);
    // Filled transparent so that pixels the window leaves unpainted start from a defined value.
    picture.fill(Qt::transparent);
    window->render(&picture);
    const QString path = QString::fromStdString(report + ".png");
    if (!picture.save(path, "PNG"))
        return Fail(Failure(FailureKind::InputOutput, "cannot write the picture"));
    return {};
}

} // namespace

PackagedStartupCheck::PackagedStartupCheck(std::string report, DiagnosticTrace *diagnostics)
    : m_report(std::move(report))
    , m_diagnostics(diagnostics)
{ }

Outcome<PackagedStartupCheck> PackagedStartupCheck::Configure(const std::vector<std::string> &args)
{
    // Only the first --startup-check counts. The argument after it is taken as the report path
    // whatever it looks like.
    auto option = std::find(args.begin(), args.end(), "--startup-check");
    if (option == args.end())
        return PackagedStartupCheck();
    if (option + 1 == args.end())
        return Fail(Failure(FailureKind::Argument, "STARTUP_CHECK_REPORT_REQUIRED"));
    // A relative report path becomes absolute against the current directory, and the report's
    // folder is created for the report and the picture.
    const QFileInfo report(QString::fromStdString(*(option + 1)));
    PackagedStartupCheck check(report.absoluteFilePath().toStdString());
    QDir().mkpath(report.absolutePath());
    // The preferences are switched only when the mode is on, before any window is built from them.
    DesktopPreferences::UseEphemeral();
    DesktopPreferences::Current().Language = "pl";
    return check;
}

PackagedStartupCheck PackagedStartupCheck::RecordingTo(DiagnosticTrace *diagnostics) const
{
    PackagedStartupCheck check = *this;
    check.m_diagnostics = diagnostics;
    return check;
}

// For example, a report at /tmp/x/r.json gives /tmp/x/diagnostics.
std::string PackagedStartupCheck::DiagnosticsFolder() const
{
    if (!m_report)
        return {};
    return (QFileInfo(QString::fromStdString(*m_report)).absolutePath()
        + QStringLiteral("/diagnostics"))
        .toStdString();
}

void PackagedStartupCheck::Write(
    bool ok, const std::string &stage, const std::optional<std::string> &exceptionType) const
{
    if (!m_report)
        return;
    // The keys are written in a fixed order: ok, stage, exception_type, pid, core_started.
    // core_started is always false.
    std::string text;
    base::json::Writer writer(text);
    writer.beginObject();
    writer.field("ok", ok);
    writer.field("stage", stage);
    writer.key("exception_type");
    if (exceptionType)
        writer.string(*exceptionType);
    else
        writer.null();
    writer.field("pid", static_cast<std::int64_t>(::getpid()));
    writer.field("core_started", false);
    writer.endObject();
    // Each Write replaces the whole file, so the last one wins. A failed write goes to diagnostics
    // only when there are some.
    if (auto written = base::WritePrivateFile(*m_report, text, 0644); !written && m_diagnostics)
        m_diagnostics->Failure("app", "startup-check-report", Failure::FromError(written.error()));
}

void PackagedStartupCheck::Attach(MainWindow *window, std::function<void(int)> shutdown) const
{
    if (!m_report)
        return;
    // The flag is shared by every copy of run, so whichever of OnOpened and the zero-delay timer
    // fires first runs the check, and every later call returns.
    auto started = std::make_shared<bool>(false);
    // If the window is destroyed before a deferred call, guard becomes null and the call does
    // nothing.
    QPointer<MainWindow> guard(window);
    auto run = [check = *this, guard, started, shutdown = std::move(shutdown)] {
        if (*started || !guard)
            return;
        *started = true;
        auto given = renderWindow(guard);
        QTimer::singleShot(kSettleMs, guard, [check, guard, shutdown, given] {
            // A failure from renderWindow skips checkAndRender and is reported as it is.
            Outcome<void> checked = given ? checkAndRender(guard, *check.m_report) : given;
            if (checked)
                check.Write(true, "window-rendered");
            else
                check.Write(false, "window-failed", checked.error().QualifiedTypeName());
            // A check failing with kIncomplete reports the type name desktop.IOException and ends
            // with 1.
            const int status = checked ? 0 : 1;
            // The window quits quietly (true) before shutdown receives the status. A window that
            // is already gone goes straight to shutdown.
            auto finish = [](QPointer<MainWindow> window, std::function<void(int)> shutdown,
                              int status) -> QCoro::Task<void> {
                if (window)
                    co_await window->QuitAsync(true);
                shutdown(status);
            };
            finish(guard, shutdown, status);
        });
    };
    window->OnOpened(run);
    // A window that opened already is checked once the event loop runs.
    if (window->isVisible())
        QTimer::singleShot(0, window, run);
}

} // namespace desktop
