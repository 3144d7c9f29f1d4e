/*
 * Tells systemd about readiness and stopping through sd_notify, but only when NOTIFY_SOCKET is
 * set. SIGTERM is delivered through a self-pipe. The handler writes one byte to the pipe's write
 * end, which is kept in a global atomic. A QSocketNotifier on the read end then calls onStop on
 * the Qt event loop. Destroying the StopWatch restores the previous handler and clears the global,
 * so watchStop can be called again.
 */
#include "internal/platform/service_host.h"

#include "internal/base/unique_fd.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

// The write end of the self-pipe the signal handler wakes; -1 while nobody watches.
std::atomic<int> g_stopPipe {-1};

// Uses only an atomic load and write(), and restores errno so the interrupted code still sees its
// own value. The pipe does not block, so when it is full the byte is dropped; the bytes already
// waiting still wake the reader.
void onTerm(int)
{
    const int saved = errno;
    const int fd = g_stopPipe.load();
    if (fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

base::Status notify(const char *state)
{
    if (!ServiceHost::underManager())
        return {};
    // sd_notify returns a negative errno. The 0 keeps NOTIFY_SOCKET set, so later notifications
    // still reach the manager.
    const int r = ::sd_notify(0, state);
    if (r < 0)
        return base::fail(
            base::Error::wrap("service manager notification", base::Error::system(-r)));
    return {};
}

class SignalStopWatch final : public StopWatch
{
public:
    SignalStopWatch(base::UniqueFd read, base::UniqueFd write, std::function<void()> onStop,
        struct sigaction previous)
        : m_read(std::move(read))
        , m_write(std::move(write))
        , m_previous(previous)
        , m_notifier(m_read.get(), QSocketNotifier::Read)
    {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier,
            [this, onStop = std::move(onStop)] {
                char buffer[64];
                // Drains every waiting byte first, so several SIGTERMs that arrive before the loop
                // runs lead to a single onStop call.
                while (::read(m_read.get(), buffer, sizeof buffer) > 0) { }
                onStop();
            });
    }
    ~SignalStopWatch() override
    {
        m_notifier.setEnabled(false);
        ::sigaction(SIGTERM, &m_previous, nullptr);
        // Cleared after the old handler is back in place, which frees the slot for the next
        // watchStop.
        g_stopPipe.store(-1);
    }

private:
    base::UniqueFd m_read;
    base::UniqueFd m_write;
    struct sigaction m_previous;
    // Declared last, so it is destroyed first, before the descriptor it watches is closed.
    QSocketNotifier m_notifier;
};

} // namespace

bool ServiceHost::underManager()
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    return socket && socket[0] != '\0';
}

base::Status ServiceHost::notifyReady()
{
    return notify("READY=1");
}

base::Status ServiceHost::notifyStopping()
{
    return notify("STOPPING=1");
}

base::Result<std::unique_ptr<StopWatch>> ServiceHost::watchStop(std::function<void()> onStop)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return base::fail(base::Error::system(errno));
    base::UniqueFd read(fds[0]);
    base::UniqueFd write(fds[1]);
    int expected = -1;
    // Only one watcher can claim the slot. When another watcher holds it, both new pipe ends are
    // closed by their UniqueFd objects.
    if (!g_stopPipe.compare_exchange_strong(expected, write.get()))
        return base::fail("stop already watched");
    struct sigaction action
    {
    };
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that SIGTERM interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    struct sigaction previous
    {
    };
    if (::sigaction(SIGTERM, &action, &previous) != 0) {
        // Releases the slot, because no handler was installed and so no StopWatch will clear it.
        g_stopPipe.store(-1);
        return base::fail(base::Error::system(errno));
    }
    return std::unique_ptr<StopWatch>(
        new SignalStopWatch(std::move(read), std::move(write), std::move(onStop), previous));
}

} // namespace platform
