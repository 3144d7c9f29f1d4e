#pragma once

// The application's one connection to its core process halcyra-core. Starts the core as a
// hidden child in a process group of its own, writes request frames to its standard input,
// reads frames from its standard output, hands each reply to its call by "id" and raises every
// other frame as an event. It owns the core: DisposeAsync closes the core's input, waits for
// it to end and kills its process group when it does not.
//
// Threads: a reader thread reads frames and runs the event handlers, one frame at a time (a
// handler must only post its work elsewhere, never wait for another thread); a writer thread
// writes frames in the order calls hand them over. CallAsync may be called from any thread
// with an event loop and resumes there; Start and DisposeAsync belong to the owner's thread.
//
// When the reader ends (core gone, broken frame) the bridge kills the core and fails every
// waiting and later call at once; it never restarts the core.

#include "desktop/shell/failure.h"
#include "internal/base/json.h"

#include <qcoro/qcorotask.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {
class Clock;
}

namespace desktop {

class CoreBridge
{
public:
    using EventHandler = std::function<void(const base::json::Value &frame)>;
    // Records one diagnostic line; nothing is recorded when empty.
    using Recorder = std::function<void(std::string_view component, std::string_view event,
        std::string_view code, const Failure *failure)>;

    struct Options
    {
        // The application's folder, which holds halcyra-core; the running program's by default.
        std::string baseDir;
        // Reply time-outs and the wait for the core to end; the system clock when null.
        base::Clock *clock = nullptr;
        Recorder record;
        std::chrono::milliseconds exitWait {6000};
    };

    CoreBridge();
    explicit CoreBridge(Options options);
    ~CoreBridge();
    CoreBridge(const CoreBridge &) = delete;
    CoreBridge &operator=(const CoreBridge &) = delete;

    // Subscribes a handler to every frame that is not the reply of a waiting call. Safe from
    // any thread; subscribe before Start to see the core's "ready".
    void Event(EventHandler handler);

    // Starts the core with --server and --client and returns once the process exists. The
    // bridge is used once: a second Start fails.
    Outcome<void> Start(const std::string &server);

    // Sends {arguments..., id, command} and completes with the whole reply frame. Fails with a
    // Core failure (CoreException) when the reply carries an error code, Timeout after 65 s
    // (360 s for "update-download", 900 s for "host-action" named "install"), InputOutput
    // with a user text when the core is not running or the connection ended, Canceled when the
    // bridge is disposed meanwhile, InvalidData for a request over the frame limit.
    QCoro::Task<Outcome<base::json::Value>> CallAsync(
        std::string command, std::optional<base::json::Value> arguments = std::nullopt);

    // Ends the core and releases everything; a second call does nothing.
    QCoro::Task<void> DisposeAsync();

    // The core's process id while it runs, else -1.
    pid_t ProcessId() const;

    static std::chrono::milliseconds TimeoutFor(
        const std::string &command, const base::json::Value &request);
    static bool IsTraced(std::string_view command);
    // The core and the native client the core is given, for an application folder.
    static std::string CorePath(const std::string &baseDir);
    static std::string EnginePath(const std::string &baseDir);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::atomic<std::int32_t> m_nextId {0};
};

// The "result" of a reply frame CallAsync completed with; null when the reply has none.
base::json::Value ResultOf(const base::json::Value &reply);
// The same when it is an object; otherwise an empty object.
base::json::Value ObjectResultOf(const base::json::Value &reply);

} // namespace desktop
