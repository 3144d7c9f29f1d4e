/*
 * Writes the diagnostic trace. Each Record call first passes its arguments to the
 * automatic-diagnostics recorder, then builds a small JSON record of time, version, uptime and the
 * sanitized component, event and allowed code, seals it with DiagnosticCipher and appends the
 * envelope as one line to the current log, renaming that log to the previous one once it passes
 * the rotation size. Plain-text logs of the older format are sealed line by line into the matching
 * new logs and then deleted, under the same lock that guards writing: before every record, on
 * MigrateLegacy and before Snapshot reads. Snapshot seals a header describing the system and host
 * state and joins it with the newest sealed lines of the previous and current logs, cut to the
 * size and line limits the reader accepts.
 */
#include "desktop/shell/diagnostic_trace.h"

#include "desktop/shell/automatic_diagnostics.h"
#include "desktop/shell/core_exception.h"
#include "desktop/shell/diagnostic_cipher.h"
#include "internal/base/atomic_file.h"
#include "internal/base/build_info.h"
#include "internal/base/clock.h"
#include "internal/base/fd_io.h"
#include "internal/base/json.h"
#include "internal/base/secure_bytes.h"
#include "internal/platform/folders.h"

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace desktop {
namespace {

constexpr const char *kLogName = "tester.zrlog";
constexpr const char *kPreviousLogName = "tester.previous.zrlog";
constexpr const char *kLegacyName = "tester.jsonl";
constexpr const char *kPreviousLegacyName = "tester.previous.jsonl";
// A log over 128 KiB is renamed to the previous log before the next append; the rename replaces
// the older previous log, so at most two generations are kept.
constexpr std::int64_t kRotateAbove = 131072;
constexpr std::size_t kMaxFrames = 12;
// Only the last 100 lines of a legacy file are migrated, and lines over kMaxLegacyLine characters,
// counted as QString UTF-16 units, are skipped.
constexpr std::size_t kLegacyLines = 100;
constexpr std::size_t kMaxLegacyLine = 32768;
// Log lines over kMaxReportLine bytes are left out of a report; kMaxReport caps the whole report
// in bytes and kMaxReportLines caps how many log lines it carries.
constexpr std::size_t kMaxReportLine = 65536;
constexpr std::size_t kMaxReport = 524288;
constexpr std::size_t kMaxReportLines = 799;
// The first line of every report, ahead of the sealed header.
constexpr std::string_view kReportHeader = "HALCYRA-DIAGNOSTICS-2\n";

// Codes the log may keep; anything else becomes "REDACTED". The last seven are the failure
// kinds that Failure() uses as codes.
constexpr std::array<std::string_view, 44> kAllowedCodes
    = {"AUTH_REQUIRED", "INVALID_CREDENTIALS", "DEVICE_BUSY", "DEVICE_UNAVAILABLE", "HOST_PAUSED",
        "RATE_LIMITED", "PASSWORD_REQUIRED", "VAULT_LOCKED", "ACCESS_DENIED", "NETWORK_ERROR",
        "NATIVE_BUNDLE_MISSING", "NATIVE_BUNDLE_INVALID", "NATIVE_CLIENT_NOT_VERIFIED_ON_PLATFORM",
        "HOST_ATTACHMENT_UNAVAILABLE", "SESSION_NOT_AUTHENTICATED", "SESSION_CLOSED",
        "INVALID_DEVICE", "INVALID_COMMAND", "HOST_APPROVAL_TIMEOUT", "CANNOT_PROTECT_NATIVE_LOGS",
        "INSTALL_SERVICE_REQUIRED", "EXISTING_SERVICE_UNAVAILABLE", "PORTABLE_ENROLL_FAILED",
        "PORTABLE_IDENTITY_UNAVAILABLE", "PORTABLE_STATE_WRITE_FAILED", "UPDATE_UNAVAILABLE",
        "UPDATE_NOT_VERIFIED", "UPDATE_NOT_NEWER", "GUEST_STORAGE_ERROR", "GUEST_REQUIRED",
        "STORAGE_ERROR", "INSTALLATION_NOT_COMPLETED", "INSTALLER_UNAVAILABLE", "OPERATION_FAILED",
        "DIAGNOSTIC_TOO_LARGE", "INVALID_DIAGNOSTIC", "DIAGNOSTIC_STORAGE_FULL", "IOException",
        "CoreException", "TimeoutException", "OperationCanceledException", "HttpRequestException",
        "InvalidDataException", "JsonException"};

// ISO 8601 in UTC with seven fractional digits: 2026-12-13T18:45:00.1234567+00:00
std::string isoTime(std::chrono::system_clock::time_point t)
{
    const auto since = t.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    // Ticks are 100-nanosecond units of the part below one second, which gives the seven digits;
    // floor keeps that part non-negative for times before the epoch.
    const auto ticks
        = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count() / 100;
    const std::time_t tt = static_cast<std::time_t>(seconds.count());
    std::tm tm {};
    ::gmtime_r(&tt, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld+00:00",
        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
        static_cast<long long>(ticks));
    return buffer;
}

std::string join(const std::string &folder, const char *name)
{
    return folder + "/" + name;
}

bool appendLine(const std::string &path, std::string_view line)
{
    // O_NOFOLLOW refuses to write through a symbolic link at the log path, O_APPEND puts every
    // write at the end, and mode 0600 applies only when the file is created.
    const int fd
        = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Line and line break go out in one buffer so they are written together.
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    const bool ok = base::WriteFully(fd, bytes) == 0;
    // The file is closed even when the write failed, and the result is true only if both
    // succeeded.
    return ::close(fd) == 0 && ok;
}

// Reads a whole file; nullopt when it is missing, a failure for other errors.
Outcome<std::optional<std::string>> readFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an empty result, not a failure, so callers can tell "no log yet" from
        // a read error.
        if (errno == ENOENT)
            return std::optional<std::string>();
        return Fail(Failure::FromError(base::Error::fileOperation("open", path, errno)));
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = base::ReadRetrying(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    // errno is saved before close can change it; ReadRetrying returns 0 at end of file and a
    // negative value on error.
    const int e = errno;
    ::close(fd);
    if (n < 0)
        return Fail(Failure::FromError(base::Error::fileOperation("read", path, e)));
    return std::optional<std::string>(std::move(text));
}

// Splits on '\n' and drops one trailing '\r' from each line; a final line break adds no empty
// line, but empty lines inside the text are kept, so "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::size_t characterCount(std::string_view utf8)
{
    return static_cast<std::size_t>(
        QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).size());
}

// Seals the last lines of one legacy file into its matching sealed log, then wipes the text read
// and deletes the legacy file. Only a regular file is touched, and a read error leaves it in
// place; lines that are empty, too long, not JSON objects or fail to seal are dropped without
// stopping the rest.
void migrateOne(const std::string &folder, const char *legacy, const char *sealed)
{
    const std::string path = join(folder, legacy);
    struct stat st
    {
    };
    // A link is neither followed nor removed: it may point anywhere.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    auto text = readFile(path);
    if (!text || !*text)
        return;
    auto lines = splitLines(**text);
    const std::size_t first = lines.size() > kLegacyLines ? lines.size() - kLegacyLines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (line.empty() || characterCount(line) > kMaxLegacyLine)
            continue;
        auto parsed = base::json::Parse(line);
        if (!parsed || !parsed->is_object())
            continue;
        if (auto envelope = DiagnosticCipher::Seal(line))
            appendLine(join(folder, sealed), *envelope);
    }
    base::wipe(**text);
    ::unlink(path.c_str());
}

// Each legacy file feeds its own counterpart, previous into previous and current into current;
// every caller holds m_lock around this.
void migrateLocked(const std::string &folder)
{
    migrateOne(folder, kPreviousLegacyName, kPreviousLogName);
    migrateOne(folder, kLegacyName, kLogName);
}

// Keeps the leading digits and dots of the kernel release and drops trailing dots, so
// "6.8.0-45-generic" gives "6.8.0"; a release with no leading digit, or a uname failure, gives
// "0.0.0".
std::string osVersion()
{
    utsname u {};
    if (::uname(&u) != 0)
        return "0.0.0";
    std::string release = u.release;
    std::size_t end = 0;
    while (end < release.size()
        && ((release[end] >= '0' && release[end] <= '9') || release[end] == '.'))
        ++end;
    release.resize(end);
    while (!release.empty() && release.back() == '.')
        release.pop_back();
    return release.empty() ? "0.0.0" : release;
}

// Maps the common kernel machine names to X64, Arm64 and X86; any other name is passed through as
// it is.
std::string architectureName(std::string_view machine)
{
    if (machine == "x86_64" || machine == "amd64")
        return "X64";
    if (machine == "aarch64" || machine == "arm64")
        return "Arm64";
    if (machine == "i686" || machine == "i386")
        return "X86";
    return std::string(machine);
}

std::string osArchitecture()
{
    utsname u {};
    return ::uname(&u) == 0 ? architectureName(u.machine) : "Unknown";
}

// Decided when compiling, so it names the build target rather than the running machine.
std::string processArchitecture()
{
#if defined(__x86_64__)
    return "X64";
#elif defined(__aarch64__)
    return "Arm64";
#else
    return "Unknown";
#endif
}

} // namespace

// An empty folder selects the diagnostics folder under the data home; an automatic recorder
// without its own clock is given the trace's clock, so a supplied test clock drives both.
DiagnosticTrace::DiagnosticTrace(Options options)
    : m_folder(options.folder.empty() ? platform::dataHome() + "/HalcyraRemote/diagnostics"
                                      : std::move(options.folder))
    , m_clock(options.clock ? *options.clock : base::SystemClock())
    , m_automatic([&options] {
        if (!options.automatic.clock)
            options.automatic.clock = options.clock;
        return std::move(options.automatic);
    }())
{ }

// Uptime counts from the first call rather than from process start, so the first record shows 0;
// the start point is shared under m_uptimeLock.
std::int64_t DiagnosticTrace::uptimeMs()
{
    const auto now = m_clock.steadyNow();
    std::lock_guard lock(m_uptimeLock);
    if (!m_started)
        m_started = now;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_started).count();
}

std::string DiagnosticTrace::Version()
{
    return std::string(base::VersionText());
}

// A build number of zero or below is reported as 0.
std::int64_t DiagnosticTrace::Build()
{
    const auto build = base::BuildNumber();
    return build > 0 ? build : 0;
}

// Passes values of at most 64 characters made only of ASCII letters, digits, '.', '_' and '-';
// anything else, including any non-ASCII text, becomes "REDACTED", and an empty value passes
// unchanged.
std::string DiagnosticTrace::Sanitize(std::string_view value)
{
    if (value.size() > 64)
        return "REDACTED";
    for (char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '.' || c == '_' || c == '-';
        if (!ok)
            return "REDACTED";
    }
    return std::string(value);
}

// An empty code stays empty, an unlisted one becomes "REDACTED", and a listed one still goes
// through Sanitize.
std::string DiagnosticTrace::AllowedCode(std::string_view code)
{
    if (code.empty())
        return {};
    if (std::find(kAllowedCodes.begin(), kAllowedCodes.end(), code) == kAllowedCodes.end())
        return "REDACTED";
    return Sanitize(code);
}

// A failure carrying a core exception is logged by that exception's code, any other by its type
// name, which is why type names appear in the allowed list.
std::string DiagnosticTrace::CodeOf(const desktop::Failure &failure)
{
    if (failure.Core())
        return failure.Core()->Code();
    return failure.TypeName();
}

void DiagnosticTrace::Failure(
    std::string_view component, std::string_view event, const desktop::Failure &failure)
{
    Record(component, event, CodeOf(failure), &failure);
}

void DiagnosticTrace::Record(std::string_view component, std::string_view event,
    std::string_view code, const desktop::Failure *failure)
{
    // The automatic recorder gets the raw component, event and code, before they are sanitized for
    // the log.
    m_automatic.Record(component, event, code, failure);
    const std::string allowed = AllowedCode(code);

    std::string record;
    base::json::Writer w(record);
    w.beginObject();
    w.field("time", isoTime(m_clock.now()));
    w.field("version", Version());
    w.field("uptime_ms", uptimeMs());
    w.field("component", Sanitize(component));
    w.field("event", Sanitize(event));
    w.field("code", allowed);
    if (failure) {
        w.field("error_type", failure->QualifiedTypeName());
        // Narrowing to a signed 32-bit value first means a code with the top bit set is written as
        // a negative number.
        w.field(
            "hresult", static_cast<std::int64_t>(static_cast<std::int32_t>(failure->SystemCode())));
        w.key("frames");
        w.beginArray();
        const auto &frames = failure->Frames();
        // At most kMaxFrames frames are written, and an empty frame becomes "." so it keeps its
        // place.
        for (std::size_t i = 0; i < frames.size() && i < kMaxFrames; ++i)
            w.string(frames[i].empty() ? "." : frames[i]);
        w.endArray();
    }
    w.endObject();

    // Only the file work runs under m_lock; the record is built outside it.
    std::lock_guard lock(m_lock);
    const std::string &folder = m_folder;
    // When the folder cannot be made private the record is dropped without notice, though it is
    // still wiped.
    if (base::EnsurePrivateDir(folder)) {
        // Legacy logs are migrated before each append so their lines land ahead of the new one.
        migrateLocked(folder);
        const std::string current = join(folder, kLogName);
        struct stat st
        {
        };
        // Rotation is checked before appending, so a log can pass kRotateAbove by one line before
        // it is renamed; the next append then creates a fresh current log.
        if (::lstat(current.c_str(), &st) == 0 && st.st_size > kRotateAbove)
            ::rename(current.c_str(), join(folder, kPreviousLogName).c_str());
        if (auto envelope = DiagnosticCipher::Seal(record))
            appendLine(current, *envelope);
    }
    // The plain record is wiped whether or not it was written.
    base::wipe(record);
}

void DiagnosticTrace::MigrateLegacy()
{
    std::lock_guard lock(m_lock);
    const std::string &folder = m_folder;
    struct stat st
    {
    };
    // Unlike Record, this never creates the folder; with no folder there is nothing to migrate.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    migrateLocked(folder);
}

Outcome<std::string> DiagnosticTrace::Snapshot(
    bool hostOnline, bool hostConnected, bool installedService)
{
    std::string header;
    {
        base::json::Writer w(header);
        w.beginObject();
        w.field("schema", 1);
        w.field("version", Version());
        w.field("os", "linux");
        w.field("os_version", osVersion());
        w.field("os_architecture", osArchitecture());
        w.field("process_architecture", processArchitecture());
        w.field("runtime", qVersion());
        w.field("uptime_ms", uptimeMs());
        w.field("host_online", hostOnline);
        w.field("host_connected", hostConnected);
        w.field("installed_service", installedService);
        w.endObject();
    }
    // The header is sealed like any log line and its plain text wiped at once; a sealing failure
    // fails the whole snapshot.
    auto sealedHeader = DiagnosticCipher::Seal(header);
    base::wipe(header);
    if (!sealedHeader)
        return Fail(sealedHeader.error());

    // The reader refuses reports over kMaxReport bytes, so the lines get what the first line,
    // the header and the closing line break leave.
    const std::size_t budget = kMaxReport - (kReportHeader.size() + sealedHeader->size() + 1 + 1);

    // The queue holds the newest lines that fit the budget: for example, a 1000-byte sealed header
    // leaves 524288 - (22 + 1000 + 1 + 1) = 523264 bytes for log lines and their line breaks.
    std::deque<std::string> queue;
    std::size_t total = 0;
    {
        std::lock_guard lock(m_lock);
        const std::string &folder = m_folder;
        struct stat st
        {
        };
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            migrateLocked(folder);
        // The previous log is read before the current one, so the queue runs oldest to newest and
        // dropping from the front loses the oldest lines first.
        for (const char *name : {kPreviousLogName, kLogName}) {
            auto text = readFile(join(folder, name));
            // A read error other than a missing file fails the snapshot.
            if (!text)
                return Fail(text.error());
            if (!*text)
                continue;
            for (auto line : splitLines(**text)) {
                // Lines over kMaxReportLine bytes, or not in the sealed envelope form, are left
                // out.
                if (line.size() > kMaxReportLine || !DiagnosticCipher::IsEncrypted(line))
                    continue;
                queue.emplace_back(line);
                total += line.size() + 1;
                // Each line's size plus its line break counts against the budget, and old lines
                // leave until the total fits again.
                while (total > budget && !queue.empty()) {
                    total -= queue.front().size() + 1;
                    queue.pop_front();
                }
            }
        }
    }
    // The line cap is applied after the byte budget, again dropping the oldest lines.
    while (queue.size() > kMaxReportLines)
        queue.pop_front();

    std::string report;
    report.reserve(kReportHeader.size() + sealedHeader->size() + total + 2);
    report.append(kReportHeader);
    report.append(*sealedHeader);
    report.push_back('\n');
    for (const auto &line : queue) {
        report.append(line);
        report.push_back('\n');
    }
    // The final line break ends the report with an empty line; it is the closing line break
    // counted in the budget.
    report.push_back('\n');
    return report;
}

} // namespace desktop
