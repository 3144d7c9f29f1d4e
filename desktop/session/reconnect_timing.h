#pragma once

// When a dropped session tries again: the first attempt 1.5 s after the drop, 5 s between
// failed attempts, all within one budget per outage (reconnect minutes, at least one); a click
// on the reconnect button starts a fresh budget. Codes that a retry cannot fix stop at once.
//
// Stateless; any thread.

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace desktop {

class ReconnectTiming
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static constexpr std::chrono::milliseconds kFirstWait {1500};
    static constexpr std::chrono::milliseconds kRetryWait {5000};

    // The deadline of an attempt started now: a fresh one when manual or when the outage has
    // none yet, else the outage's own.
    static TimePoint Deadline(
        TimePoint now, bool manual, int reconnectMinutes, std::optional<TimePoint> current);
    // Whole seconds left, never below 0.
    static std::int64_t SecondsLeft(TimePoint now, TimePoint deadline);
    // "Ponowne łączenie… 173 s".
    static QString Countdown(std::int64_t seconds);
    // DENIED, AUTH_REQUIRED and PASSWORD_REQUIRED.
    static bool StopsRetrying(std::string_view code);
};

} // namespace desktop
