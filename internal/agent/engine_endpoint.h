#pragma once

// The loopback endpoint a native host engine takes for its server: the device interface it
// registers with (fixed answers from the host itself) and the signalling WebSocket it
// authenticates on, both on 127.0.0.1 at a port of the system's choice. The engine never
// reaches the real server; only its signalling payloads leave, through the payload queue.
//
// Every request must name the endpoint's own address in Host (403 "invalid host" otherwise),
// may carry only the endpoint's own Origin, and needs the api key or the device secret, the
// signalling path aside; one that repeats a header we check gets 400. Requests are recorded (at
// most 20, never the path that carries the signal token) so that a failed start can say what the
// engine tried.
//
// The signalling WebSocket admits one connection for the endpoint's whole life: the first that
// authenticates within the time limit with the signal token, role "host" and this device's
// ID. Its pings are answered, its payloads queued (while the queue is full, the connection is
// not read: the engine waits, and nothing is dropped), and its end, like a refused access code,
// asks the engine to close.
//
// Thread affinity: the creating thread, which runs a Qt event loop; addTrace() and trace()
// may be called from any thread. The hooks are called on the creating thread.

#include "internal/agent/engine_signals.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/secure_bytes.h"
#include "internal/net/loopback_server.h"

#include <QPointer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QWebSocket;

namespace agent {

inline constexpr std::size_t kMaxTrace = 20;
inline constexpr std::size_t kMaxAccessCodeBody = 8192;
inline constexpr qint64 kMaxSignalMessage = 131072;
inline constexpr const char *kSignalPath = "/v1/realtime/signal";

struct EngineEndpointConfig
{
    std::string deviceId;
    base::SecureBytes accessPassword;
    // The ICE servers as the server gave them; anything but an array is written as [].
    base::json::Value iceServers;
    base::SecureBytes apiKey;
    base::SecureBytes deviceSecret;
    base::SecureBytes signalToken;
    std::chrono::milliseconds authTimeout {5000};
    // A write the engine does not take within this time ends the connection.
    std::chrono::milliseconds writeTimeout {5000};
};

class EngineEndpoint
{
public:
    struct Hooks
    {
        std::function<void()> ready; // the signalling connection authenticated
        std::function<void()> close; // the engine must end
    };

    // out receives the engine's payloads; scope ends a wait for room in it.
    EngineEndpoint(EngineEndpointConfig config, PayloadQueue &out, base::CancellationToken scope,
        base::Clock &clock, Hooks hooks);
    ~EngineEndpoint();
    EngineEndpoint(const EngineEndpoint &) = delete;
    EngineEndpoint &operator=(const EngineEndpoint &) = delete;

    base::Status listen();
    quint16 port() const;
    // "127.0.0.1:<port>"
    std::string address() const;

    // Writes {client_id, payload} on the authenticated connection; "engine unavailable"
    // without one.
    base::Status sendPayload(std::string_view clientId, std::string_view payload);

    // limited: only while fewer than kMaxTrace entries are held.
    void addTrace(std::string entry, bool limited);
    std::vector<std::string> trace() const;

    // Stops listening and serving, and ends every signalling connection; the connections' waits
    // have ended when it returns. Safe from within a hook.
    void close();

private:
    struct Connection;

    net::HttpServerResponse serveEngineAPI(const net::HttpServerRequest &request);
    std::optional<net::HttpServerResponse> frontChecks(const net::HttpServerRequest &request);
    net::HttpServerResponse route(const net::HttpServerRequest &request);
    net::HttpServerResponse accessCode(const net::HttpServerRequest &request);
    net::HttpServerResponse iceConfig() const;
    std::optional<net::HttpServerResponse> checkUpgrade(const net::HttpServerRequest &request);

    void serveEngineSignal(QWebSocket *socket);
    void onMessage(const std::shared_ptr<Connection> &c, const QByteArray &message);
    void authenticate(const std::shared_ptr<Connection> &c, const QByteArray &message);
    void drain(const std::shared_ptr<Connection> &c);
    bool handle(const std::shared_ptr<Connection> &c, const QByteArray &message);
    QCoro::Task<> authDeadline(std::weak_ptr<Connection> weak);
    QCoro::Task<> waitForRoom(std::weak_ptr<Connection> weak);
    bool write(const std::shared_ptr<Connection> &c, const std::string &text);
    void end(const std::shared_ptr<Connection> &c);

    std::string now() const;

    EngineEndpointConfig m_config;
    PayloadQueue &m_out;
    base::CancellationToken m_scope;
    base::Clock &m_clock;
    Hooks m_hooks;
    std::unique_ptr<net::LoopbackServer> m_server;
    quint16 m_port = 0;
    bool m_admitted = false; // a connection authenticated once; later ones are dropped
    std::vector<std::shared_ptr<Connection>> m_connections;

    mutable std::mutex m_mutex; // guards m_conn and m_trace
    std::shared_ptr<Connection> m_conn;
    std::vector<std::string> m_trace;
};

// "2026-03-01T08:05:09Z"
std::string Rfc3339Utc(std::chrono::system_clock::time_point time);

} // namespace agent
