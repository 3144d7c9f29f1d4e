#pragma once

// The engine's framed standard input and output.
//
// A thread of its own blocks on the input (a read of a pipe cannot be made part of the event
// loop portably) and hands each frame to the event loop of the thread that started the channel.
// Frames are written from that thread; a lock still guards each whole frame so that a frame is
// never interleaved. Destroying the channel releases and joins the reader; frames it had read
// but not yet handed over are dropped.

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/wake_event.h"

#include <QObject>

#include <functional>
#include <mutex>
#include <thread>

namespace testbed {

class StdioChannel
{
public:
    using FrameHandler = std::function<void(base::json::Value frame)>;
    // Nothing when the input ended at a frame boundary; otherwise why reading stopped.
    using EndHandler = std::function<void(base::Status end)>;

    StdioChannel(int inFd, int outFd);
    ~StdioChannel();
    StdioChannel(const StdioChannel &) = delete;
    StdioChannel &operator=(const StdioChannel &) = delete;

    void start(FrameHandler onFrame, EndHandler onEnd);
    base::Status send(const base::json::Value &frame);

private:
    void readLoop();

    int m_inFd;
    int m_outFd;
    base::WakeEvent m_wake;
    QObject m_anchor; // handlers run in its thread; it takes queued calls with it when it goes
    FrameHandler m_onFrame;
    EndHandler m_onEnd;
    std::mutex m_writeMutex;
    std::thread m_reader;
};

} // namespace testbed
