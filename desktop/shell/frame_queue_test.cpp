/*
 * Drives FrameQueue through a reader that blocks each pool read until the test releases it, so the
 * test decides when every read ends. The cases check that submissions made during a read collapse
 * to the newest one, that an idle queue reads at once, and that a queue destroyed mid-read
 * delivers nothing.
 */
#include "desktop/shell/frame_queue.h"

#include "desktop/test_support.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <condition_variable>
#include <mutex>

namespace desktop {
namespace {

// A reader that holds each read until the test lets it finish.
class GatedReader
{
public:
    // Records the name and wakes waiters before blocking, so polling started() shows that a read
    // is running; each release() lets exactly one read return, and a release given early is kept
    // as a count.
    Outcome<NativeFrames::Frame> read(const std::string &name)
    {
        std::unique_lock lock(m_mutex);
        m_started.push_back(name);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released > 0; });
        --m_released;
        NativeFrames::Frame frame;
        frame.Consistent = true;
        return frame;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        ++m_released;
        m_changed.notify_all();
    }
    std::vector<std::string> started()
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_started;
    int m_released = 0;
};

TEST(FrameQueue, OnePendingFrameAtMostAndTheNewestWins)
{
    QThreadPool pool;
    GatedReader reader;
    std::vector<std::string> delivered;
    FrameQueue queue(
        [&](const std::string &name, Outcome<NativeFrames::Frame> frame) {
            EXPECT_TRUE(frame && frame->Consistent);
            delivered.push_back(name);
        },
        [&](const std::string &name) { return reader.read(name); }, &pool);

    queue.Submit("bk_vid_1");
    // Waiting for the first read to start makes the queue busy, so the next three submissions only
    // replace the pending name, and bk_vid_2 and bk_vid_3 are dropped.
    ASSERT_TRUE(testing::WaitUntil([&] { return reader.started().size() == 1; }));
    queue.Submit("bk_vid_2");
    queue.Submit("bk_vid_3");
    queue.Submit("bk_vid_4");
    reader.release();
    // The second read is started from finished() on this thread before the receiver runs, so this
    // wait also covers the first delivery.
    ASSERT_TRUE(testing::WaitUntil([&] { return reader.started().size() == 2; }));
    reader.release();
    ASSERT_TRUE(testing::WaitUntil([&] { return delivered.size() == 2; }));

    EXPECT_EQ(reader.started(), (std::vector<std::string> {"bk_vid_1", "bk_vid_4"}));
    EXPECT_EQ(delivered, (std::vector<std::string> {"bk_vid_1", "bk_vid_4"}));

    queue.Submit("bk_vid_5"); // idle again: read at once
    ASSERT_TRUE(testing::WaitUntil([&] { return reader.started().size() == 3; }));
    reader.release();
    ASSERT_TRUE(testing::WaitUntil([&] { return delivered.size() == 3; }));
}

TEST(FrameQueue, ResultsOfADestroyedQueueAreDropped)
{
    QThreadPool pool;
    GatedReader reader;
    int delivered = 0;
    {
        FrameQueue queue([&](const std::string &, Outcome<NativeFrames::Frame>) { ++delivered; },
            [&](const std::string &name) { return reader.read(name); }, &pool);
        queue.Submit("bk_vid_1");
        ASSERT_TRUE(testing::WaitUntil([&] { return reader.started().size() == 1; }));
    }
    reader.release();
    // Waiting for the pool and then processing events gives any posted delivery its chance to run,
    // so a count of zero means it was dropped, not late.
    pool.waitForDone();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(delivered, 0);
}

} // namespace
} // namespace desktop
