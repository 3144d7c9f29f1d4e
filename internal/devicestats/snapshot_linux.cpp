/*
 * Samples the Linux host from text files and system calls and encodes the result as JSON. Sample
 * reads the processor times twice around a clock sleep, turns the growth of idle and total ticks
 * into a busy percentage, then fills memory, disk, uptime and the names. Only the processor times,
 * the memory status and the disk can fail it. Each name passes through goodText, which trims and
 * keeps the value only when validText accepts it, so a bad name becomes empty and WriteSnapshot
 * leaves it out. The logical processor count is computed once, at static initialisation, and every
 * sample reuses it.
 */
#include "internal/devicestats/snapshot.h"

#include "internal/base/clock.h"
#include "internal/base/unique_fd.h"
#include "internal/base/utf8.h"
#include "internal/devicestats/text_file.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <unistd.h>

namespace devicestats {
namespace {

using namespace std::chrono_literals;

// The load reflects only this window between the two readings.
constexpr auto kSampleWait = 250ms;
constexpr std::size_t kMaxGoodText = 256;
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Counted once, as the process starts, like the rest of the process sees it.
std::int64_t countLogicalCpus()
{
    // sched_getaffinity counts the processors this process may run on; if it fails, the online
    // count is used, and 0 when sysconf reports an error.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 0;
}
// Evaluated during static initialisation, so a later change of affinity is not seen by Sample.
const std::int64_t kLogicalCpus = countLogicalCpus();

// Returns a view into the input, so it must not outlive that text; text made only of white space
// gives an empty view.
std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// A trimmed text that passes validText, else empty.
std::string goodText(std::string_view text)
{
    const std::string_view trimmed = trim(text);
    return validText(trimmed) ? std::string(trimmed) : std::string();
}

// Any read failure gives an empty string rather than an error.
std::string readGoodFile(const std::string &path)
{
    auto text = ReadTextFile(path, 4096);
    return text ? goodText(*text) : std::string();
}

struct CpuTimes
{
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
};

// The first line of /proc/stat: user nice system idle iowait irq softirq steal (guest time is
// already in user). Idle time includes waiting for I/O.
base::Result<CpuTimes> readCpuTimes(const std::string &path)
{
    auto text = ReadTextFile(path, 1 << 20);
    if (!text)
        return base::fail(base::Error::wrap("processor times unavailable", text.error()));
    std::string_view rest(*text);
    if (!rest.starts_with("cpu "))
        return base::fail("processor times unavailable");
    // Keeps the first line after "cpu ". Without a newline, npos - 4 is still huge, so substr
    // keeps the whole rest.
    rest = rest.substr(4, rest.find('\n') - 4);
    std::uint64_t fields[8] = {};
    std::size_t count = 0;
    // Reads at most eight numbers, so the guest columns after steal are ignored; missing trailing
    // fields stay 0.
    while (count < 8) {
        // min guards the npos returned when only spaces remain, leaving rest empty.
        rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
        if (rest.empty())
            break;
        const auto [end, ec]
            = std::from_chars(rest.data(), rest.data() + rest.size(), fields[count]);
        // A non-number or an overflowing value fails the whole reading.
        if (ec != std::errc())
            return base::fail("processor times unavailable");
        rest = rest.substr(static_cast<std::size_t>(end - rest.data()));
        ++count;
    }
    // Fewer than four fields would leave no idle column.
    if (count < 4)
        return base::fail("processor times unavailable");
    CpuTimes times;
    // Idle plus iowait. With the test's "cpu  100 0 100 800 0 ..." this gives idle 800 and total
    // 1000.
    times.idle = fields[3] + fields[4];
    for (std::uint64_t f : fields)
        times.total += f;
    return times;
}

// The value in kB of one /proc/meminfo line, in bytes.
std::optional<std::uint64_t> meminfoBytes(std::string_view text, std::string_view key)
{
    // Only the first line whose key is followed directly by ':' is used, so "MemTotalX" never
    // matches "MemTotal".
    for (std::size_t pos = 0; pos < text.size();) {
        const auto end = std::min(text.size(), text.find('\n', pos));
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':')
            continue;
        line = trim(line.substr(key.size() + 1));
        std::uint64_t kib = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        // A matching line without the "kB" unit gives nullopt instead of searching further.
        // "MemTotal:       16384 kB" gives 16384 * 1024 = 16777216.
        if (ec != std::errc()
            || trim(std::string_view(ptr, line.data() + line.size() - ptr)) != "kB")
            return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

// KEY=value lines; values may be quoted with double quotes (with backslash escapes) or single
// quotes.
std::string osReleaseValue(std::string_view text, std::string_view key)
{
    std::string found;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto end = std::min(text.size(), text.find('\n', pos));
        const std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        // Lines are trimmed first, so indented assignments still match.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        std::string_view value = line.substr(key.size() + 1);
        std::string out;
        // Text after the closing quote is ignored. Backslash escapes apply only inside double
        // quotes, and a trailing backslash is kept as it is.
        if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
            const char quote = value[0];
            bool closed = false;
            for (std::size_t i = 1; i < value.size(); ++i) {
                const char c = value[i];
                if (c == quote) {
                    closed = true;
                    break;
                }
                if (quote == '"' && c == '\\' && i + 1 < value.size())
                    out += value[++i];
                else
                    out += c;
            }
            // An unterminated quote yields empty for this line, which also replaces any earlier
            // value, so goodText drops it.
            if (!closed)
                out.clear();
        } else {
            out = value;
        }
        found = out; // a later assignment wins, as in a shell
    }
    return found;
}

std::string architectureName()
{
    struct utsname u
    {
    };
    if (::uname(&u) != 0)
        return {};
    const std::string_view machine(u.machine);
    // Maps the two common uname machine names to amd64 and arm64; any other name is kept if it is
    // good text.
    if (machine == "x86_64")
        return "amd64";
    if (machine == "aarch64")
        return "arm64";
    return goodText(machine);
}

} // namespace

bool validText(std::string_view text)
{
    // The limit is in bytes and is checked before decoding.
    if (text.size() > kMaxGoodText)
        return false;
    while (!text.empty()) {
        const auto [cp, len] = base::Utf8DecodeOrReplace(text);
        // An encoded U+FFFD takes three bytes, so a one-byte U+FFFD from a byte at or above 0x80
        // can only replace invalid input, such as the overlong "\xc0\xaf".
        if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(text[0]) >= 0x80)
            return false;
        if (base::IsControlCharacter(cp))
            return false;
        text.remove_prefix(len);
    }
    return true;
}

std::string cleanText(std::string_view text, std::size_t maxBytes)
{
    // Unlike validText, invalid bytes are kept as U+FFFD, three bytes each.
    text = trim(text);
    std::string out;
    std::string unit;
    while (!text.empty()) {
        const auto [cp, len] = base::Utf8DecodeOrReplace(text);
        text.remove_prefix(len);
        if (base::IsControlCharacter(cp))
            continue;
        unit.clear();
        // Encoding into unit first gives the character's byte length before it is appended.
        base::AppendUtf8(unit, cp);
        // Stops at the first character that does not fit rather than skipping it. With "€" (three
        // bytes) and 128 bytes, 42 characters fit, 126 bytes.
        if (out.size() + unit.size() > maxBytes)
            break;
        out += unit;
    }
    // The second trim removes spaces exposed by dropped controls, so " a b \x01 " becomes "a b".
    return std::string(trim(out));
}

void WriteApplication(base::json::Writer &w, const Application &a)
{
    w.beginObject();
    w.field("name", a.name);
    // The true argument leaves out an empty or zero value, so an application with only a name
    // writes {"name":"tool"}.
    w.field("version", a.version, true);
    w.field("date", a.date, true);
    w.field("date_kind", a.dateKind, true);
    w.endObject();
}

void WriteSnapshot(base::json::Writer &w, const Snapshot &s)
{
    // The key order is fixed and checked by the JSON test.
    w.beginObject();
    w.field("at", s.at);
    w.field("cpu", s.cpu);
    w.field("memory_used", s.memoryUsed);
    w.field("memory_total", s.memoryTotal);
    w.field("disk_free", s.diskFree);
    w.field("disk_total", s.diskTotal);
    w.field("uptime", s.uptime);
    w.field("os", s.os, true);
    w.field("os_version", s.osVersion, true);
    w.field("architecture", s.architecture, true);
    w.field("cpu_model", s.cpuModel, true);
    w.field("logical_cpus", s.logicalCpus, true);
    w.field("model", s.model, true);
    // The array is written by hand and left out entirely when there are no applications.
    if (!s.applications.empty()) {
        w.key("applications");
        w.beginArray();
        for (const auto &a : s.applications)
            WriteApplication(w, a);
        w.endArray();
    }
    w.field("applications_at", s.applicationsAt, true);
    w.field("applications_truncated", s.applicationsTruncated, true);
    w.endObject();
}

std::string EncodeSnapshot(const Snapshot &snapshot)
{
    std::string out;
    base::json::Writer writer(out);
    WriteSnapshot(writer, snapshot);
    return out;
}

QCoro::Task<base::Result<Snapshot>> Sample(base::CancellationToken ctx, SampleOptions options)
{
    base::Clock &clock = options.clock ? *options.clock : base::SystemClock();
    const SystemFiles &files = options.files;

    auto first = readCpuTimes(files.procStat);
    if (!first)
        co_return base::fail(first.error());
    // An already canceled token fails before any sleep is started.
    if (ctx.isCanceled())
        co_return base::fail(base::Error::canceled());
    // sleep returns false when the token is canceled during the wait.
    const bool waited = co_await clock.sleep(kSampleWait, ctx);
    if (!waited)
        co_return base::fail(base::Error::canceled());
    auto second = readCpuTimes(files.procStat);
    if (!second)
        co_return base::fail(second.error());

    Snapshot s;
    // Taken after the second reading, so "at" marks the end of the window.
    s.at = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
               .count();
    // When the counters did not grow, cpu stays 0 and no division by zero occurs. Total +200 with
    // idle +100 gives 100 * (1 - 0.5) = 50.
    if (second->total > first->total) {
        const double total = static_cast<double>(second->total - first->total);
        const double idle
            = second->idle > first->idle ? static_cast<double>(second->idle - first->idle) : 0.0;
        // The clamp covers idle growing faster than total.
        s.cpu = std::clamp(100.0 * (1.0 - idle / total), 0.0, 100.0);
    }

    auto meminfo = ReadTextFile(files.procMeminfo, 1 << 20);
    if (!meminfo)
        co_return base::fail(base::Error::wrap("memory status unavailable", meminfo.error()));
    const auto total = meminfoBytes(*meminfo, "MemTotal");
    const auto available = meminfoBytes(*meminfo, "MemAvailable");
    if (!total || !available)
        co_return base::fail("memory status unavailable");
    s.memoryTotal = *total;
    // Used memory is 0 when the available value exceeds the total.
    s.memoryUsed = *total > *available ? *total - *available : 0;

    struct statvfs disk
    {
    };
    if (::statvfs(files.systemDisk.c_str(), &disk) != 0)
        co_return base::fail(base::Error::fileOperation("statvfs", files.systemDisk, errno));
    s.diskTotal = static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize;
    // f_bavail counts blocks open to unprivileged use; both counts are in units of f_frsize.
    s.diskFree = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;

    if (auto uptime = ReadTextFile(files.procUptime, 4096)) {
        double seconds = 0;
        const std::string_view text = *uptime;
        // from_chars stops at the first space and takes the first number. The fraction is dropped,
        // so 12345.67 gives 12345, and a bad value leaves uptime at 0.
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec == std::errc() && seconds >= 0 && std::isfinite(seconds))
            s.uptime = static_cast<std::uint64_t>(seconds);
    }

    s.architecture = architectureName();
    s.logicalCpus = kLogicalCpus;

    // Kept when os-release gives no good name.
    s.os = "Linux";
    const std::string kernel = readGoodFile(files.kernelRelease);
    s.osVersion = kernel;
    auto release = ReadTextFile(files.osRelease, 64 * 1024);
    if (!release)
        release = ReadTextFile(files.osReleaseFallback, 64 * 1024);
    if (release) {
        std::string name = goodText(osReleaseValue(*release, "PRETTY_NAME"));
        if (name.empty())
            name = goodText(osReleaseValue(*release, "NAME"));
        if (!name.empty())
            s.os = name;
        const std::string version = goodText(osReleaseValue(*release, "VERSION_ID"));
        if (!version.empty())
            s.osVersion = kernel.empty() ? version : version + " (kernel " + kernel + ")";
    }

    if (auto cpuinfo = ReadTextFile(files.procCpuinfo, 16 << 20)) {
        const std::string_view text = *cpuinfo;
        for (std::size_t pos = 0; pos < text.size();) {
            const auto end = std::min(text.size(), text.find('\n', pos));
            const std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            const auto colon = line.find(':');
            // Only the first "model name" line counts; without one cpuModel stays empty.
            if (colon != std::string_view::npos && trim(line.substr(0, colon)) == "model name") {
                s.cpuModel = goodText(line.substr(colon + 1));
                break;
            }
        }
    }

    const std::string vendor = readGoodFile(files.dmiFolder + "/sys_vendor");
    const std::string product = readGoodFile(files.dmiFolder + "/product_name");
    // goodText trims the joining space when one part is empty, giving "Example Vendor" without a
    // product. Two good parts that together pass 256 bytes give an empty model.
    s.model = goodText(vendor + " " + product);
    co_return s;
}

} // namespace devicestats
