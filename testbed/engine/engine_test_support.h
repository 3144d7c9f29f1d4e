#pragma once

// Test helpers for the engines: an engine process driven over its framed standard streams, the
// loopback endpoints the engines are pointed at (the host agent's device interface and
// signalling endpoint for a host engine, the core's one-time signalling endpoint for a client
// engine), a bridge that relays payloads straight between the two, and a read-only reader of
// frame sections.

#include "testbed/engine/frame_decoder.h"

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/net/loopback_server.h"

#include <QPointer>
#include <QProcess>
#include <QWebSocket>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testbed::testing {

using namespace std::chrono_literals;

// Runs the event loop until the condition holds; false if the limit passed first.
bool SpinUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s);
void SpinFor(std::chrono::milliseconds span);

std::string EnginePath(const std::string &program);

class EngineProcess
{
public:
    // env: variables added to this process's environment.
    explicit EngineProcess(
        const std::string &program, const std::map<std::string, std::string> &env = {});
    ~EngineProcess();

    bool started() const { return m_started; }
    void send(const base::json::Value &message);
    void sendRaw(const QByteArray &bytes);
    void closeInput();

    // The next event of this type that an earlier call has not returned yet.
    std::optional<base::json::Value> waitFor(
        const std::string &type, std::chrono::milliseconds limit = 5s);
    std::vector<base::json::Value> eventsOf(const std::string &type) const;
    const std::vector<base::json::Value> &events() const { return m_events; }
    // The exit code, or nothing when it did not exit in time or crashed.
    std::optional<int> waitExit(std::chrono::milliseconds limit = 5s);
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    void kill();

    // Called from the event loop for each event as it arrives (after it is kept), and once when
    // the process has ended. Neither may destroy this object.
    std::function<void(const base::json::Value &event)> onEvent;
    std::function<void()> onFinished;

private:
    QProcess m_process;
    FrameDecoder m_decoder;
    std::vector<base::json::Value> m_events;
    std::map<std::string, std::size_t> m_taken; // per type: events already returned
    bool m_started = false;
};

// The first frames the host agent and the core write to their engines; the connect frames
// come from the endpoints below, which know the addresses and tokens.
base::json::Value HostHello();
// clientId: "client_" followed by the 12 digits the hello carries.
base::json::Value ClientHello(const std::string &clientId);

// The host agent's loopback endpoint for one host engine: the device interface with its fixed
// answers, and the signalling WebSocket, which admits one authenticated connection in the
// endpoint's life. Requests must name 127.0.0.1 and the port in Host, may carry only this
// endpoint's Origin, and need the api key or the device secret (the signalling path aside).
class HostEndpoint
{
public:
    struct Handlers
    {
        std::function<void()> ready; // the engine authenticated its signalling connection
        std::function<void(const std::string &payload)> payload;
        // Once: the authenticated connection ended, or the engine confirmed a wrong access
        // code; either way the agent closes that engine.
        std::function<void()> ended;
    };

    HostEndpoint(std::string deviceId, std::string accessCode);
    ~HostEndpoint();
    HostEndpoint(const HostEndpoint &) = delete;
    HostEndpoint &operator=(const HostEndpoint &) = delete;

    std::string url() const; // "ws://127.0.0.1:<port>"
    base::json::Value connectFrame(
        const base::json::Value &iceServers = base::json::Value::array()) const;
    // A payload from the server for the engine: only Jingle (first non-blank character "<"),
    // and only once the engine is ready.
    base::Status send(const std::string &clientId, const std::string &payload);
    // Stops serving and closes the engine's signalling connection.
    void close();

    Handlers handlers;
    std::vector<std::string> requests; // "METHOD path" of device-interface calls, in order
    std::vector<std::string> accessCodes; // as the engine confirmed them
    int socketsOpened = 0;
    bool authenticated = false;
    int payloadsReceived = 0;

    std::string apiKey = "api-key-0123456789";
    std::string deviceSecret = "device-secret-0123456789";
    std::string signalToken = "signal-token-0123456789";

private:
    net::HttpServerResponse route(const net::HttpServerRequest &request);
    void onSocket(QWebSocket *socket);
    void onMessage(QWebSocket *socket, const base::json::Value &message);
    void end();

    std::string m_deviceId;
    std::string m_accessCode;
    net::LoopbackServer m_server;
    std::vector<QPointer<QWebSocket>> m_sockets; // every one accepted, owned here
    QPointer<QWebSocket> m_conn;
    bool m_admitted = false; // a connection authenticated once; later ones are dropped
    bool m_ended = false;
};

// The core's loopback signalling endpoint for one client engine: the first connection that
// authenticates with the session's device, client id and one-time token is admitted, and its
// Jingle payloads are passed on; anything else it sends ends it.
class ClientEndpoint
{
public:
    struct Handlers
    {
        std::function<void()> admitted;
        std::function<void(const std::string &payload)> payload;
        std::function<void()> ended; // once, when the admitted connection has ended
    };

    ClientEndpoint(std::string deviceId, std::string clientId, std::string token,
        base::json::Value iceServers = base::json::Value::array());
    ~ClientEndpoint();
    ClientEndpoint(const ClientEndpoint &) = delete;
    ClientEndpoint &operator=(const ClientEndpoint &) = delete;

    std::string url() const; // "ws://127.0.0.1:<port>"
    // The connectToHost frame that points an engine here.
    base::json::Value connectFrame(
        const std::string &connectionId, const std::string &accessCode) const;
    // A payload from the server for the engine, once one is admitted.
    base::Status send(const std::string &payload);
    void close();

    Handlers handlers;
    int socketsOpened = 0;
    int originRejected = 0; // wrong path, query or Origin
    int authRejected = 0;
    bool authenticated = false;
    int payloadsReceived = 0;

private:
    // The exact path without a query, and no Origin or this endpoint's own.
    bool admissible(const net::HttpServerRequest &request) const;
    void onSocket(QWebSocket *socket);
    void onMessage(QWebSocket *socket, const base::json::Value &message);
    void end();

    std::string m_deviceId;
    std::string m_clientId;
    std::string m_token;
    base::json::Value m_iceServers;
    net::LoopbackServer m_server;
    std::vector<QPointer<QWebSocket>> m_sockets; // every one accepted, owned here
    QPointer<QWebSocket> m_conn;
    bool m_used = false;
    bool m_ended = false;
};

struct BridgeOptions
{
    std::string deviceId = "123456789012";
    std::string accessCode = "Harbour-Light-42";
    std::string clientId = "client_000000000042";
    std::string clientToken = std::string(64, 'c');
};

// A host endpoint and a client endpoint relaying straight to each other, as the agent, the
// server and the core pass payloads on between them. What the host engine sends before the
// client engine is admitted waits for it.
class SignalBridge
{
public:
    explicit SignalBridge(BridgeOptions options = {});

    const BridgeOptions &options() const { return m_options; }

    // The frames the host agent and the core write to their engines for this bridge.
    base::json::Value hostConnect() const { return host.connectFrame(); }
    base::json::Value clientHello() const { return ClientHello(m_options.clientId); }
    base::json::Value clientConnect(const std::string &accessCode) const;

    HostEndpoint host;
    ClientEndpoint client;

private:
    BridgeOptions m_options;
    std::vector<std::string> m_waitingForClient;
};

// One frame section as a reader sees it through a read-only mapping.
struct SectionFrame
{
    std::uint32_t words[16] = {}; // the header
    std::size_t capacity = 0; // bytes of the mapping
    std::string data; // everything after the header
    std::uint32_t word(std::size_t offset) const { return words[offset / 4]; }
};
std::optional<SectionFrame> ReadSection(const std::string &name);
bool SectionExists(const std::string &name);

} // namespace testbed::testing
