/*
 * Sends the secure attention sequence to a console session once a machine policy value in an
 * INI-style file allows it. readPolicyFile keeps the file as lines and records where the first
 * [System] header is and where SoftwareSASGeneration first appears inside a [System] group.
 * policyValue parses that entry. softwareSASPolicy leaves 1 or 3 alone, refuses other numbers, and
 * inserts "=1" when the value is absent. It returns a closure that later removes the value, but
 * only if it still reads 1. injectConsoleSAS checks the caller and session, then injector
 * availability, then the policy, then the active session. It runs the restore whether or not the
 * send happened.
 */
#include "internal/winagent/sas_inject.h"

#include "internal/platform/folders.h"

#include "internal/base/atomic_file.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace winagent {
namespace {

// injectConsoleSAS refuses a session equal to this value.
constexpr std::int64_t kNoSession = 0xFFFFFFFF;
constexpr std::string_view kPolicyGroup = "[System]";
constexpr std::string_view kPolicyName = "SoftwareSASGeneration";

// Trailing '\r' is also trimmed, so lines from a CRLF file still match the header and key.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The settings file as lines; where the value's line and its group's header are (npos: none).
struct PolicyFile
{
    std::vector<std::string> lines;
    // The index in lines of the first exact "[System]" header.
    std::size_t group = std::string::npos;
    // The index of the first SoftwareSASGeneration line found inside any [System] group, including
    // a repeated one later in the file.
    std::size_t value = std::string::npos;
};

base::Result<PolicyFile> readPolicyFile(const std::string &file)
{
    PolicyFile policy;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A missing file reads as no lines, with neither position found.
        if (errno == ENOENT)
            return policy;
        return base::fail(base::Error::fileOperation("read", file, errno));
    }
    std::string current;
    for (std::string line; std::getline(in, line);) {
        const std::string_view text = trimmed(line);
        // Any line starting with '[' after trimming changes the current group. Headers are
        // compared exactly, so "[system]" is a different group.
        if (text.starts_with('[')) {
            current = std::string(text);
            if (current == kPolicyGroup && policy.group == std::string::npos)
                policy.group = policy.lines.size();
        } else if (current == kPolicyGroup && policy.value == std::string::npos) {
            const std::size_t equals = text.find('=');
            // The key is compared exactly after trimming, so "softwaresasgeneration" does not
            // count.
            if (equals != std::string_view::npos && trimmed(text.substr(0, equals)) == kPolicyName)
                policy.value = policy.lines.size();
        }
        // The untrimmed line is kept, so rewriting the file preserves spacing and comments.
        policy.lines.push_back(std::move(line));
    }
    // Reaching end of file sets failbit but not badbit, so only a real read error fails here.
    if (in.bad())
        return base::fail(base::Error::fileOperation("read", file, EIO));
    return policy;
}

// The policy value, nullopt when absent.
base::Result<std::optional<std::uint32_t>> policyValue(const PolicyFile &policy)
{
    if (policy.value == std::string::npos)
        return std::optional<std::uint32_t>();
    const std::string &line = policy.lines[policy.value];
    // The value is whatever follows the first '=' on the line, trimmed.
    const std::string_view text = trimmed(std::string_view(line).substr(line.find('=') + 1));
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // An empty value, a sign or other non-digit text, trailing text such as "1 x", and anything
    // over 4294967295 all fail. For example, "4294967296" fails this way.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()
        || number > std::numeric_limits<std::uint32_t>::max())
        return base::fail("invalid SAS policy value");
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(number));
}

base::Status writePolicyFile(const std::string &file, const PolicyFile &policy)
{
    std::string text;
    // Every line is written back followed by '\n'. A file with no final newline gains one, and
    // kept '\r' bytes remain.
    for (const std::string &line : policy.lines)
        text += line + "\n";
    // Machine settings everyone may read, as the rest of the system configuration folder.
    return base::WritePrivateFile(file, text, 0644);
}

} // namespace

std::string sasPolicyFile()
{
    return platform::systemConfigDir() + "/TovrinAgent/policies.conf";
}

base::Result<SasPolicyRestore> softwareSASPolicy(const std::string &file)
{
    auto policy = readPolicyFile(file);
    if (!policy)
        return base::fail(policy.error());
    auto current = policyValue(*policy);
    if (!current)
        return base::fail(current.error());
    // A present 1 or 3 returns a restore that does nothing and leaves the file untouched.
    if (*current) {
        if (**current == 1 || **current == 3)
            return SasPolicyRestore([] {});
        return base::fail("software SAS is denied by system policy");
    }

    // The folder is made only when the value must be written.
    const std::string folder = std::filesystem::path(file).parent_path().string();
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made)
        return base::fail(base::Error::fileOperation("create", folder, made.value()));
    const std::string line = std::string(kPolicyName) + "=1";
    // With no [System] group, the header and value are appended at the end. Otherwise the value
    // goes directly under the first [System] header.
    if (policy->group == std::string::npos) {
        policy->lines.emplace_back(kPolicyGroup);
        policy->lines.push_back(line);
    } else {
        policy->lines.insert(policy->lines.begin() + std::ptrdiff_t(policy->group + 1), line);
    }
    if (auto written = writePolicyFile(file, *policy); !written)
        return base::fail(written.error());
    // The restore closure copies the path and rereads the file, so it works on whatever the file
    // holds at that time.
    return SasPolicyRestore([file] {
        auto now = readPolicyFile(file);
        // Someone set it meanwhile: theirs stays.
        if (!now || policyValue(*now).value_or(std::nullopt) != std::optional<std::uint32_t>(1))
            return;
        // Only the value line is removed. A [System] header appended for it stays in the file.
        now->lines.erase(now->lines.begin() + std::ptrdiff_t(now->value));
        (void)writePolicyFile(file, *now); // nothing more to do: the next request tries again
    });
}

base::Status injectConsoleSAS(std::int64_t session, const SasContext &context)
{
    // The caller must be root in session 0, and the target session must be neither 0 nor
    // kNoSession.
    if (!context.process || !context.process->isSystem() || context.process->currentSession() != 0
        || session == 0 || session == kNoSession)
        return base::fail("invalid SAS service context");
    // An unavailable injector fails before the policy file is read or written.
    if (auto available = context.injector->available(); !available)
        return available;
    auto restore = softwareSASPolicy(context.policyFile);
    if (!restore)
        return base::fail(restore.error());
    base::Status sent;
    // The active session is checked after the policy is set and just before the send. An empty
    // activeSession function counts as the console having moved.
    if (context.activeSession && context.activeSession() == session)
        sent = context.injector->send(session);
    else
        sent = base::fail("SAS target is no longer the active console");
    (*restore)();
    return sent;
}

} // namespace winagent
