/*
 * Implements ServerConnection over a QWebSocket. Socket signals reach the connection through an
 * anchor object and weak pointers, and feed arrived and markClosed, which fill a bounded inbox and
 * wake readers by canceling the m_changed token. Writes from any thread go into a mutex-guarded
 * outbox, which flush drains on the socket's thread, either at once or through a call queued to
 * the anchor. read loops over the inbox, the closed state and the earlier of two deadlines.
 * keepSignalingAlive pairs a pinger coroutine with a pong handler that moves the read deadline
 * forward.
 */
#include "internal/desktopcore/signal_connection.h"

#include "internal/base/secure_bytes.h"
#include "internal/base/wait.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <utility>
#include <vector>

namespace desktopcore {
namespace {

std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), std::size_t(bytes.size())};
}

base::Error closedError()
{
    return base::Error::network("signalling connection closed", false);
}

// Holds only a weak pointer, so the pinger never keeps the connection alive. Each round it waits
// for the interval or for the context or connection to end, then sends one ping.
QCoro::Task<> pingServer(base::CancellationToken context, std::weak_ptr<ServerConnection> weak,
    std::chrono::milliseconds interval)
{
    for (;;) {
        std::vector<base::CancellationToken> tokens;
        base::Clock *clock = nullptr;
        {
            // The strong reference is confined to this block so it is released before the
            // co_await; holding it across the wait would keep the connection alive for as long as
            // the pinger runs.
            const auto connection = weak.lock();
            if (!connection)
                co_return;
            tokens = {context, connection->closed()};
            clock = &connection->clock();
        }
        const bool due = co_await base::waitAny(*clock, interval, std::move(tokens));
        // The end of the context reaches the wait through the event loop, maybe after the time.
        if (!due || context.isCanceled())
            co_return;
        const auto connection = weak.lock();
        if (!connection)
            co_return;
        // A failed ping means the socket is gone or closed, so the connection is closed too, which
        // cancels closed() for every waiter.
        if (!connection->ping()) {
            connection->close();
            co_return;
        }
    }
}

} // namespace

std::shared_ptr<ServerConnection> ServerConnection::create(QWebSocket *socket, base::Clock &clock)
{
    // The constructor is private so every connection is owned by a shared_ptr before connectSocket
    // runs, since weak_from_this needs an owner.
    std::shared_ptr<ServerConnection> connection(new ServerConnection(socket, clock));
    connection->connectSocket();
    return connection;
}

ServerConnection::ServerConnection(QWebSocket *socket, base::Clock &clock)
    : m_socket(socket)
    , m_anchor(new QObject)
    , m_thread(QThread::currentThread())
    , m_clock(clock)
{
    // Both limits use the same value, so one message can never exceed kMaxServerMessage however it
    // is split into frames.
    m_socket->setMaxAllowedIncomingMessageSize(quint64(kMaxServerMessage));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(kMaxServerMessage));
}

ServerConnection::~ServerConnection()
{
    // The socket's signals only reach this object through weak references, so deferred
    // deletion is safe from any thread; calls still queued to the anchor are dropped with it.
    m_open = false;
    // Canceling closed() here wakes any remaining waiters on that token even though the object is
    // going away.
    m_closed.cancel();
    m_socket->deleteLater();
    m_anchor->deleteLater();
    // Messages still queued for a flush that will never run are wiped under the lock, since
    // writers on other threads use the same outbox.
    std::lock_guard lock(m_writeMutex);
    for (auto &message : m_outbox)
        base::wipe(message);
}

void ServerConnection::connectSocket()
{
    // Every handler is bound to m_anchor as context, so when the anchor is deleted the connections
    // go with it, and each handler checks that the connection still exists before using it.
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    QObject::connect(
        m_socket, &QWebSocket::textMessageReceived, m_anchor, [weak](const QString &text) {
            if (auto self = weak.lock())
                self->arrived(text.toUtf8());
        });
    QObject::connect(
        m_socket, &QWebSocket::binaryMessageReceived, m_anchor, [weak](const QByteArray &bytes) {
            if (auto self = weak.lock())
                self->arrived(bytes);
        });
    QObject::connect(m_socket, &QWebSocket::pong, m_anchor, [weak] {
        if (auto self = weak.lock(); self && self->m_onPong)
            self->m_onPong();
    });
    QObject::connect(m_socket, &QWebSocket::disconnected, m_anchor, [weak] {
        if (auto self = weak.lock())
            self->markClosed();
    });
    // A socket that was already disconnected never emits disconnected, so the closed state is set
    // here directly.
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        markClosed();
}

bool ServerConnection::onOwnThread() const
{
    return QThread::currentThread() == m_thread;
}

void ServerConnection::wake()
{
    // Swaps in a fresh token and cancels the old one. Every reader waiting on the old token wakes
    // up, and later waits take the new one.
    std::exchange(m_changed, base::CancellationToken()).cancel();
}

void ServerConnection::arrived(QByteArray message)
{
    // Messages that arrive after close, including from an already queued signal, are dropped.
    if (!m_open)
        return;
    m_heldBytes += std::size_t(message.size());
    m_inbox.push_back(std::move(message));
    // The bytes are counted before the check. With 1 MiB messages, eight held messages make
    // exactly 8 MiB and are kept; a ninth goes over and closes the connection.
    if (m_heldBytes > kMaxHeldServerBytes) {
        // Nobody reads: the messages can only pile up.
        m_inbox.clear();
        m_heldBytes = 0;
        close();
        return;
    }
    wake();
}

void ServerConnection::markClosed()
{
    m_open = false;
    m_closed.cancel();
    wake();
}

base::Status ServerConnection::writeText(std::string_view json)
{
    if (!m_open)
        return base::fail(closedError());
    {
        std::lock_guard lock(m_writeMutex);
        m_outbox.emplace_back(json);
        // Off the socket's thread the socket cannot be used, so the message is left in the outbox
        // and at most one flush is posted until that flush runs and clears m_flushPosted.
        if (!onOwnThread()) {
            if (!std::exchange(m_flushPosted, true)) {
                std::weak_ptr<ServerConnection> weak = weak_from_this();
                QMetaObject::invokeMethod(
                    m_anchor,
                    [weak] {
                        if (auto self = weak.lock())
                            self->flush();
                    },
                    Qt::QueuedConnection);
            }
            return {};
        }
    }
    // On the socket's thread the outbox is drained at once. A send can lead to a close, so the
    // state is checked again afterwards.
    flush();
    if (!m_open)
        return base::fail(closedError());
    return {};
}

void ServerConnection::flush()
{
    // A message sent from inside a send (a signal handler that writes) joins the queue, so
    // messages keep the order in which they were written.
    if (m_flushing)
        return;
    // Set only on the socket's thread, so it needs no lock; it stops a nested flush from sending
    // ahead of the batch already being sent.
    m_flushing = true;
    for (;;) {
        std::deque<std::string> batch;
        {
            std::lock_guard lock(m_writeMutex);
            // Cleared under the same lock as the swap, so a write that lands after this swap posts
            // a new flush instead of being stranded.
            m_flushPosted = false;
            batch.swap(m_outbox);
        }
        if (batch.empty())
            break;
        for (auto &message : batch) {
            // After close the remaining messages are not sent, but each is still wiped.
            if (m_open && m_socket->isValid()) {
                QString text = QString::fromUtf8(message.data(), qsizetype(message.size()));
                m_socket->sendTextMessage(text);
                // The auth message carries the signal token.
                std::fill(text.begin(), text.end(), QChar());
            }
            base::wipe(message);
        }
    }
    m_flushing = false;
}

QCoro::Task<base::Result<base::json::Value>> ServerConnection::read(
    base::CancellationToken stop, std::optional<Deadline> notAfter)
{
    // Keeps the connection alive across the co_await below, even if every other owner lets go
    // while the read waits.
    const auto self = shared_from_this(); // alive while the read waits
    for (;;) {
        if (stop.isCanceled())
            co_return base::fail(base::Error::canceled());
        // The inbox is checked before the closed state, so messages that arrived before a close
        // are still delivered in order before the close error.
        if (!m_inbox.empty()) {
            const QByteArray message = std::move(m_inbox.front());
            m_inbox.pop_front();
            m_heldBytes -= std::size_t(message.size());
            auto object = base::json::ParseObject(view(message));
            if (!object) {
                co_return base::fail(base::Error::wrap(
                    "signalling message is not a JSON object", std::move(object.error())));
            }
            co_return std::move(*object);
        }
        if (!m_open)
            co_return base::fail(closedError());

        // The earlier of the connection's deadline and this read's own notAfter applies; either
        // one alone applies when the other is absent.
        std::optional<Deadline> limit = m_deadline;
        if (notAfter && (!limit || *notAfter < *limit))
            limit = notAfter;
        std::optional<std::chrono::milliseconds> wait;
        if (limit) {
            const auto now = m_clock.steadyNow();
            if (now >= *limit)
                co_return base::fail(base::Error::network("signalling read timed out", true));
            // Rounded up so the wait never ends before the limit. With 1.2 ms left it waits 2 ms,
            // and the next round then reports the timeout instead of waiting again briefly.
            wait = std::chrono::ceil<std::chrono::milliseconds>(*limit - now);
        }
        std::vector<base::CancellationToken> tokens {m_changed, m_closed, stop};
        // The wait's result is ignored: each wake-up goes round the loop, which looks at stop, the
        // inbox, the closed state and the deadline again.
        co_await base::waitAny(m_clock, wait, std::move(tokens));
    }
}

void ServerConnection::setReadDeadline(std::optional<Deadline> deadline)
{
    m_deadline = deadline;
    // A waiting read works out its limit only once per round, so it is woken to pick up the new
    // deadline.
    wake();
}

std::optional<ServerConnection::Deadline> ServerConnection::readDeadline() const
{
    return m_deadline;
}

void ServerConnection::extendReadDeadline(std::chrono::milliseconds timeout)
{
    setReadDeadline(m_clock.steadyNow() + timeout);
}

base::Status ServerConnection::ping()
{
    if (!m_open || !m_socket->isValid())
        return base::fail(closedError());
    m_socket->ping();
    return {};
}

void ServerConnection::setPongHandler(std::function<void()> handler)
{
    m_onPong = std::move(handler);
}

void ServerConnection::close()
{
    // The exchange makes close idempotent and safe from any thread: only the call that flips
    // m_open goes on.
    if (!m_open.exchange(false))
        return;
    m_closed.cancel();
    // Off the socket's thread the socket itself is closed through a call queued to the anchor,
    // while closed() has already been canceled here at once.
    if (onOwnThread()) {
        closeSocket();
        return;
    }
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    QMetaObject::invokeMethod(
        m_anchor,
        [weak] {
            if (auto self = weak.lock())
                self->closeSocket();
        },
        Qt::QueuedConnection);
}

void ServerConnection::closeSocket()
{
    // Closing an unconnected socket is skipped. wake() still runs, so a waiting read sees the
    // closed state.
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->close();
    wake();
}

void keepSignalingAlive(base::CancellationToken context,
    const std::shared_ptr<ServerConnection> &connection, std::chrono::milliseconds interval,
    std::chrono::milliseconds timeout)
{
    std::weak_ptr<ServerConnection> weak = connection;
    // Each pong sets the deadline timeout ahead of the pong's arrival. With a 20 s interval and a
    // 75 s timeout, several pongs can be lost before a read times out.
    connection->setPongHandler([weak, timeout] {
        if (auto self = weak.lock())
            self->extendReadDeadline(timeout);
    });
    pingServer(std::move(context), weak, interval);
}

} // namespace desktopcore
