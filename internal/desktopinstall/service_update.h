#pragma once

// The service update: `halcyra-install --service-update`, run as root by the service's updater
// from the downloaded release. It copies the current installation aside, installs the release
// through the payload's script in service-update mode, and checks that the new worker answers
// with this installer's version and build and the same device. Anything that fails is rolled
// back from the copy; a failure is recorded in the service's diagnostic queue and uploaded at
// once with the device's own credentials.
//
// Everything here runs as coroutines on the calling thread's Qt event loop. Waits use the
// context's clock, so tests of the 25 s limits run in milliseconds.

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/desktopinstall/failure.h"
#include "internal/desktopinstall/payload.h"
#include "internal/winagent/control_socket.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace platform {
class Identity;
class ServiceManager;
} // namespace platform

namespace desktopinstall {

inline constexpr std::chrono::seconds kUpdateVerifyLimit {25};
inline constexpr std::chrono::milliseconds kUpdateVerifyPause {300};
inline constexpr std::chrono::seconds kRollbackStopLimit {25};
inline constexpr std::chrono::milliseconds kRollbackStopPause {200};
inline constexpr std::chrono::seconds kRestoreRetryLimit {5};
inline constexpr std::chrono::milliseconds kRestoreRetryPause {150};
inline constexpr std::chrono::seconds kFailureUploadLimit {8};

inline constexpr const char *kIdleOwnerText = "idle owner service required";
inline constexpr const char *kVerificationFailedText = "updated service verification failed";
inline constexpr const char *kStopForRollbackText = "service did not stop for rollback";
inline constexpr const char *kRollbackRepairText = "service update rollback requires repair";

// Asks the worker of the active console session one command without argument.
using WorkerCall = std::function<QCoro::Task<winagent::CallResult>(std::string command)>;

// What a service update works with; empty members are the system's.
struct UpdateContext
{
    platform::Identity *process = nullptr;
    platform::ServiceManager *manager = nullptr;
    base::Clock *clock = nullptr;
    WorkerCall worker; // winagent::CallInSession to the active console session when empty
    std::string pin; // SHA-256 of the payload's manifest, as built into this installer
    std::string version; // this installer's own (base::VersionText()) when empty
    std::string build; // this installer's own (base::BuildText()) when empty
    // Folders put ahead of the system's on the script's PATH (the testbed's systemctl in tests).
    std::string extraPath;
};

// How an update fails: with an installer record (the installation or its verification failed and
// was rolled back), or with a plain error (before the snapshot, or a failed rollback).
struct UpdateFailure
{
    std::optional<Failure> record;
    base::Error error;

    const std::string &text() const { return record ? record->code : error.text(); }
};

using UpdateResult = tl::expected<void, UpdateFailure>;

// Runs `/bin/sh <staging>/scripts/invoke-agent-install.sh --server-url <server> --result-file
// <staging>/result.json --service-update [--ca-file <certificateFile>]` in staging with the
// system's PATH (after the context's extra folders) and waits for it, then
// readInstallationResult. Needs root ("SYSTEM required") and a staging folder that
// passes the private check. A script that cannot be started: {"INSTALL_STAGE_FAILED", "LAUNCH"}.
QCoro::Task<tl::expected<void, Failure>> runServiceInstall(
    UpdateContext context, std::string staging, std::string server, std::string certificateFile);

// The installation steps of a service update, each failure a record of its stage: PREPARE
// (root, an HTTPS server), PAYLOAD (the pinned payload under root), OWNER (service.json of this
// server with an owner that is not root; its certificate file), COPY (a private staging folder,
// the script's list of paths and that owner), TRUST (the certificate file, which ClientTLS must
// accept), the script (runServiceInstall) and VERIFY (verifyInstalledPayload). The staging folder
// is removed whatever the result.
QCoro::Task<tl::expected<void, Failure>> installServiceRelease(
    UpdateContext context, std::string root, std::string server);

// Asks the worker for its status every 300 ms for up to 25 s; success once an answer without
// error carries this installer's version and build and deviceId. Else "updated service
// verification failed".
QCoro::Task<base::Status> verifyUpdatedService(UpdateContext context, std::string deviceId);

// Puts the snapshot back: stops the service (polling every 200 ms for up to 25 s, else "service
// did not stop for rollback"; a failing query is returned), copies every snapshot file back
// (each tried every 150 ms for up to 5 s) with the installed modes (0755 for programs, else
// 0644; folders 0755), deletes installed files the snapshot lacks, then starts the service.
// Needs root; the folder must pass the shared check, the snapshot and its entries the private
// one, every installed file the shared one.
QCoro::Task<base::Status> restoreInstallation(
    UpdateContext context, std::string folder, std::string snapshot);

// The whole update from the payload under root. The snapshot lies beside the state folder and is
// removed on every way out except a failed rollback, which leaves it for repair and fails with
// "service update rollback requires repair".
QCoro::Task<UpdateResult> InstallServiceUpdate(UpdateContext context, std::string root);

// Records the failure in <state_dir>/diagnostics-auto as an installer "service-update" event
// (the record, else {"INSTALL_STAGE_FAILED", "ROLLBACK"}), then uploads the queue with the
// device's credentials within 8 s. Nothing is recorded without a readable configuration; without
// the identity or the TLS trust the event waits in the queue.
QCoro::Task<> recordServiceFailure(UpdateContext context, UpdateFailure failure);

// `--service-update`: the update from the payload under root; a failure is recorded and
// described on standard error. The exit code: 0 on success, else 1.
QCoro::Task<int> RunServiceUpdate(UpdateContext context, std::string root);

} // namespace desktopinstall
