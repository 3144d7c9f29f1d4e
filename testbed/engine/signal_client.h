#pragma once

// The engine's side of a loopback signalling endpoint: a WebSocket at /v1/realtime/signal of the
// address the engine was given. The first message authenticates; after the endpoint's auth_ok,
// the engine's payloads go out as {"type":"signal","payload":...}, the endpoint's messages with
// a payload come in, and a ping message every 20 s keeps the connection alive.
//
// Thread affinity: the creating thread. Handlers are called from the event loop and may destroy
// the client only through deleteLater-style deferral (the closed handler runs last).

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace testbed {

class SignalClient
{
public:
    struct Handlers
    {
        // The endpoint's auth_ok, as received.
        std::function<void(const base::json::Value &authOk)> authenticated;
        // A message carrying a non-empty string payload; clientId is empty when absent.
        std::function<void(const std::string &clientId, const std::string &payload)> payload;
        // Once, when the connection has ended (also when it never opened).
        std::function<void(bool wasAuthenticated)> closed;
    };

    explicit SignalClient(Handlers handlers);
    ~SignalClient();
    SignalClient(const SignalClient &) = delete;
    SignalClient &operator=(const SignalClient &) = delete;

    // base: "ws://127.0.0.1:<port>". Without an auth record the connection is opened and left
    // unauthenticated (a fault switch). No auth_ok within the time-out closes it.
    void open(const QUrl &base, std::optional<base::json::Value> auth,
        std::chrono::milliseconds authTimeout = std::chrono::seconds(10));
    base::Status sendPayload(const std::string &payload);
    bool authenticated() const { return m_authenticated; }
    void close();

private:
    void onMessage(const QString &text);
    void onClosed();
    base::Status sendJson(const base::json::Value &message);

    Handlers m_handlers;
    QWebSocket m_socket;
    QTimer m_ping;
    QTimer m_authTimer;
    std::optional<base::json::Value> m_auth;
    bool m_authenticated = false;
    bool m_closed = false;
};

} // namespace testbed
