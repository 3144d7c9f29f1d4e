#pragma once

// The time limits of a controller session; tests shorten them.

#include <chrono>

namespace base {
class Clock;
}

namespace desktopcore {

struct ClientOptions
{
    base::Clock *clock = nullptr; // the system clock when null
    std::chrono::milliseconds handshakeTimeout {12000};
    std::chrono::milliseconds approvalTimeout {50000};
    std::chrono::milliseconds helloTimeout {8000};
    std::chrono::milliseconds pingInterval {20000};
    std::chrono::milliseconds readTimeout {75000};
};

} // namespace desktopcore
