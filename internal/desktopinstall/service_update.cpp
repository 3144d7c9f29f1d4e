/*
 * Carries out a root-run update of the installed service from a downloaded payload, and undoes it
 * when it fails. InstallServiceUpdate checks the process and the idle worker and snapshots the
 * installation beside the state folder. installServiceRelease then checks and stages the payload
 * and runs its script. verifyUpdatedService polls the worker until it reports the new version,
 * build and the same device. Any failure after the snapshot goes to restoreInstallation, which
 * stops the service, copies the snapshot back, deletes what the release added and restarts it.
 * Waits use the context's clock, and null or empty context members fall back to the system's
 * objects.
 */
#include "internal/desktopinstall/service_update.h"

#include "internal/agent/client_tls.h"
#include "internal/base/atomic_file.h"
#include "internal/base/build_info.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/origin.h"
#include "internal/base/secure_bytes.h"
#include "internal/clientdiag/event.h"
#include "internal/clientdiag/queue.h"
#include "internal/clientdiag/upload.h"
#include "internal/desktopinstall/elevation.h"
#include "internal/desktopinstall/existing_install.h"
#include "internal/desktopinstall/install.h"
#include "internal/desktopinstall/installed.h"
#include "internal/desktopinstall/regular_file.h"
#include "internal/identity/identity.h"
#include "internal/net/http_client.h"
#include "internal/platform/console_sessions.h"
#include "internal/platform/folders.h"
#include "internal/platform/identity.h"
#include "internal/platform/service_manager.h"
#include "internal/winagent/config.h"
#include "internal/winagent/protected_path.h"

#include <QCoro/QCoroProcess>
#include <QDeadlineTimer>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <vector>

namespace desktopinstall {

namespace fs = std::filesystem;

namespace {

// A null context.process means the real system identity; tests pass a fake so the root check can
// be driven either way.
platform::Identity &processOf(const UpdateContext &context)
{
    return context.process ? *context.process : platform::SystemIdentity();
}

// A null manager means the system's service manager, so stop and start reach the real unit unless
// a test supplies one.
platform::ServiceManager &managerOf(const UpdateContext &context)
{
    return context.manager ? *context.manager : platform::SystemServiceManager();
}

// Every wait and deadline in this file reads this clock, which lets a fake clock run the 25 s
// limits instantly.
base::Clock &clockOf(const UpdateContext &context)
{
    return context.clock ? *context.clock : base::SystemClock();
}

// An empty context.version stands for this installer's own version text, which the new worker must
// report back.
std::string versionOf(const UpdateContext &context)
{
    return context.version.empty() ? std::string(base::VersionText()) : context.version;
}

// Same fallback for the build; recordServiceFailure also parses this text as a number.
std::string buildOf(const UpdateContext &context)
{
    return context.build.empty() ? std::string(base::BuildText()) : context.build;
}

// Sends one command to the worker and returns its answer.
QCoro::Task<winagent::CallResult> askWorker(const UpdateContext &context, std::string command)
{
    // A test hook replaces the whole IPC path when set.
    if (context.worker)
        return context.worker(std::move(command));
    // Otherwise the command goes to the worker of the session currently on the console, with the
    // context's clock (possibly null) passed on for its timeouts.
    const std::int64_t session = platform::SystemConsoleSessions().activeConsoleSession();
    winagent::IpcOptions options;
    options.clock = context.clock;
    return winagent::CallInSession(std::move(command), "", session, options);
}

// A root script finds its programs in the system's folders only, never through a caller's PATH.
constexpr const char *kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Wraps a cause into a Failure record tagged with the stage name, ready to return from a
// tl::expected function.
tl::unexpected<Failure> failAt(std::string_view stage, base::Error cause)
{
    return tl::unexpected(stageFailure(stage, std::move(cause)));
}

// The PREPARE checks, then the pinned payload check; the first failing check decides the error.
tl::expected<PayloadFiles, Failure> prepareRelease(
    const UpdateContext &context, const std::string &root, const std::string &server)
{
    if (!processOf(context).isSystem())
        return failAt("PREPARE", base::Error("SYSTEM required"));
    // The general server check runs first, so a malformed URL reports its own error before the
    // scheme is looked at.
    if (auto st = base::ValidateServer(server); !st)
        return failAt("PREPARE", st.error());
    if (!server.starts_with("https://"))
        return failAt("PREPARE", base::Error("HTTPS server required"));
    // The payload under root must match context.pin; its file list is what later steps stage and
    // verify.
    return verifyPayload(root, context.pin);
}

} // namespace

QCoro::Task<tl::expected<void, Failure>> runServiceInstall(
    UpdateContext context, std::string staging, std::string server, std::string certificateFile)
{
    // Refused before anything is started: the script installs system files and needs root.
    if (!processOf(context).isSystem())
        co_return failAt("LAUNCH", base::Error("SYSTEM required"));
    // The staging folder must pass the private check, since a root shell runs the script found
    // inside it.
    if (auto st = winagent::protectedPath(staging, true); !st)
        co_return failAt("LAUNCH", st.error());
    // The script path and result file are both inside staging, so the script runs only what was
    // staged and writes where the caller reads.
    QStringList arguments = {QString::fromStdString(staging + "/scripts/invoke-agent-install.sh"),
        "--server-url", QString::fromStdString(server), "--result-file",
        QString::fromStdString(staging + "/result.json"), "--service-update"};
    // The CA argument pair is added only for a staged certificate; without one the script gets
    // five arguments after its own path.
    if (!certificateFile.empty())
        arguments << "--ca-file" << QString::fromStdString(certificateFile);
    QProcess script;
    script.setProgram("/bin/sh");
    script.setArguments(arguments);
    script.setWorkingDirectory(QString::fromStdString(staging));
    // The rest of the environment is inherited; only PATH is replaced, e.g. extraPath "/x" gives
    // "/x:/usr/local/sbin:…:/bin".
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PATH",
        QString::fromStdString(
            context.extraPath.empty() ? kSystemPath : context.extraPath + ":" + kSystemPath));
    script.setProcessEnvironment(environment);
    // No input and no captured output: the script reports through result.json, and its standard
    // error goes to this process's.
    script.setStandardInputFile(QProcess::nullDevice());
    script.setStandardOutputFile(QProcess::nullDevice());
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start();
    // Waits without a timeout; a failure to start is the only launch error, and the script's
    // outcome is judged from its result file.
    if (!co_await qCoro(script).waitForStarted(-1))
        co_return failAt("LAUNCH", base::Error(script.errorString().toStdString()));
    co_await qCoro(script).waitForFinished(-1);
    // A crash or kill is passed on as exit code -1 rather than a meaningless exitCode().
    const std::int64_t exitCode
        = script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1;
    co_return readInstallationResult(staging, exitCode);
}

// Each step runs only while the previous ones succeeded, so the first failure is the one returned.
QCoro::Task<tl::expected<void, Failure>> installServiceRelease(
    UpdateContext context, std::string root, std::string server)
{
    auto files = prepareRelease(context, root, server);
    if (!files)
        co_return tl::unexpected(std::move(files.error()));
    // Reads the current installation's owner and certificate for this server; the update keeps
    // both.
    auto owner = readExistingInstallation(server, {}, /*serviceUpdate=*/true);
    if (!owner)
        co_return tl::unexpected(std::move(owner.error()));

    auto staging = stagePayload(root, context.pin, *files);
    if (!staging)
        co_return tl::unexpected(std::move(staging.error()));
    // Declared after staging exists, so the staging folder is removed on every return below,
    // success or failure.
    const FolderGuard removeStaging(*staging);
    tl::expected<void, Failure> result = stagePathList(*staging, *files);
    // The script keeps the owner this process has read and checked.
    if (result)
        result = stageOwner(*staging, owner->ownerSid);
    std::string certificateFile;
    // Only an installation that has a certificate gets one staged; its staged path goes to the
    // script as --ca-file.
    if (result && owner->certificate) {
        if (auto staged = stageCertificate(*staging, *owner->certificate); !staged)
            result = tl::unexpected(std::move(staged.error()));
        else
            certificateFile = std::move(*staged);
    }
    if (result)
        result = co_await runServiceInstall(context, *staging, server, certificateFile);
    if (result) {
        // After the script reports success, the installed files are compared with the checked
        // payload list.
        if (auto st = verifyInstalledPayload(*files, installationFolder()); !st)
            result = failAt("VERIFY", st.error());
    }
    co_return result;
}

// Polls the worker until the new release answers as expected or the time runs out.
QCoro::Task<base::Status> verifyUpdatedService(UpdateContext context, std::string deviceId)
{
    base::Clock &clock = clockOf(context);
    const std::string version = versionOf(context);
    const std::string build = buildOf(context);
    // The deadline is fixed once, so the time spent in each call counts against the 25 s.
    const auto deadline = clock.steadyNow() + kUpdateVerifyLimit;
    for (;;) {
        const winagent::CallResult answer = co_await askWorker(context, "status");
        // answer.error tests true for a call that succeeded (a failed call tests false), and the
        // reply must match version, build and deviceId.
        if (answer.error && answer.status.version == version && answer.status.build == build
            && answer.status.id == deviceId)
            co_return base::Status();
        // Stops when one more pause would pass the deadline: with 300 ms pauses on a fake clock
        // the last ask is at 24.9 s, 84 asks in all.
        if (clock.steadyNow() + kUpdateVerifyPause > deadline)
            break;
        co_await clock.sleep(kUpdateVerifyPause);
    }
    co_return base::fail(kVerificationFailedText);
}

namespace {

// Stops the service and waits until it has stopped, asking every 200 ms: its programs must be
// gone before their files are put back.
QCoro::Task<base::Status> stopForRollback(const UpdateContext &context)
{
    platform::ServiceManager &manager = managerOf(context);
    base::Clock &clock = clockOf(context);
    // The status is read before any request so an already stopped service needs no stop.
    auto status = manager.status(platform::kAgentUnit);
    if (!status)
        co_return base::fail(status.error());
    if (status->stopped())
        co_return base::Status();
    // A stop is requested only for a running service; any other not-stopped state is just waited
    // out.
    if (status->running) {
        if (auto sent = manager.requestStop(platform::kAgentUnit); !sent)
            co_return sent;
    }
    const auto deadline = clock.steadyNow() + kRollbackStopLimit;
    // The first pass uses the status read before the request, so the loop sleeps at least once; a
    // stop that never finishes fails after 25 s, at 125 pauses of 200 ms.
    while (!status->stopped()) {
        if (clock.steadyNow() >= deadline)
            co_return base::fail(kStopForRollbackText);
        co_await clock.sleep(kRollbackStopPause);
        status = manager.status(platform::kAgentUnit);
        if (!status)
            co_return base::fail(status.error());
    }
    co_return base::Status();
}

// Copies one file back, trying again while it is busy; then gives it the installed mode.
QCoro::Task<base::Status> restoreFile(
    const UpdateContext &context, std::string source, std::string target)
{
    base::Clock &clock = clockOf(context);
    struct stat st
    {
    };
    // lstat does not follow a link, so a link at the target is checked itself; an existing target
    // must pass the shared check before it is overwritten.
    if (::lstat(target.c_str(), &st) == 0) {
        if (auto checked = winagent::protectedPath(target, false); !checked)
            co_return checked;
    } else if (errno != ENOENT) {
        co_return base::fail(base::Error::fileOperation("stat", target, errno));
    }
    // Retries every 150 ms while another try still fits the 5 s window: tries at 0, 0.15 … 4.85
    // and 5.0 s.
    const auto deadline = clock.steadyNow() + kRestoreRetryLimit;
    base::Status copied = copyUpdateFile(source, target);
    while (!copied && clock.steadyNow() + kRestoreRetryPause <= deadline) {
        co_await clock.sleep(kRestoreRetryPause);
        copied = copyUpdateFile(source, target);
    }
    if (!copied)
        co_return copied;
    // The copy is owner-only; the installation is readable by all, as its setup made it.
    if (::lstat(source.c_str(), &st) != 0)
        co_return base::fail(base::Error::fileOperation("stat", source, errno));
    // The target's mode follows only the source's owner execute bit: a 0700 snapshot file comes
    // back 0755, a 0600 one 0644.
    const mode_t mode = (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644;
    if (::chmod(target.c_str(), mode) != 0)
        co_return base::fail(base::Error::fileOperation("chmod", target, errno));
    co_return base::Status();
}

// Walks the snapshot and recreates each entry at the same relative place under folder.
QCoro::Task<base::Status> copySnapshotBack(
    const UpdateContext &context, const std::string &folder, const std::string &snapshot)
{
    std::error_code ec;
    // directory_options::none does not descend into linked folders; errors land in ec instead of
    // throwing.
    fs::recursive_directory_iterator it(snapshot, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        // Every snapshot entry, not just its root, must pass the private check before it is read.
        if (auto checked = winagent::protectedPath(entry.string(), true); !checked)
            co_return checked;
        // E.g. snapshot "/s", entry "/s/engine/a" and folder "/opt/X" give target
        // "/opt/X/engine/a".
        const fs::path target = fs::path(folder) / entry.lexically_relative(snapshot);
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            // Folders come before their contents in the walk, so a parent exists before its files
            // are restored; an existing folder is fine.
            if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
                co_return base::fail(base::Error::fileOperation("create", target, errno));
            continue;
        }
        if (auto restored = co_await restoreFile(context, entry.string(), target.string());
            !restored)
            co_return restored;
    }
    // A walk error stops the loop and is reported here, after any files already restored.
    if (ec)
        co_return base::fail(base::Error::fileOperation("read", snapshot, ec.value()));
    co_return base::Status();
}

// Deletes the installed files that the snapshot does not have.
base::Status removeAddedFiles(const std::string &folder, const std::string &snapshot)
{
    // Collected first and deleted after the walk, so unlinking never disturbs the iterator.
    std::vector<fs::path> added;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        if (auto checked = winagent::protectedPath(entry.string(), false); !checked)
            return checked;
        // Folders are not candidates: only files and links are compared and removed, and folders
        // are left in place.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            continue;
        const fs::path kept = fs::path(snapshot) / entry.lexically_relative(folder);
        struct stat st
        {
        };
        // Any lstat failure on the snapshot counterpart counts the installed path as added.
        if (::lstat(kept.c_str(), &st) != 0)
            added.push_back(entry);
    }
    if (ec)
        return base::fail(base::Error::fileOperation("read", folder, ec.value()));
    for (const fs::path &file : added) {
        // A file already gone is not an error.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return base::fail(base::Error::fileOperation("remove", file, errno));
    }
    return {};
}

} // namespace

// All checks happen before the service is stopped, so a refused restore leaves the service
// untouched.
QCoro::Task<base::Status> restoreInstallation(
    UpdateContext context, std::string folder, std::string snapshot)
{
    if (!processOf(context).isSystem())
        co_return base::fail("SYSTEM required");
    if (auto checked = winagent::protectedPath(folder, false); !checked)
        co_return checked;
    if (auto checked = winagent::protectedPath(snapshot, true); !checked)
        co_return checked;
    // The programs must be stopped before their files are overwritten, then files added by the
    // release removed, and only then the service started.
    if (auto stopped = co_await stopForRollback(context); !stopped)
        co_return stopped;
    if (auto copied = co_await copySnapshotBack(context, folder, snapshot); !copied)
        co_return copied;
    if (auto removed = removeAddedFiles(folder, snapshot); !removed)
        co_return removed;
    co_return managerOf(context).start(platform::kAgentUnit);
}

QCoro::Task<UpdateResult> InstallServiceUpdate(UpdateContext context, std::string root)
{
    // A failure with no installer record: used for refusals before the snapshot and for a failed
    // rollback.
    auto plain = [](base::Error error) {
        return tl::unexpected(UpdateFailure {std::nullopt, std::move(error)});
    };
    if (!processOf(context).isSystem())
        co_return plain(base::Error("SYSTEM required"));
    const std::string folder = installationFolder();
    winagent::Config config;
    // The configuration supplies the server, the state folder that places the snapshot, and the CA
    // file.
    if (auto loaded = winagent::LoadConfig(folder + "/" + winagent::kConfigFileName, config);
        !loaded)
        co_return plain(loaded.error());
    if (auto checked = winagent::protectedPath(root, true); !checked)
        co_return plain(checked.error());
    // Never while someone is connected: the update restarts the service under them.
    const winagent::CallResult idle = co_await askWorker(context, "status");
    // Refused when the call failed, a controller is connected, or the worker reports no device id;
    // the id is kept to confirm the new worker is the same device.
    if (!idle.error || idle.status.connected || idle.status.id.empty())
        co_return plain(base::Error(kIdleOwnerText));
    const std::string deviceId = idle.status.id;

    // The snapshot goes under the state folder's parent, e.g. state "/var/lib/A/state" puts it in
    // "/var/lib/A".
    auto snapshot = snapshotInstallation(
        processOf(context), folder, fs::path(config.stateDir).parent_path().string());
    if (!snapshot)
        co_return plain(snapshot.error());
    // Kept only when the installation could not be put back from it.
    FolderGuard removeSnapshot(*snapshot);

    // A verification failure is turned into a VERIFY record so both kinds of failure take the same
    // rollback path.
    auto installed = co_await installServiceRelease(context, root, config.server);
    if (installed) {
        if (auto verified = co_await verifyUpdatedService(context, deviceId); !verified)
            installed = failAt("VERIFY", verified.error());
    }
    if (!installed) {
        // Rollback runs only after a failure; if it also fails, releasing the guard keeps the
        // snapshot and the error wraps the rollback's cause.
        if (auto restored = co_await restoreInstallation(context, folder, *snapshot); !restored) {
            removeSnapshot.release();
            co_return plain(base::Error::wrap(kRollbackRepairText, restored.error()));
        }
    }
    // A rolled-back failure still reports the installation's record, with an empty plain error.
    if (!installed)
        co_return tl::unexpected(UpdateFailure {std::move(installed.error()), base::Error()});
    co_return UpdateResult();
}

QCoro::Task<> recordServiceFailure(UpdateContext context, UpdateFailure failure)
{
    winagent::Config config;
    // Without a readable configuration there is no state folder, so nothing is recorded.
    if (!winagent::LoadConfig(installationFolder() + "/" + winagent::kConfigFileName, config))
        co_return;
    const Failure record
        = failure.record ? *failure.record : stageFailure("ROLLBACK", failure.error);
    std::int64_t build = 0;
    const std::string buildText = buildOf(context);
    // A build that is not a number leaves 0; "63" gives 63.
    std::from_chars(buildText.data(), buildText.data() + buildText.size(), build);
    clientdiag::Event event = clientdiag::New(
        "installer", "service-update", record.code, versionOf(context), build, clockOf(context));
    event.stage = record.stage;
    event.exitCode = record.exitCode;
    event.systemCode = record.systemCode;
    // The event is written to the queue before any network step, so it survives a failed upload.
    clientdiag::Queue queue(config.stateDir + "/diagnostics-auto", clockOf(context));
    queue.Record(event);

    auto device = identity::LoadIdentity(config.stateDir);
    if (!device)
        co_return;
    auto tls = agent::ClientTLS(config.caFile);
    if (!tls)
        co_return;
    net::HttpClient client;
    client.setDirectConnection();
    client.setTlsConfiguration(*tls);
    // One 8 s deadline is created here and shared by every upload call the flush makes.
    const QDeadlineTimer deadline(kFailureUploadLimit);
    std::string deviceId = device->deviceId;
    std::string secret = device->secret;
    clientdiag::UploadFunction upload
        = [&](base::CancellationToken cancel, std::vector<clientdiag::Event> events) {
              return clientdiag::UploadHost(
                  cancel, deadline, client, config.server, deviceId, secret, std::move(events));
          };
    // What the server does not take waits for the service's own uploads.
    (void)co_await queue.Flush(base::CancellationToken(), upload);
    // The copied secret is wiped once the flush has finished with it.
    base::wipe(secret);
}

QCoro::Task<int> RunServiceUpdate(UpdateContext context, std::string root)
{
    UpdateResult updated = co_await InstallServiceUpdate(context, std::move(root));
    if (updated)
        co_return 0;
    const UpdateFailure &failure = updated.error();
    // The first line names the failure's code, or the plain error's text.
    std::cerr << "halcyra-install: service update failed: " << failure.text();
    if (failure.record)
        std::cerr << " (" << failure.record->stage << ", exit code " << failure.record->exitCode
                  << ")";
    // The cause is added only when it says something the first line does not, e.g. a plain "SYSTEM
    // required" prints once.
    const base::Error &why = failure.record ? failure.record->cause : failure.error;
    if (!why.text().empty() && why.text() != failure.text())
        std::cerr << ": " << why.describe();
    std::cerr << "\n";
    // Recording happens after the message, since the failure is moved into it.
    co_await recordServiceFailure(context, std::move(updated.error()));
    co_return 1;
}

} // namespace desktopinstall
