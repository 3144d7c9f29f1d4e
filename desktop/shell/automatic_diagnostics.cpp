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

std::atomic<bool> AutomaticDiagnostics::Enabled {false};

namespace {

constexpr std::size_t kKeepOldRecords = 511; // the new one makes 512

constexpr std::array<std::string_view, 11> kComponents = {"app", "ui", "core", "host", "update",
    "files", "clipboard", "session", "account", "window", "diagnostics"};

struct RecordsState
{
    std::mutex records; // pruning and writing
    std::mutex settings;
    std::string deviceId;
    std::string server;
    std::atomic<base::Clock *> clock {nullptr};
};

RecordsState &recordsState()
{
    static RecordsState s;
    return s;
}

bool isLowerHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A lower-case letter, then at most 63 of lower-case letters, digits, "_", "." and "-".
bool isOperation(std::string_view event)
{
    if (event.empty() || event.size() > 64 || event[0] < 'a' || event[0] > 'z')
        return false;
    return std::all_of(event.begin() + 1, event.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    });
}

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
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(st.st_mode))
            continue;
        records.push_back({st.st_mtim, e->d_name});
    }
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

} // namespace

std::string AutomaticDiagnostics::DeviceId()
{
    auto &s = recordsState();
    std::lock_guard lock(s.settings);
    return s.deviceId;
}

void AutomaticDiagnostics::SetDeviceId(std::string id)
{
    auto &s = recordsState();
    std::lock_guard lock(s.settings);
    s.deviceId = std::move(id);
}

void AutomaticDiagnostics::SetServer(std::string origin)
{
    auto &s = recordsState();
    std::lock_guard lock(s.settings);
    s.server = std::move(origin);
}

std::string AutomaticDiagnostics::Server()
{
    auto &s = recordsState();
    std::lock_guard lock(s.settings);
    return s.server;
}

void AutomaticDiagnostics::SetClock(base::Clock *c)
{
    recordsState().clock.store(c);
}

std::string AutomaticDiagnostics::DirectoryPath()
{
    const std::string origin = Server();
    if (origin.empty())
        return {};
    return platform::dataHome() + "/HalcyraRemote/diagnostics-auto/"
        + base::Sha256Hex(origin).substr(0, 32);
}

void AutomaticDiagnostics::Record(std::string_view component, std::string_view event,
    std::string_view code, const Failure *failure)
{
    if (!Enabled.load())
        return;
    if (failure && failure->Kind() == FailureKind::Core)
        return; // the core records its own failures
    if (component == "core" && !failure)
        return;
    if (!failure && code.empty())
        return;
    if (std::find(kComponents.begin(), kComponents.end(), component) == kComponents.end())
        return;
    if (!isOperation(event))
        return;
    const std::string folder = DirectoryPath();
    if (folder.empty())
        return;

    auto &s = recordsState();
    base::Clock *c = s.clock.load();
    base::Clock &clock = c ? *c : base::SystemClock();

    std::lock_guard lock(s.records);
    if (!base::EnsurePrivateDir(folder))
        return;
    prune(folder);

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
            std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch())
                .count()));
    w.field("version", DiagnosticTrace::Version());
    w.field("build", DiagnosticTrace::Build());
    w.field("platform", "linux");
    w.field("component", component);
    w.field("operation", event);
    w.field("code", kind == "OTHER" ? std::string("OPERATION_FAILED") : kind);
    w.field("kind", kind);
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
