#pragma once

// Test helpers for the engines: an engine process driven over its framed standard streams, a
// loopback stand-in for the signalling path that both engines authenticate on (the host
// agent's device interface and signalling endpoint, and the core's client endpoint, in one
// server that relays the payloads between them), and a read-only reader of frame sections.

#include "testbed/engine/frame_decoder.h"

#include "internal/base/json.h"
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

private:
    QProcess m_process;
    FrameDecoder m_decoder;
    std::vector<base::json::Value> m_events;
    std::map<std::string, std::size_t> m_taken; // per type: events already returned
    bool m_started = false;
};

struct BridgeOptions
{
    std::string deviceId = "123456789012";
    std::string accessCode = "Harbour-Light-42";
    std::string clientId = "client_000000000042";
    std::string clientToken = std::string(64, 'c');
};

// One loopback server for both engines. The host engine finds its device interface here and
// both authenticate on /v1/realtime/signal (the host with the signal token the device interface
// handed out, the client with its one-time token); payloads go from one to the other with the
// client's id, as the agent, the server and the core pass them on.
class SignalBridge
{
public:
    explicit SignalBridge(BridgeOptions options = {});
    ~SignalBridge();

    std::string url() const;
    const BridgeOptions &options() const { return m_options; }

    // The frames the host agent and the core write to their engines for this bridge.
    base::json::Value hostConnect() const;
    base::json::Value clientHello() const;
    base::json::Value clientConnect(const std::string &accessCode) const;

    std::vector<std::string> requests; // "METHOD path" of device-interface calls, in order
    std::vector<std::string> accessCodes; // as confirmed by the host engine
    int socketsOpened = 0;
    bool hostAuthenticated = false;
    bool clientAuthenticated = false;
    int payloadsFromHost = 0;
    int payloadsFromClient = 0;

    std::string apiKey = "api-key-0123456789";
    std::string deviceSecret = "device-secret-0123456789";
    std::string signalToken = "signal-token-0123456789";

private:
    net::HttpServerResponse route(const net::HttpServerRequest &request);
    void onSocket(QWebSocket *socket);
    void onMessage(QWebSocket *socket, const base::json::Value &message, bool &authenticated);
    void sendTo(QWebSocket *socket, const base::json::Value &message);

    BridgeOptions m_options;
    net::LoopbackServer m_server;
    QPointer<QWebSocket> m_host;
    QPointer<QWebSocket> m_client;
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
