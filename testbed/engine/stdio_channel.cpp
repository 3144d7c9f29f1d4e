/*
 * Reads framed input from the event loop without blocking, and writes frames synchronously under a
 * lock. start creates the notifier that drives readReady, which reads in bounded batches, decodes,
 * and hands each whole frame over. finish disables the notifier and reports the end, so the end is
 * reported once.
 */
#include "testbed/engine/stdio_channel.h"

#include "internal/base/io.h"
#include "internal/base/native_frame.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace testbed {

namespace {
// Reads taken in one turn of the event loop before the rest of the loop gets its turn again.
constexpr int kReadsPerTurn = 16;
} // namespace

StdioChannel::StdioChannel(int inFd, int outFd)
    : m_inFd(inFd)
    , m_outFd(outFd)
{
    // A read never waits: the notifier says when there is something to read.
    if (const int flags = ::fcntl(m_inFd, F_GETFL); flags >= 0)
        (void)::fcntl(m_inFd, F_SETFL, flags | O_NONBLOCK);
}

StdioChannel::~StdioChannel() = default;

void StdioChannel::start(FrameHandler onFrame, EndHandler onEnd)
{
    m_onFrame = std::move(onFrame);
    m_onEnd = std::move(onEnd);
    m_notifier = std::make_unique<QSocketNotifier>(m_inFd, QSocketNotifier::Read);
    QObject::connect(
        m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { readReady(); });
}

base::Status StdioChannel::send(const base::json::Value &frame)
{
    std::lock_guard lock(m_writeMutex);
    base::FdWriter out(m_outFd);
    return base::WriteNative(out, frame);
}

void StdioChannel::readReady()
{
    char buffer[65536];
    // At most 16 reads of 64 KiB, up to 1 MiB, per activation; isEnabled ends the loop once finish
    // has run.
    for (int turn = 0; turn < kReadsPerTurn && m_notifier->isEnabled(); ++turn) {
        const ssize_t n = ::read(m_inFd, buffer, sizeof buffer);
        // An interrupted read is retried, using up one turn.
        if (n < 0 && errno == EINTR)
            continue;
        // The input is drained for now; the next activation resumes reading.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0)
            return finish(base::fail(base::Error::system(errno, "cannot read standard input")));
        if (n == 0) {
            if (m_decoder.hasPartialFrame())
                return finish(base::fail(
                    base::Error("unexpected end of stream", base::ErrorKind::UnexpectedEnd)));
            return finish({});
        }
        std::vector<base::json::Value> frames;
        const base::Status decoded
            = m_decoder.feed(std::string_view(buffer, std::size_t(n)), frames);
        // Frames decoded before a bad length or body still reach the handler, then the failure
        // ends the channel.
        for (base::json::Value &frame : frames)
            m_onFrame(std::move(frame));
        if (!decoded)
            return finish(decoded);
    }
}

void StdioChannel::finish(base::Status end)
{
    // Disabled first, so no later activation reads after the end.
    m_notifier->setEnabled(false);
    m_onEnd(std::move(end));
}

} // namespace testbed
