/*
 * Turns the application's own failures into small JSON records in a queue folder chosen per server
 * origin. Record first filters each call: recording must be enabled, the failure must not be of
 * the core kind, the component must be on the list, the operation name must have the allowed
 * shape, and there must be a failure or a code. Then, under the records lock, it makes sure the
 * private folder exists, prunes the oldest records and writes a new file named after a random id.
 * The device ID sits under its own lock and is written only when it has the device-ID form.
 */
#include "desktop/shell/automatic_diagnostics.h"

#include "desktop/shell/diagnostic_trace.h"
#include "internal/base/atomic_file.h"
#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/base/device_id.h"
#include "internal/base/fd_io.h"
#include "internal/base/json.h"
#include "internal/platform/folders.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop {

namespace {

constexpr std::size_t kKeepOldRecords = 511; // the new one makes 512

constexpr std::array<std::string_view, 11> kComponents = {"app", "ui", "core", "host", "update",
    "files", "clipboard", "session", "account", "window", "diagnostics"};

bool isLowerHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A lower-case letter, then at most 63 of lower-case letters, digits, "_", "." and "-".
bool isOperation(std::string_view event)
{
    // For example, "frame-failed" passes, "Operation-failed" fails on its first character,
    // "operation failed" fails on the space, and a 65-character name fails on length.
    if (event.empty() || event.size() > 64 || event[0] < 'a' || event[0] > 'z')
        return false;
    return std::all_of(event.begin() + 1, event.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    });
}

// Only four kinds have their own name; a null failure and every other kind give "OTHER", which
// Record writes as the code OPERATION_FAILED.
std::string kindOf(const Failure *failure)
{
    if (!failure)
        return "OTHER";
    switch (failure->Kind()) {
    case FailureKind::Canceled:
        return "CANCELED";
    case FailureKind::Timeout:
        return "TIMEOUT";
    case FailureKind::AccessDenied:
        return "FILE_ACCESS";
    case FailureKind::InputOutput:
        return "IO_ERROR";
    default:
        return "OTHER";
    }
}

bool isRecordName(std::string_view name)
{
    // 32 lower-case hex characters plus ".json" make 37 characters; other files in the folder are
    // never counted or deleted.
    return name.size() == 37 && name.substr(32) == ".json" && isLowerHex(name.substr(0, 32));
}

void prune(const std::string &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    struct Entry
    {
        struct timespec written;
        std::string name;
    };
    std::vector<Entry> records;
    while (dirent *e = ::readdir(dir)) {
        if (!isRecordName(e->d_name))
            continue;
        struct stat st
        {
        };
        // AT_SYMLINK_NOFOLLOW makes a symlink's own type count, so symlinks and other non-regular
        // entries are skipped rather than followed.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(st.st_mode))
            continue;
        records.push_back({st.st_mtim, e->d_name});
    }
    // Records are ordered oldest first by modification time. For example, 600 records give an
    // excess of 89, so the 89 oldest go and 511 remain for the new one.
    if (records.size() > kKeepOldRecords) {
        std::sort(records.begin(), records.end(), [](const Entry &a, const Entry &b) {
            if (a.written.tv_sec != b.written.tv_sec)
                return a.written.tv_sec < b.written.tv_sec;
            return a.written.tv_nsec < b.written.tv_nsec;
        });
        const std::size_t excess = records.size() - kKeepOldRecords;
        for (std::size_t i = 0; i < excess; ++i)
            ::unlinkat(::dirfd(dir), records[i].name.c_str(), 0);
    }
    ::closedir(dir);
}

std::string folderFor(const AutomaticDiagnostics::Options &options)
{
    if (options.server.empty())
        return {};
    const std::string root = options.root.empty()
        ? platform::dataHome() + "/HalcyraRemote/diagnostics-auto"
        : options.root;
    // Each origin gets its own queue named by the first 32 hex characters of its hash; an empty
    // server gives an empty path, which makes Record return early.
    return root + "/" + base::Sha256Hex(options.server).substr(0, 32);
}

} // namespace

AutomaticDiagnostics::AutomaticDiagnostics(Options options)
    : m_enabled(options.enabled)
    , m_folder(folderFor(options))
    , m_clock(options.clock ? *options.clock : base::SystemClock())
{ }

std::string AutomaticDiagnostics::DeviceId() const
{
    std::lock_guard lock(m_settings);
    return m_deviceId;
}

void AutomaticDiagnostics::SetDeviceId(std::string id)
{
    std::lock_guard lock(m_settings);
    m_deviceId = std::move(id);
}

std::string AutomaticDiagnostics::DirectoryPath() const
{
    return m_folder;
}

void AutomaticDiagnostics::Record(std::string_view component, std::string_view event,
    std::string_view code, const Failure *failure)
{
    if (!m_enabled)
        return;
    if (failure && failure->Kind() == FailureKind::Core)
        return; // the core records its own failures
    if (component == "core" && !failure)
        return;
    // The code argument is only tested for emptiness; the code that gets written comes from the
    // failure kind.
    if (!failure && code.empty())
        return;
    if (std::find(kComponents.begin(), kComponents.end(), component) == kComponents.end())
        return;
    if (!isOperation(event))
        return;
    const std::string &folder = m_folder;
    if (folder.empty())
        return;

    // Serializes pruning and writing across threads, so each prune counts the files left by
    // earlier writes.
    std::lock_guard lock(m_records);
    if (!base::EnsurePrivateDir(folder))
        return;
    prune(folder);

    // If no random id can be produced, no record is written.
    auto id = base::RandomHex(16);
    if (!id)
        return;
    const std::string kind = kindOf(failure);
    std::string record;
    base::json::Writer w(record);
    w.beginObject();
    w.field("id", *id);
    w.field("time",
        static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(m_clock.now().time_since_epoch())
                .count()));
    w.field("version", DiagnosticTrace::Version());
    w.field("build", DiagnosticTrace::Build());
    w.field("platform", "linux");
    w.field("component", component);
    w.field("operation", event);
    w.field("code", kind == "OTHER" ? std::string("OPERATION_FAILED") : kind);
    w.field("kind", kind);
    // DeviceId takes the settings lock while the records lock is held, always in that order.
    const std::string device = DeviceId();
    if (base::IsDeviceId(device))
        w.field("device_id", device);
    if (failure)
        w.field("system_code",
            static_cast<std::int64_t>(static_cast<std::int32_t>(failure->SystemCode())));
    w.field("count", 1);
    w.endObject();

    // A record is never replaced.
    (void)base::CreatePrivateFile(folder + "/" + *id + ".json", record, 0600);
}

} // namespace desktop
