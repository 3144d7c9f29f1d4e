#include "testbed/engine/stdio_channel.h"

#include "internal/base/io.h"
#include "internal/base/native_frame.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testbed {
namespace {

using base::json::Value;

std::string framed(std::string_view body)
{
    base::StringWriter out;
    EXPECT_TRUE(base::WriteNativeText(out, body));
    return out.data;
}

// The channel over a pipe on the test's thread; the test writes its input.
struct Channel
{
    Channel()
    {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        inRead = in[0];
        inWrite = in[1];
        outRead = out[0];
        outWrite = out[1];
        channel = std::make_unique<StdioChannel>(inRead, outWrite);
        channel->start([this](Value frame) { frames.push_back(std::move(frame)); },
            [this](base::Status status) {
                ++ends;
                end = std::move(status);
            });
    }
    ~Channel()
    {
        channel.reset();
        for (int fd : {inRead, inWrite, outRead, outWrite}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    void write(std::string_view bytes)
    {
        ASSERT_EQ(::write(inWrite, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void closeInput()
    {
        ::close(inWrite);
        inWrite = -1;
    }
    // Runs the event loop until the condition holds (or five seconds pass).
    bool runUntil(const std::function<bool()> &done)
    {
        QDeadlineTimer limit(5000);
        while (!done() && !limit.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return done();
    }

    int inRead = -1, inWrite = -1, outRead = -1, outWrite = -1;
    std::unique_ptr<StdioChannel> channel;
    std::vector<Value> frames;
    int ends = 0;
    base::Status end;
};

// Frames cut anywhere and several in one write reach the handler whole and in order, on the
// thread that started the channel.
TEST(StdioChannel, FragmentedAndPipelinedFramesArriveWhole)
{
    Channel c;
    const std::string input = framed(R"({"type":"hello","n":1})") + framed(R"({"type":"connect"})")
        + framed(R"({"type":"x","data":")" + std::string(100000, 'd') + R"("})");
    c.write(input.substr(0, 3));
    QCoreApplication::processEvents();
    EXPECT_TRUE(c.frames.empty());
    c.write(input.substr(3, 40));
    ASSERT_TRUE(c.runUntil([&] { return c.frames.size() == 1; }));
    std::thread writer([&] { c.write(input.substr(43)); });
    ASSERT_TRUE(c.runUntil([&] { return c.frames.size() == 3; }));
    writer.join();
    EXPECT_EQ(c.frames[0]["n"], 1.0);
    EXPECT_EQ(c.frames[1]["type"], "connect");
    EXPECT_EQ(c.frames[2]["data"].get<std::string>().size(), 100000u);
    EXPECT_EQ(c.ends, 0);
}

// How the input ends: at a frame boundary in order; inside a frame or with a bad length as a
// failure, after the frames before it. The end is reported once.
TEST(StdioChannel, TheEndOfTheInputIsReportedOnce)
{
    struct Case
    {
        const char *name;
        std::string input;
        std::size_t frames;
        bool clean;
    };
    const std::vector<Case> cases {
        {"at a boundary", framed(R"({"a":1})"), 1, true},
        {"inside a frame", framed(R"({"a":1})") + framed(R"({"b":2})").substr(0, 6), 1, false},
        {"with a bad length", framed(R"({"a":1})") + std::string(4, '\0'), 1, false},
        {"with a body that is no object", framed("[1]"), 0, false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Channel c;
        c.write(test.input);
        c.closeInput();
        ASSERT_TRUE(c.runUntil([&] { return c.ends > 0; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(c.ends, 1);
        EXPECT_EQ(c.frames.size(), test.frames);
        EXPECT_EQ(c.end.has_value(), test.clean);
    }
}

// Each frame written leaves as one whole frame.
TEST(StdioChannel, SendsWholeFrames)
{
    Channel c;
    ASSERT_TRUE(c.channel->send(Value {{"type", "ready"}, {"n", 2}}));
    base::FdReader reader(c.outRead);
    auto frame = base::ReadNative(reader);
    ASSERT_TRUE(frame) << frame.error().describe();
    EXPECT_EQ((*frame)["type"], "ready");
}

} // namespace
} // namespace testbed
