#pragma once

// The host engine: configured by hello and connect on standard input, it registers with the
// device interface at the address it was given, authenticates on that address's signalling
// endpoint, answers a controller's session-initiate with a session-accept that names its own
// loopback TCP listener, and, once the controller has proved the access code there, carries
// peer texts, input, clipboard text and the synthetic picture.
//
// Events on standard output: hostStateChanged (STARTING, READY, CONNECTED, DISCONNECTED),
// clientConnected, skillMessage, error. Input events and clipboard text from the controller are
// appended to the input log when one is set.
//
// Thread affinity: the thread of the process's event loop, for the whole life of the process.

#include "testbed/engine/engine_io.h"
#include "testbed/engine/engine_settings.h"
#include "testbed/engine/peer_link.h"
#include "testbed/engine/signal_client.h"

#include "internal/base/json.h"
#include "internal/net/http_client.h"

#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

#include <QCoroTask>

#include <memory>
#include <string>

namespace testbed {

class HostEngine : public Engine
{
public:
    HostEngine(HostSettings settings, EngineIo io);
    ~HostEngine() override;
    HostEngine(const HostEngine &) = delete;
    HostEngine &operator=(const HostEngine &) = delete;

    // One message from standard input.
    void handle(const base::json::Value &message) override;

private:
    struct Config
    {
        QUrl signalUrl;
        std::string apiKey;
        std::string deviceId;
        std::string accessCode;
    };

    void onConnect(const base::json::Value &message);
    QCoro::Task<> registerAndSignal();
    QCoro::Task<base::Result<base::json::Value>> callDevice(
        QByteArray method, QString path, QByteArray authorization, QByteArray body = {});
    void onSignalReady();
    void onPayload(const std::string &clientId, const std::string &payload);
    void onNewConnection();
    void onHello(PeerLink *link, const base::json::Value &frame);
    void onPeerFrame(const base::json::Value &frame);
    void onPeerClosed(PeerLink *link);
    void sendVideoFrame();
    void record(const base::json::Value &event);
    void emitEvent(const base::json::Value &event);
    void fail(const std::string &code, const std::string &why);

    HostSettings m_settings;
    EngineIo m_io;
    std::shared_ptr<int> m_life = std::make_shared<int>(0); // coroutines check it after waits
    bool m_hello = false;
    std::optional<Config> m_config;
    net::HttpClient m_http;
    std::unique_ptr<SignalClient> m_signal;
    QTcpServer m_listener;
    std::string m_sid; // of the session offered last
    std::string m_clientId; // as the signalling path named the offer's sender
    std::string m_channelToken; // one-time; cleared once a controller has used it
    QPointer<PeerLink> m_pending;
    QPointer<PeerLink> m_peer;
    QTimer m_helloTimer;
    QTimer m_video;
    std::uint32_t m_videoIndex = 0;
    QFile m_inputLog;
};

} // namespace testbed
