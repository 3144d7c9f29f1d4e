/*
 * Carries native frames over one TCP socket and computes the hello's access proof. send encodes a
 * frame into a byte array and writes it at once; pump feeds received bytes through a FrameDecoder
 * to the frame handler. Disconnects, socket errors and decode failures all go through end, which
 * reports once, later, via the closed handler.
 */
#include "testbed/engine/peer_link.h"

#include "internal/base/native_frame.h"

#include "internal/base/crypto.h"

#include <QTimer>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace testbed {

std::string AccessProof(std::string_view accessCode, std::string_view token, std::string_view sid)
{
    const std::string message = std::string(token) + ":" + std::string(sid);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // length receives the digest size, 32 bytes for SHA-256, so the proof is 64 hex characters.
    HMAC(EVP_sha256(), accessCode.data(), static_cast<int>(accessCode.size()),
        reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac, &length);
    return base::HexEncode(std::string_view(reinterpret_cast<const char *>(mac), length));
}

namespace {

// Gathers one encoded frame in memory so send hands the socket a single buffer.
class ByteArrayWriter : public base::ByteWriter
{
public:
    base::Status write(std::string_view bytes) override
    {
        data.append(bytes.data(), qsizetype(bytes.size()));
        return {};
    }
    base::Status writeGather(std::string_view head, std::string_view body) override
    {
        data.reserve(qsizetype(head.size() + body.size()));
        return ByteWriter::writeGather(head, body);
    }
    QByteArray data;
};

} // namespace

PeerLink::PeerLink(QTcpSocket *socket, Handlers handlers)
    : m_socket(socket)
    , m_handlers(std::move(handlers))
{
    // Parenting ties the socket's life to the link; the 256 KiB cap bounds what Qt buffers before
    // pump drains it.
    m_socket->setParent(this);
    m_socket->setReadBufferSize(256 * 1024);
    // Frames are small and each answers something: they leave at once instead of waiting for
    // the peer's acknowledgement of the one before.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QTcpSocket::connected, this,
        [this] { m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    connect(m_socket, &QTcpSocket::readyRead, this, &PeerLink::pump);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        // Frames already received are handled before the end; a half frame left in the decoder
        // turns the close into a failure.
        pump();
        if (m_decoder.hasPartialFrame())
            end(base::fail("peer frame cut short"));
        else
            end({});
    });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        // A remote close is reported by the disconnected handler instead.
        if (e != QAbstractSocket::RemoteHostClosedError)
            end(base::fail("peer connection failed: " + m_socket->errorString().toStdString()));
    });
}

PeerLink::~PeerLink()
{
    // Setting the flag and cutting the signals first keeps abort from reaching pump or end in a
    // half-destroyed link.
    m_ended = true;
    m_socket->disconnect(this);
    m_socket->abort();
}

base::Status PeerLink::send(const base::json::Value &frame)
{
    if (m_ended)
        return base::fail("peer connection closed");
    ByteArrayWriter out;
    if (auto s = base::WriteNative(out, frame); !s)
        return s;
    m_socket->write(out.data);
    m_sent += out.data.size();
    // Written now rather than on the event loop's next turn.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->flush();
    return {};
}

void PeerLink::close()
{
    if (m_ended)
        return;
    m_socket->disconnectFromHost();
    // disconnected() follows once the written bytes are out; the link ends there.
}

void PeerLink::pump()
{
    while (!m_ended && m_socket->bytesAvailable() > 0) {
        const QByteArray bytes = m_socket->read(64 * 1024);
        m_received += bytes.size();
        std::vector<base::json::Value> frames;
        const auto status = m_decoder.feed(std::string_view(bytes.data(), bytes.size()), frames);
        for (auto &frame : frames) {
            // Once a handler has ended or closed the link, the rest of this batch is dropped.
            if (m_ended || m_socket->state() == QAbstractSocket::ClosingState)
                return;
            m_handlers.frame(*this, std::move(frame));
        }
        if (!status) {
            end(base::fail(status.error()));
            m_socket->abort();
        }
    }
}

void PeerLink::end(base::Status why)
{
    if (std::exchange(m_ended, true))
        return;
    // Deferred so the handler may delete the link; the timer is bound to this, so it does not fire
    // if the link is destroyed first.
    QTimer::singleShot(0, this, [this, why] { m_handlers.closed(*this, why); });
}

} // namespace testbed
