#include "internal/desktopcore/engine_input.h"

#include "internal/base/io.h"
#include "internal/base/native_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace desktopcore {
namespace {

using namespace std::chrono_literals;

struct Pipe
{
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~Pipe()
    {
        for (int fd : {readEnd, writeEnd}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    int readEnd = -1;
    int writeEnd = -1;
};

// An engine that stops reading its input: writers are answered at once, the outbox is bounded,
// and ending the input does not wait for the engine.
TEST(EngineInput, AnEngineThatStopsReadingHoldsNobodyUp)
{
    Pipe pipe;
    const std::string body(64 * 1024, 'x');
    auto input = std::make_unique<EngineInput>(pipe.writeEnd, 1024 * 1024);
    const auto started = std::chrono::steady_clock::now();
    int accepted = 0;
    base::Status last;
    for (int i = 0; i < 100 && (last = input->write(body)); ++i)
        ++accepted;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().text(), "engine input full");
    // What the pipe holds and the outbox's 1 MiB, no more.
    EXPECT_GE(accepted, 15);
    EXPECT_LE(accepted, 1024 * 1024 / (64 * 1024) + 8);

    input.reset(); // the writer stops in the middle of a frame and is joined
    SUCCEED();
}

TEST(EngineInput, FramesArriveWholeAndInOrder)
{
    Pipe pipe;
    EngineInput input(pipe.writeEnd);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(input.write(R"({"type":"n","i":)" + std::to_string(i) + "}"));
    base::FdReader reader(pipe.readEnd);
    for (int i = 0; i < 50; ++i) {
        auto frame = base::ReadNative(reader);
        ASSERT_TRUE(frame) << frame.error().describe();
        EXPECT_EQ((*frame)["i"], i);
    }
}

// Frames written at once, one the pipe takes only in part, and frames queued behind it: the
// engine reads each whole, in order, once it reads again.
TEST(EngineInput, AFrameThePipeTakesInPartArrivesWholeBeforeTheNext)
{
    Pipe pipe;
    EngineInput input(pipe.writeEnd);
    std::vector<std::string> bodies;
    for (int i = 0; i < 6; ++i) {
        bodies.push_back(R"({"i":)" + std::to_string(i) + R"(,"x":")"
            + std::string(std::size_t(30000 + i), char('a' + i)) + R"("})");
        ASSERT_TRUE(input.write(bodies.back()));
    }
    base::FdReader reader(pipe.readEnd);
    for (const std::string &expected : bodies) {
        auto body = base::ReadNativeBody(reader);
        ASSERT_TRUE(body) << body.error().describe();
        EXPECT_EQ(body->text(), expected);
    }
}

// An engine whose input is closed: the write that finds it so fails with the system's error,
// and the input stays closed after it.
TEST(EngineInput, AGoneEngineFailsTheFirstWriteAndClosesTheInput)
{
    std::signal(SIGPIPE, SIG_IGN); // as the core does
    Pipe pipe;
    EngineInput input(pipe.writeEnd);
    ::close(pipe.readEnd);
    pipe.readEnd = -1;
    const base::Status first = input.write(R"({"type":"first"})");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "cannot write engine input");
    EXPECT_EQ(first.error().systemCode(), EPIPE);
    const base::Status next = input.write(R"({"type":"next"})");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), "engine input closed");
}

} // namespace
} // namespace desktopcore
