/*
 * Reads the Debian package status file into a list of applications, then normalises and caches it.
 * ReadPackages splits the status text into paragraphs separated by blank lines and fills one
 * Package per paragraph through setField. At each paragraph's end it keeps installed packages that
 * are neither system parts nor libraries, dating each by the modification time of its .list file.
 * NormaliseApplications then sorts, cleans, de-duplicates and cuts the result to the entry and
 * byte budgets. ApplicationCache::get holds its mutex while its reader runs under an 8 s
 * ReadLimit, and replaces its list only when the reading succeeds.
 */
#include "internal/devicestats/applications.h"

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/devicestats/text_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace devicestats {
namespace {

// Upper bound, 256 MiB, on the status file passed to ReadTextFile.
constexpr std::size_t kMaxStatusBytes = 256u << 20;
constexpr std::int64_t kSecondsPerDay = 86400;

// Empty text counts as blank too, so an empty line ends a paragraph.
bool blank(std::string_view text)
{
    return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

std::int64_t millisecondsNow(const base::Clock &clock)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
        .count();
}

// One paragraph of the status file: the fields we use. Continuation lines are skipped.
struct Package
{
    std::string name;
    std::string version;
    std::string status;
    std::string architecture;
    std::string essential;
    std::string priority;
    std::string section;
};

// Only the first colon splits, so a value may itself hold colons. Lines without a colon and
// unknown keys are ignored, a repeated key overwrites the earlier value, and a trailing \r from
// CRLF files is trimmed.
void setField(Package &p, std::string_view line)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    std::string *target = nullptr;
    if (key == "Package")
        target = &p.name;
    else if (key == "Version")
        target = &p.version;
    else if (key == "Status")
        target = &p.status;
    else if (key == "Architecture")
        target = &p.architecture;
    else if (key == "Essential")
        target = &p.essential;
    else if (key == "Priority")
        target = &p.priority;
    else if (key == "Section")
        target = &p.section;
    if (target)
        *target = value;
}

bool installed(const Package &p)
{
    // "want flag status", for example "install ok installed" or "deinstall ok config-files".
    const auto space = p.status.rfind(' ');
    // Only the last word counts: "install ok installed" passes, "deinstall ok config-files" does
    // not, and a status without a space never passes.
    return space != std::string::npos && p.status.substr(space + 1) == "installed";
}

// Parts of the system and libraries, which are not applications to the user (and would fill
// the list on their own).
bool notAnApplication(const Package &p)
{
    // Only the part after the last slash is compared, so "contrib/libdevel" counts as "libdevel".
    const auto slash = p.section.rfind('/');
    const std::string_view section = slash == std::string::npos
        ? std::string_view(p.section)
        : std::string_view(p.section).substr(slash + 1);
    return p.essential == "yes" || p.priority == "required" || section == "libs"
        || section == "oldlibs" || section == "libdevel";
}

// The day the package's file list was written: when it was installed or last upgraded.
std::int64_t installDay(const PackageFiles &files, const Package &p)
{
    // Names come from a file; keep them inside the info folder.
    auto safe = [](std::string_view part) {
        return !part.empty() && part.find('/') == std::string_view::npos && part != "."
            && part != "..";
    };
    // An unusable name gives day 0, which means undated rather than an error.
    if (!safe(p.name))
        return 0;
    std::vector<std::string> candidates;
    // The architecture-qualified file is tried first, then the plain one; an unusable architecture
    // only drops the first candidate.
    if (safe(p.architecture))
        candidates.push_back(files.infoFolder + "/" + p.name + ":" + p.architecture + ".list");
    candidates.push_back(files.infoFolder + "/" + p.name + ".list");
    for (const auto &path : candidates) {
        struct stat st
        {
        };
        // Only regular files with a positive time count. Integer division rounds down to midnight
        // UTC, e.g. 1706659200 + 45240 s gives 1706659200.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec > 0)
            return st.st_mtim.tv_sec / kSecondsPerDay * kSecondsPerDay;
    }
    return 0;
}

// Size of one entry exactly as WriteApplication writes it, for the byte budget.
std::size_t jsonBytes(const Application &application)
{
    std::string out;
    base::json::Writer writer(out);
    WriteApplication(writer, application);
    return out.size();
}

} // namespace

base::Status ReadLimit::check() const
{
    // Cancellation is checked before the deadline, so a canceled token wins; with a null clock
    // there is no deadline.
    if (token.isCanceled())
        return base::fail(base::Error::canceled());
    if (clock && clock->steadyNow() >= deadline)
        return base::fail(base::Error::deadlineExceeded());
    return {};
}

base::Result<std::vector<Application>> ReadPackages(
    const PackageFiles &files, const ReadLimit &limit)
{
    // Checked before the file is opened, so an expired or canceled limit fails even when the
    // database is missing.
    if (auto st = limit.check(); !st)
        return base::fail(st.error());
    auto text = ReadTextFile(files.status, kMaxStatusBytes);
    if (!text) {
        // Only ENOENT found in the error gives an empty list; other failures, such as the size
        // cap, are returned.
        const base::Error *sys = text.error().find(base::ErrorKind::System);
        if (sys && sys->systemCode() == ENOENT)
            return std::vector<Application> {}; // no package database: nothing installed
        return base::fail(text.error());
    }

    std::vector<Application> out;
    Package package;
    // Runs at each paragraph end and at the end of the text, and resets the fields so nothing
    // leaks into the next paragraph.
    auto finish = [&] {
        if (!blank(package.name) && installed(package) && !notAnApplication(package)) {
            Application a;
            a.name = package.name;
            a.version = package.version;
            a.date = installDay(files, package);
            if (a.date != 0)
                a.dateKind = "installed";
            out.push_back(std::move(a));
        }
        package = Package {};
    };
    const std::string_view all = *text;
    bool inParagraph = false;
    // pos may equal the size so that a last line without a newline is still read; min clamps npos
    // to the size. Trace "a\n": line "a", then pos 2 gives an empty final line that ends the
    // paragraph and breaks.
    for (std::size_t pos = 0; pos <= all.size();) {
        const auto end = std::min(all.size(), all.find('\n', pos));
        const std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        if (blank(line)) {
            if (inParagraph)
                finish();
            inParagraph = false;
            if (end == all.size())
                break;
            continue;
        }
        if (!inParagraph) {
            if (auto st = limit.check(); !st)
                return base::fail(st.error());
            inParagraph = true;
        }
        // Lines starting with a space or tab continue a multi-line field such as Description, so "
        // Package: x" there never renames the package. The line is not empty here, because blank
        // lines were handled above.
        if (line.front() != ' ' && line.front() != '\t')
            setField(package, line);
        if (end == all.size()) {
            finish();
            break;
        }
    }
    return out;
}

ApplicationList NormaliseApplications(std::vector<Application> applications)
{
    // Dated entries come before undated ones, then the newer day, then the name regardless of
    // ASCII case. The sort is stable, so equal keys keep their input order. It uses the raw names;
    // cleaning follows.
    std::stable_sort(
        applications.begin(), applications.end(), [](const Application &a, const Application &b) {
            if ((a.date == 0) != (b.date == 0))
                return b.date == 0;
            if (a.date != b.date)
                return a.date > b.date;
            return base::AsciiLower(a.name) < base::AsciiLower(b.name);
        });

    ApplicationList list;
    // Each kept entry adds its bytes plus one for a comma, which counts one comma more than the
    // array needs.
    std::size_t size = 2; // the brackets of the array
    std::set<std::string> seen;
    for (auto &a : applications) {
        a.name = cleanText(a.name, kMaxNameBytes);
        a.version = cleanText(a.version, kMaxVersionBytes);
        if (a.name.empty())
            continue;
        // Name in lower case, a NUL, then the version: "Tool 1.0" and "tool 1.0" collide, "tool
        // 2.0" does not. The first in sorted order wins.
        std::string key = base::AsciiLower(a.name);
        key += '\0';
        key += a.version;
        if (!seen.insert(std::move(key)).second)
            continue;
        const std::size_t bytes = jsonBytes(a);
        // An entry that does not fit is skipped without stopping the loop, so a later smaller one
        // may still fit. Skipped repeats and empty names never mark the list truncated.
        if (list.applications.size() >= kMaxApplications
            || size + bytes + 1 > kMaxApplicationsJsonBytes) {
            list.truncated = true;
            continue;
        }
        size += bytes + 1;
        list.applications.push_back(std::move(a));
    }
    return list;
}

ApplicationCache::ApplicationCache(ApplicationReader reader, base::Clock *clock)
    : m_reader(std::move(reader))
    , m_clock(clock ? clock : &base::SystemClock())
{
    if (!m_reader) {
        m_reader = [](const ReadLimit &limit) { return ReadPackages(PackageFiles {}, limit); };
    }
}

ApplicationList ApplicationCache::get(base::CancellationToken ctx, bool force)
{
    std::lock_guard lock(m_mutex);
    // Freshness uses the steady clock. m_readAt stays empty until the first success, so a failed
    // reading is retried on every call.
    if (!force && m_readAt && m_clock->steadyNow() - *m_readAt < kApplicationsFresh)
        return m_list;

    const ReadLimit limit {ctx, m_clock, m_clock->steadyNow() + kApplicationsReadLimit};
    auto read = m_reader(limit);
    if (!read)
        return m_list; // stale or empty; the next call tries again
    ApplicationList list = NormaliseApplications(std::move(*read));
    // at is wall-clock time, while m_readAt is steady time; the 15 minutes count from the end of
    // the reading.
    list.at = millisecondsNow(*m_clock);
    m_list = std::move(list);
    m_readAt = m_clock->steadyNow();
    return m_list;
}

ApplicationList InstalledApplications(base::CancellationToken ctx, bool force)
{
    // Built once on first use; every caller shares its single lock.
    static ApplicationCache cache;
    return cache.get(std::move(ctx), force);
}

} // namespace devicestats
