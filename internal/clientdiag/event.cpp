/*
 * Builds, checks, classifies and serializes diagnostic events. New fills a record, falling back to
 * fixed words for a version or code that fails its rule; Valid checks each field against its word
 * list, pattern or range; and Kind maps an error chain to one cause word. One field table drives
 * encodeEvent, encodeStoredEvent and decodeEvent, so the three agree on key names, order and which
 * keys are left out when empty.
 */
#include "internal/clientdiag/event.h"

#include "internal/base/crypto.h"
#include "internal/base/device_id.h"
#include "internal/base/json_fields.h"
#include "internal/clientdiag/public_codes.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>

namespace clientdiag {
namespace {

bool oneOf(std::string_view word, std::initializer_list<std::string_view> list)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLowerHex(std::string_view text, std::size_t length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'f');
    });
}

// ^\d+\.\d+\.\d+(?:-dev)?$ with ASCII digits.
bool isVersion(std::string_view text)
{
    // "-dev" is stripped first, so "1.2.3-dev" is checked as "1.2.3", and "-dev" alone leaves an
    // empty text that fails at once.
    if (text.size() >= 4 && text.substr(text.size() - 4) == "-dev")
        text.remove_suffix(4);
    int parts = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t start = pos;
        while (pos < text.size() && isDigit(text[pos]))
            ++pos;
        if (pos == start)
            return false;
        ++parts;
        if (pos == text.size())
            return parts == 3;
        if (text[pos] != '.' || parts == 3)
            return false;
        ++pos;
    }
}

// ^[a-z][a-z0-9_.-]{0,63}$
bool isOperation(std::string_view text)
{
    if (text.empty() || text.size() > 64 || text[0] < 'a' || text[0] > 'z')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '.' || c == '-';
    });
}

bool inCodeRange(std::int64_t value)
{
    // Accepts any value that fits in 32 bits read either as signed or as unsigned, so 4294967295
    // and -2147483648 both pass.
    return value >= -2147483648LL && value <= 4294967295LL;
}

bool isPermissionError(const base::Error *e)
{
    // A null pointer is not a permission error, so the cause lookup in Kind needs no check of its
    // own.
    return e && e->kind() == base::ErrorKind::System
        && (e->systemCode() == EACCES || e->systemCode() == EPERM);
}

} // namespace

Event New(std::string_view component, std::string_view operation, std::string_view code,
    std::string_view version, std::int64_t build, const base::Clock &clock)
{
    Event event;
    // Without randomness the event would collide with others; an id of zeros is still
    // well-formed and simply replaces an older one of the same id.
    event.id = base::RandomHex(16).value_or(std::string(32, '0'));
    event.time
        = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    // The fallback itself passes isVersion, so the event keeps a well-formed version.
    event.version = isVersion(version) ? std::string(version) : std::string("0.0.0-dev");
    event.build = build;
    event.platform = "linux";
    event.component = component;
    event.operation = operation;
    event.code = IsPublicCode(code) ? std::string(code) : std::string("OPERATION_FAILED");
    event.kind = "OTHER";
    return event;
}

bool Valid(const Event &e)
{
    // Every check must pass; stage and device id may also be empty, and the limits are inclusive,
    // so build 10000000 and count kMaxCount pass.
    return isLowerHex(e.id, 32) && e.time > 0 && isVersion(e.version) && e.build >= 0
        && e.build <= 10000000 && oneOf(e.platform, {"windows", "macos", "linux", "android", "web"})
        && oneOf(e.component,
            {"app", "ui", "core", "host", "agent", "installer", "update", "files", "clipboard",
                "session", "account", "window", "diagnostics"})
        && isOperation(e.operation) && IsPublicCode(e.code)
        && oneOf(e.kind,
            {"OTHER", "DNS", "TLS_TRUST", "FILE_ACCESS", "TIMEOUT", "CANCELED", "IO_ERROR",
                "NATIVE_ERROR"})
        && (e.stage.empty()
            || oneOf(e.stage,
                {"PREPARE", "PAYLOAD", "TRUST", "OWNER", "STOP", "COPY", "IDENTITY", "CONFIG",
                    "PERMISSIONS", "REGISTER", "START", "VERIFY", "UAC", "RESULT", "ROLLBACK",
                    "DOWNLOAD", "LAUNCH"}))
        && inCodeRange(e.exitCode) && inCodeRange(e.systemCode)
        && (e.deviceId.empty() || base::IsDeviceId(e.deviceId)) && e.count >= 1
        && e.count <= kMaxCount;
}

std::string Kind(const base::Error &error)
{
    using base::ErrorKind;
    if (error.has(ErrorKind::TlsTrust))
        return "TLS_TRUST";
    if (error.has(ErrorKind::Canceled))
        return "CANCELED";
    if (error.has(ErrorKind::Dns))
        return "DNS";
    // Only the error itself, or what a file operation directly holds, is looked at.
    if (isPermissionError(&error)
        || (error.kind() == ErrorKind::FileOperation && isPermissionError(error.cause())))
        return "FILE_ACCESS";
    if (error.has(ErrorKind::DeadlineExceeded))
        return "TIMEOUT";
    // Only the first network error found decides, so an outer one that did not time out gives
    // OTHER.
    if (const base::Error *network = error.find(ErrorKind::Network); network && network->timedOut())
        return "TIMEOUT";
    return "OTHER";
}

namespace {

namespace json = base::json;

// Tuple order is the key order written; the same table binds the keys when decoding.
constexpr auto kEventFields
    = std::tuple {json::Field {"id", &Event::id}, json::Field {"time", &Event::time},
        json::Field {"version", &Event::version}, json::Field {"build", &Event::build},
        json::Field {"platform", &Event::platform}, json::Field {"component", &Event::component},
        json::Field {"operation", &Event::operation}, json::Field {"code", &Event::code},
        json::Field {"kind", &Event::kind}, json::Field {"stage", &Event::stage, json::kOmitEmpty},
        json::Field {"exit_code", &Event::exitCode, json::kOmitEmpty},
        json::Field {"system_code", &Event::systemCode, json::kOmitEmpty},
        json::Field {"device_id", &Event::deviceId, json::kOmitEmpty},
        json::Field {"count", &Event::count}};

} // namespace

void writeEvent(base::json::Writer &w, const Event &e)
{
    json::WriteObject(w, e, kEventFields);
}

std::string encodeEvent(const Event &event)
{
    std::string out;
    base::json::Writer w(out);
    writeEvent(w, event);
    return out;
}

std::string encodeStoredEvent(const Event &event, std::int64_t lastTime)
{
    std::string out;
    base::json::Writer w(out);
    w.beginObject();
    // WriteFields writes the fields without braces, so last_time can join the same object after
    // count.
    json::WriteFields(w, event, kEventFields);
    // A last_time not later than the event's own time adds nothing and is left out.
    if (lastTime > event.time)
        w.field("last_time", lastTime);
    w.endObject();
    return out;
}

base::Result<Event> decodeEvent(std::string_view json, std::int64_t *lastTime)
{
    base::json::Document doc;
    if (auto st = doc.parse(json); !st)
        return base::fail(st.error());
    Event e;
    e.count = 0; // a record without a count is not valid
    base::json::RecordReader r;
    json::BindFields(r, e, kEventFields);
    std::int64_t last = 0;
    // Without lastTime the key is not bound, so a last_time in the text is ignored like any
    // unknown key.
    if (lastTime)
        r.field("last_time", last);
    if (auto st = r.read(doc.root()); !st)
        return base::fail(st.error());
    // lastTime is written only after the whole record was read; on an error it is left as it was.
    if (lastTime)
        *lastTime = last;
    return e;
}

} // namespace clientdiag
