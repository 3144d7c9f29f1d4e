/*
 * Runs start-up in phases, each of which may end the program with an exit status carried in a
 * std::optional so that Main stops at the first one. Help and the hand-over helper come first,
 * then the packaged start-up check, the parsed options and the diagnostics self-test. Then come
 * the start values from the command line or the owner panel frame, the diagnostics trace, the
 * server check, the single-instance election and finally the Qt application. Failures after the
 * trace exists go through startupFailed, which writes the start-up check report when the check is
 * on and otherwise reports through fatal. A process-wide atomic pointer lets the terminate handler
 * reach the current diagnostics, and the destructor clears it only while it still points to its
 * own.
 */
#include "desktop/app/program.h"

#include "desktop/app/app.h"
#include "desktop/app/packaged_startup_check.h"
#include "desktop/shell/desktop_preferences.h"
#include "desktop/shell/diagnostic_trace.h"
#include "desktop/shell/handoff.h"
#include "desktop/shell/single_instance.h"
#include "desktop/shell/startup_options.h"
#include "internal/platform/named_lock.h"
#include "internal/platform/ready_event.h"

#include <QApplication>
#include <QFileInfo>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sys/stat.h>

namespace desktop {

namespace {

// kOwnerPanelWait bounds the wait for the owner panel frame. kReplacementDeadline bounds the whole
// replacement loop in becomePrimary, counted from just after the diagnostics are made. kRetryWait
// is the longest wait for the old instance's lock between two tries.
constexpr std::chrono::seconds kOwnerPanelWait {4};
constexpr std::chrono::seconds kReplacementDeadline {35};
constexpr std::chrono::milliseconds kRetryWait {100};

// The one program's diagnostics for the terminate handler, which cannot be handed anything.
std::atomic<DiagnosticTrace *> g_terminateDiagnostics {nullptr};

// Installed by Main only after the diagnostics are stored in the global. Until then, or after the
// destructor clears it, an unhandled exception only aborts and writes no record.
[[noreturn]] void onTerminate()
{
    if (DiagnosticTrace *diagnostics = g_terminateDiagnostics.load())
        diagnostics->Failure("app", "unhandled", Failure(FailureKind::Other, "unhandled failure"));
    std::abort();
}

constexpr const char kUsage[]
    = "Usage: HalcyraRemote --server <origin> [--background]\n"
      "\n"
      "  --server <origin>        the account server, e.g. https://remote.example (required)\n"
      "  --background             start in the tray, without showing the main window\n"
      "  --startup-check <file>   check that the installed application starts, write the\n"
      "                           report to <file> and exit\n"
      "  --diagnostics-check      write a test failure into the sealed log and exit\n"
      "  --help, -h               print this text and exit\n"
      "\n"
      "The service, the launcher and updates start it with --owner-panel,\n"
      "--launcher-handoff-event <name>, --apply-update, --show-after-update and\n"
      "--handoff-relaunch.\n";

bool asksForHelp(const std::vector<std::string> &args)
{
    if (!args.empty() && args.front() == "--handoff-relaunch")
        return false;
    for (const std::string &arg : args) {
        if (arg == "--help" || arg == "-h")
            return true;
    }
    return false;
}

// Returns kExitNormal so that Main can return the result directly.
int printUsage()
{
    std::fputs(kUsage, stdout);
    return kExitNormal;
}

} // namespace

Program::~Program()
{
    DiagnosticTrace *ours = m_diagnostics.get();
    // compare_exchange_strong clears the global only if it still holds this Program's trace, so a
    // pointer stored by another Program is left in place. On a mismatch it only overwrites the
    // local copy.
    g_terminateDiagnostics.compare_exchange_strong(ours, nullptr);
}

DiagnosticTrace::Options Program::diagnosticsOptions(bool automatic) const
{
    DiagnosticTrace::Options options;
    // With the start-up check on, the log goes to the check's folder, beside the report, and the
    // usual data folder is never created.
    options.folder = m_startupCheck.DiagnosticsFolder();
    options.automatic.enabled = automatic && !m_startupCheck.On();
    // Before the server is known this is an empty string.
    options.automatic.server = m_server.value_or(std::string());
    return options;
}

int Program::runSelfTest()
{
    m_diagnostics = std::make_unique<DiagnosticTrace>(diagnosticsOptions(false));
    m_diagnostics->Record("app", "self-test", "");
    m_diagnostics->Failure("self-test", "exception",
        Failure(FailureKind::Other, "Synthetic diagnostic self-test").At("Program.runSelfTest"));
    // The snapshot's result is ignored; success is judged only by the sealed log file existing
    // afterwards.
    static_cast<void>(m_diagnostics->Snapshot(false, false, false));
    struct stat st
    {
    };
    const std::string log = m_diagnostics->DirectoryPath() + "/tester.zrlog";
    // A missing tester.zrlog, for example when a file stands where the data folder should be,
    // gives kExitNoSealedLog.
    return ::stat(log.c_str(), &st) == 0 ? kExitNormal : kExitNoSealedLog;
}

void Program::NotifyReplacement() const
{
    // Only an event of the launcher's own kind is set; anything else is ignored.
    static constexpr std::string_view kPrefix = "Local\\HalcyraRemote-Launch-";
    if (!m_launcherHandoffEvent || m_launcherHandoffEvent->rfind(kPrefix, 0) != 0)
        return;
    // Strips only "Local\\", so "Local\\HalcyraRemote-Launch-7" sets the event
    // "HalcyraRemote-Launch-7". Whether Set succeeds is ignored.
    const std::string name = m_launcherHandoffEvent->substr(std::string_view("Local\\").size());
    static_cast<void>(platform::ReadyEvent::Set(name));
}

// Start-up failures are never shown in a window; one line on standard error helps whoever
// started the program by hand.
int Program::fatal(Failure failure)
{
    std::fprintf(stderr, "HalcyraRemote: %s\n", failure.Message().c_str());
    // Dereferences m_diagnostics without a check. Both paths into fatal run only after Main has
    // made the trace.
    m_diagnostics->Failure("app", "fatal", failure.At("Program.Main"));
    return kExitAbnormal;
}

int Program::startupFailed(Failure failure)
{
    // In the check, the failure's type name goes into the report with its own status, and nothing
    // is printed or logged.
    if (m_startupCheck.On()) {
        m_startupCheck.Write(false, "startup-failed", failure.QualifiedTypeName());
        return kExitStartupCheckFailed;
    }
    return fatal(std::move(failure));
}

int Program::Main(int argc, char **argv)
{
    // argv[0] is left out, so args holds only the options.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (asksForHelp(args))
        return printUsage();

    // An error from the helper is logged in a trace with default options, yet the run still ends
    // normally. A true result means this run was the helper and is done; false means a normal
    // start.
    auto helper = Handoff::RunHelper(args);
    if (!helper) {
        // Before the start-up values: the log in its usual folder, no automatic records.
        DiagnosticTrace(DiagnosticTrace::Options {})
            .Failure("app", "replacement-helper-failed", helper.error().At("Program.Main"));
        return kExitNormal;
    }
    if (*helper)
        return kExitNormal;

    auto configured = PackagedStartupCheck::Configure(args);
    // This runs before any diagnostics exist, so the failure reaches only standard error and no
    // log is made.
    if (!configured) {
        std::fprintf(stderr, "HalcyraRemote: %s\n", configured.error().Message().c_str());
        return kExitAbnormal;
    }
    m_startupCheck = std::move(*configured);
    const StartupOptions options = ParseStartupOptions(args);
    m_launcherHandoffEvent = options.launcherHandoffEvent;

    // The self-test comes before the start values, so it needs no --server and never makes
    // automatic records.
    if (options.diagnosticsCheck)
        return runSelfTest();

    if (auto ended = takeStartValues(options))
        return *ended;

    m_diagnostics = std::make_unique<DiagnosticTrace>(diagnosticsOptions(true));
    // RecordingTo returns a new check value that records into the trace. It replaces the one
    // copied later into App::Options.
    m_startupCheck = m_startupCheck.RecordingTo(m_diagnostics.get());
    // Stored before the handler is installed, so the handler never runs while this pointer is
    // still unset.
    g_terminateDiagnostics.store(m_diagnostics.get());
    std::set_terminate(onTerminate);

    // From here on every failure goes to the fatal handler.
    const auto deadline = std::chrono::steady_clock::now() + kReplacementDeadline;
    // An unset and an empty origin are both rejected; --server given as the last argument also
    // ends up here with an "app"/"fatal" record.
    if (!m_server || m_server->empty())
        return startupFailed(Failure(FailureKind::Argument, "server origin required (--server)"));

    std::unique_ptr<SingleInstance> instance;
    if (auto ended = becomePrimary(instance, deadline))
        return *ended;

    const int status = runApplication(argc, argv, instance.get());
    // The instance is released as soon as the event loop has returned, ahead of the Program's
    // other members.
    instance.reset();
    return status;
}

std::optional<int> Program::takeStartValues(const StartupOptions &options)
{
    // applyUpdate always comes from the command line. In owner-panel mode, server and background
    // come only from the frame, and any --server is ignored.
    m_applyUpdate = options.applyUpdate;
    if (!options.ownerPanel) {
        m_server = options.server;
        m_background = options.background;
        return std::nullopt;
    }
    // Reads the frame from descriptor 0 within kOwnerPanelWait.
    auto start = ReadOwnerPanelFrame(0, kOwnerPanelWait);
    if (!start) {
        // No trace exists yet, so this failure is only printed; a closed input leaves no log.
        std::fprintf(
            stderr, "HalcyraRemote: no owner panel frame: %s\n", start.error().Message().c_str());
        return kExitAbnormal;
    }
    m_server = start->server;
    m_ownerUrl = start->ownerUrl;
    m_background = start->background;
    return std::nullopt;
}

// Each pass makes a new SingleInstance and keeps it only if it is primary. Against a running
// instance of the same build, or in a background start, the run ends normally. A different build
// is asked to give way until the deadline. Only the peer unavailable, changed or exited failures
// lead to another pass; any other failure ends the start. The gate is released when this function
// returns, on every path.
std::optional<int> Program::becomePrimary(
    std::unique_ptr<SingleInstance> &instance, std::chrono::steady_clock::time_point deadline)
{
    // The launch gate is held only during the instance check.
    auto gate = Handoff::LaunchGate::Acquire(*m_server);
    if (!gate)
        return startupFailed(gate.error());
    for (;;) {
        instance = std::make_unique<SingleInstance>(
            *m_server, !m_background, [this] { NotifyReplacement(); });
        if (instance->IsPrimary())
            break;
        if (!instance->DifferentBuild() || m_background) {
            // The running one was asked to show itself unless this is a background start.
            m_startupCheck.Write(true, "existing-instance");
            return kExitNormal;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return startupFailed(HandoffFailure(handoff_codes::kTimedOut));
        auto replaced = instance->ReplaceRunning();
        if (!replaced) {
            const Failure &failure = replaced.error();
            if (!HasCode(failure, handoff_codes::kPeerUnavailable)
                && !HasCode(failure, handoff_codes::kPeerChanged)
                && !HasCode(failure, handoff_codes::kPeerExited))
                return startupFailed(failure);
            // Before trying again, give the running instance a moment to finish going:
            // the wait ends early once its instance lock is free.
            const std::string name = instance->Name();
            // The object is dropped before the lock is taken by name. The lock is released again
            // at once: it serves only as a wait of at most kRetryWait.
            instance.reset();
            static_cast<void>(platform::NamedLock::Acquire(name, kRetryWait));
            continue;
        }
        // After a successful replacement, the next pass builds a fresh SingleInstance that tries
        // to become primary.
        instance.reset();
    }
    return std::nullopt;
}

int Program::runApplication(int argc, char **argv, SingleInstance *instance)
{
    // Constructed before App in the same scope, so it outlives App, which is destroyed first.
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("HalcyraRemote"));
    App::Options appOptions;
    appOptions.window.normalStartup = !m_startupCheck.On();
    appOptions.window.server = *m_server;
    appOptions.window.background = m_background;
    // Empty unless the start came from an owner panel frame.
    appOptions.window.ownerUrl = m_ownerUrl.value_or("");
    appOptions.window.applyUpdate = m_applyUpdate;
    appOptions.startupCheck = m_startupCheck;
    appOptions.instance = instance;
    appOptions.diagnostics = m_diagnostics.get();
    App app(std::move(appOptions));
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    return application.exec();
}

} // namespace desktop
