/*
 * Runs process start-up: parses the command line into StartupOptions, ends early for the modes
 * that need no window (helper relaunch, a missing report path, the diagnostics self-test), then
 * fills Program's static start-up values. Those values come either from the owner panel's frame on
 * standard input or from the command line. They are set before AutomaticDiagnostics and App read
 * them, so the order of steps in Main matters. The Qt event loop is entered last, and its result
 * becomes the exit status.
 */
#include "desktop/shell/program.h"

#include "desktop/shell/app.h"
#include "desktop/shell/automatic_diagnostics.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/startup_options.h"

#include <QApplication>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sys/stat.h>

namespace desktop {

std::optional<std::string> Program::Server;
std::optional<std::string> Program::OwnerUrl;
bool Program::Background = false;
bool Program::ApplyUpdate = false;
std::optional<std::string> Program::StartupCheckReport;
std::optional<std::string> Program::LauncherHandoffEvent;

namespace {

// How long Main waits for the owner panel's start-up frame on standard input before giving up with
// kExitAbnormal.
constexpr std::chrono::seconds kOwnerPanelWait {4};

// Installed through std::set_terminate, so an exception that nothing catches is recorded in the
// diagnostic trace before the process aborts.
[[noreturn]] void onTerminate()
{
    DiagnosticTrace::Failure("app", "unhandled", Failure(FailureKind::Other, "unhandled failure"));
    std::abort();
}

// Start-up failures are never shown in a window; one line on standard error helps whoever
// started the program by hand.
int fatal(Failure failure)
{
    std::fprintf(stderr, "HalcyraRemote: %s\n", failure.Message().c_str());
    DiagnosticTrace::Failure("app", "fatal", failure.At("Program.Main"));
    return kExitAbnormal;
}

} // namespace

// Writes a synthetic failure and takes a snapshot, then judges the result only by whether
// tester.zrlog exists in the trace directory: kExitNormal when stat finds it, kExitNoSealedLog
// otherwise.
int Program::runSelfTest()
{
    DiagnosticTrace::Record("app", "self-test", "");
    DiagnosticTrace::Failure("self-test", "exception",
        Failure(FailureKind::Other, "Synthetic diagnostic self-test").At("Program.runSelfTest"));
    static_cast<void>(DiagnosticTrace::Snapshot(false, false, false));
    struct stat st
    {
    };
    const std::string log = DiagnosticTrace::DirectoryPath() + "/tester.zrlog";
    return ::stat(log.c_str(), &st) == 0 ? kExitNormal : kExitNoSealedLog;
}

int Program::Main(int argc, char **argv)
{
    // argv[0] is the program path and is left out, so the parser sees only the real arguments.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const StartupOptions options = ParseStartupOptions(args);

    if (options.handoffRelaunch) {
        // Handing over to another build is not available in this build; the helper ends at once
        // and the running build stays.
        DiagnosticTrace::Failure("app", "replacement-helper-failed",
            Failure(FailureKind::Other, "REPLACEMENT_HELPER_UNAVAILABLE").At("Program.Main"));
        return kExitNormal;
    }

    if (options.startupCheck) {
        if (!options.startupCheckReport) {
            std::fputs("HalcyraRemote: STARTUP_CHECK_REPORT_REQUIRED\n", stderr);
            return kExitAbnormal;
        }
        // Traces go beside the report: for example, report /tmp/run/r.json gives the trace
        // directory /tmp/run/diagnostics. Preferences are switched with UseEphemeral for this run.
        StartupCheckReport = options.startupCheckReport;
        const QFileInfo report(QString::fromStdString(*StartupCheckReport));
        DiagnosticTrace::RedirectDirectory(
            (report.absolutePath() + QStringLiteral("/diagnostics")).toStdString());
        DesktopPreferences::UseEphemeral();
    }
    LauncherHandoffEvent = options.launcherHandoffEvent;

    // Checked after the start-up check setup, so a self-test combined with --startup-check writes
    // into the redirected directory.
    if (options.diagnosticsCheck)
        return runSelfTest();

    ApplyUpdate = options.applyUpdate;
    // In owner-panel mode the server, owner URL and background flag come only from the frame; the
    // parser leaves --server and --background unread.
    if (options.ownerPanel) {
        auto start = ReadOwnerPanelFrame(0, kOwnerPanelWait);
        if (!start) {
            std::fprintf(stderr, "HalcyraRemote: no owner panel frame: %s\n",
                start.error().Message().c_str());
            return kExitAbnormal;
        }
        Server = start->server;
        OwnerUrl = start->ownerUrl;
        Background = start->background;
    } else {
        Server = options.server;
        Background = options.background;
    }

    // An absent server is passed on as an empty string, and automatic diagnostics stay off during
    // a start-up check.
    AutomaticDiagnostics::SetServer(Server.value_or(std::string()));
    AutomaticDiagnostics::Enabled = !StartupCheckReport.has_value();
    std::set_terminate(onTerminate);

    // Checked only after the terminate handler and diagnostics are set up, so the missing-server
    // failure goes through fatal and is traced.
    if (!Server || Server->empty())
        return fatal(Failure(FailureKind::Argument, "server origin required (--server)"));

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("HalcyraRemote"));
    App::Options appOptions;
    // A start-up check run does not start the window normally.
    appOptions.window.normalStartup = !StartupCheckReport.has_value();
    appOptions.window.server = *Server;
    appOptions.window.background = Background;
    App app(std::move(appOptions));
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    return application.exec();
}

} // namespace desktop
