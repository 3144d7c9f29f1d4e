/*
 * Wraps a QWebSocket as a message channel that coroutines read from and that other threads may
 * write to. open() makes a socket with the system proxy and optional TLS settings and waits for
 * its handshake under a deadline; create() wraps a socket that is already open. Incoming messages
 * queue in m_inbox, and waits resume when wake() replaces and cancels the shared m_changed token
 * from a call queued to m_anchor. Writes queue in m_outbox under a mutex and are sent on the
 * owning thread. noteSent and watchWrites then track unsent bytes so a peer that stops reading
 * ends the connection. Socket signals reach the object only through weak references, so its
 * lifetime follows its shared_ptr owners, and pingEvery with KeepSignalAlive pushes the read
 * deadline forward on each pong.
 */
#include "internal/net/signal_connection.h"

#include "internal/base/secure_bytes.h"

#include <QMetaObject>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QObject>
#include <QSslSocket>
#include <QThread>
#include <QWebSocket>

#include <algorithm>
#include <utility>

namespace net {
namespace {

// Waits without a deadline sleep in slices, which timers can hold.
constexpr std::chrono::hours kSlice {1};

// Rounding up means a wait with any time left sleeps at least 1 ms. For example, 0.4 ms left
// becomes 1 ms, never 0.
std::chrono::milliseconds timeLeft(base::Clock &clock, SignalConnection::Deadline deadline)
{
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.steadyNow());
}

// The proxy the system names for the http or https URL that matches a ws or wss URL.
QNetworkProxy systemProxyFor(const QUrl &url)
{
    QUrl query = url;
    // Any scheme other than "wss" maps to http. The first proxy the system returns is used, and an
    // empty list means a direct connection.
    query.setScheme(url.scheme() == "wss" ? "https" : "http");
    const QList<QNetworkProxy> proxies
        = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(query));
    return proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.front();
}

// A callback on a token for as long as a wait lasts.
struct CallbackGuard
{
    base::CancellationToken token;
    base::CancellationToken::CallbackId id = 0;
    ~CallbackGuard() { token.removeCallback(id); }
};

} // namespace

QCoro::Task<base::Result<std::shared_ptr<SignalConnection>>> SignalConnection::open(
    QNetworkRequest request, SignalOpenOptions options, base::CancellationToken cancel)
{
    auto *socket = new QWebSocket();
    socket->setProxy(systemProxyFor(request.url()));
    if (options.tls)
        socket->setSslConfiguration(*options.tls);
    base::Clock &clock = options.clock ? *options.clock : base::SystemClock();
    // The shared_ptr must exist before connectSocket, which captures weak_from_this; this is why
    // the constructor does not connect.
    std::shared_ptr<SignalConnection> connection(
        new SignalConnection(socket, clock, options.maxMessageBytes));
    connection->connectSocket();
    socket->open(request);
    // The handshake deadline starts after the open call, not when open() was entered.
    const Deadline limit = clock.steadyNow() + options.handshakeTimeout;
    if (auto opened = co_await connection->handshake(limit, std::move(cancel)); !opened) {
        // The failed connection is closed before the error is returned, so its socket stops any
        // handshake still in progress.
        connection->close();
        co_return base::fail(opened.error());
    }
    co_return connection;
}

// Wraps a socket that is already open. If it is not connected, the connection is closed at once
// without a reason, so reads fail with the plain closed error.
std::shared_ptr<SignalConnection> SignalConnection::create(
    QWebSocket *socket, base::Clock &clock, qint64 maxMessageBytes)
{
    std::shared_ptr<SignalConnection> connection(
        new SignalConnection(socket, clock, maxMessageBytes));
    connection->connectSocket();
    if (socket->state() != QAbstractSocket::ConnectedState)
        connection->markClosed(std::nullopt);
    return connection;
}

// m_thread records the creating thread; onOwnThread compares against it. The queue of unread
// messages may hold eight times the single-message limit; a 1024-byte limit allows 8192 held
// bytes.
SignalConnection::SignalConnection(QWebSocket *socket, base::Clock &clock, qint64 maxMessageBytes)
    : m_socket(socket)
    , m_anchor(new QObject)
    , m_thread(QThread::currentThread())
    , m_clock(clock)
    , m_maxHeldBytes(8 * std::size_t(maxMessageBytes))
{
    // The socket itself rejects any message or frame larger than the limit, so one arrival never
    // exceeds it.
    m_socket->setMaxAllowedIncomingMessageSize(quint64(maxMessageBytes));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(maxMessageBytes));
}

SignalConnection::~SignalConnection()
{
    // The socket's signals only reach this object through weak references, so deferred
    // deletion is safe from any thread; calls still queued to the anchor are dropped with it.
    m_open = false;
    m_closed.cancel();
    m_socket->deleteLater();
    m_anchor->deleteLater();
    {
        // Other threads may still be adding to the outbox through writeText, so wiping happens
        // under the same mutex.
        std::lock_guard lock(m_writeMutex);
        for (auto &message : m_outbox)
            base::wipe(message);
    }
    // Canceling these tokens resumes anything still waiting on them.
    m_disconnected.cancel();
    m_ended.cancel();
}

// Each handler runs in m_anchor's context and stops once the anchor is deleted. Each locks the
// weak reference first, so a signal that arrives after the last owner is gone does nothing.
void SignalConnection::connectSocket()
{
    std::weak_ptr<SignalConnection> weak = weak_from_this();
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
    QObject::connect(m_socket, &QWebSocket::connected, m_anchor, [weak] {
        if (auto self = weak.lock())
            self->wake();
    });
    QObject::connect(m_socket, &QWebSocket::bytesWritten, m_anchor, [weak](qint64 bytes) {
        if (auto self = weak.lock())
            self->noteLeft(bytes);
    });
    QObject::connect(m_socket, &QWebSocket::disconnected, m_anchor, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->m_disconnected.cancel();
        std::optional<base::Error> reason;
        const QWebSocket &socket = *self->m_socket;
        // A normal close with no reason counts as a clean end. Any other code, or any reason text,
        // becomes an error built as "closed with <code> <reason>".
        if (socket.closeCode() != QWebSocketProtocol::CloseCodeNormal
            || !socket.closeReason().isEmpty()) {
            reason = base::Error("closed with " + std::to_string(int(socket.closeCode())) + " "
                + socket.closeReason().toStdString());
        }
        self->markClosed(std::move(reason));
    });
    QObject::connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
        m_anchor, [weak](QAbstractSocket::SocketError) {
            auto self = weak.lock();
            if (!self)
                return;
            // markClosed keeps only the first reason, so an error that follows a disconnect does
            // not replace it.
            self->markClosed(base::Error(self->m_socket->errorString().toStdString()));
            // Not from inside the socket's own signal.
            QMetaObject::invokeMethod(
                self->m_anchor,
                [weak] {
                    if (auto self = weak.lock())
                        self->closeSocket();
                },
                Qt::QueuedConnection);
        });
}

bool SignalConnection::onOwnThread() const
{
    return QThread::currentThread() == m_thread;
}

// Many changes in one turn of the event loop post a single call. The flag is reset before the
// token is swapped, so a change made while waiters resume posts again.
void SignalConnection::wake()
{
    // Waits resume through the event loop, never inside the call that changed something.
    if (m_wakePosted.exchange(true))
        return;
    std::weak_ptr<SignalConnection> weak = weak_from_this();
    QMetaObject::invokeMethod(
        m_anchor,
        [weak] {
            if (auto self = weak.lock()) {
                self->m_wakePosted = false;
                // Waiters hold the old token and resume on its cancel. Swapping first means waits
                // started afterwards get a fresh, uncanceled token.
                std::exchange(self->m_changed, base::CancellationToken()).cancel();
            }
        },
        Qt::QueuedConnection);
}

void SignalConnection::arrived(QByteArray message)
{
    // Messages arriving after the close are dropped, so m_heldBytes only counts what a reader
    // could still take.
    if (!m_open)
        return;
    m_heldBytes += std::size_t(message.size());
    m_inbox.push_back(std::move(message));
    // With a 1024-byte message limit, eight unread 1024-byte messages (8192 bytes) are kept; a
    // ninth brings 9216 > 8192 and closes the connection.
    if (m_heldBytes > m_maxHeldBytes) {
        // Nobody reads: the messages can only pile up.
        m_inbox.clear();
        m_heldBytes = 0;
        close();
        return;
    }
    wake();
}

// The first reason wins; later calls only make sure the connection reads as closed and that
// waiters wake.
void SignalConnection::markClosed(std::optional<base::Error> reason)
{
    if (!m_closeReason)
        m_closeReason = std::move(reason);
    m_open = false;
    m_closed.cancel();
    wake();
}

base::Error SignalConnection::closedError() const
{
    static constexpr const char *kClosed = "signalling connection closed";
    // Off the owning thread the stored reason is not read, and the generic error is returned
    // instead.
    if (onOwnThread() && m_closeReason)
        return base::Error::wrap(kClosed, *m_closeReason, base::ErrorKind::Network);
    return base::Error::network(kClosed, false);
}

base::Status SignalConnection::writeText(std::string_view json)
{
    if (!m_open)
        return base::fail(closedError());
    {
        std::lock_guard lock(m_writeMutex);
        m_outbox.emplace_back(json);
        // From another thread, only the first write after a flush posts a flush call; later writes
        // join the same queued batch. The result is success even though the send has not happened
        // yet.
        if (!onOwnThread()) {
            if (!std::exchange(m_flushPosted, true)) {
                std::weak_ptr<SignalConnection> weak = weak_from_this();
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
    // On the owning thread the send happens now, so a close caused by the send is reported to this
    // writer.
    flush();
    if (!m_open)
        return base::fail(closedError());
    return {};
}

void SignalConnection::flush()
{
    // A message sent from inside a send (a signal handler that writes) joins the queue, so
    // messages keep the order in which they were written.
    if (m_flushing)
        return;
    m_flushing = true;
    // The batch is swapped out under the lock and sent outside it. The loop repeats because writes
    // may be queued while sending.
    for (;;) {
        std::deque<std::string> batch;
        {
            std::lock_guard lock(m_writeMutex);
            m_flushPosted = false;
            batch.swap(m_outbox);
        }
        if (batch.empty())
            break;
        for (auto &message : batch) {
            // Once closed, queued messages are still wiped but not sent.
            if (m_open && m_socket->isValid()) {
                QString text = QString::fromUtf8(message.data(), qsizetype(message.size()));
                m_socket->sendTextMessage(text);
                noteSent();
                // The QString copy is overwritten once it has been handed to the socket.
                std::fill(text.begin(), text.end(), QChar());
            }
            base::wipe(message);
        }
    }
    m_flushing = false;
}

QCoro::Task<> SignalConnection::waitForChange(
    std::optional<Deadline> until, base::CancellationToken stop)
{
    // The token is taken before the stop relay is registered, so a wake from the relay cancels the
    // token this wait sleeps on.
    const base::CancellationToken changed = m_changed;
    std::weak_ptr<SignalConnection> weak = weak_from_this();
    // The stop may come from any thread; it reaches the wait through the anchor.
    CallbackGuard relay {stop, stop.onCancel([weak] {
                             if (auto self = weak.lock())
                                 self->wake();
                         })};
    // Checked after registering the relay, so a stop that came just before it is not missed.
    if (stop.isCanceled())
        co_return;
    if (until)
        co_await m_clock.sleep(timeLeft(m_clock, *until), changed);
    else
        co_await base::SystemClock().sleep(kSlice, changed);
}

QCoro::Task<base::Status> SignalConnection::handshake(
    Deadline limit, base::CancellationToken cancel)
{
    // The loop checks closed, then connected, then cancel, then the deadline, so a socket that
    // failed reports its own error string rather than a timeout.
    const auto self = shared_from_this(); // alive while the handshake waits
    for (;;) {
        if (!m_open) {
            co_return base::fail(base::Error::network(
                "signalling: " + m_socket->errorString().toStdString(), false));
        }
        if (m_socket->state() == QAbstractSocket::ConnectedState)
            co_return base::Status {};
        if (cancel.isCanceled())
            co_return base::fail(base::Error::canceled());
        if (m_clock.steadyNow() >= limit)
            co_return base::fail(base::Error::network("signalling handshake timed out", true));
        co_await waitForChange(limit, cancel);
    }
}

QCoro::Task<base::Result<std::string>> SignalConnection::read(
    base::CancellationToken stop, std::optional<Deadline> notAfter)
{
    const auto self = shared_from_this(); // alive while the read waits; the close ends the wait
    for (;;) {
        if (stop.isCanceled())
            co_return base::fail(base::Error::canceled());
        // Queued messages are handed out before the closed check, so messages that arrived before
        // a close can still be read.
        if (!m_inbox.empty()) {
            const QByteArray message = std::move(m_inbox.front());
            m_inbox.pop_front();
            m_heldBytes -= std::size_t(message.size());
            co_return message.toStdString();
        }
        if (!m_open)
            co_return base::fail(closedError());
        // The earlier of the connection's read deadline and notAfter applies. With a deadline 10 s
        // away and notAfter 4 s away, the read fails after 4 s.
        std::optional<Deadline> limit = m_deadline;
        if (notAfter && (!limit || *notAfter < *limit))
            limit = notAfter;
        if (limit && m_clock.steadyNow() >= *limit)
            co_return base::fail(base::Error::network("signalling read deadline exceeded", true));
        co_await waitForChange(limit, stop);
    }
}

QCoro::Task<base::Result<base::json::Value>> SignalConnection::readObject(
    base::CancellationToken stop, std::optional<Deadline> notAfter)
{
    // Read errors pass through unchanged; only a message that does not parse as a JSON object gets
    // the wrapped error.
    auto text = co_await read(std::move(stop), notAfter);
    if (!text)
        co_return base::fail(text.error());
    auto object = base::json::ParseObject(*text);
    if (!object) {
        co_return base::fail(base::Error::wrap(
            "signalling message is not a JSON object", std::move(object.error())));
    }
    co_return std::move(*object);
}

void SignalConnection::setReadDeadline(std::optional<Deadline> deadline)
{
    m_deadline = deadline;
    // Waking makes pending reads compute their limit again with the new deadline; nullopt removes
    // the deadline.
    wake();
}

std::optional<SignalConnection::Deadline> SignalConnection::readDeadline() const
{
    return m_deadline;
}

void SignalConnection::extendReadDeadline(std::chrono::milliseconds timeout)
{
    setReadDeadline(m_clock.steadyNow() + timeout);
}

base::Status SignalConnection::ping()
{
    if (!m_open || !m_socket->isValid())
        return base::fail(closedError());
    m_socket->ping();
    // The ping is tracked like any write, so a peer that stops reading cannot hide behind pings.
    noteSent();
    return {};
}

qint64 SignalConnection::unsentBytes() const
{
    qint64 held = m_socket->bytesToWrite();
    // A TLS socket counts only what it has not encrypted yet; what it has encrypted waits in its
    // own buffer until the peer takes it.
    if (const auto *tls = m_socket->findChild<QSslSocket *>(QString(), Qt::FindDirectChildrenOnly))
        held += tls->encryptedBytesToWrite();
    return held;
}

void SignalConnection::noteLeft(qint64 bytes)
{
    // The socket reports what left it as it went on the wire: over TLS, encrypted bytes with
    // their framing.
    m_drained += bytes;
    settleWrites();
}

void SignalConnection::settleWrites()
{
    // When the socket holds nothing, every pending write has gone, whatever the totals say, so the
    // list is cleared.
    if (unsentBytes() == 0)
        m_unsent.clear();
    // For example, with 100 bytes drained and 50 held, an entry ends at 150. It is removed once
    // bytesWritten has brought m_drained to 150.
    while (!m_unsent.empty() && m_unsent.front().end <= m_drained)
        m_unsent.pop_front();
}

void SignalConnection::noteSent()
{
    // A TLS socket encrypts what it is given on a later turn of the event loop; encrypted now,
    // the write is counted with its framing, in the unit in which what left is counted. The
    // write is the last thing the socket holds, so it has gone once all that has.
    m_socket->flush();
    const qint64 held = unsentBytes();
    if (held == 0)
        return;
    m_unsent.push_back({m_drained + held, m_clock.steadyNow() + kSignalWriteTimeout});
    // Only one watcher runs at a time; it clears the flag itself when it stops.
    if (!std::exchange(m_watchingWrites, true))
        watchWrites(weak_from_this());
}

QCoro::Task<> SignalConnection::watchWrites(std::weak_ptr<SignalConnection> weak)
{
    // Holds the connection only while it looks, so a connection its owners let go still goes.
    for (;;) {
        base::Clock *clock = nullptr;
        Deadline due;
        base::CancellationToken closed;
        {
            const auto self = weak.lock();
            if (!self)
                co_return;
            // What the peer takes now counts as sent in time.
            if (self->m_open)
                self->m_socket->flush();
            self->settleWrites();
            if (!self->m_open || self->m_unsent.empty()) {
                self->m_watchingWrites = false;
                co_return;
            }
            clock = &self->m_clock;
            // Only the oldest write's deadline matters, because later writes cannot drain before
            // it.
            due = self->m_unsent.front().deadline;
            if (clock->steadyNow() >= due) {
                // The peer stopped reading; not even the closing handshake would go out.
                self->m_watchingWrites = false;
                self->m_unsent.clear();
                self->markClosed(base::Error::network("signalling write deadline exceeded", true));
                self->m_socket->abort();
                co_return;
            }
            closed = self->m_closed;
        }
        // The strong reference is released before sleeping, and the sleep ends early once the
        // connection is closed.
        co_await clock->sleep(timeLeft(*clock, due), closed);
    }
}

void SignalConnection::setPongHandler(std::function<void()> handler)
{
    m_onPong = std::move(handler);
}

void SignalConnection::close()
{
    // The exchange makes close idempotent and lets one caller out of any number of threads do the
    // work.
    if (!m_open.exchange(false))
        return;
    m_closed.cancel();
    if (onOwnThread()) {
        closeSocket();
        return;
    }
    std::weak_ptr<SignalConnection> weak = weak_from_this();
    QMetaObject::invokeMethod(
        m_anchor,
        [weak] {
            if (auto self = weak.lock())
                self->closeSocket();
        },
        Qt::QueuedConnection);
}

void SignalConnection::closeSocket()
{
    // A connected socket gets the closing handshake; a socket still opening is aborted; an
    // unconnected one is left alone. Waiters wake in every case.
    switch (m_socket->state()) {
    case QAbstractSocket::UnconnectedState:
        break;
    case QAbstractSocket::ConnectedState:
        m_socket->close();
        break;
    default:
        m_socket->abort(); // still opening
        break;
    }
    wake();
}

QCoro::Task<> SignalConnection::pingEvery(
    base::CancellationToken context, std::chrono::milliseconds interval)
{
    const auto self = shared_from_this(); // alive while the pinger waits; the close ends it
    // The next ping is scheduled from the previous schedule, not from now. After a 25 s stall with
    // a 10 s interval and a ping due at 10 s, two pings go out back to back (next 20, then 30).
    Deadline next = m_clock.steadyNow() + interval;
    for (;;) {
        if (context.isCanceled() || !m_open)
            co_return;
        if (m_clock.steadyNow() < next) {
            // Any change, such as an arriving message, ends this wait early; the loop then checks
            // the time again.
            co_await waitForChange(next, context);
            continue;
        }
        // A failed ping means the socket is no longer usable, and the connection is closed.
        if (!ping()) {
            close();
            co_return;
        }
        next += interval;
    }
}

// Each pong moves the read deadline to now plus timeout. Until the first pong the deadline stays
// as it was. The pinger task is started without being awaited; it ends with the context or the
// close.
void KeepSignalAlive(base::CancellationToken context,
    const std::shared_ptr<SignalConnection> &connection, std::chrono::milliseconds interval,
    std::chrono::milliseconds timeout)
{
    std::weak_ptr<SignalConnection> weak = connection;
    connection->setPongHandler([weak, timeout] {
        if (auto self = weak.lock())
            self->extendReadDeadline(timeout);
    });
    connection->pingEvery(std::move(context), interval);
}

} // namespace net
