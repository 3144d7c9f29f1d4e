#pragma once

// The loopback signalling endpoint of one controller session.
//
// The native client engine takes its signalling server from connectToHost. It is never given
// the real server: it gets "ws://127.0.0.1:<port>" of this endpoint, opens the path
// "/v1/realtime/signal" on it and authenticates there with the session's one-time local token.
// The endpoint answers like the server's signalling endpoint for exactly one engine connection
// and relays the engine's signalling payloads (XML texts) between that connection and the
// session's server connection, both ways.
//
// Requests (serveLocalSignal): Host must be the endpoint's own address, the path the signalling
// path without a query, and Origin absent, empty or "http://<address>"; anything else gets 403
// "denied" and the session-stage event "local-origin-rejected". A request that is not a
// WebSocket upgrade gets the upgrade's error (400, or 405 for another method) and no event.
//
// Authentication: the first message within authTimeout must be {type "auth", role "client",
// device_id, client_id, signal_token} with the session's remote device, ID and local token
// (compared in constant time). One engine connection is ever admitted: the first that
// authenticates sets the "used" flag, and every later one is rejected, while the admitted one
// carries on. A refused connection gets "local-auth-rejected" and is closed; the session goes
// on. The admitted one gets "local-authenticated" and then auth_ok with the ICE servers; when
// auth_ok cannot be written, the session ends with that write's error (the engine would
// otherwise never signal, and no other connection can be admitted any more).
//
// After authentication the engine's pings are answered with pongs (server_time in milliseconds
// since 1970), and every other message must carry a payload that starts, after white space,
// with "<"; it goes to the server as {client_id, payload}. relayServerSignal reads the server
// connection and passes {client_id, payload} addressed to this session to the engine; the
// server's session_ended or error emits session-ended with its code and whether it is terminal.
// The end of the engine's connection or of the relay ends the session; the end of the session
// closes the HTTP server, the listener and every engine connection.
//
// Thread affinity: create the endpoint on the thread that owns the server connection's socket
// and runs a Qt event loop; everything of the endpoint runs there. The session may end from any
// thread. Destroying the endpoint closes it like the end of the session does, and ends the
// session if an engine was admitted.

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/secure_bytes.h"
#include "internal/desktopcore/session_context.h"
#include "internal/net/signal_connection.h"

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QWebSocket;

namespace desktopcore {

inline constexpr const char *kLocalSignalPath = "/v1/realtime/signal";
inline constexpr qint64 kMaxLocalSignalMessage = 1048576;

// How the endpoint writes to and closes one engine connection.
class LocalPeer
{
public:
    virtual ~LocalPeer() = default;
    // One text message; fails when the connection can no longer take it.
    virtual base::Status send(std::string_view json) = 0;
    // Closes the connection at once; no signal of it reaches the endpoint any more.
    virtual void close() = 0;
};

// The endpoint's own peer over an accepted WebSocket (which it then owns).
std::unique_ptr<LocalPeer> SocketPeer(QWebSocket *socket);

struct LocalSignalConfig
{
    std::string clientId; // the session's ID
    std::string device; // the remote device
    base::SecureBytes localToken; // 64 lower-case hexadecimal digits
    base::json::Value iceServers; // from the server's auth_ok; anything but an array goes as []
    std::chrono::milliseconds headerTimeout {3000};
    std::chrono::milliseconds authTimeout {5000};
    // The relay expects a message or a control frame from the server this often.
    std::chrono::milliseconds serverReadTimeout {75000};
    // How accepted sockets are written to and closed; SocketPeer when empty.
    std::function<std::unique_ptr<LocalPeer>(QWebSocket *)> peer;
    // Records the code of a session the server ended; nothing when empty.
    std::function<void(const std::string &operation, const base::Error &error)> recordFailure;
};

class LocalSignalEndpoint
{
public:
    // Writes one event to the desktop application (the core's emitter).
    using Emit = std::function<bool(const base::json::Value &)>;

    // Timers run on the server connection's clock.
    LocalSignalEndpoint(LocalSignalConfig config, Emit emit,
        std::shared_ptr<SessionContext> session, std::shared_ptr<net::SignalConnection> server);
    ~LocalSignalEndpoint();
    LocalSignalEndpoint(const LocalSignalEndpoint &) = delete;
    LocalSignalEndpoint &operator=(const LocalSignalEndpoint &) = delete;

    // Listens on 127.0.0.1 at a port of the system's choice.
    base::Status listen();
    quint16 port() const;
    // "127.0.0.1:<port>"
    std::string address() const;
    // "ws://127.0.0.1:<port>", the serverUrl of connectToHost.
    std::string serverUrl() const;

    // Whether an engine connection has been admitted (it stays true).
    bool used() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace desktopcore
