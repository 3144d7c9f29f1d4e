/*
 * Checks ParseStartupOptions against a table of argument lists and against the modes that take
 * values, and ReadOwnerPanelFrame against frames written into a pipe. Pipe owns both ends and
 * closes them when destroyed. closeWrite lets a test end the stream early, while leaving the write
 * end open makes the reader wait until its limit.
 */
#include "desktop/shell/startup_options.h"

#include "desktop/shell/core_frame.h"
#include "internal/base/io.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace desktop {
namespace {

using Args = std::vector<std::string>;
using std::nullopt;

// One table row: the arguments and the server, background and applyUpdate values expected from
// them; name goes to SCOPED_TRACE to identify a failing row.
struct OptionCase
{
    const char *name;
    Args args;
    std::optional<std::string> server;
    bool background;
    bool applyUpdate;
};

TEST(StartupOptions, ServerAndBackgroundRules)
{
    // The rows include a value taken even when it looks like an option, a value missing at the
    // end, and case-sensitive matching, where "--Server x" is ignored.
    const OptionCase cases[] = {
        {"plain", {"--server", "https://a.example"}, "https://a.example", false, false},
        {"background", {"--background", "--server", "https://a.example"}, "https://a.example", true,
            false},
        {"show after update cancels background",
            {"--server", "https://a", "--background", "--show-after-update"}, "https://a", false,
            false},
        {"apply update cancels background", {"--apply-update", "--background"}, nullopt, false,
            true},
        {"first occurrence wins", {"--server", "https://a", "--server", "https://b"}, "https://a",
            false, false},
        {"value taken whatever it looks like", {"--server", "--background"}, "--background", true,
            false},
        {"server as last argument", {"--background", "--server"}, nullopt, true, false},
        {"unknown arguments ignored", {"-v", "--Server", "x", "--server", "https://a", "extra"},
            "https://a", false, false},
        {"options are case-sensitive", {"--SERVER", "https://a", "--Background"}, nullopt, false,
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = ParseStartupOptions(c.args);
        EXPECT_EQ(o.server, c.server);
        EXPECT_EQ(o.background, c.background);
        EXPECT_EQ(o.applyUpdate, c.applyUpdate);
        // No row starts with --handoff-relaunch, so helper mode stays off in each of them.
        EXPECT_FALSE(o.handoffRelaunch);
    }
}

TEST(StartupOptions, ModesAndTheirValues)
{
    // All eight arguments after the flag are kept as handoffArguments.
    auto o = ParseStartupOptions({"--handoff-relaunch", "1", "2", "3", "4", "5", "6", "7", "8"});
    EXPECT_TRUE(o.handoffRelaunch);
    EXPECT_EQ(o.handoffArguments.size(), 8u);

    o = ParseStartupOptions({"--server", "https://a", "--handoff-relaunch"});
    EXPECT_FALSE(o.handoffRelaunch) << "helper mode only as the very first argument";

    o = ParseStartupOptions({"--diagnostics-check", "--startup-check", "r.json"});
    EXPECT_TRUE(o.diagnosticsCheck);
    EXPECT_TRUE(o.startupCheck);
    EXPECT_EQ(o.startupCheckReport, "r.json");

    o = ParseStartupOptions({"--startup-check"});
    EXPECT_TRUE(o.startupCheck);
    EXPECT_EQ(o.startupCheckReport, nullopt);

    o = ParseStartupOptions({"--launcher-handoff-event", "Local\\HalcyraRemote-Launch-1"});
    EXPECT_EQ(o.launcherHandoffEvent, "Local\\HalcyraRemote-Launch-1");
    EXPECT_EQ(ParseStartupOptions({"--launcher-handoff-event"}).launcherHandoffEvent, nullopt);

    // The owner panel's frame is the only source of these then.
    o = ParseStartupOptions({"--owner-panel", "--server", "https://a", "--background"});
    EXPECT_TRUE(o.ownerPanel);
    EXPECT_EQ(o.server, nullopt);
    EXPECT_FALSE(o.background);
}

class Pipe
{
public:
    // pipe() puts the read end in m_fds[0] and the write end in m_fds[1].
    Pipe() { EXPECT_EQ(::pipe(m_fds), 0); }
    ~Pipe()
    {
        closeWrite();
        ::close(m_fds[0]);
    }
    int readFd() const { return m_fds[0]; }
    void write(const base::json::Value &frame)
    {
        base::FdWriter w(m_fds[1]);
        ASSERT_TRUE(WriteFrame(w, frame));
    }
    void writeRaw(std::string_view bytes) { ASSERT_TRUE(base::FdWriter(m_fds[1]).write(bytes)); }
    // Setting the write end to -1 keeps the destructor from closing it a second time.
    void closeWrite()
    {
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
        m_fds[1] = -1;
    }

private:
    int m_fds[2] = {-1, -1};
};

TEST(OwnerPanelFrame, ReadsServerOwnerAndBackground)
{
    Pipe pipe;
    pipe.write({{"server", "https://a"}, {"owner_url", "http://127.0.0.1:5000/#k"}});
    // The second frame is read from the same pipe afterwards, so a read leaves the next frame in
    // the pipe.
    auto start = ReadOwnerPanelFrame(pipe.readFd(), std::chrono::seconds(5));
    ASSERT_TRUE(start) << start.error().Message();
    EXPECT_EQ(start->server, "https://a");
    EXPECT_EQ(start->ownerUrl, "http://127.0.0.1:5000/#k");
    EXPECT_FALSE(start->background);

    pipe.write({{"server", "https://a"}, {"owner_url", "u"}, {"background", true}});
    start = ReadOwnerPanelFrame(pipe.readFd(), std::chrono::seconds(5));
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->background);
}

TEST(OwnerPanelFrame, RefusesIncompleteFrames)
{
    // Each frame lacks a field or has the wrong type: no server, no owner_url, a numeric server,
    // or a text background.
    const base::json::Value frames[] = {
        {{"owner_url", "u"}},
        {{"server", "https://a"}},
        {{"server", 1}, {"owner_url", "u"}},
        {{"server", "https://a"}, {"owner_url", "u"}, {"background", "yes"}},
    };
    for (const auto &frame : frames) {
        SCOPED_TRACE(frame.dump());
        Pipe pipe;
        pipe.write(frame);
        EXPECT_FALSE(ReadOwnerPanelFrame(pipe.readFd(), std::chrono::seconds(5)));
    }
}

TEST(OwnerPanelFrame, FailsWhenInputEndsOrNoFrameComesInTime)
{
    {
        Pipe pipe;
        // Partial input followed by end of stream must fail as an input/output error, not a
        // timeout.
        pipe.writeRaw(std::string_view("\x10\x00\x00\x00{\"ser", 9));
        pipe.closeWrite();
        auto start = ReadOwnerPanelFrame(pipe.readFd(), std::chrono::seconds(5));
        ASSERT_FALSE(start);
        EXPECT_EQ(start.error().Kind(), FailureKind::InputOutput);
    }
    {
        // With 20 ms and no data, the expiring deadline must show as FailureKind::Timeout.
        Pipe pipe; // the writer stays open and silent
        auto start = ReadOwnerPanelFrame(pipe.readFd(), std::chrono::milliseconds(20));
        ASSERT_FALSE(start);
        EXPECT_EQ(start.error().Kind(), FailureKind::Timeout);
    }
}

} // namespace
} // namespace desktop
