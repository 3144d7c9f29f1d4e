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
//   peer dispatch before the next event is read (receiveChat: the controller activity, pointer,
//   file, copy-context, paste-barrier and chat protocols, tried in that order);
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
// send lock comes before it and the chat's state lock after it. The file lock guards the file
// session, its rate window and the failures counted in it; the file relay writes its answer
// while holding it, so the only nesting is the file lock, then the input lock.
//
// Thread affinity: StartEngine and Send run on a thread with a Qt event loop, the engine's
// thread; Close, cancel, the signals and the chat may be used from any thread.

#include "internal/agent/clipboard_barrier.h"
#include "internal/agent/engine_endpoint.h"
#include "internal/agent/engine_signals.h"
#include "internal/agent/session_group.h"
#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/secure_bytes.h"
#include "internal/base/wait.h"
#include "internal/clientdiag/queue.h"
#include "internal/sessionchat/session.h"

#include <QCoroTask>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class QThread;

namespace platform {
class BlockedFiles;
class SpawnedProcess;
} // namespace platform

namespace sessionfiles {
class Session;
} // namespace sessionfiles

namespace agent {

inline constexpr std::chrono::milliseconds kEngineReadyTimeout {15000};
inline constexpr std::chrono::milliseconds kEngineCleanupTimeout {5000};
inline constexpr std::size_t kEnginePayloads = 64;
// The files in the session folder the engine would write its logs to.
inline constexpr const char *kEngineLogNames[] = {"brisko_host.log", "debug.log"};
// File requests served per engine and second; the rest are answered RATE_LIMITED at once.
inline constexpr std::int64_t kFileRequestsPerWindow = 500;
inline constexpr std::chrono::seconds kFileWindow {1};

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
    // The clipboard's text for the paste barrier; the system clipboard when empty.
    ClipboardReader clipboardText;
    // Makes the connection's file session on the controller's first file hello;
    // sessionfiles::New() when empty.
    std::function<base::Result<std::unique_ptr<sessionfiles::Session>>()> fileSessions;
    // Makes the engine's own pointer manager when it belongs to no session group (a group
    // shares its own); the system's hooks when empty.
    PointerFactory pointers;
};

class Engine;
class PeerText;

// Returns once the engine has authenticated its signalling connection, or with an error:
// VerifyEngine's, "invalid session folder", the failure to listen, guard the logs or start the
// process, a frame write failure, "native engine rejected configuration; local
// endpoints/events: ..." (the engine ended or reported an error first), "native engine startup
// timeout; local endpoints: ..." (no authentication within the ready time), or Canceled when
// the context ended. On failure everything made is closed and a started process killed; the
// start has waited (up to the clean-up time) for it, so the folder may be removed at once.
QCoro::Task<base::Result<std::shared_ptr<Engine>>> StartEngine(
    base::CancellationToken context, EngineStart start, EngineOptions options = {});

class Engine final : public SessionEngine, public std::enable_shared_from_this<Engine>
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
    // Adds "protocol" and writes the frame for the controller; nothing once the engine is closed.
    void pointerFrame(base::json::Value frame) override;
    // Writes one peer protocol text for the controller, under the input lock.
    base::Status writePeerText(std::string_view text);
    // Records one diagnostic event in the host's queue (diagnostics-auto beside the session
    // folders) with the engine's device ID; count says how many failures it stands for.
    void recordFailure(std::string_view component, std::string_view operation,
        std::string_view code, std::int64_t count = 1);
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
    friend struct EngineTestAccess; // the peer protocols' tests drive an engine without a process

    Engine(base::CancellationToken context, const EngineOptions &options);
    // An engine with its chat, diagnostic queue (beside the session folder) and paste barrier,
    // before anything runs.
    static std::shared_ptr<Engine> make(base::CancellationToken context,
        const EngineOptions &options, const std::string &sessionFolder,
        const std::string &deviceId);
    // The steps of StartEngine.
    base::Result<base::SecureBytes> openEndpoint(
        const EngineStart &start, const EngineOptions &options);
    base::Status spawn(const std::string &executable, const std::string &folder);
    QCoro::Task<std::optional<base::Error>> introduce(const EngineStart &start,
        const base::SecureBytes &apiKey, const EngineOptions &options,
        base::CancellationToken context);

    base::Status writeFrame(std::string_view body);
    base::Status writeFrameLocked(std::string_view body); // with m_nativeMutex held
    base::Status writePeerTextLocked(std::string_view text); // with m_nativeMutex held
    // Writes one peer text under the input lock unless the engine is closed; errors ignored.
    void writePeerTextOpen(std::string_view text);
    base::Status writeChat(std::string_view type, std::string_view text = {});
    void readEngineEvents();

    // The peer dispatch: one text from the controller, handed to the first protocol that claims
    // it; what none claims is read as a chat frame. Drops everything before the controller is
    // connected and once the engine is closed. Runs on the event reader, one text at a time.
    void receiveChat(std::string_view text);
    void chatFrame(const sessionchat::Frame &frame);
    // The protocol handlers, in the dispatch's order; each returns whether it claimed the text.
    bool receiveController(const PeerText &text);
    bool receivePointer(const PeerText &text);
    bool receiveFiles(const PeerText &text);
    bool receiveCopyContext(const PeerText &text);

    // Pointer protocol: the manager the engine's controller reaches, made on its first hello.
    base::Result<std::shared_ptr<pointercontrol::Manager>> makePointer();

    // File relay, with m_fileMutex held: counts one failed request for the diagnostic queue and
    // records what the window counted.
    void noteFileFailure(std::string_view op, std::string_view error);
    void flushFileFailures();

    // Copy-context protocol: one frame for the controller, empty id and action left out;
    // nothing once the engine is closed.
    void sendCopyFrame(std::string_view protocol, std::string_view type, std::string_view id,
        std::string_view action);
    void onEngineThread(std::function<void()> fn);
    std::string joinedTrace() const;

    QThread *m_thread;
    QObject m_anchor; // takes calls onto the engine's thread
    base::Clock &m_clock;
    EngineOptions m_options;
    base::CancellationToken m_context;
    base::CancellationToken m_scope;
    base::OneShot m_ready;
    base::OneShot m_closed;
    base::OneShot m_finished;
    base::OneShot m_connected;
    std::atomic<bool> m_closeOnce = false;
    PayloadQueue m_out {kEnginePayloads};
    std::shared_ptr<sessionchat::Session> m_chat;
    std::unique_ptr<EngineEndpoint> m_endpoint;
    std::unique_ptr<platform::BlockedFiles> m_logGuards; // the reader's once it runs
    std::unique_ptr<platform::SpawnedProcess> m_process;
    base::CancellationToken::CallbackId m_killId = 0;
    std::mutex m_nativeMutex; // every write on the engine's standard input
    std::unique_ptr<base::ByteWriter> m_input; // the engine's standard input
    std::thread m_reader;

    std::unique_ptr<clientdiag::Queue> m_diagnostics;
    std::string m_diagnosticDevice;
    // The history read window; only the event reader touches these.
    std::optional<std::chrono::steady_clock::time_point> m_historyRead;
    int m_historyReads = 0;

    mutable std::mutex m_groupMutex;
    std::weak_ptr<sessionGroup> m_group;

    // The pointer manager, once a hello made one; only the event reader touches it.
    std::shared_ptr<pointercontrol::Manager> m_pointer;

    // The file relay. The window counts every decoded request, refused or not; failures of one
    // operation and code are recorded once when first seen in a window, and the repeats as one
    // event with their count when the window turns or the engine closes, so a flooding
    // controller cannot fill the diagnostic queue.
    std::mutex m_fileMutex;
    std::unique_ptr<sessionfiles::Session> m_files;
    std::optional<std::chrono::steady_clock::time_point> m_fileWindow;
    std::int64_t m_fileCount = 0;
    std::map<std::pair<std::string, std::string>, std::int64_t> m_fileFailures; // repeats

    // The copy-context protocol; a result is written by a task of its own so that the event
    // reader never waits for the engine's input.
    struct CopyContext
    {
        std::mutex mu;
        std::optional<std::chrono::steady_clock::time_point> last; // the last admitted query
        bool busy = false; // a result is being written
        bool hello = false; // ready was sent
    };
    CopyContext m_copyContext;
    std::thread m_copyTask; // started and joined by the event reader, joined at the end

    std::unique_ptr<ClipboardBarrier> m_pasteBarrier;
};

} // namespace agent
