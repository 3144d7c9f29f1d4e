#pragma once

// Stand-ins for the two programs that talk to the server's signalling in a session, for tests:
// a JSON-over-WebSocket link to /v1/realtime/signal, and the controller core's part of one
// session (signal token, client role, client engine behind its one-time loopback endpoint).
// Tests of the host side play the controller with these until the real one is in the picture.

#include "testbed/engine/engine_test_support.h"
#include "tests/support/testbed_server.h"

#include "internal/base/crypto.h"

#include <QNetworkRequest>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

using base::json::Value;
using testing::ClientEndpoint;
using testing::EngineProcess;
using testing::SpinUntil;
using namespace std::chrono_literals;

inline std::string textOf(const Value &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline std::string randomDigits(std::size_t count)
{
    std::string digits;
    while (digits.size() < count) {
        unsigned char byte = 0;
        if (!base::RandomBytes(&byte, 1))
            return {};
        if (byte < 250)
            digits += char('0' + byte % 10);
    }
    return digits;
}

// One JSON-over-WebSocket connection to the server's signalling endpoint, with every message
// kept in both directions.
class ServerLink
{
public:
    ServerLink()
    {
        QObject::connect(
            &m_socket, &QWebSocket::textMessageReceived, &m_socket, [this](const QString &text) {
                auto message = base::json::Parse(text.toStdString());
                received.push_back(message ? *message : Value(text.toStdString()));
                if (onMessage)
                    onMessage(Value(received.back()));
            });
        QObject::connect(&m_socket, &QWebSocket::stateChanged, &m_socket,
            [this](QAbstractSocket::SocketState state) {
                if (state != QAbstractSocket::UnconnectedState || std::exchange(m_closed, true))
                    return;
                if (onClosed)
                    onClosed();
            });
    }
    ~ServerLink()
    {
        onMessage = nullptr;
        onClosed = nullptr;
        m_socket.disconnect();
        m_socket.abort();
    }
    ServerLink(const ServerLink &) = delete;
    ServerLink &operator=(const ServerLink &) = delete;

    bool open(
        const std::string &origin, const std::vector<std::pair<QByteArray, QByteArray>> &headers)
    {
        QNetworkRequest request(QUrl(QString::fromStdString(
            "ws" + origin.substr(std::string("http").size()) + "/v1/realtime/signal")));
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        m_socket.open(request);
        return SpinUntil([this] {
            return m_socket.state() == QAbstractSocket::ConnectedState || m_closed;
        }) && !m_closed;
    }
    void send(const Value &message)
    {
        sent.push_back(message);
        m_socket.sendTextMessage(QString::fromStdString(base::json::Encode(message)));
    }
    void close() { m_socket.close(); }
    bool closed() const { return m_closed; }

    std::vector<Value> sentOfType(const std::string &type) const
    {
        std::vector<Value> out;
        for (const Value &m : sent) {
            if (textOf(m, "type") == type)
                out.push_back(m);
        }
        return out;
    }
    std::vector<Value> receivedOfType(const std::string &type) const
    {
        std::vector<Value> out;
        for (const Value &m : received) {
            if (m.is_object() && textOf(m, "type") == type)
                out.push_back(m);
        }
        return out;
    }

    std::function<void(const Value &message)> onMessage;
    std::function<void()> onClosed;
    std::vector<Value> received;
    std::vector<Value> sent;

private:
    QWebSocket m_socket;
    bool m_closed = false;
};

// A signed-in account as the core holds it.
struct Account
{
    std::string id;
    std::string cookie; // "name=value"
    std::string csrf;
};

// The controller core's part of one session: a signal token from the server, the client role
// on the server's signalling, the client engine behind its one-time loopback endpoint, the
// relay between the two, and the engine's traffic counters passed on as statistics.
class Controller
{
public:
    Controller(const testsupport::TestbedServer &server, Account account, std::string deviceId)
        : id("client_" + randomDigits(12))
        , m_server(server)
        , m_account(std::move(account))
        , m_deviceId(std::move(deviceId))
    { }

    // Up to the engine's connectToHost; on failure `failure` holds the reason.
    bool start(const std::string &accessCode)
    {
        testsupport::BlockingRequest request;
        request.method = "POST";
        request.path = "/api/sessions";
        request.headers = {{"Origin", m_server.origin()}, {"Cookie", m_account.cookie},
            {"X-CSRF-Token", m_account.csrf}, {"Content-Type", "application/json"}};
        request.body = base::json::Encode(Value {{"device_id", m_deviceId}});
        const testsupport::BlockingResponse answer = m_server.send(request);
        auto body = base::json::Parse(answer.body);
        if (answer.status != 200 || !body || !body->is_object())
            return failed("signal token: " + std::to_string(answer.status) + " " + answer.body);
        const std::string signalToken = textOf(*body, "signal_token");

        server.onClosed = [this] { close(); };
        if (!server.open(m_server.origin(),
                {{"Origin", QByteArray::fromStdString(m_server.origin())},
                    {"Cookie", QByteArray::fromStdString(m_account.cookie)}}))
            return failed("SIGNALING_UNAVAILABLE");
        server.send(Value {{"type", "auth"}, {"role", "client"}, {"device_id", m_deviceId},
            {"client_id", id}, {"signal_token", signalToken}});
        if (!SpinUntil([this] { return !server.received.empty() || m_closed; }, 10s)
            || server.received.empty())
            return failed("HOST_APPROVAL_TIMEOUT");
        const Value answerToAuth = server.received.front();
        if (textOf(answerToAuth, "type") != "auth_ok") {
            close();
            return failed(textOf(answerToAuth, "code"));
        }
        Value iceServers = answerToAuth.value("ice_servers", Value::array());
        if (!iceServers.is_array())
            iceServers = Value::array();
        server.onMessage = [this](const Value &message) { onServerMessage(message); };

        auto localToken = base::RandomHex(32);
        auto localId = base::RandomHex(4);
        if (!localToken || !localId)
            return failed("random source");
        endpoint = std::make_unique<ClientEndpoint>(m_deviceId, id, *localToken, iceServers);
        endpoint->handlers.payload = [this](const std::string &payload) {
            server.send(Value {{"client_id", id}, {"payload", payload}});
        };
        endpoint->handlers.ended = [this] { close(); };
        // Payloads that came before the engine was admitted go to it then, as the core's relay
        // reads the server only once its engine is there.
        endpoint->handlers.admitted = [this] {
            m_admitted = true;
            for (const std::string &payload : std::exchange(m_early, {})) {
                if (!endpoint->send(payload))
                    return close();
            }
        };

        engine = std::make_unique<EngineProcess>("brisko_client");
        engine->onEvent = [this](const Value &event) { onEngineEvent(event); };
        engine->onFinished = [this] { close(); };
        engine->send(testing::ClientHello(id));
        if (!engine->waitFor("helloResponse", 8s))
            return failed("NATIVE_START_FAILED");
        engine->send(endpoint->connectFrame("tn_" + *localId, accessCode));
        return true;
    }

    // The session's end from this side: everything it opened is closed.
    void close()
    {
        if (std::exchange(m_closed, true))
            return;
        server.close();
        if (endpoint)
            endpoint->close();
        if (engine)
            engine->closeInput();
    }
    bool closed() const { return m_closed; }

    ServerLink server;
    std::unique_ptr<ClientEndpoint> endpoint;
    std::unique_ptr<EngineProcess> engine;
    const std::string id;
    std::optional<std::string> endCode; // as the server announced the end
    std::string failure;

private:
    bool failed(std::string why)
    {
        failure = std::move(why);
        return false;
    }

    void onServerMessage(const Value &message)
    {
        const std::string type = textOf(message, "type");
        if (type == "session_ended" || type == "error") {
            endCode = textOf(message, "code");
            return close();
        }
        const std::string payload = textOf(message, "payload");
        if (payload.empty() || textOf(message, "client_id") != id)
            return;
        if (!m_admitted)
            return m_early.push_back(payload);
        if (!endpoint->send(payload))
            close();
    }

    void onEngineEvent(const Value &event)
    {
        const std::string type = textOf(event, "type");
        if (type == "onHostConnected")
            m_connected = true;
        else if (type == "onHostDisconnected" || type == "onHostConnectionFailed")
            m_connected = false;
        if (type != "transportStatsUpdate" || !m_connected || m_closed)
            return;
        const double received = event.value("receivedBytes", -1.0);
        const double sent = event.value("sentBytes", -1.0);
        if (received < m_received || sent < m_sent)
            return;
        m_received = received;
        m_sent = sent;
        server.send(Value {{"type", "session_stats"}, {"client_id", id},
            {"stats",
                {{"received_bytes", std::int64_t(received)}, {"sent_bytes", std::int64_t(sent)},
                    {"route", textOf(event, "route")}}}});
    }

    const testsupport::TestbedServer &m_server;
    Account m_account;
    std::string m_deviceId;
    bool m_closed = false;
    bool m_connected = false;
    bool m_admitted = false; // the engine is admitted at the endpoint
    std::vector<std::string> m_early;
    double m_received = 0;
    double m_sent = 0;
};

// A new computer enrolled with the server: its device id and secret.
inline std::pair<std::string, std::string> EnrolDevice(const testsupport::TestbedServer &server)
{
    testsupport::BlockingRequest enrol;
    enrol.method = "POST";
    enrol.path = "/api/devices";
    enrol.headers = {{"Content-Type", "application/json"}};
    enrol.body = "{}";
    const testsupport::BlockingResponse enrolled = server.send(enrol);
    auto identity = base::json::Parse(enrolled.body);
    if (enrolled.status != 201 || !identity)
        return {};
    return {textOf(*identity, "device_id"), textOf(*identity, "device_secret")};
}

// A new account signed up and signed in; an empty id on failure.
inline Account SignUp(
    const testsupport::TestbedServer &server, const std::string &name, const std::string &password)
{
    testsupport::BlockingRequest signUp;
    signUp.method = "POST";
    signUp.path = "/api/auth/register";
    signUp.headers = {{"Origin", server.origin()}, {"Content-Type", "application/json"}};
    signUp.body = base::json::Encode(Value {{"username", name}, {"password", password}});
    const testsupport::BlockingResponse signedUp = server.send(signUp);
    auto answer = base::json::Parse(signedUp.body);
    if (signedUp.status != 200 || !answer)
        return {};
    const std::string setCookie = signedUp.header("set-cookie");
    return {(*answer)["user"].value("id", ""), setCookie.substr(0, setCookie.find(';')),
        textOf(*answer, "csrf")};
}

} // namespace testbed
