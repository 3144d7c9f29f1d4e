#pragma once

// The core process around its protocol: start checks, the ready event, the reader of standard
// input, the 16-slot queue and its single ordered worker, the periodic diagnostics flush, the
// recording of failed operations and the shutdown order.
//
// Threads: Run() must be called on a thread with a QCoreApplication; that thread runs the
// worker (and every network client it owns). A dedicated reader thread blocks on the input
// and serves native and disconnect inline. The emitter may be called from any thread.

#include "internal/base/result.h"
#include "internal/desktopcore/account.h"
#include "internal/desktopcore/command_table.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace net {
class HttpClient;
}

namespace desktopcore {

constexpr std::size_t kQueueSlots = 16;

// Where a diagnostics flush uploads: the signed-in account's session, or else a guest session.
struct DiagnosticsUploadTarget
{
    // The account's client, which carries the session cookie; it must outlive the upload.
    net::HttpClient *client = nullptr;
    std::string path; // "/api/client-errors", or "/api/guest/client-errors" for a guest
    std::string csrfToken;
};

struct RunOptions
{
    int inFd = 0;
    int outFd = 1;
    std::string origin;
    std::string clientPath;
    // True when the process runs as the service account or elevated; the core then refuses to
    // start. Defaults to the platform's identity checks.
    std::function<bool()> privileged;
    // Builds the command handler for the core state; defaults to the command table.
    std::function<std::unique_ptr<CommandHandler>(CoreState &)> makeHandler;
    // Replaces the recording of failed operations in the diagnostic queue (tests).
    std::function<void(
        const std::string &operation, const base::Error &error, const std::string &heldDeviceId)>
        recordFailure;
    // The diagnostic queue's folder; empty: UserDirectory(origin).
    std::string diagnosticsDirectory;
    // Asked on the worker when a flush has events to send: the signed-in account's session,
    // else the guest session (made if needed, within 5 s). Nothing means there is no session
    // to upload through, and the events wait for a later flush. Defaults to the account
    // client's session.
    std::function<QCoro::Task<std::optional<DiagnosticsUploadTarget>>()> diagnosticsTarget;
    // What a portable host is started with: main hands in the session overlay and the chat
    // watcher; tests replace the seams.
    PortableOptions portable;
    // The installed service's back end: main hands in the overlay for the service's sessions;
    // tests replace the pipe, the manager and the clock.
    ServiceControlOptions service;
    // Settings of the account client (tests: clock, key derivation cost, stores' folder).
    AccountOptions account;
    std::chrono::milliseconds flushInterval {30000};
    // The limit of one upload.
    std::chrono::milliseconds flushLimit {8000};
};

// Runs until the input ends. Returns nothing when the input ended at a frame boundary, and the
// reason otherwise (a broken frame, an invalid request, a failed write, a failed start check).
// A controller session still not done 5 s into the end is left behind: whatever it reports after
// Run has returned goes nowhere.
base::Status Run(RunOptions options);

} // namespace desktopcore
