#pragma once

// The client engine: answers hello with helloResponse, and on connectToHost authenticates on the
// loopback signalling endpoint it was given, offers a session to the host engine through it,
// connects to the loopback TCP candidate of the host's session-accept and proves the access
// code there. Once the host welcomes it, it carries the application's input, clipboard text and
// peer texts to the host, and writes the host's pictures into shared memory.
//
// Events on standard output: helloResponse, connectToHostResponse, signalingStateChanged,
// onHostConnected, onHostConnectionFailed (errorCode "4" for a wrong access code),
// onHostDisconnected, routeChanged, hostCapabilities, displayListChanged, videoFrameReady,
// clipboardReceived, skillBridgeResponse, transportStatsUpdate, performanceStatsUpdate,
// actionResult, set...Response, selectDisplayResponse, error.
//
// Thread affinity: the thread of the process's event loop, for the whole life of the process.

#include "testbed/engine/engine_io.h"
#include "testbed/engine/engine_settings.h"
#include "testbed/engine/peer_link.h"
#include "testbed/engine/signal_client.h"
#include "testbed/engine/video_frames.h"

#include "internal/base/json.h"

#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

namespace testbed {

class ClientEngine : public Engine
{
public:
    ClientEngine(ClientSettings settings, EngineIo io,
        std::chrono::milliseconds statsInterval = std::chrono::milliseconds(500));
    ~ClientEngine() override;
    ClientEngine(const ClientEngine &) = delete;
    ClientEngine &operator=(const ClientEngine &) = delete;

    // One message from standard input.
    void handle(const base::json::Value &message) override;

private:
    void onHello(const base::json::Value &message);
    void closeInput();
    void leaveOutputHolder();
    void onConnectToHost(const base::json::Value &message);
    void onSignalReady();
    void onPayload(const std::string &payload);
    void connectChannel(int port, const std::string &token);
    void onPeerFrame(const base::json::Value &frame);
    void onPeerClosed(PeerLink &link);
    void onVideo(const base::json::Value &frame);
    void forward(const base::json::Value &frame);
    void connectionFailed(const std::string &code);
    void sendStats();
    void emitEvent(base::json::Value event);
    void fail(const std::string &code, const std::string &why);

    ClientSettings m_settings;
    EngineIo m_io;
    bool m_hello = false;
    std::string m_clientId; // "client_" and the digits that hello named
    std::string m_connectionId; // from connectToHost; stamped on every later event
    std::string m_hostDevice;
    std::string m_accessCode;
    std::unique_ptr<SignalClient> m_signal;
    std::string m_sid;
    QPointer<PeerLink> m_link;
    bool m_welcomed = false;
    bool m_failed = false; // onHostConnectionFailed already reported for this attempt
    QTimer m_welcomeTimer;
    QTimer m_stats;
    std::unique_ptr<SharedFrameWriter> m_frames;
    bool m_framesFailed = false;
    int m_framesSinceStats = 0;
    int m_idleInput = -1; // the write end of the pipe that stands in for closed input
};

} // namespace testbed
