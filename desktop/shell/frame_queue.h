#pragma once

// Feeds the engine's "videoFrameReady" sections to NativeFrames off the user-interface thread,
// with one pending frame at most: while a read runs, a newer section name replaces the one
// waiting, so a slow conversion drops stale frames instead of queueing them. Results are
// delivered on the owner's thread, in order.
//
// Threads: Submit() and the delivery belong to the thread the queue lives on; reads run on a
// thread pool. Destroying the queue drops results still in flight.

#include "desktop/shell/native_frames.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QThreadPool;

namespace desktop {

class FrameQueue : public QObject
{
public:
    using Reader = std::function<Outcome<NativeFrames::Frame>(const std::string &name)>;
    using Receiver = std::function<void(const std::string &name, Outcome<NativeFrames::Frame>)>;

    // reader: NativeFrames::Read by default; pool: the global pool by default.
    explicit FrameQueue(Receiver receiver, Reader reader = {}, QThreadPool *pool = nullptr);
    ~FrameQueue() override;

    void Submit(std::string name);

private:
    struct Shared;
    void startRead(std::string name);
    void finished(const std::string &name, Outcome<NativeFrames::Frame> frame);

    std::shared_ptr<Shared> m_shared;
    Receiver m_receiver;
    Reader m_reader;
    QThreadPool *m_pool;
    bool m_busy = false;
    std::optional<std::string> m_pending;
};

} // namespace desktop
