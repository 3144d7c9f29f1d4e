/*
 * Finds out whether the agent service unit exists, runs the bundled installer as a child process,
 * and asks the installed service for its status over the control pipe. installDesktop encodes the
 * request frame first, then starts the installer and writes the frame to its standard input. It
 * awaits the installer's exit while a cancellation callback can kill it through a pidfd held in a
 * shared InstallerKiller; the callback is removed and the pidfd closed before the output is
 * judged. hostStatus refuses the system identity, tries the injected or the pipe status call, and
 * only when that fails asks presence which error code to give.
 */
#include "internal/desktopcore/host_service.h"

#include "internal/base/native_frame.h"
#include "internal/desktopcore/portable.h"
#include "internal/desktopinstall/failure.h"
#include "internal/platform/identity.h"
#include "internal/platform/service_manager.h"
#include "internal/winagent/control_socket.h"
#include "internal/winagent/records.h"

#include <QCoro/QCoroProcess>
#include <QProcess>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace desktopcore {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// The installer's answer is one frame; anything beyond it is not read.
constexpr qint64 kMaxInstallerOutput = 4 + static_cast<qint64>(base::kMaxNativeFrame);

// Kills the installer when the core's context ends. The context may end on any thread, so the
// kill goes through a pidfd, which never reaches another process once the installer is gone.
struct InstallerKiller
{
    // Guards pidfd so a kill from the cancelling thread cannot overlap the close made on the
    // awaiting one.
    std::mutex mutex;
    // Stays -1 when pidfd_open fails, and is set back to -1 by close; both methods do nothing
    // while it is negative.
    int pidfd = -1;

    void kill()
    {
        std::lock_guard lock(mutex);
        if (pidfd >= 0)
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    }
    void close()
    {
        std::lock_guard lock(mutex);
        if (pidfd >= 0)
            ::close(std::exchange(pidfd, -1));
    }
};

} // namespace

base::Result<bool> queryServicePresence(platform::ServiceManager &manager)
{
    auto exists = manager.exists(platform::kAgentUnit);
    // Only this exact error text counts as having no service manager; any other failure is passed
    // on as an error.
    if (!exists && exists.error().text() == "system bus unavailable")
        return false;
    return exists;
}

std::string installerPath(const std::string &clientPath)
{
    // Two levels up from the client binary: /opt/app/engine/client gives /opt/app, so the result
    // is /opt/app/agent/halcyra-install.
    const fs::path application = fs::path(clientPath).parent_path().parent_path();
    return (application / "agent" / "halcyra-install").string();
}

QCoro::Task<base::Status> installDesktop(base::CancellationToken context, std::string server,
    std::string clientPath, std::string source, platform::Identity *identity)
{
    if (!ordinaryUser(identity))
        co_return base::fail("OWNER_USER_REQUIRED");
    // The frame is built before the installer is looked for, so an encoding failure is reported
    // even when no installer exists.
    base::StringWriter frame;
    if (auto written = base::WriteNative(frame, Value {{"server", server}, {"source", source}});
        !written)
        co_return base::fail(written.error());
    const std::string program = installerPath(clientPath);
    std::error_code ec;
    if (!fs::exists(program, ec))
        co_return base::fail("INSTALLER_UNAVAILABLE");

    QProcess process;
    process.setProgram(QString::fromStdString(program));
    // The installer's parent's parent is the application folder, and it becomes the working
    // directory.
    process.setWorkingDirectory(
        QString::fromStdString(fs::path(program).parent_path().parent_path().string()));
    process.setStandardErrorFile(QProcess::nullDevice());
    QByteArray output;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
        const QByteArray chunk = process.readAllStandardOutput();
        // Keeps at most kMaxInstallerOutput bytes in total. Once output is full the room left is
        // 0, so later chunks are dropped.
        output.append(chunk.left(std::max<qint64>(0, kMaxInstallerOutput - output.size())));
    });
    // Shared so that the cancellation callback holds its own reference to the killer.
    auto killer = std::make_shared<InstallerKiller>();
    process.start(QIODevice::ReadWrite);
    // The start itself is the fork and exec, over in moments; only the run is awaited.
    if (!process.waitForStarted(-1)) {
        // The file is checked again. If it still exists it could not be run, for example because
        // it is not executable, and that counts as not completed.
        co_return base::fail(base::Error::publicFailure(
            fs::exists(program, ec) ? "INSTALLATION_NOT_COMPLETED" : "INSTALLER_UNAVAILABLE",
            base::Error(process.errorString().toStdString())));
    }
    // If pidfd_open fails, pidfd stays negative and a cancellation cannot kill the installer.
    killer->pidfd
        = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process.processId()), 0));
    // Registered only after the pidfd is set. A cancellation now sends SIGKILL, which ends the
    // wait below with a crash exit.
    const auto callback = context.onCancel([killer] { killer->kill(); });
    // The whole frame is written and then the channel is closed, so the installer sees end of
    // input after exactly one frame.
    process.write(frame.data.data(), static_cast<qint64>(frame.data.size()));
    process.closeWriteChannel();
    // The installer may already have exited; in that case the wait is skipped.
    if (process.state() != QProcess::NotRunning)
        co_await qCoro(process).waitForFinished(-1);
    // Removed before the pidfd is closed, so a later cancellation no longer reaches the killer.
    context.removeCallback(callback);
    killer->close();
    // Output still buffered after the exit is appended under the same cap.
    const QByteArray rest = process.readAllStandardOutput();
    output.append(rest.left(std::max<qint64>(0, kMaxInstallerOutput - output.size())));
    // Exit code 0 succeeds whatever the output says. Any other end, including a kill, has its
    // output searched for a failure record.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        co_return base::Status {};
    if (auto failure = desktopinstall::failureOfInstallerOutput(
            std::string_view(output.constData(), static_cast<std::size_t>(output.size()))))
        co_return base::fail(desktopinstall::toError(*failure));
    co_return base::fail("INSTALLATION_NOT_COMPLETED");
}

QCoro::Task<base::Result<Value>> pipeStatus()
{
    winagent::CallResult reply = co_await winagent::Call("status", "");
    if (!reply.error)
        co_return base::Result<Value>(base::fail(reply.error.error()));
    // The reply's status is encoded and then parsed back to give a JSON value.
    auto status = base::json::Parse(winagent::encodeStatus(reply.status));
    if (!status)
        co_return base::Result<Value>(base::fail(status.error()));
    co_return *status;
}

QCoro::Task<base::Result<Value>> hostStatus(platform::Identity *identity, const StatusCall &status,
    const std::function<base::Result<bool>()> &presence)
{
    platform::Identity &id = identity ? *identity : platform::SystemIdentity();
    // A system identity is refused before any status call is made.
    if (id.isSystem())
        co_return base::Result<Value>(base::fail("OWNER_USER_REQUIRED"));
    base::Result<Value> answer = Value();
    // An injected status call replaces the pipe.
    if (status)
        answer = co_await status();
    else
        answer = co_await pipeStatus();
    if (answer)
        co_return answer;
    // Without a presence function, the service counts as absent. Presence that cannot be told, or
    // true, gives EXISTING_SERVICE_UNAVAILABLE, and false gives HOST_ATTACHMENT_UNAVAILABLE; both
    // keep the status call's error inside.
    auto present = presence ? presence() : base::Result<bool>(false);
    if (!present || *present)
        co_return base::Result<Value>(
            base::fail(base::Error::publicFailure("EXISTING_SERVICE_UNAVAILABLE", answer.error())));
    co_return base::Result<Value>(
        base::fail(base::Error::publicFailure("HOST_ATTACHMENT_UNAVAILABLE", answer.error())));
}

} // namespace desktopcore
