#pragma once

// A native engine's standard input. A caller (the core's reader among them) never waits for an
// engine that stops reading: while nothing is queued and the writer thread is idle, a frame is
// written at once as far as the pipe takes it without waiting; what is left waits in a bounded
// outbox for the writer thread, and a frame that does not fit is refused with "engine input
// full" while the session goes on. The first failed write closes the input for good: a write
// that fails on the spot returns the system's error, every later one "engine input closed"; a
// queued frame the writer thread fails on is only dropped, since its caller has gone on.
//
// Queued frames are wiped once written or dropped, since some carry secrets.
//
// Thread affinity: write() and close() from any thread. Destruction stops the writer, also in
// the middle of a frame, and joins it; it never waits for the engine.

#include "internal/base/result.h"
#include "internal/base/wake_event.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace desktopcore {

inline constexpr std::size_t kMaxEngineInputBytes = 4 * 1024 * 1024;

class EngineInput
{
public:
    // Takes over fd (made non-blocking here) and closes it at the end.
    explicit EngineInput(int fd, std::size_t maxBytes = kMaxEngineInputBytes);
    ~EngineInput();
    EngineInput(const EngineInput &) = delete;
    EngineInput &operator=(const EngineInput &) = delete;

    // Queues one native frame carrying body.
    base::Status write(std::string_view body);
    // Frames already queued still go; later writes fail.
    void close();

private:
    void run();
    base::Status writeAll(std::string_view bytes);
    // Writes what the pipe takes now; the count written, or the failure. Under m_mutex.
    base::Result<std::size_t> writeNowLocked(std::string_view bytes);

    int m_fd;
    base::WakeEvent m_wake;
    std::size_t m_maxBytes;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_outbox;
    std::size_t m_queuedBytes = 0;
    bool m_closing = false; // no more frames are taken
    bool m_failed = false;
    bool m_writing = false; // the writer thread holds a frame it took from the outbox
    bool m_stopping = false; // the writer ends now
    std::thread m_writer;
};

} // namespace desktopcore
