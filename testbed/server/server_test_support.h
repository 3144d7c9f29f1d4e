/*
 * Lets tests drive the server over real sockets on the event loop of the calling thread.
 * startServer forces the control API on and stretches the keep-alive interval, then records
 * origin, port and scheme. api builds headers through base and sends them through call, which
 * opens a new connection per request and spins the loop until the server closes it. login and
 * guest turn a Set-Cookie header and a JSON body into a Login that later calls pass back through
 * base. Peer buffers signalling messages for next and nextOfType, and every wait spins with a
 * five-second default limit.
 */
#pragma once

// Helpers for the testbed server's in-process tests: an event-loop HTTP client that sends
// exactly the headers it is given (no cookie jar, no automatic headers), a WebSocket peer
// that queues what it receives, and a fixture that runs the server with its control API.

#include "testbed/server/server.h"

#include "internal/base/json.h"
#include "internal/net/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

namespace testbed::testing {

using namespace std::chrono_literals;
using base::json::Value;
using Headers = QList<QPair<QByteArray, QByteArray>>;

inline bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s)
{
    // Returns whether done became true before the limit ran out.
    return net::testing::spinUntil(done, limit);
}

using net::testing::spinFor;

inline QSslConfiguration testCaConfiguration()
{
    // Replaces the trusted CA list with the certificates from the test CA file, so the server's
    // test certificate verifies and peer verification stays on.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(QStringLiteral(HALCYRA_TEST_CA_FILE)));
    return config;
}

struct Response
{
    int status = 0; // 0: the connection closed without an answer
    Headers headers;
    QByteArray body;

    // Compares names case-insensitively and returns the first match, or an empty array when the
    // header is absent.
    QByteArray header(QByteArrayView name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
    Value json() const
    {
        // A body that does not parse gives a null Value.
        auto v = base::json::Parse(body.toStdString());
        return v ? *v : Value();
    }
    std::string error() const
    {
        // Empty unless the body is a JSON object with a string "error" field.
        const Value v = json();
        return v.is_object() && v.contains("error") && v["error"].is_string()
            ? v["error"].get<std::string>()
            : std::string();
    }
};

// One request on a fresh connection that the server closes after answering.
inline Response call(quint16 port, bool tls, const QByteArray &method, const QByteArray &path,
    const Headers &headers = {}, const QByteArray &body = {})
{
    QSslSocket socket;
    QByteArray received;
    bool closed = false;
    // Bytes are collected on every readyRead and once more after the close, so nothing that
    // arrives with the disconnect is lost.
    QObject::connect(&socket, &QSslSocket::readyRead, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QSslSocket::disconnected, [&] { closed = true; });
    if (tls) {
        socket.setSslConfiguration(testCaConfiguration());
        socket.connectToHostEncrypted("127.0.0.1", port);
    } else {
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    // Host and Connection: close are always sent. The given headers are appended verbatim, so a
    // caller can add duplicates.
    QByteArray out = method + ' ' + path
        + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\nConnection: close\r\n";
    for (const auto &[name, value] : headers)
        out += name + ": " + value + "\r\n";
    // POST, PUT and PATCH always carry Content-Length, so an empty body is sent as an explicit
    // "Content-Length: 0".
    if (!body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH")
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "\r\n" + body;
    socket.write(out);
    // The result is ignored. After a five-second timeout, whatever arrived is parsed anyway.
    spinUntil([&] { return closed; });
    received += socket.readAll();

    Response r;
    const qsizetype end = received.indexOf("\r\n\r\n");
    // Without a complete header block, the Response keeps status 0, as if the connection closed
    // without an answer.
    if (end < 0)
        return r;
    const QList<QByteArray> lines = received.left(end).split('\n');
    // In "HTTP/1.1 200 OK", characters 9 to 11 are "200".
    r.status = lines.value(0).mid(9, 3).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Lines are split on '\n', and trimmed removes the trailing '\r'. Lines without a name
        // before the colon are skipped.
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            r.headers.emplace_back(line.left(colon), line.mid(colon + 1).trimmed());
    }
    // The body is everything after the blank line, with no chunked decoding or Content-Length
    // check.
    r.body = received.mid(end + 4);
    return r;
}

// A WebSocket peer of the signalling endpoint that keeps every message it receives.
class Peer
{
public:
    Peer()
    {
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &t) {
            auto v = base::json::Parse(t.toStdString());
            // Text that is not JSON is kept as a JSON string, so no message is lost.
            m_messages.push_back(v ? *v : Value(t.toStdString()));
        });
        QObject::connect(&m_socket, &QWebSocket::disconnected, [this] { m_closed = true; });
        QObject::connect(
            &m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [this] {
                // An error counts as a close only while the socket is not connected.
                if (m_socket.state() != QAbstractSocket::ConnectedState)
                    m_closed = true;
            });
    }

    bool open(const std::string &origin, const Headers &headers = {})
    {
        std::string url = origin;
        url.replace(0, 4, "ws"); // http -> ws, https -> wss
        QNetworkRequest request(QUrl(QString::fromStdString(url + "/v1/realtime/signal")));
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        if (url.rfind("wss", 0) == 0)
            m_socket.setSslConfiguration(testCaConfiguration());
        m_socket.open(request);
        // Returns false on a timeout or when the socket closed before connecting.
        return spinUntil([this] {
            return m_socket.state() == QAbstractSocket::ConnectedState || m_closed;
        }) && !m_closed;
    }
    void send(const Value &message)
    {
        m_socket.sendTextMessage(QString::fromStdString(base::json::Encode(message)));
    }
    // The next message, or null when none came in time.
    Value next(std::chrono::milliseconds limit = 5s)
    {
        // Also returns null right after a close with an empty queue, without waiting out the
        // limit.
        spinUntil([this] { return !m_messages.empty() || m_closed; }, limit);
        if (m_messages.empty())
            return Value();
        Value v = m_messages.front();
        m_messages.pop_front();
        return v;
    }
    // The next message of that type; others before it are dropped.
    Value nextOfType(const std::string &type, std::chrono::milliseconds limit = 5s)
    {
        QDeadlineTimer deadline(limit);
        while (!deadline.hasExpired()) {
            // Passing the remaining time keeps the whole loop within the one limit. A null result
            // ends the search early.
            Value v = next(std::chrono::milliseconds(deadline.remainingTime()));
            if (v.is_null())
                return v;
            if (v.is_object() && v.value("type", Value()) == type)
                return v;
        }
        return Value();
    }
    bool waitClosed(std::chrono::milliseconds limit = 5s)
    {
        return spinUntil([this] { return m_closed; }, limit);
    }
    bool closed() const { return m_closed; }
    std::size_t pending() const { return m_messages.size(); }
    QWebSocket &socket() { return m_socket; }

private:
    QWebSocket m_socket;
    std::deque<Value> m_messages;
    bool m_closed = false;
};

// A signed-in account or a guest, as a client would hold it.
struct Login
{
    QByteArray cookie; // "name=value"
    std::string csrf;
    std::string id;
};

// A signalling peer signed in as the host of `device`, for tests that connect to it; null
// (with the failure reported) when the server does not accept it.
inline std::unique_ptr<Peer> signedInHostAt(
    const std::string &origin, const std::string &device, const std::string &secret)
{
    auto peer = std::make_unique<Peer>();
    if (!peer->open(origin)) {
        ADD_FAILURE() << "host peer did not connect";
        return nullptr;
    }
    peer->send({{"type", "auth"}, {"role", "host"}, {"device_id", device},
        {"device_secret", secret}, {"multi_session", "multi-control-v1"}});
    // The first message must be auth_ok. Any other message, or null after a timeout, counts as a
    // refusal.
    const Value answer = peer->next();
    if (!answer.is_object() || answer.value("type", "") != "auth_ok") {
        ADD_FAILURE() << "host peer refused: " << base::json::Encode(answer);
        return nullptr;
    }
    return peer;
}

// Members are public so that tables of cases can hold lambdas that use them.
class ServerFixture : public ::testing::Test
{
public:
    void startServer(ServerOptions options = {})
    {
        // Overrides the caller's settings. With an hour-long interval, no keep-alive comment
        // arrives during a test's five-second waits.
        options.control = true;
        options.streamKeepAlive = std::chrono::hours(1);
        server = std::make_unique<Server>(options);
        auto started = server->start();
        // On failure, ASSERT_TRUE returns from this function, leaving origin, port and tls unset.
        ASSERT_TRUE(started) << started.error().describe();
        origin = server->origin();
        port = server->port();
        tls = origin.rfind("https", 0) == 0;
    }

    std::unique_ptr<Peer> signedInHost(const std::string &device, const std::string &secret)
    {
        return signedInHostAt(origin, device, secret);
    }

    Headers base(const Login *login = nullptr, bool withCsrf = true) const
    {
        // Origin and Content-Type are always sent. The cookie, and by default the CSRF token, come
        // only with a login.
        Headers h
            = {{"Origin", QByteArray::fromStdString(origin)}, {"Content-Type", "application/json"}};
        if (login) {
            h.emplace_back("Cookie", login->cookie);
            if (withCsrf)
                h.emplace_back("X-CSRF-Token", QByteArray::fromStdString(login->csrf));
        }
        return h;
    }
    Response request(const QByteArray &method, const QByteArray &path, const Headers &headers,
        const Value &body = nullptr) const
    {
        // A null body sends no bytes, so calls without a body stay empty apart from the forced
        // Content-Length.
        return call(port, tls, method, path, headers,
            body.is_null() ? QByteArray() : QByteArray::fromStdString(base::json::Encode(body)));
    }
    Response api(const QByteArray &method, const QByteArray &path, const Login *login,
        const Value &body = nullptr, Headers extra = {}) const
    {
        Headers h = base(login);
        h.append(extra);
        return request(method, path, h, body);
    }
    static QByteArray cookieOf(const Response &r)
    {
        const QByteArray setCookie = r.header("set-cookie");
        // The text before the first ';' of the first Set-Cookie header, which is the "name=value"
        // that base sends back.
        return setCookie.left(setCookie.indexOf(';'));
    }
    Login login(const std::string &username, const std::string &password) const
    {
        // Sent without a cookie. The expectation reports a failure but still returns a Login,
        // possibly with empty fields.
        const Response r = api(
            "POST", "/api/auth/login", nullptr, {{"username", username}, {"password", password}});
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        const Value v = r.json();
        return {
            cookieOf(r), v.value("csrf", ""), v.contains("user") ? v["user"].value("id", "") : ""};
    }
    Login guest() const
    {
        const Response r = api("POST", "/api/guest/session", nullptr, Value::object());
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return {cookieOf(r), r.json().value("csrf", ""), r.json().value("guest_id", "")};
    }
    Value control(
        const QByteArray &method, const QByteArray &name, const Value &body = nullptr) const
    {
        // No headers at all, not even Origin, which works because handle routes /testbed/ paths
        // before its Origin check.
        const Response r = request(method, "/testbed/" + name, {}, body);
        EXPECT_EQ(r.status, 200) << name.toStdString() << ": " << r.body.toStdString();
        return r.json();
    }

    std::unique_ptr<Server> server;
    std::string origin;
    quint16 port = 0;
    bool tls = false;
};

inline const std::string kDemoId = "demoDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD";
inline const std::string kAdminId = "adminAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline const std::string kTeamId = "teamTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT";

} // namespace testbed::testing
