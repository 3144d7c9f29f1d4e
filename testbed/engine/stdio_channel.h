#pragma once

// The engine's framed standard input and output.
//
// The input is read on the thread that started the channel, from its event loop: a socket
// notifier reports the descriptor readable, whatever is there is read without waiting and fed
// to a frame decoder, and each whole frame goes to the handler at once. Frames are written from
// that thread, each in one system call; a lock still guards each whole frame so that a frame is
// never interleaved. Destroying the channel stops the reading; frames not yet handed over are
// dropped.

#include "testbed/engine/frame_decoder.h"

#include "internal/base/json.h"
#include "internal/base/result.h"

#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <mutex>

namespace testbed {

class StdioChannel
{
public:
    using FrameHandler = std::function<void(base::json::Value frame)>;
    // Nothing when the input ended at a frame boundary; otherwise why reading stopped.
    using EndHandler = std::function<void(base::Status end)>;

    // Makes inFd non-blocking; the channel reads it only from the event loop.
    StdioChannel(int inFd, int outFd);
    ~StdioChannel();
    StdioChannel(const StdioChannel &) = delete;
    StdioChannel &operator=(const StdioChannel &) = delete;

    void start(FrameHandler onFrame, EndHandler onEnd);
    base::Status send(const base::json::Value &frame);

private:
    void readReady();
    void finish(base::Status end);

    int m_inFd;
    int m_outFd;
    std::unique_ptr<QSocketNotifier> m_notifier;
    FrameDecoder m_decoder;
    FrameHandler m_onFrame;
    EndHandler m_onEnd;
    std::mutex m_writeMutex;
};

} // namespace testbed
