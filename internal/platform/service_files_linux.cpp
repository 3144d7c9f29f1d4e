/*
 * Parses the [Service] section of systemd unit text into a UnitFile, and writes the polkit rule
 * that lets listed users start and stop a unit. The owner uids are stored in the rule's first
 * line. RuleOwners reads them back, and MergeOwnerRule adds one uid and rewrites the whole rule
 * through OwnerRule. The path helpers place the unit, its enable link and the rule under
 * systemConfigDir().
 */
#include "internal/platform/folders.h"
#include "internal/platform/service_manager.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>

namespace platform {
namespace {

std::string trim(std::string_view text)
{
    // A '\r' is also dropped at the end, so lines with CRLF endings parse the same as LF lines.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

// Words separated by blanks; double quotes keep blanks inside a word, as systemd reads them.
base::Result<std::vector<std::string>> splitWords(std::string_view text)
{
    // Example: `/usr/bin/x --name "a b"` gives {"/usr/bin/x","--name","a b"}. A backslash escapes
    // the next character only inside quotes; outside quotes it is kept as a normal character.
    // Quotes that are not closed fail the parse.
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"')
                quoted = false;
            else if (c == '\\' && i + 1 < text.size())
                word += text[++i];
            else
                word += c;
        } else if (c == '"') {
            // inWord is set here, so `""` yields an empty word and `a"b c"` joins into the single
            // word "ab c".
            quoted = true;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::exchange(word, {}));
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return base::fail("unit file: unbalanced quotes");
    if (inWord)
        words.push_back(word);
    return words;
}

base::Result<std::chrono::milliseconds> parseDuration(std::string text)
{
    // "ms" is tested before "s", since "ms" also ends in "s". A bare number or an "s" suffix means
    // seconds. Examples: "90" gives 90000 ms, "250ms" gives 250 ms, and "1.5s" or "infinity"
    // fails.
    std::int64_t scale = 1000;
    if (text.ends_with("ms")) {
        scale = 1;
        text.resize(text.size() - 2);
    } else if (text.ends_with("s")) {
        text.resize(text.size() - 1);
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
        return base::fail("unit file: invalid TimeoutStopSec");
    return std::chrono::milliseconds(value * scale);
}

std::string unitBase(const std::string &unit)
{
    // Drops the text after the last dot: "agent.service" becomes "agent". With no dot, rfind
    // returns npos and the whole name is kept.
    return unit.substr(0, unit.rfind('.'));
}

} // namespace

// Only key lines inside [Service] are used. Comment lines, lines without '=' and unknown keys are
// skipped. A later ExecStart or TimeoutStopSec replaces an earlier one, while Environment lines
// add up and a later name replaces an earlier one. The first ExecStart word must start with '/',
// so a systemd prefix such as '-' fails the parse.
base::Result<UnitFile> ParseUnitFile(const std::string &text)
{
    UnitFile unit;
    std::istringstream in(text);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            // The whole trimmed line is kept, so "[Service]" only matches when nothing follows the
            // ']'.
            section = line;
            continue;
        }
        if (section != "[Service]")
            continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = trim(std::string_view(line).substr(0, equals));
        const std::string value = trim(std::string_view(line).substr(equals + 1));
        if (key == "ExecStart") {
            auto words = splitWords(value);
            if (!words)
                return base::fail(words.error());
            unit.execStart = std::move(*words);
        } else if (key == "Environment") {
            auto words = splitWords(value);
            if (!words)
                return base::fail(words.error());
            for (const std::string &word : *words) {
                const auto split = word.find('=');
                // A word such as "=x" (split 0) or a word with no '=' is ignored.
                if (split != std::string::npos && split > 0)
                    unit.environment[word.substr(0, split)] = word.substr(split + 1);
            }
        } else if (key == "TimeoutStopSec") {
            auto timeout = parseDuration(value);
            if (!timeout)
                return base::fail(timeout.error());
            unit.timeoutStop = *timeout;
        }
    }
    if (unit.execStart.empty() || unit.execStart.front().empty()
        || unit.execStart.front().front() != '/')
        return base::fail("unit file: ExecStart must be an absolute command");
    return unit;
}

// Only the first line is read. Example: "// owners: 1000 1001 1000 0 x" gives {1000,1001}, because
// duplicates, uid 0 and words that are not numbers are dropped. Text without the prefix gives an
// empty list.
std::vector<std::uint32_t> RuleOwners(const std::string &rule)
{
    constexpr std::string_view kPrefix = "// owners:";
    const std::string first = rule.substr(0, rule.find('\n'));
    std::vector<std::uint32_t> owners;
    if (!first.starts_with(kPrefix))
        return owners;
    std::istringstream words(first.substr(kPrefix.size()));
    std::string word;
    while (words >> word) {
        std::uint32_t uid = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), uid);
        if (ec == std::errc() && end == word.data() + word.size() && uid != 0)
            owners.push_back(uid);
    }
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    return owners;
}

// Every uid is written to the header line, but only uids with a passwd entry are added to the
// names array. A uid without an entry is kept for later merges but is granted nothing, and an
// empty list matches no user.
std::string OwnerRule(const std::string &unit, const std::vector<std::uint32_t> &owners)
{
    std::string rule = "// owners:";
    std::string names;
    for (const std::uint32_t uid : owners) {
        rule += ' ' + std::to_string(uid);
        passwd entry {};
        passwd *found = nullptr;
        char buffer[4096];
        // When the 4096-byte buffer is too small or there is no entry, the name is simply left
        // out.
        if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found
            && found->pw_name) {
            names += names.empty() ? "" : ", ";
            names += '"' + std::string(found->pw_name) + '"';
        }
    }
    rule += "\n// Written by tovrin-service: the installing owner may start and stop "
        + unitBase(unit) + ".\n";
    rule += "polkit.addRule(function(action, subject) {\n"
            "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
            "        action.lookup(\"unit\") == \""
        + unit
        + "\" &&\n"
          "        (action.lookup(\"verb\") == \"start\" || action.lookup(\"verb\") == \"stop\") "
          "&&\n"
          "        ["
        + names
        + "].indexOf(subject.user) >= 0) {\n"
          "        return polkit.Result.YES;\n"
          "    }\n"
          "});\n";
    return rule;
}

// Adding a uid that is already listed gives the same list. Existing text without the owners header
// starts a fresh list holding only uid.
std::string MergeOwnerRule(const std::string &unit, const std::string &existing, std::uint32_t uid)
{
    std::vector<std::uint32_t> owners = RuleOwners(existing);
    owners.push_back(uid);
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    return OwnerRule(unit, owners);
}

std::string unitFilePath(const std::string &unit)
{
    return systemConfigDir() + "/systemd/system/" + unit;
}

std::string enableLinkPath(const std::string &unit)
{
    return systemConfigDir() + "/systemd/system/multi-user.target.wants/" + unit;
}

std::string ownerRulePath(const std::string &unit)
{
    // Example: "agent.service" gives <systemConfigDir()>/polkit-1/rules.d/50-agent.rules.
    return systemConfigDir() + "/polkit-1/rules.d/50-" + unitBase(unit) + ".rules";
}

} // namespace platform
