#pragma once

// One end of the engines' direct channel: native frames (the same framing as standard input and
// output) over a loopback TCP connection, with the byte counts that the client engine reports as
// its traffic statistics.
//
// Messages on the channel ({"type": ...}):
//   client -> host  hello {sid, token, proof}     first message; proof = AccessProof(...)
//   host -> client  welcome {width, height}       the host accepted the proof
//                   denied {errorCode}            "4": wrong access code; the host then closes
//   both ways       text {data}                   one peer protocol text
//                   clipboard {text}              clipboard text
//   client -> host  input {event}                 a mouseEvent, keyboardEvent or sendAction
//   host -> client  video {index, width, height, y, u, v}   one picture, planes in Base64
//
// Thread affinity: the creating thread. The frame handler may call close(); the closed handler
// runs once, from the event loop, and is the place to drop the link (with deleteLater()).

#include "testbed/engine/frame_decoder.h"

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <QObject>
#include <QTcpSocket>

#include <functional>
#include <string>
#include <string_view>

namespace testbed {

// What the client presents on the channel instead of the access code itself: HMAC-SHA256 keyed
// with the access code over "<token>:<sid>", as lower-case hex. The token is the host's one-time
// channel token from its session-accept.
std::string AccessProof(std::string_view accessCode, std::string_view token, std::string_view sid);

class PeerLink : public QObject
{
public:
    struct Handlers
    {
        std::function<void(PeerLink &link, base::json::Value frame)> frame;
        // Nothing when the peer closed the connection in order; otherwise why it ended.
        std::function<void(PeerLink &link, base::Status end)> closed;
    };

    // Adopts the socket, connected or still connecting.
    PeerLink(QTcpSocket *socket, Handlers handlers);
    ~PeerLink() override;

    base::Status send(const base::json::Value &frame);
    // Stops reading and closes after what was written has been sent.
    void close();

    qint64 bytesSent() const { return m_sent; }
    qint64 bytesReceived() const { return m_received; }
    qint64 pendingBytes() const { return m_socket->bytesToWrite(); }
    bool isOpen() const { return !m_ended; }

private:
    void pump();
    void end(base::Status why);

    QTcpSocket *m_socket;
    Handlers m_handlers;
    FrameDecoder m_decoder;
    qint64 m_sent = 0;
    qint64 m_received = 0;
    bool m_ended = false;
};

} // namespace testbed
