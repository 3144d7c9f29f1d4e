/*
 * Checks WakeEvent by polling its descriptor after each step of a signal and drain table, then
 * across a move and a close, and checks that signal() releases an FdReader blocked on an empty
 * pipe.
 */
#include "internal/base/wake_event.h"

#include "internal/base/io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace base {
namespace {

bool readable(int fd)
{
    pollfd p {fd, POLLIN, 0};
    // A timeout of 0 reports the current state without waiting.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeEvent, SignalDrainAndClose)
{
    struct Step
    {
        const char *name;
        void (*apply)(WakeEvent &);
        bool readable;
    };
    const Step steps[] = {
        {"opened", [](WakeEvent &) {}, false},
        {"signalled", [](WakeEvent &e) { e.signal(); }, true},
        {"signalled again", [](WakeEvent &e) { e.signal(); }, true},
        {"drained once for both", [](WakeEvent &e) { e.drain(); }, false},
        {"drained when clear", [](WakeEvent &e) { e.drain(); }, false},
        {"signalled after a drain", [](WakeEvent &e) { e.signal(); }, true},
    };
    WakeEvent event;
    EXPECT_FALSE(event.valid());
    EXPECT_EQ(event.fd(), -1);
    event.signal(); // not open: nothing happens
    event.drain();
    ASSERT_TRUE(event.open());
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.apply(event);
        EXPECT_EQ(readable(event.fd()), step.readable);
    }
    // The descriptor and its pending signal move together; the source is left not open.
    WakeEvent moved = std::move(event);
    EXPECT_FALSE(event.valid());
    EXPECT_TRUE(readable(moved.fd()));
    moved.close();
    EXPECT_FALSE(moved.valid());
}

// The use it exists for: a reader blocked on an empty pipe is released with Canceled.
TEST(WakeEvent, ReleasesAReaderBlockedOnAPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    WakeEvent wake;
    ASSERT_TRUE(wake.open());
    Result<std::size_t> got = 0u;
    std::thread reader([&] {
        FdReader in(readEnd.get(), wake.fd());
        char byte = 0;
        got = in.read(&byte, 1);
    });
    // Whether this runs before or after the reader starts waiting, the event stays set until
    // drained, so the read is expected to end with Canceled.
    wake.signal();
    reader.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Canceled);
}

} // namespace
} // namespace base
