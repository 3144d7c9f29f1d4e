#pragma once

// A controller session's signalling connection to the server: the WebSocket that carries its
// auth, the host's decision, the signalling payloads of its engine, its traffic statistics and
// the server's end of the session.
//
// ServerConnection takes over an open QWebSocket and serves every user of it:
// - the server writer (writeText/write), which any task of the session may call from any
//   thread: auth, session_stats from the engine event reader, payloads from the loopback
//   endpoint. Messages go out one whole message at a time, in the order of the calls;
// - the reader (read), one at a time, on the socket's thread: the approval wait, and later the
//   relay to the engine (client_signal.h). Messages that arrive while nobody reads wait in
//   order (bounded); a read ends with an error at the read deadline, at the reader's own limit,
//   when the connection closes (after the messages that came before), or when the message is
//   not a JSON object;
// - the keep-alive (keepSignalingAlive), whose pongs move the read deadline.
//
// Qt answers the server's pings itself (with their data) and reads control frames whether or
// not a read is in progress; a pong moves the deadline at any time, a ping does not move it.
// Writes never block: a write fails when the connection has closed; a peer that stops reading
// is caught by the read deadline, since its pongs stop too.
//
// Typical use by the session (session_context.h), on the socket's thread:
//
//   auto server = ServerConnection::create(socket, clock); // socket open; 1 MiB limit applied
//   std::weak_ptr<ServerConnection> weak = server;
//   session->token().onCancel([weak] { if (auto s = weak.lock()) s->close(); });
//   const auto approvalEnd = clock.steadyNow() + 50s;
//   server->setReadDeadline(approvalEnd);
//   keepSignalingAlive(session->token(), server, 20s, 75s);
//   auto sent = server->writeText(auth);                    // auth in its declared field order
//   auto answer = co_await server->read(session->token(), approvalEnd); // pongs do not lengthen it
//   ... then LocalSignalEndpoint (client_signal.h) takes the connection for the relay.

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

#include <QCoroTask>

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

namespace desktopcore {

// Incoming messages (and frames) above this fail the connection.
inline constexpr qint64 kMaxServerMessage = 1048576;
// Bytes of messages that may wait for a reader; more closes the connection.
inline constexpr std::size_t kMaxHeldServerBytes = 8 * std::size_t(kMaxServerMessage);

// Writes one JSON message to the session's server connection. Thread-safe: the writer's own
// mutex keeps whole messages in the order of the calls. A failed write means the connection
// has closed.
class ServerWriter
{
public:
    virtual ~ServerWriter() = default;
    // Encoded JSON text, as it goes on the wire (records in their declared field order).
    virtual base::Status writeText(std::string_view json) = 0;
    // An untyped value, written with sorted keys.
    base::Status write(const base::json::Value &message)
    {
        return writeText(base::json::Encode(message));
    }
};

class ServerConnection final : public ServerWriter,
                               public std::enable_shared_from_this<ServerConnection>
{
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Takes the socket (open, without a parent, owned by the calling thread) and applies the
    // message size limit. Deadlines and the keep-alive run on the clock, which must outlive
    // the connection.
    static std::shared_ptr<ServerConnection> create(
        QWebSocket *socket, base::Clock &clock = base::SystemClock());
    ~ServerConnection() override;
    ServerConnection(const ServerConnection &) = delete;
    ServerConnection &operator=(const ServerConnection &) = delete;

    // Any thread. Written at once on the socket's thread, else queued to it.
    base::Status writeText(std::string_view json) override;

    // The socket's thread, one reader at a time. The next message as a JSON object (the
    // literal null reads as an empty object; key names are kept exactly as sent). Errors: a
    // network error that timed out (the read deadline or notAfter passed), a network error
    // "signalling connection closed", "signalling message is not a JSON object", or the
    // cancellation error once stop is canceled.
    QCoro::Task<base::Result<base::json::Value>> read(
        base::CancellationToken stop = {}, std::optional<Deadline> notAfter = std::nullopt);

    // The socket's thread. No deadline: a read waits for as long as it takes.
    void setReadDeadline(std::optional<Deadline> deadline);
    std::optional<Deadline> readDeadline() const;
    // Sets the read deadline that far from now on the connection's clock.
    void extendReadDeadline(std::chrono::milliseconds timeout);

    // The socket's thread. Sends a ping control frame without data; fails when the connection
    // has closed.
    base::Status ping();
    // The socket's thread. Called for each pong control frame the connection reads.
    void setPongHandler(std::function<void()> handler);

    // Any thread; only the first call has an effect. A waiting read fails at once.
    void close();
    // Any thread.
    bool isOpen() const { return m_open.load(); }
    // Canceled once the connection has closed, whichever side closed it.
    base::CancellationToken closed() const { return m_closed; }

    base::Clock &clock() const { return m_clock; }

private:
    ServerConnection(QWebSocket *socket, base::Clock &clock);
    void connectSocket();
    void arrived(QByteArray message);
    void markClosed();
    void closeSocket();
    void flush();
    void wake();
    bool onOwnThread() const;

    QWebSocket *m_socket; // ours; deleted with the connection
    QObject *m_anchor; // lives on the socket's thread; carries calls from other threads
    QThread *m_thread;
    base::Clock &m_clock;
    std::atomic<bool> m_open {true};
    base::CancellationToken m_closed;

    std::mutex m_writeMutex; // guards m_outbox and m_flushPosted
    std::deque<std::string> m_outbox;
    bool m_flushPosted = false;
    bool m_flushing = false; // the socket's thread only

    // The socket's thread only.
    std::deque<QByteArray> m_inbox;
    std::size_t m_heldBytes = 0;
    std::optional<Deadline> m_deadline;
    base::CancellationToken m_changed; // canceled when a reader must look again
    std::function<void()> m_onPong;
};

// Keeps the session's server connection alive: every interval a ping control frame (a failed
// ping closes the connection and stops the pinger), and each pong the connection reads sets
// its read deadline timeout ahead. Returns at once; the pinger stops when the context ends or
// the connection closes. Call it on the socket's thread.
void keepSignalingAlive(base::CancellationToken context,
    const std::shared_ptr<ServerConnection> &connection, std::chrono::milliseconds interval,
    std::chrono::milliseconds timeout);

} // namespace desktopcore
