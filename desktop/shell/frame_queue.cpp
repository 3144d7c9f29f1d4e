#include "desktop/shell/frame_queue.h"

#include <QMetaObject>
#include <QThreadPool>

#include <mutex>

namespace desktop {

// What a pool task may still reach once the queue is gone.
struct FrameQueue::Shared
{
    std::mutex mutex;
    FrameQueue *queue = nullptr;
};

FrameQueue::FrameQueue(Receiver receiver, Reader reader, QThreadPool *pool)
    : m_shared(std::make_shared<Shared>())
    , m_receiver(std::move(receiver))
    , m_reader(reader ? std::move(reader)
                      : Reader([](const std::string &name) { return NativeFrames::Read(name); }))
    , m_pool(pool ? pool : QThreadPool::globalInstance())
{
    m_shared->queue = this;
}

FrameQueue::~FrameQueue()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->queue = nullptr;
}

void FrameQueue::Submit(std::string name)
{
    if (m_busy) {
        m_pending = std::move(name);
        return;
    }
    startRead(std::move(name));
}

void FrameQueue::startRead(std::string name)
{
    m_busy = true;
    m_pool->start([shared = m_shared, reader = m_reader, name = std::move(name)]() mutable {
        auto frame = reader(name);
        std::lock_guard lock(shared->mutex);
        // Posting under the lock: the queue cannot be destroyed meanwhile, and Qt drops
        // events posted to an object that is deleted later.
        if (FrameQueue *queue = shared->queue) {
            QMetaObject::invokeMethod(
                queue,
                [queue, name = std::move(name), frame = std::move(frame)]() mutable {
                    queue->finished(name, std::move(frame));
                },
                Qt::QueuedConnection);
        }
    });
}

void FrameQueue::finished(const std::string &name, Outcome<NativeFrames::Frame> frame)
{
    m_busy = false;
    if (m_pending) {
        std::string next = std::move(*m_pending);
        m_pending.reset();
        startRead(std::move(next));
    }
    m_receiver(name, std::move(frame));
}

} // namespace desktop
