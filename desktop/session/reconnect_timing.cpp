/*
 * Works out the deadline of a reconnect attempt, the whole seconds left before it, and the
 * countdown text.
 */
#include "desktop/session/reconnect_timing.h"

#include <algorithm>

namespace desktop {

ReconnectTiming::TimePoint ReconnectTiming::Deadline(
    TimePoint now, bool manual, int reconnectMinutes, std::optional<TimePoint> current)
{
    if (!manual && current)
        return *current;
    // A manual click or a missing outage deadline gives now plus the minutes, with a floor of one:
    // 0 or -5 minutes both give now plus 1 minute.
    return now + std::chrono::minutes(std::max(1, reconnectMinutes));
}

std::int64_t ReconnectTiming::SecondsLeft(TimePoint now, TimePoint deadline)
{
    if (deadline <= now)
        return 0;
    // Truncates toward zero: 2.9 s left gives 2.
    return std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
}

QString ReconnectTiming::Countdown(std::int64_t seconds)
{
    return QStringLiteral("Ponowne łączenie… %1 s").arg(seconds);
}

bool ReconnectTiming::StopsRetrying(std::string_view code)
{
    return code == "DENIED" || code == "AUTH_REQUIRED" || code == "PASSWORD_REQUIRED";
}

} // namespace desktop
