/*
 * Feeds native frames to an engine's input pipe without making callers block. write() frames the
 * body and, when nothing is queued or in flight, tries a non-blocking write. Whatever is left goes
 * into m_outbox for the writer thread. run() takes one frame at a time under m_mutex, sets
 * m_writing and sends the frame with writeAll outside the lock, waiting in poll() on both the pipe
 * and m_wake. m_failed, m_closing and m_stopping each make write() refuse, and the destructor
 * signals m_wake so that a writer stuck on a full pipe returns.
 */
#include "internal/desktopcore/engine_input.h"

#include "internal/base/io.h"
#include "internal/base/native_frame.h"
#include "internal/base/secure_bytes.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace desktopcore {

EngineInput::EngineInput(int fd, std::size_t maxBytes)
    : m_fd(fd)
    , m_maxBytes(maxBytes)
{
    // The writer waits in poll() instead, where its stop can reach it.
    if (const int flags = ::fcntl(m_fd, F_GETFL); flags >= 0)
        (void)::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    // Without a wake event no writer is started and m_failed refuses every write; the destructor
    // then finds no thread to join.
    if (!m_wake.open())
        m_failed = true;
    else
        m_writer = std::thread([this] { run(); });
}

EngineInput::~EngineInput()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // The condition variable only reaches a writer that is waiting for frames; m_wake breaks a
    // writer out of poll() in the middle of a frame.
    m_wake.signal();
    if (m_writer.joinable())
        m_writer.join();
    for (std::string &frame : m_outbox)
        base::wipe(frame);
}

base::Status EngineInput::write(std::string_view body)
{
    base::StringWriter framed;
    if (auto s = base::WriteNativeText(framed, body); !s)
        return s;
    std::lock_guard lock(m_mutex);
    auto refuse = [&](const char *why) {
        base::wipe(framed.data);
        return base::fail(why);
    };
    if (m_failed || m_closing || m_stopping)
        return refuse("engine input closed");
    std::size_t written = 0;
    // The direct write is allowed only when nothing is pending, since otherwise these bytes would
    // overtake a queued frame, or the one the writer holds, and interleave on the pipe.
    if (m_outbox.empty() && !m_writing) {
        // Nothing waits before it: no thread needs waking for a frame the pipe takes whole.
        auto now = writeNowLocked(framed.data);
        // A hard error closes the input for good and hands the system error to this caller.
        if (!now) {
            m_failed = true;
            base::wipe(framed.data);
            return base::fail(now.error());
        }
        written = *now;
        if (written == framed.data.size()) {
            base::wipe(framed.data);
            return {};
        }
    }
    // One frame always fits, so that a large one is not refused for good; nor is the rest of a
    // frame begun here.
    const std::size_t left = framed.data.size() - written;
    // With a 1 MiB bound, a 128 KiB frame arriving behind 960 KiB already queued is refused. The
    // same frame is queued into an empty outbox whatever its size. A frame whose start has already
    // gone out (written > 0) is always queued, because dropping its rest would break the stream.
    if (written == 0 && m_queuedBytes > 0 && m_queuedBytes + left > m_maxBytes)
        return refuse("engine input full");
    m_queuedBytes += left;
    m_outbox.push_back(framed.data.substr(written));
    base::wipe(framed.data);
    m_changed.notify_all();
    return {};
}

base::Result<std::size_t> EngineInput::writeNowLocked(std::string_view bytes)
{
    for (;;) {
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n >= 0)
            return std::size_t(n);
        if (errno == EINTR)
            continue;
        // A full pipe counts as 0 bytes written, so write() queues the whole frame.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::size_t(0);
        return base::fail(base::Error::system(errno, "cannot write engine input"));
    }
}

void EngineInput::close()
{
    std::lock_guard lock(m_mutex);
    m_closing = true;
    m_changed.notify_all();
}

void EngineInput::run()
{
    for (;;) {
        std::string frame;
        std::size_t size = 0;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock,
                [&] { return m_stopping || !m_outbox.empty() || (m_closing && m_outbox.empty()); });
            // Returns on stop even with frames still queued (the destructor wipes them), or once
            // closed and drained.
            if (m_stopping || m_outbox.empty())
                return;
            frame = std::move(m_outbox.front());
            m_outbox.pop_front();
            size = frame.size();
            m_writing = true;
        }
        const base::Status written = writeAll(frame);
        base::wipe(frame);
        std::lock_guard lock(m_mutex);
        m_writing = false;
        // The frame stayed counted while it was being sent, so a write() during the transfer still
        // sees it in the bound.
        m_queuedBytes -= size;
        // The failed frame and everything behind it are dropped; their callers were already told
        // success, so only later writes see m_failed.
        if (!written) {
            m_failed = true;
            for (std::string &left : m_outbox)
                base::wipe(left);
            m_outbox.clear();
            m_queuedBytes = 0;
            return;
        }
    }
}

base::Status EngineInput::writeAll(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return base::fail(base::Error::system(errno, "cannot write engine input"));
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_wake.fd(), POLLIN, 0}};
        // Waits with no timeout until the pipe has room, closes or m_wake fires; EINTR falls
        // through to retry the write.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return base::fail(base::Error::system(errno, "cannot wait for engine input"));
        // Checked before the pipe's state, so a stop wins even when the pipe is also ready.
        if (fds[1].revents != 0)
            return base::fail("engine input stopped");
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return base::fail("engine input closed");
    }
    return {};
}

} // namespace desktopcore
