#include "testbed/engine/stdio_channel.h"

#include "internal/base/io.h"
#include "internal/base/native_frame.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace testbed {

StdioChannel::StdioChannel(int inFd, int outFd)
    : m_inFd(inFd)
    , m_outFd(outFd)
{
    // Without it the reader is not released early; it still ends with the input.
    static_cast<void>(m_wake.open());
}

StdioChannel::~StdioChannel()
{
    if (m_reader.joinable()) {
        m_wake.signal();
        m_reader.join();
    }
}

void StdioChannel::start(FrameHandler onFrame, EndHandler onEnd)
{
    m_onFrame = std::move(onFrame);
    m_onEnd = std::move(onEnd);
    m_reader = std::thread([this] { readLoop(); });
}

base::Status StdioChannel::send(const base::json::Value &frame)
{
    std::lock_guard lock(m_writeMutex);
    base::FdWriter out(m_outFd);
    return base::WriteNative(out, frame);
}

void StdioChannel::readLoop()
{
    base::FdReader in(m_inFd, m_wake.fd());
    for (;;) {
        auto frame = base::ReadNative(in);
        if (!frame) {
            if (frame.error().kind() == base::ErrorKind::Canceled)
                return; // the channel is going away; nobody is left to tell
            base::Status end;
            if (frame.error().kind() != base::ErrorKind::EndOfStream)
                end = base::fail(frame.error());
            QMetaObject::invokeMethod(
                &m_anchor, [this, end] { m_onEnd(end); }, Qt::QueuedConnection);
            return;
        }
        QMetaObject::invokeMethod(
            &m_anchor, [this, value = std::move(*frame)]() mutable { m_onFrame(std::move(value)); },
            Qt::QueuedConnection);
    }
}

} // namespace testbed
