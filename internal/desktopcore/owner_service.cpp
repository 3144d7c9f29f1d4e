/*
 * Drives the installed agent service on behalf of its owner's desktop core. hostAction routes quit
 * to a stop-and-wait through the service manager, start to a start followed by status polling over
 * the control pipe, and a fixed set of names straight to the pipe. desktopUILease asks for a
 * status, and only when it allows managing does it take the per-session lease file and end an old
 * panel process. monitorOwnerService polls the pipe each period and drives the session bar, the
 * published chat address and the chat window through a shared Monitor. Each collaborator comes
 * from ServiceControlOptions and falls back to the system's when unset.
 */
#include "internal/desktopcore/owner_service.h"

#include "internal/base/clock.h"
#include "internal/platform/folders.h"
#include "internal/platform/identity.h"
#include "internal/platform/owner_ui_lease.h"
#include "internal/platform/process_facts.h"
#include "internal/platform/service_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace desktopcore {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// The names passed on to the service's control as they stand.
constexpr std::array<std::string_view, 11> kForwarded
    = {"name", "pause", "resume", "password", "autostart", "disconnect", "update-start",
        "password-mode", "pointer-remote", "password-random", "password-remove"};

// An injected call wins; otherwise each call goes to winagent::Call with command and argument
// moved through unchanged.
ServiceCall callOf(const ServiceControlOptions &options)
{
    if (options.call)
        return options.call;
    return [](std::string command, std::string argument) {
        return winagent::Call(std::move(command), std::move(argument));
    };
}

// The manager, clock and identity getters each return a reference to either the injected object or
// the system one, so callers never handle a null.
platform::ServiceManager &managerOf(const ServiceControlOptions &options)
{
    return options.manager ? *options.manager : platform::SystemServiceManager();
}

base::Clock &clockOf(const ServiceControlOptions &options)
{
    return options.clock ? *options.clock : base::SystemClock();
}

platform::Identity &identityOf(const ServiceControlOptions &options)
{
    return options.identity ? *options.identity : platform::SystemIdentity();
}

// With programFolder "/tmp/x/opt" this yields "/tmp/x/opt/" plus the fixed service folder name.
// RetireLegacyPanel compares panel images against that folder.
std::string serviceFolderOf(const ServiceControlOptions &options)
{
    const std::string programs
        = options.programFolder.empty() ? platform::programFilesDir() : options.programFolder;
    return programs + "/TovrinAgent";
}

bool isSystemError(const base::Error &error, int code)
{
    return error.kind() == base::ErrorKind::System && error.systemCode() == code;
}

// Starts the stopped service and asks for its status until one comes.
QCoro::Task<ServiceActionAnswer> startAndAsk(const ServiceControlOptions &options)
{
    const ServiceCall call = callOf(options);
    // startOwnService reports success for a running or stopping unit without starting it, so
    // polling below still happens for those. Only a status or start failure ends here, wrapped as
    // EXISTING_SERVICE_UNAVAILABLE.
    if (auto started = startOwnService(managerOf(options)); !started)
        co_return ServiceActionAnswer {
            base::fail(base::Error::publicFailure("EXISTING_SERVICE_UNAVAILABLE", started.error())),
            std::nullopt};
    base::Clock &clock = clockOf(options);
    base::Error last("no status");
    // Every status call but the first is preceded by a pause. With 12 tries and 200 ms pauses, the
    // function waits at least 11 × 200 ms = 2.2 s on the clock before giving up.
    for (int attempt = 0; attempt < kStartStatusTries; ++attempt) {
        if (attempt > 0)
            co_await clock.sleep(kStartStatusPause);
        winagent::CallResult reply = co_await call("status", "");
        // A truthy reply.error marks a successful exchange, and the first such reply is the
        // answer. Each failure replaces last, so the error reported is that of the final try.
        if (reply.error)
            co_return ServiceActionAnswer {statusValue(reply.status), std::nullopt};
        last = reply.error.error();
    }
    co_return ServiceActionAnswer {
        base::fail(base::Error::publicFailure("EXISTING_SERVICE_UNAVAILABLE", last)), std::nullopt};
}

} // namespace

Value statusValue(const winagent::Status &status)
{
    // The status goes through its wire encoding and is parsed back, so the object holds exactly
    // the encoded fields. A parse failure gives an empty object rather than an error.
    auto value = base::json::Parse(winagent::encodeStatus(status));
    return value ? *value : Value::object();
}

QCoro::Task<ServiceActionAnswer> hostAction(
    const ServiceControlOptions &options, std::string name, std::string value)
{
    // Names match exactly and case-sensitively. quit and start are handled here; anything else
    // must be in kForwarded, or nothing is sent.
    if (name == "quit") {
        base::Status stopped = co_await StopServiceForOwner(managerOf(options), clockOf(options));
        if (!stopped)
            co_return ServiceActionAnswer {base::fail(stopped.error()), std::nullopt};
        // quit answers true only after StopServiceForOwner has seen the unit stopped, not merely
        // no longer running.
        co_return ServiceActionAnswer {Value(true), std::nullopt};
    }
    if (name == "start")
        co_return co_await startAndAsk(options);
    if (std::find(kForwarded.begin(), kForwarded.end(), name) == kForwarded.end())
        co_return ServiceActionAnswer {base::fail("INVALID_COMMAND"), std::nullopt};
    // value travels as the command's argument. The reply's status is converted whether or not the
    // exchange succeeded, so a failed call still returns a status beside its error, empty when no
    // reply arrived.
    winagent::CallResult reply = co_await callOf(options)(name, value);
    Value status = statusValue(reply.status);
    if (!reply.error)
        co_return ServiceActionAnswer {base::fail(reply.error.error()), std::move(status)};
    co_return ServiceActionAnswer {std::move(status), std::nullopt};
}

base::Status startOwnService(platform::ServiceManager &manager)
{
    auto status = manager.status(platform::kAgentUnit);
    if (!status)
        return base::fail(status.error());
    // A unit still stopping is not started again: only a stopped one is.
    if (!status->stopped())
        return {};
    return manager.start(platform::kAgentUnit);
}

QCoro::Task<base::Status> StopServiceForOwner(platform::ServiceManager &manager, base::Clock &clock)
{
    auto status = manager.status(platform::kAgentUnit);
    if (!status)
        co_return base::fail(status.error());
    // A unit that is already stopped answers at once and gets no request.
    if (status->stopped())
        co_return base::Status {};
    // A unit already stopping is only waited for; no second stop is sent.
    if (!status->stopping) {
        if (auto asked = manager.requestStop(platform::kAgentUnit); !asked)
            co_return asked;
    }
    // The deadline is taken after the stop request. Each loop sleeps first and then reads the
    // status, so 100 ms polls under a 10 s limit give about a hundred reads before "service did
    // not stop". A status error ends the wait immediately.
    const auto deadline = clock.steadyNow() + kStopLimit;
    while (clock.steadyNow() < deadline) {
        co_await clock.sleep(kStopPollPeriod);
        status = manager.status(platform::kAgentUnit);
        if (!status)
            co_return base::fail(status.error());
        if (status->stopped())
            co_return base::Status {};
    }
    co_return base::fail("service did not stop");
}

QCoro::Task<base::Result<std::optional<std::function<void()>>>> desktopUILease(
    const ServiceControlOptions &options, const StatusSource &status)
{
    using Answer = base::Result<std::optional<std::function<void()>>>;
    // Starts as a success so the branch below decides the result; a supplied StatusSource replaces
    // the pipe call.
    base::Result<Value> reply = Value();
    if (status) {
        reply = co_await status();
    } else {
        winagent::CallResult result = co_await callOf(options)("status", "");
        reply = result.error ? base::Result<Value>(statusValue(result.status))
                             : base::Result<Value>(base::fail(result.error.error()));
    }
    // A failed status, a non-object reply, or a manage flag that is missing or false all mean no
    // lease. That is a success carrying nullopt, not an error.
    if (!reply || !reply->is_object() || !reply->value("manage", false))
        co_return Answer(std::nullopt);
    auto lease = AcquireDesktopUILease(options);
    if (!lease)
        co_return Answer(base::fail(lease.error()));
    // Ending the old panel failed, so the lease just taken is released again before the error is
    // returned.
    if (auto retired = RetireLegacyPanel(options); !retired) {
        (*lease)();
        co_return Answer(base::fail(retired.error()));
    }
    co_return Answer(std::move(*lease));
}

base::Result<std::function<void()>> AcquireDesktopUILease(const ServiceControlOptions &options)
{
    platform::Identity &identity = identityOf(options);
    // The service account and elevated processes are refused before any file is touched.
    if (identity.isSystem() || identity.isElevated())
        return base::fail("ordinary owner required");
    const std::string runFolder
        = options.runFolder.empty() ? platform::userRuntimeDir() : options.runFolder;
    const std::int64_t session = identity.currentSession();
    auto held = platform::OwnerUILease::Hold(runFolder, session);
    // Hold can fail outright or succeed with an empty holder when the lease cannot be claimed;
    // both are errors here.
    if (!held)
        return base::fail(held.error());
    if (!*held)
        return base::fail("cannot claim UI lease");
    // This shared pointer is the only holder. An early return below drops it and so lets the lease
    // go, just as the returned function does with reset.
    std::shared_ptr<platform::OwnerUILease> lease = std::move(*held);
    // The service only counts a lease whose file is the session user's.
    struct stat st
    {
    };
    const std::string path = platform::ownerUILeasePath(runFolder, session);
    // lstat examines the entry itself without following a symlink, so the owner checked is that of
    // the file in the run folder.
    if (::lstat(path.c_str(), &st) != 0)
        return base::fail(base::Error::fileOperation("stat", path, errno));
    if (st.st_uid != identity.currentUid())
        return base::fail("foreign UI lease");
    // The function holds its own copy of the pointer. The first call resets it; later calls find
    // nothing left to release.
    return std::function<void()>([lease]() mutable { lease.reset(); });
}

bool legacyPanelMatches(const std::string &imagePath, std::uint32_t processUid,
    std::uint32_t currentUid, std::int64_t processSession, std::int64_t currentSession,
    const std::string &serviceFolder)
{
    // An empty image path, another user or another session never matches.
    if (processSession != currentSession || processUid != currentUid || imagePath.empty())
        return false;
    // Both sides are lexically normalised, so "/opt/./S/../S/p" equals "/opt/S/p". The comparison
    // is exact and case-sensitive, and a panel in a subfolder of the service folder does not
    // match.
    const fs::path image = fs::path(imagePath).lexically_normal();
    const fs::path expected = (fs::path(serviceFolder) / kLegacyPanelName).lexically_normal();
    return image == expected;
}

base::Status RetireLegacyPanel(const ServiceControlOptions &options)
{
    const std::string folder = serviceFolderOf(options);
    std::error_code ec;
    // If the desktop application's file exists in the service folder, nothing is ended. The error
    // code keeps a failed check from throwing, and such a failure counts as the file being absent.
    if (fs::exists(folder + "/desktop/HalcyraRemote", ec))
        return {};
    platform::Identity &identity = identityOf(options);
    const std::uint32_t uid = identity.currentUid();
    const std::int64_t session = identity.currentSession();
    // Only processes named like the panel are examined. The first error in reading or ending one
    // returns at once, and the remaining processes are not visited.
    for (pid_t pid : platform::ProcessesNamed(kLegacyPanelName)) {
        auto facts = platform::ReadProcess(pid);
        // A process that ended meanwhile is no panel any more.
        if (!facts && isSystemError(facts.error(), ESRCH))
            continue;
        if (!facts)
            return base::fail(facts.error());
        if (!legacyPanelMatches(
                facts->executable, facts->uid, uid, facts->session, session, folder))
            continue;
        // The handle is opened with the start time read above. A process that has ended by now is
        // skipped, like one that ended before its facts were read.
        auto handle = platform::ProcessHandle::Open(pid, facts->started);
        if (!handle && isSystemError(handle.error(), ESRCH))
            continue;
        if (!handle)
            return base::fail(handle.error());
        if (auto killed = (*handle)->Kill(); !killed)
            return killed;
    }
    return {};
}

namespace {

// The monitor's state between ticks. The bar's disconnect may come after the monitor has
// ended; it then finds the monitor gone and sends nothing.
struct Monitor : std::enable_shared_from_this<Monitor>
{
    // The Monitor owns its copy of the options, so the overlay and chat callbacks stay valid for
    // the monitor's whole run.
    ServiceControlOptions options;
    ServiceCall call;
    base::CancellationToken context;
    // Set while a bar is shown and used as the shown flag in onStatus.
    std::function<void()> stopOverlay;
    // lastUrl and opened pair up: opened is the chat count already handed to ensureIncomingChat
    // for lastUrl.
    std::string lastUrl;
    std::uint64_t opened = 0;
    // Disconnects asked for by the bar, each one pipe call, awaited before the monitor ends.
    std::deque<QCoro::Task<>> disconnects;

    void publish(const std::string &url)
    {
        if (options.setChatURL)
            options.setChatURL(url);
    }
    void closeOverlay()
    {
        // std::exchange empties stopOverlay before calling it, so a repeated close does nothing.
        if (auto stop = std::exchange(stopOverlay, {}))
            stop();
    }
    void disconnect()
    {
        auto send = [](ServiceCall call) -> QCoro::Task<> {
            (void)co_await call("disconnect", ""); // the bar has no use for the reply
        };
        // The task is kept in the deque rather than dropped, so the monitor can await each send
        // before it returns.
        disconnects.push_back(send(call));
    }
    void showOverlay()
    {
        base::Result<std::function<void()>> shown = base::fail("no session overlay");
        if (options.show)
            shown = options.show(
                controllerlabel::Context {context, nullptr}, [weak = weak_from_this()] {
                    if (auto self = weak.lock())
                        self->disconnect();
                });
        if (shown)
            stopOverlay = std::move(*shown);
        else
            disconnect();
    }
    void onStatus(const winagent::Status &status)
    {
        if (status.connected && !stopOverlay)
            showOverlay();
        else if (!status.connected)
            closeOverlay();
        // The address is published on every status, including an empty one.
        publish(status.chatUrl);
        // Example: count 3 on address a opens the chat and records 3. Address b with count 1
        // resets opened to 0 and opens again. Going back to a with count 3 resets once more and
        // opens a third time.
        if (status.chatUrl != lastUrl) {
            lastUrl = status.chatUrl;
            opened = 0;
        }
        // opened advances only when ensureIncomingChat succeeds, so a failed open is retried on
        // the next status with the same count.
        if (!status.chatUrl.empty() && status.chatCount > opened && options.ensureIncomingChat
            && options.ensureIncomingChat(status.chatUrl))
            opened = status.chatCount;
    }
};

} // namespace

QCoro::Task<> monitorOwnerService(base::CancellationToken context, ServiceControlOptions options)
{
    // The Monitor lives in a shared_ptr so that the bar's weak pointer can tell when it is gone.
    auto shared = std::make_shared<Monitor>();
    Monitor &monitor = *shared;
    // The call is resolved before options is moved away, because callOf reads it.
    monitor.call = callOf(options);
    monitor.options = std::move(options);
    monitor.context = context;
    base::Clock &clock = clockOf(monitor.options);
    // lastStatus starts at the monitor's start, so a service that is silent from the beginning
    // counts as silent only after kMonitorSilence.
    auto lastStatus = clock.steadyNow();
    while (!context.isCanceled()) {
        winagent::CallResult reply = co_await monitor.call("status", "");
        // A status that arrives after cancellation is ignored, so nothing is shown while the
        // monitor is ending.
        if (context.isCanceled())
            break;
        if (reply.error) {
            lastStatus = clock.steadyNow();
            monitor.onStatus(reply.status);
        } else if (clock.steadyNow() - lastStatus > kMonitorSilence) {
            monitor.closeOverlay();
            monitor.publish("");
        }
        co_await clock.sleep(kMonitorPeriod, context);
    }
    // On the way out the bar is closed and an empty address is published. Then every queued
    // disconnect is awaited in the order it was asked for, so none outlives the monitor.
    monitor.closeOverlay();
    monitor.publish("");
    while (!monitor.disconnects.empty()) {
        QCoro::Task<> sent = std::move(monitor.disconnects.front());
        monitor.disconnects.pop_front();
        co_await std::move(sent);
    }
}

} // namespace desktopcore
