#pragma once

// The controller's side of the peer file protocol: numbered requests sent through the session
// window and matched with their answers.
//
// The host serves at most 500 file requests per session and second and answers the rest
// RATE_LIMITED. Request ids and the pacer therefore belong to the session (FileSession, kept
// by the session window), not to one file window: a late answer to a closed window's request
// never completes a new window's request, and two windows of one session share one budget.
//
// Threads: the user-interface thread. Receive may be called from any thread; answers resume
// their waiter through the waiter's event loop.

#include "desktop/shell/failure.h"
#include "internal/base/cancel.h"
#include "internal/base/json.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base {
class Clock;
}

namespace desktop::files {

using Value = base::json::Value;
// A peer frame's members in the order they are written (the session window's frame type).
using PeerFrame = std::vector<std::pair<std::string, Value>>;

inline constexpr const char *kFilesProtocol = "zr-files-v1";
// How long a request waits for its answer.
inline constexpr std::chrono::seconds kRequestTimeout {20};

// Keeps a session's requests below the host's rate: at most Limit sends in any window of
// Window, counted on the injected clock. A RATE_LIMITED answer (the host's window was full
// anyway, say after a jump in latency) holds every send back until a whole window has passed.
class RequestPacer
{
public:
    // A margin under the host's 500 leaves room for the session window's own requests and for
    // jitter between our clock and the host's.
    static constexpr int kDefaultLimit = 480;
    static constexpr std::chrono::milliseconds kDefaultWindow {1000};

    explicit RequestPacer(base::Clock &clock, int limit = kDefaultLimit,
        std::chrono::milliseconds window = kDefaultWindow);

    // Waits until one more request may leave and counts it as sent. False when the token was
    // cancelled first (nothing counted).
    QCoro::Task<bool> TurnAsync(base::CancellationToken token);
    // The host answered RATE_LIMITED: nothing leaves until a full window from now.
    void Limited();
    base::Clock &Clock() const { return m_clock; }

private:
    struct State
    {
        int limit;
        std::chrono::milliseconds window;
        std::deque<std::chrono::steady_clock::time_point> sent;
        std::chrono::steady_clock::time_point heldUntil {};
    };

    base::Clock &m_clock;
    // Shared with waiting turns, which may outlive the session window's pacer.
    std::shared_ptr<State> m_state;
};

// One session's file requests: the id counter (first id 101) and the pacer. Held by
// shared_ptr: the session window keeps it, each file window's channel shares it.
class FileSession
{
public:
    explicit FileSession(base::Clock &clock);

    // The next request id of the session: 101, 102, ...; never reused.
    std::int32_t NextId() { return ++m_counter; }
    RequestPacer &Pacer() { return m_pacer; }
    base::Clock &Clock() const { return m_pacer.Clock(); }

private:
    std::atomic<std::int32_t> m_counter {100};
    RequestPacer m_pacer;
};

// One file window's request channel: its pending requests and its closing token. Requests
// take their ids and their turn from the session. A window makes it from its session window:
// FileChannel(remote.FileRequests(), send through remote.ExtensionAsync), hands it every
// zr-files-v1 message the session window receives, and closes it when the window closes.
class FileChannel
{
public:
    // Sends one peer frame (RemoteWindow::ExtensionAsync); false when it was not sent.
    using Send = std::function<QCoro::Task<bool>(PeerFrame frame)>;

    FileChannel(std::shared_ptr<FileSession> session, Send send);
    ~FileChannel();
    FileChannel(const FileChannel &) = delete;
    FileChannel &operator=(const FileChannel &) = delete;

    // Sends op with the payload's members first, then protocol, id and op, and waits at most
    // 20 s for the answer. The whole answer when its ok is true; else an input/output failure
    // whose message is its error (TRANSFER_FAILED when none), a time-out, a cancellation when
    // the window closes, or the send's failure. An answer RATE_LIMITED is sent once more under
    // a new id after the host's window turned.
    QCoro::Task<Outcome<Value>> Rpc(std::string op, PeerFrame payload = {});
    // Every zr-files-v1 message of the session: completes the pending request with its id.
    // Messages without an id or with an id not pending here are ignored.
    void Receive(const Value &message);
    // The window closes: pending requests end cancelled; later ones end cancelled at once
    // after their send.
    void Close();
    base::CancellationToken Closing() const { return m_closing; }
    bool IsClosed() const { return m_closing.isCanceled(); }
    std::size_t Pending() const;
    FileSession &Session() const { return *m_session; }
    // The pending requests, shared with the requests in flight.
    struct State;

private:
    std::shared_ptr<FileSession> m_session;
    Send m_send;
    base::CancellationToken m_closing;
    std::shared_ptr<State> m_state;
};

// Reads a member of an answer: 64-bit integers (doubles that hold one too), strings, flags.
std::optional<std::int64_t> IntegerOf(const Value &object, const char *key);
std::optional<QString> StringOf(const Value &object, const char *key);
std::optional<bool> BoolOf(const Value &object, const char *key);

} // namespace desktop::files
