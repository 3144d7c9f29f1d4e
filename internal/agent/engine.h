#pragma once

// The native host engine of one accepted controller session.
//
// StartEngine verifies the engine's files against the pinned digests, serves the engine its
// loopback endpoint (device interface and signalling WebSocket, see engine_endpoint.h), starts
// the engine in the session's private folder with its own log files made unwritable, writes
// the configuration frames hello and connect on its standard input, and waits until the engine
// has authenticated its signalling connection. From then on:
// - the engine's events are read on a thread of their own: an error event ends the engine, a
//   connected controller fires Connected(), and every peer text goes, one at a time, to the
//   peer dispatch before the next event is read;
// - Send passes the server's signalling payloads (Jingle only) to the engine, and Messages()
//   yields the engine's payloads for the server;
// - Chat() is the session's chat, whose frames the engine carries to the controller.
//
// Ownership: the Engine owns its process, endpoint, log guards and event reader; everything
// ends with Close, which acts once and may be called from any thread. The caller removes the
// session folder once Finished() has fired (the process has exited and the log guards are
// released). The last reference may be dropped on any thread; the Engine is then destroyed on
// the thread that started it.
//
// Locks: every frame written on the engine's standard input holds the input lock; the chat's
// send lock comes before it and the chat's state lock after it.
//
// Thread affinity: StartEngine and Send run on a thread with a Qt event loop, the engine's
// thread; Close, cancel, the signals and the chat may be used from any thread.

#include "internal/agent/engine_endpoint.h"
#include "internal/agent/engine_signals.h"
#include "internal/agent/session_group.h"
#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/secure_bytes.h"
#include "internal/clientdiag/queue.h"
#include "internal/sessionchat/session.h"

#include <QCoroTask>
#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QThread;

namespace platform {
class BlockedFiles;
class SpawnedProcess;
} // namespace platform

namespace agent {

inline constexpr std::chrono::milliseconds kEngineReadyTimeout {15000};
inline constexpr std::chrono::milliseconds kEngineCleanupTimeout {5000};
inline constexpr std::size_t kEnginePayloads = 64;
// The files in the session folder the engine would write its logs to.
inline constexpr const char *kEngineLogNames[] = {"brisko_host.log", "debug.log"};

// Checks the engine executable and its companion files against the pinned digests. The
// executable must carry the pinned name exactly ("expected pinned brisko_host"); its folder,
// the folders above it and the files may be writable by nobody but their owner, who is this
// user or root; an open or read failure is returned as it is; a digest that differs gives
// "native bundle checksum mismatch: <file name>".
base::Status VerifyEngine(const std::string &path);

struct EngineStart
{
    std::string enginePath; // the engine executable
    // An existing, empty, absolute folder inside the host state folder, made by the caller.
    std::string sessionFolder;
    std::string deviceId;
    base::SecureBytes accessPassword;
    // The ICE servers the server gave the host, handed on unchanged; anything but a list is
    // written as an empty list.
    base::json::Value iceServers;
};

struct EngineOptions
{
    base::Clock *clock = nullptr; // the system clock when null
    std::chrono::milliseconds readyTimeout = kEngineReadyTimeout;
    std::chrono::milliseconds cleanupTimeout = kEngineCleanupTimeout;
    std::chrono::milliseconds authTimeout {5000}; // for the signalling connection's auth
};

class Engine;

// Returns once the engine has authenticated its signalling connection, or with an error:
// VerifyEngine's, "invalid session folder", the failure to listen, guard the logs or start the
// process, a frame write failure, "native engine rejected configuration; local
// endpoints/events: ..." (the engine ended or reported an error first), "native engine startup
// timeout; local endpoints: ..." (no authentication within the ready time), or Canceled when
// the context ended. On failure everything made is closed and a started process killed; the
// start has waited (up to the clean-up time) for it, so the folder may be removed at once.
QCoro::Task<base::Result<std::shared_ptr<Engine>>> StartEngine(
    base::CancellationToken context, EngineStart start, EngineOptions options = {});

class Engine final : public SessionEngine
{
public:
    ~Engine() override;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Hands one signalling payload from the server to the engine. Errors: "invalid Jingle"
    // (nothing but white space before a leading "<" is allowed), "engine unavailable" (no
    // signalling connection).
    base::Status Send(std::string_view payload, std::string_view clientId);
    // Ends everything once: the chat, the process, the endpoint.
    void Close() override;
    // Ends the engine's context, which kills the process; the event reader then closes it.
    void cancel() override;

    // Fired once the engine reports a connected controller.
    base::CancellationToken Connected() const { return m_connected.token(); }
    // Fired by Close.
    base::CancellationToken Done() const { return m_closed.token(); }
    // Fired once the event reader has ended, the process has exited and the log files are
    // released.
    base::CancellationToken Finished() const { return m_finished.token(); }
    // The engine's signalling payloads for the server.
    PayloadQueue &Messages() { return m_out; }
    const std::shared_ptr<sessionchat::Session> &Chat() const { return m_chat; }

    void joinGroup(std::weak_ptr<sessionGroup> group) override;
    std::shared_ptr<sessionGroup> group() const;
    void pointerFrame(base::json::Value frame) override;
    // Writes one peer protocol text for the controller, under the input lock.
    base::Status writePeerText(std::string_view text);
    // Records one diagnostic event in the host's queue (diagnostics-auto beside the session
    // folders) with the engine's device ID.
    void recordFailure(
        std::string_view component, std::string_view operation, std::string_view code);
    // Answers one chat "history" request with the page of the chat's history before the number:
    // history-start, one history-item per message, history-end, all under the input lock so no
    // other frame comes between them; history-unavailable when the chat has no history. At most
    // ten requests are answered per second; the rest are dropped. Runs on the event reader.
    void chatHistoryPage(std::uint64_t before);
    // What the loopback endpoint saw, and the engine's error event.
    std::vector<std::string> trace() const;

private:
    friend QCoro::Task<base::Result<std::shared_ptr<Engine>>> StartEngine(
        base::CancellationToken, EngineStart, EngineOptions);
    friend struct EngineDeleter;

    Engine(base::CancellationToken context, const EngineOptions &options);

    base::Status writeFrame(std::string_view body);
    base::Status writeFrameLocked(std::string_view body); // with m_nativeMutex held
    base::Status writePeerTextLocked(std::string_view text); // with m_nativeMutex held
    base::Status writeChat(std::string_view type, std::string_view text = {});
    void readEngineEvents();
    void receiveChat(std::string_view text);
    void onEngineThread(std::function<void()> fn);
    std::string joinedTrace() const;

    QThread *m_thread;
    QObject m_anchor; // takes calls onto the engine's thread
    base::Clock &m_clock;
    EngineOptions m_options;
    base::CancellationToken m_context;
    base::CancellationToken m_scope;
    OneShot m_ready;
    OneShot m_closed;
    OneShot m_finished;
    OneShot m_connected;
    std::atomic<bool> m_closeOnce = false;
    PayloadQueue m_out {kEnginePayloads};
    std::shared_ptr<sessionchat::Session> m_chat;
    std::unique_ptr<EngineEndpoint> m_endpoint;
    std::unique_ptr<platform::BlockedFiles> m_logGuards; // the reader's once it runs
    std::unique_ptr<platform::SpawnedProcess> m_process;
    base::CancellationToken::CallbackId m_killId = 0;
    std::mutex m_nativeMutex; // every write on the engine's standard input
    std::thread m_reader;

    std::unique_ptr<clientdiag::Queue> m_diagnostics;
    std::string m_diagnosticDevice;
    // The history read window; only the event reader touches these.
    std::optional<std::chrono::steady_clock::time_point> m_historyRead;
    int m_historyReads = 0;

    mutable std::mutex m_groupMutex;
    std::weak_ptr<sessionGroup> m_group;
};

} // namespace agent
