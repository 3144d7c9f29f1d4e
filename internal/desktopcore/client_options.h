#pragma once

// The time limits of a controller session, which tests shorten, and where its failures go.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace base {
class Clock;
class Error;
} // namespace base

namespace desktopcore {

struct ClientOptions
{
    base::Clock *clock = nullptr; // the system clock when null
    std::chrono::milliseconds handshakeTimeout {12000};
    std::chrono::milliseconds approvalTimeout {50000};
    std::chrono::milliseconds helloTimeout {8000};
    std::chrono::milliseconds pingInterval {20000};
    std::chrono::milliseconds readTimeout {75000};
    // Records a failure the session met (a failed native connection, a coded end) in the core's
    // failure record; nothing when empty.
    std::function<void(const std::string &operation, const base::Error &error)> recordFailure;
    // Writes one event frame already encoded by the writer, so that engine events in the
    // writer's form are passed on as they stand; when empty, every event goes through the
    // session's emit.
    std::function<bool(std::string_view body)> emitText;
};

} // namespace desktopcore
