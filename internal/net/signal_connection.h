#pragma once

// A signalling WebSocket to the server: whole JSON messages both ways, a read deadline and a
// keep-alive. The controller's session connection and the host's connection both carry their
// protocols over it.
//
// SignalConnection owns its QWebSocket and serves every user of it:
// - writers (writeText/write), from any thread: messages go out one whole message at a time, in
//   the order of the calls, and each is wiped once written (the auth messages carry secrets);
// - one reader at a time (read/readObject), on the socket's thread. Messages that arrive while
//   nobody reads wait in order (bounded); a read ends with an error at the read deadline, at the
//   reader's own limit, when the connection closes (after the messages that came before), or
//   when its stop token is canceled;
// - the keep-alive (KeepSignalAlive), whose pongs move the read deadline.
//
// Qt answers the server's pings itself and reads control frames whether or not a read is in
// progress; a pong moves the deadline at any time, a ping does not move it. Writes never block:
// a write fails once the connection has closed. Each message and each ping must leave the
// socket within kSignalWriteTimeout of its write; bytes still unsent then mean the peer stopped
// reading, and the connection closes with the timed-out cause "signalling write deadline
// exceeded" (waiting reads fail with it, later writes fail).
//
// Lifetime: a read, the keep-alive and the opening each hold the connection while they wait, and
// each ends when the connection closes. So once closed, the connection goes as soon as its
// owners let it go and the event loop has delivered those ends; ended() is canceled then. Whoever
// must know that nothing of the connection still runs (a session that is about to say it is
// done, a process about to exit) waits for ended() with the event loop running.
//
// Typical use, on the socket's thread:
//
//   auto opened = co_await SignalConnection::open(request, options, session.token());
//   if (!opened) ...;
//   std::shared_ptr<SignalConnection> server = *opened;
//   session.token().onCancel([weak = std::weak_ptr(server)] {
//       if (auto s = weak.lock())
//           s->close();
//   });
//   server->setReadDeadline(clock.steadyNow() + 50s);
//   KeepSignalAlive(session.token(), server, 20s, 75s);
//   auto sent = server->writeText(auth);
//   auto answer = co_await server->readObject(session.token());

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

#include <QCoroTask>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class QObject;
class QThread;
class QWebSocket;

namespace net {

inline constexpr std::chrono::milliseconds kSignalWriteTimeout {5000};

struct SignalOpenOptions
{
    // Incoming messages (and frames) above this fail the connection; messages waiting for a
    // reader may hold eight times as much before the connection closes.
    qint64 maxMessageBytes = 1048576;
    std::chrono::milliseconds handshakeTimeout {45000};
    std::optional<QSslConfiguration> tls; // the socket's default when unset
    base::Clock *clock = nullptr; // the system's when unset; must outlive the connection
};

class SignalConnection final : public std::enable_shared_from_this<SignalConnection>
{
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Opens the request's ws or wss URL (its headers as given: Origin, cookies) through the proxy
    // the system names for the matching http or https URL, on the calling thread, which needs a
    // Qt event loop. Errors: a network error "signalling: <reason>", a timed-out network error
    // once the handshake time has passed, or the cancellation error.
    static QCoro::Task<base::Result<std::shared_ptr<SignalConnection>>> open(
        QNetworkRequest request, SignalOpenOptions options, base::CancellationToken cancel = {});
    // Takes a socket that is open, has no parent and belongs to the calling thread, and applies
    // the message size limit.
    static std::shared_ptr<SignalConnection> create(QWebSocket *socket,
        base::Clock &clock = base::SystemClock(), qint64 maxMessageBytes = 1048576);
    ~SignalConnection();
    SignalConnection(const SignalConnection &) = delete;
    SignalConnection &operator=(const SignalConnection &) = delete;

    // Any thread. Written at once on the socket's thread, else queued to it. The text goes on
    // the wire as it is (records keep their declared field order).
    base::Status writeText(std::string_view json);
    // An untyped value, written with sorted keys.
    base::Status write(const base::json::Value &message)
    {
        return writeText(base::json::Encode(message));
    }

    // The socket's thread, one reader at a time. The next message as sent. Errors: a timed-out
    // network error "signalling read deadline exceeded" (the read deadline or notAfter passed),
    // the network error "signalling connection closed" (its cause says why, when known), or the
    // cancellation error once stop is canceled.
    QCoro::Task<base::Result<std::string>> read(
        base::CancellationToken stop = {}, std::optional<Deadline> notAfter = std::nullopt);
    // The same, as a JSON object: the literal null reads as an empty object, key names are kept
    // exactly as sent, and anything else fails with "signalling message is not a JSON object".
    QCoro::Task<base::Result<base::json::Value>> readObject(
        base::CancellationToken stop = {}, std::optional<Deadline> notAfter = std::nullopt);

    // The socket's thread. No deadline: a read waits for as long as it takes.
    void setReadDeadline(std::optional<Deadline> deadline);
    std::optional<Deadline> readDeadline() const;
    // Sets the read deadline that far from now on the connection's clock.
    void extendReadDeadline(std::chrono::milliseconds timeout);

    // The socket's thread. Sends a ping control frame without data; fails once closed.
    base::Status ping();
    // The socket's thread. Called for each pong control frame the connection reads.
    void setPongHandler(std::function<void()> handler);

    // Any thread; only the first call has an effect. Waiting reads fail at once.
    void close();
    // Any thread.
    bool isOpen() const { return m_open.load(); }
    // Canceled once the connection has closed, whichever side closed it.
    base::CancellationToken closed() const { return m_closed; }
    // Canceled when the connection is destroyed: nothing of it runs any more.
    base::CancellationToken ended() const { return m_ended; }
    // Canceled once the socket itself has disconnected (after close(), when the closing
    // handshake is over) or the connection is destroyed. Any thread.
    base::CancellationToken disconnected() const { return m_disconnected; }

    base::Clock &clock() const { return m_clock; }

private:
    friend void KeepSignalAlive(base::CancellationToken, const std::shared_ptr<SignalConnection> &,
        std::chrono::milliseconds, std::chrono::milliseconds);

    SignalConnection(QWebSocket *socket, base::Clock &clock, qint64 maxMessageBytes);
    void connectSocket();
    void arrived(QByteArray message);
    void markClosed(std::optional<base::Error> reason);
    void closeSocket();
    void flush();
    void wake();
    bool onOwnThread() const;
    base::Error closedError() const;
    // Write deadlines: what the socket still holds; what left it; the writes that have gone
    // dropped; a write just made, sent on its way.
    qint64 unsentBytes() const;
    void noteLeft(qint64 bytes);
    void settleWrites();
    void noteSent();
    static QCoro::Task<> watchWrites(std::weak_ptr<SignalConnection> weak);
    QCoro::Task<base::Status> handshake(Deadline limit, base::CancellationToken cancel);
    // Sleeps until something changes (a message, the close, a new deadline), stop is canceled, or
    // until passes; without until only the first two end it.
    QCoro::Task<> waitForChange(std::optional<Deadline> until, base::CancellationToken stop);
    QCoro::Task<> pingEvery(base::CancellationToken context, std::chrono::milliseconds interval);

    QWebSocket *m_socket; // ours; deleted with the connection
    QObject *m_anchor; // lives on the socket's thread; carries calls from other threads
    QThread *m_thread;
    base::Clock &m_clock;
    const std::size_t m_maxHeldBytes;
    std::atomic<bool> m_open {true};
    base::CancellationToken m_closed;
    base::CancellationToken m_ended;
    base::CancellationToken m_disconnected;
    std::atomic<bool> m_wakePosted {false};

    std::mutex m_writeMutex; // guards m_outbox and m_flushPosted
    std::deque<std::string> m_outbox;
    bool m_flushPosted = false;
    bool m_flushing = false; // the socket's thread only

    // The socket's thread only.
    std::deque<QByteArray> m_inbox;
    std::size_t m_heldBytes = 0;
    std::optional<Deadline> m_deadline;
    std::optional<base::Error> m_closeReason;
    base::CancellationToken m_changed; // canceled, through the anchor, when waits must look again
    std::function<void()> m_onPong;
    // Writes whose bytes the socket still holds: the count of bytes that must have left it
    // (counted in m_drained) once the write's last byte has, and the write's deadline; oldest
    // first.
    struct Unsent
    {
        qint64 end;
        Deadline deadline;
    };
    std::deque<Unsent> m_unsent;
    qint64 m_drained = 0; // bytes that left the socket, as they went on the wire
    bool m_watchingWrites = false;
};

// Keeps a connection alive: every interval a ping control frame (a failed ping closes the
// connection), and each pong the connection reads sets its read deadline timeout ahead. Returns
// at once; the pinger ends when the context ends or the connection closes. Call it on the
// socket's thread.
void KeepSignalAlive(base::CancellationToken context,
    const std::shared_ptr<SignalConnection> &connection, std::chrono::milliseconds interval,
    std::chrono::milliseconds timeout);

} // namespace net
