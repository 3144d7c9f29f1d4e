/*
 * Turns the argument list into StartupOptions by exact matching, and reads the owner panel's
 * start-up frame from a descriptor within a time limit. DeadlineReader adapts the descriptor to
 * base::ByteReader for ReadFrame and polls before each read, so the whole frame shares one
 * deadline. ReadOwnerPanelFrame then checks the frame's fields and types.
 */
#include "desktop/shell/startup_options.h"

#include "desktop/shell/core_frame.h"
#include "internal/base/fd_io.h"
#include "internal/base/io.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace desktop {
namespace {

bool present(const std::vector<std::string> &args, std::string_view option)
{
    return std::find(args.begin(), args.end(), option) != args.end();
}

// Uses the first occurrence and takes the next argument whatever it is: {"--server",
// "--background"} gives "--background", and an option in the last position gives none.
std::optional<std::string> valueOf(const std::vector<std::string> &args, std::string_view option)
{
    auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end() || std::next(it) == args.end())
        return std::nullopt;
    return *std::next(it);
}

// A blocking reader that gives up at a deadline.
class DeadlineReader : public base::ByteReader
{
public:
    DeadlineReader(int fd, std::chrono::steady_clock::time_point deadline)
        : m_fd(fd)
        , m_deadline(deadline)
    { }

    // Each call measures the time left against the one deadline, so all the reads for a frame
    // together stay within the limit. An interrupted poll or a poll timeout loops back, and the
    // next check then fails with deadlineExceeded; less than 1 ms left truncates to 0 and also
    // fails.
    base::Result<std::size_t> read(char *data, std::size_t size) override
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                m_deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return base::fail(base::Error::deadlineExceeded());
            pollfd p {m_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return base::fail(base::Error::system(errno));
            if (r == 0)
                continue;
            // At end of stream this returns 0 bytes, which leaves it to the caller to treat the
            // input as ended.
            const ssize_t n = base::ReadRetrying(m_fd, data, size);
            if (n < 0)
                return base::fail(base::Error::system(errno));
            return static_cast<std::size_t>(n);
        }
    }

private:
    int m_fd;
    std::chrono::steady_clock::time_point m_deadline;
};

} // namespace

StartupOptions ParseStartupOptions(const std::vector<std::string> &args)
{
    StartupOptions o;
    // Helper mode is recognised only in the first position, and everything after it is kept as its
    // arguments; the other options are still looked up in the full list.
    if (!args.empty() && args.front() == "--handoff-relaunch") {
        o.handoffRelaunch = true;
        o.handoffArguments.assign(args.begin() + 1, args.end());
    }
    o.startupCheck = present(args, "--startup-check");
    // --startup-check is both a flag and a value: startupCheck is set even when no path follows
    // it.
    o.startupCheckReport = valueOf(args, "--startup-check");
    o.launcherHandoffEvent = valueOf(args, "--launcher-handoff-event");
    o.diagnosticsCheck = present(args, "--diagnostics-check");
    o.applyUpdate = present(args, "--apply-update");
    o.ownerPanel = present(args, "--owner-panel");
    // In owner-panel mode, server and background stay at their defaults, because the frame
    // supplies them.
    if (!o.ownerPanel) {
        o.server = valueOf(args, "--server");
        // --show-after-update or --apply-update cancels --background: {"--apply-update",
        // "--background"} gives false.
        o.background = present(args, "--background") && !present(args, "--show-after-update")
            && !o.applyUpdate;
    }
    return o;
}

Outcome<OwnerPanelStart> ReadOwnerPanelFrame(int fd, std::chrono::milliseconds limit)
{
    DeadlineReader reader(fd, std::chrono::steady_clock::now() + limit);
    auto frame = ReadFrame(reader);
    if (!frame)
        return Fail(frame.error().At("Program.ReadOwnerPanelFrame"));
    const auto &object = *frame;
    auto server = object.find("server");
    auto owner = object.find("owner_url");
    if (server == object.end() || !server->is_string() || owner == object.end()
        || !owner->is_string())
        return Fail(
            Failure(FailureKind::InvalidData, "owner panel frame without server or owner_url"));
    OwnerPanelStart start;
    start.server = server->get<std::string>();
    start.ownerUrl = owner->get<std::string>();
    // background is optional; a missing or null value leaves false, and a value of any other type
    // fails.
    if (auto background = object.find("background");
        background != object.end() && !background->is_null()) {
        if (!background->is_boolean())
            return Fail(Failure(FailureKind::InvalidData, "owner panel frame: background"));
        start.background = background->get<bool>();
    }
    return start;
}

} // namespace desktop
