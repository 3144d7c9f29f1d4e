#pragma once

// A diagnostic event records one failed operation as a few fixed words and numbers: which part
// of which build failed, in which operation, with which public code and which kind of cause,
// and where known on which device and how often. Nothing else (no paths, no messages) can
// travel in one, which is what Valid() enforces.

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace clientdiag {

struct Event
{
    std::string id; // 32 lower-case hex digits
    std::int64_t time = 0; // Unix time in seconds
    std::string version; // "1.2.3" or "1.2.3-dev"
    std::int64_t build = 0; // 0 to 10000000
    std::string platform; // windows, macos, linux, android, web
    std::string component; // app, ui, core, host, agent, installer, update, ...
    std::string operation; // [a-z][a-z0-9_.-]{0,63}
    std::string code; // a public code
    std::string kind; // OTHER, DNS, TLS_TRUST, FILE_ACCESS, TIMEOUT, CANCELED, ...
    std::string stage; // empty or an installation/update stage; left out when empty
    std::int64_t exitCode = 0; // left out when 0
    std::int64_t systemCode = 0; // left out when 0
    std::string deviceId; // empty or 12 decimal digits; left out when empty
    std::int64_t count = 1; // 1 to 1000000

    bool operator==(const Event &) const = default;
};

inline constexpr std::int64_t kMaxCount = 1000000;

// A new event of this process: a random id, the clock's time, platform "linux", kind "OTHER",
// count 1. A version that does not pass the rules becomes "0.0.0-dev", a code that is not public
// "OPERATION_FAILED". The caller fills kind, stage, exit and system codes and device id.
Event New(std::string_view component, std::string_view operation, std::string_view code,
    std::string_view version, std::int64_t build, const base::Clock &clock = base::SystemClock());

// Every rule of the record holds.
bool Valid(const Event &event);

// The kind word of an error's cause: TLS_TRUST, CANCELED, DNS, FILE_ACCESS, TIMEOUT or OTHER.
std::string Kind(const base::Error &error);

// The event as JSON, keys in field order, the optional ones left out when empty.
std::string encodeEvent(const Event &event);
void writeEvent(base::json::Writer &writer, const Event &event);
// The queue's file of an event: its fields as above and, when later than its time, "last_time":
// the time of the newest repeat folded into it, by which the queue ages it. Uploads never
// carry it.
std::string encodeStoredEvent(const Event &event, std::int64_t lastTime);
// Reads an event leniently (keys without regard to case, unknown keys ignored); a value of the
// wrong type is an error. The result still has to pass Valid(). lastTime, when given, receives
// the file's "last_time" (0 when it has none).
base::Result<Event> decodeEvent(std::string_view json, std::int64_t *lastTime = nullptr);

} // namespace clientdiag
