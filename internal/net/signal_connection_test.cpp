#include "internal/net/signal_connection.h"

#include "internal/net/tls_test_support.h"

#include <QCryptographicHash>
#include <QSslServer>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <thread>

namespace net {
namespace {

using namespace net::testing;
using base::json::Value;

// A server, plain or over TLS as localhost, that opens the WebSocket and then reads nothing:
// what the client sends fills the kernel's buffers and then stays in the client's socket.
class DeafServer
{
public:
    explicit DeafServer(std::optional<LoopbackTls> tls = std::nullopt)
        : m_plain([this](QTcpSocket *socket) { accept(socket); })
        , m_tls(std::move(tls))
    {
        if (m_tls) {
            m_tlsServer.setSslConfiguration(m_tls->server);
            QObject::connect(&m_tlsServer, &QSslServer::pendingConnectionAvailable, [this] {
                while (QTcpSocket *socket = m_tlsServer.nextPendingConnection())
                    accept(socket);
            });
            m_tlsServer.listen(QHostAddress::LocalHost);
        }
    }

    QWebSocket *connect()
    {
        auto *socket = new QWebSocket;
        if (m_tls) {
            socket->setSslConfiguration(m_tls->client);
            socket->open(QUrl(QString("wss://localhost:%1/").arg(m_tlsServer.serverPort())));
        } else {
            socket->open(QUrl(QString("ws://127.0.0.1:%1/").arg(m_plain.port())));
        }
        spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; });
        return socket;
    }

private:
    void accept(QTcpSocket *socket)
    {
        // Small, so that little of what is sent disappears into the kernel.
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        auto head = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, head] {
            *head += socket->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const qsizetype at = head->toLower().indexOf("sec-websocket-key:");
            const qsizetype lineEnd = head->indexOf("\r\n", at);
            const QByteArray key = head->mid(at + 18, lineEnd - at - 18).trimmed();
            const QByteArray accept = QCryptographicHash::hash(
                key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                                          .toBase64();
            socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                + accept + "\r\n\r\n");
            // From here on nothing is read.
            socket->disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
            socket->setReadBufferSize(1);
        });
    }

    ScriptedServer m_plain;
    QSslServer m_tlsServer;
    std::optional<LoopbackTls> m_tls;
};

class SignalConnectionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ensureApp(); }
    void TearDown() override
    {
        stop.cancel();
        if (server)
            server->close();
        drain();
    }

    // Runs the task; its result lands in the returned slot, which outlives the test if need be.
    template<class T>
    static std::shared_ptr<std::optional<T>> start(QCoro::Task<T> task, QObject *context)
    {
        auto out = std::make_shared<std::optional<T>>();
        QCoro::connect(std::move(task), context, [out](T result) { *out = std::move(result); });
        return out;
    }

    base::FakeClock clock;
    SignalServer signalServer;
    std::shared_ptr<SignalConnection> server
        = SignalConnection::create(signalServer.connect(), clock);
    base::CancellationToken stop; // the session's context
    QObject context;
};

TEST_F(SignalConnectionTest, KeepAliveHoldsTheReadOpenWhilePongsArrive)
{
    server->setReadDeadline(clock.steadyNow() + 75s);
    KeepSignalAlive(stop, server, 20s, 75s);
    const auto slot = start(server->readObject(), &context);
    auto &read = *slot;

    // Every 20 s a ping; the server's pong moves the deadline 75 s ahead.
    for (int i = 0; i < 6; ++i) {
        clock.advance(20s);
        const auto expected = clock.steadyNow() + 75s;
        ASSERT_TRUE(spinUntil([&] { return server->readDeadline() == expected; })) << i;
    }
    EXPECT_FALSE(read); // 120 s without a message

    // Without pings the pongs stop, and the read fails once the deadline passes.
    stop.cancel();
    clock.advance(74s);
    spinFor(20ms);
    EXPECT_FALSE(read);
    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return read.has_value(); }));
    ASSERT_FALSE(*read);
    EXPECT_TRUE(read->error().timedOut());
    EXPECT_TRUE(server->isOpen());
}

TEST_F(SignalConnectionTest, ReadLimitIsNotLengthenedByPongs)
{
    const auto limit = clock.steadyNow() + 50s;
    server->setReadDeadline(limit);
    KeepSignalAlive(stop, server, 20s, 75s);
    const auto slot = start(server->readObject(stop, limit), &context);
    auto &read = *slot;
    for (int i = 0; i < 2; ++i) {
        clock.advance(20s);
        const auto expected = clock.steadyNow() + 75s;
        ASSERT_TRUE(spinUntil([&] { return server->readDeadline() == expected; }));
    }
    EXPECT_FALSE(read);
    clock.advance(10s);
    ASSERT_TRUE(spinUntil([&] { return read.has_value(); }));
    ASSERT_FALSE(*read);
    EXPECT_TRUE(read->error().timedOut());
}

TEST_F(SignalConnectionTest, ReadsMessagesInOrderThenTheClose)
{
    signalServer.send(R"({"a":1})");
    signalServer.send("[1]");
    signalServer.send("null");
    signalServer.send(R"({"Type":"x"})");
    signalServer.send("plain text");
    signalServer.peer->close();
    ASSERT_TRUE(spinUntil([&] { return !server->isOpen(); }));

    auto next = [&] { return QCoro::waitFor(server->readObject()); };
    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Value {{"a", 1.0}}));
    auto second = next();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "signalling message is not a JSON object");
    auto third = next();
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, Value::object());
    auto fourth = next();
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(fourth->contains("Type")); // key names as sent
    auto raw = QCoro::waitFor(server->read());
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "plain text");
    auto closed = next();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "signalling connection closed");
    EXPECT_FALSE(server->writeText("{}"));
}

TEST_F(SignalConnectionTest, WritesFromAnyThreadInOrder)
{
    // Another thread's messages wait for this thread's event loop; one written here meanwhile
    // goes out after them, not ahead.
    constexpr int kCount = 100;
    std::thread writer([&] {
        for (int i = 0; i < kCount; ++i)
            EXPECT_TRUE(server->writeText(std::to_string(i)));
    });
    writer.join();
    EXPECT_TRUE(server->writeText(std::to_string(kCount)));
    ASSERT_TRUE(signalServer.waitReceived(kCount + 1));
    for (int i = 0; i <= kCount; ++i)
        EXPECT_EQ(signalServer.received[i], std::to_string(i));
}

TEST_F(SignalConnectionTest, CloseFromAnotherThreadEndsAWaitingRead)
{
    const auto slot = start(server->readObject(), &context);
    auto &read = *slot;
    std::thread([&] { server->close(); }).join();
    ASSERT_TRUE(spinUntil([&] { return read.has_value(); }));
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().text(), "signalling connection closed");
    EXPECT_TRUE(server->closed().isCanceled());
    ASSERT_TRUE(
        spinUntil([&] { return signalServer.peer->state() == QAbstractSocket::UnconnectedState; }));
    // The socket itself is down once the closing handshake is over.
    EXPECT_TRUE(spinUntil([&] { return server->disconnected().isCanceled(); }));
}

// A session that lets its connection go with a read and the keep-alive still waiting: once
// closed, both end and the connection goes, so nothing of it is left when the process exits.
TEST_F(SignalConnectionTest, EndsOnceClosedAndLetGo)
{
    KeepSignalAlive(stop, server, 20s, 75s);
    const auto slot = start(server->readObject(stop), &context);
    auto &read = *slot;
    const base::CancellationToken ended = server->ended();
    std::weak_ptr<SignalConnection> weak = server;
    server.reset();
    spinFor(20ms);
    EXPECT_FALSE(ended.isCanceled()); // the waits hold it

    weak.lock()->close();
    ASSERT_TRUE(spinUntil([&] { return ended.isCanceled(); }));
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->error().text(), "signalling connection closed");
}

TEST_F(SignalConnectionTest, StopEndsAWaitingReadAndLeavesTheConnectionOpen)
{
    const auto slot = start(server->read(stop), &context);
    auto &read = *slot;
    std::thread([&] { stop.cancel(); }).join();
    ASSERT_TRUE(spinUntil([&] { return read.has_value(); }));
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().kind(), base::ErrorKind::Canceled);
    EXPECT_TRUE(server->isOpen());
}

TEST_F(SignalConnectionTest, OpensWithTheRequestsHeaders)
{
    QNetworkRequest request(signalServer.url());
    request.setRawHeader("Origin", "http://example.test");
    SignalOpenOptions options;
    options.clock = &clock;
    auto opened = QCoro::waitFor(SignalConnection::open(request, options));
    ASSERT_TRUE(opened) << opened.error().describe();
    ASSERT_TRUE(spinUntil([&] { return signalServer.peer != nullptr; }));
    EXPECT_EQ(signalServer.peer->request().rawHeader("Origin"), "http://example.test");
    EXPECT_TRUE((*opened)->writeText(R"({"type":"auth"})"));
    ASSERT_TRUE(signalServer.waitReceived(1));
    EXPECT_EQ(signalServer.received[0], R"({"type":"auth"})");
    (*opened)->close();
}

TEST_F(SignalConnectionTest, OpeningFailsWithoutAServerAndTimesOutWithASilentOne)
{
    // Nobody listens.
    quint16 freePort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        freePort = probe.serverPort();
    }
    SignalOpenOptions options;
    options.clock = &clock;
    auto refused = QCoro::waitFor(SignalConnection::open(
        QNetworkRequest(QUrl(QString("ws://127.0.0.1:%1/").arg(freePort))), options));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), base::ErrorKind::Network);
    EXPECT_FALSE(refused.error().timedOut());
    EXPECT_EQ(refused.error().text().rfind("signalling: ", 0), 0u) << refused.error().text();

    // A server that takes the connection and never answers the upgrade.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    ScriptedServer silent([&](QTcpSocket *socket) {
        socket->setParent(nullptr);
        held.emplace_back(socket);
    });
    const QNetworkRequest silentRequest(QUrl(QString("ws://127.0.0.1:%1/").arg(silent.port())));
    options.handshakeTimeout = 45s;
    const auto slot = start(SignalConnection::open(silentRequest, options), &context);
    auto &silentOpen = *slot;
    ASSERT_TRUE(spinUntil([&] { return !held.empty(); }));
    clock.advance(44s);
    spinFor(20ms);
    EXPECT_FALSE(silentOpen.has_value());
    clock.advance(1s);
    ASSERT_TRUE(spinUntil([&] { return silentOpen.has_value(); }));
    ASSERT_FALSE(*silentOpen);
    EXPECT_TRUE(silentOpen->error().timedOut());

    // The cancellation ends the opening too.
    base::CancellationToken cancel;
    const auto canceledSlot
        = start(SignalConnection::open(silentRequest, options, cancel), &context);
    ASSERT_TRUE(spinUntil([&] { return held.size() == 2; }));
    cancel.cancel();
    ASSERT_TRUE(spinUntil([&] { return canceledSlot->has_value(); }));
    ASSERT_FALSE(**canceledSlot);
    EXPECT_EQ((*canceledSlot)->error().kind(), base::ErrorKind::Canceled);
}

} // namespace
} // namespace net

namespace net {
namespace {

// A server that stops reading is noticed by the write deadline, long before a read deadline
// would: the bytes still unsent after it end the connection, and the waiting read with it. Over
// TLS, which is how the product always talks to its server, too.
TEST_F(SignalConnectionTest, APeerThatStopsReadingEndsTheConnectionAtTheWriteDeadline)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        DeafServer deaf(tls ? std::optional(localhostTls()) : std::nullopt);
        auto connection = SignalConnection::create(deaf.connect(), clock);
        ASSERT_TRUE(connection->isOpen());
        connection->setReadDeadline(clock.steadyNow() + 75s);
        base::CancellationToken pings;
        KeepSignalAlive(pings, connection, 20s, 75s);
        const auto slot = start(connection->read(stop), &context);
        auto &read = *slot;

        // More than the kernel's buffers of both ends take.
        const std::string big(1 << 20, 'x');
        for (int i = 0; i < 16; ++i)
            ASSERT_TRUE(connection->writeText(big));
        spinFor(300ms); // the kernel takes what it takes
        clock.advance(kSignalWriteTimeout - 1ms);
        spinFor(20ms);
        EXPECT_TRUE(connection->isOpen());
        EXPECT_FALSE(read);

        clock.advance(1ms);
        ASSERT_TRUE(spinUntil([&] { return read.has_value(); }));
        ASSERT_FALSE(*read);
        EXPECT_EQ(read->error().describe(),
            "signalling connection closed: signalling write deadline exceeded");
        EXPECT_TRUE(read->error().cause()->timedOut());
        EXPECT_FALSE(connection->isOpen());
        EXPECT_FALSE(connection->writeText("{}"));
        EXPECT_TRUE(spinUntil([&] { return connection->disconnected().isCanceled(); }));
        pings.cancel();
    }
}

// A peer that reads keeps the connection however long it lasts: messages and pings that went
// out are never held against it, plain or over TLS.
TEST_F(SignalConnectionTest, APeerThatReadsIsNeverCutOffByTheWriteDeadline)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        SignalServer reader(tls ? std::optional(localhostTls()) : std::nullopt);
        auto connection = SignalConnection::create(reader.connect(), clock);
        ASSERT_TRUE(connection->isOpen());
        connection->setReadDeadline(clock.steadyNow() + 75s);
        base::CancellationToken pings;
        KeepSignalAlive(pings, connection, 20s, 75s);
        const std::string big(256 * 1024, 'y');
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(connection->writeText(big));
            ASSERT_TRUE(connection->writeText(std::to_string(i)));
            ASSERT_TRUE(reader.waitReceived(2 * std::size_t(i + 1)));
            clock.advance(kSignalWriteTimeout);
            const auto pongDeadline = clock.steadyNow() + 75s;
            clock.advance(20s - kSignalWriteTimeout); // a ping, answered
            ASSERT_TRUE(spinUntil([&] { return connection->readDeadline() >= pongDeadline; })) << i;
            clock.advance(kSignalWriteTimeout);
            ASSERT_TRUE(connection->isOpen()) << i;
        }
        EXPECT_EQ(reader.received.back(), "7");
        pings.cancel();
        connection->close();
    }
}

} // namespace
} // namespace net
