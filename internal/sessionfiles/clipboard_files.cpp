// Copying files between the controller's clipboard and the host's. Only files inside the
// session's locations are offered, every element of their paths checked so that no link leads
// outside; pasted files are staged in a fresh folder of the user's Downloads first.

#include "internal/base/crypto.h"
#include "internal/sessionfiles/errors.h"
#include "internal/sessionfiles/session.h"

#include <sys/stat.h>

#include <cerrno>

namespace sessionfiles {
namespace {

// Bounds the number of files in both a listing and a set request.
constexpr std::size_t kMaxClipboardFiles = 100;
constexpr std::size_t kMaxPathUnits = 32767;
constexpr std::size_t kMaxClipboardUnits = 16000;
constexpr std::size_t kMaxListedBytes = 16000;
constexpr std::size_t kMaxSetBytes = 16000;
constexpr std::string_view kStageFolder = "Halcyra Remote";

// The length in UTF-16 code units, the measure the clipboard limits are stated in.
std::size_t utf16Units(std::string_view text)
{
    std::size_t units = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80)
            units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

// "/"-separated elements with empty ones, "." and ".." resolved as text.
std::string cleanAbsolute(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// The path of target relative to base, computed from the text alone; empty when target is
// not below base.
std::string relativeTo(std::string_view base, std::string_view target)
{
    // A relative target is never below a location.
    if (!target.starts_with('/'))
        return {};
    const std::string b = cleanAbsolute(base);
    const std::string t = cleanAbsolute(target);
    if (t == b)
        return ".";
    if (b == "/")
        return t.substr(1);
    // The check on the following '/' keeps "/home/u" from matching "/home/u2/x". For base
    // "/home/u", target "/home/u/docs/x" gives "docs/x".
    if (t.size() > b.size() && t.starts_with(b) && t[b.size()] == '/')
        return t.substr(b.size() + 1);
    return {};
}

std::string joinHost(const std::string &folder, std::string_view relative)
{
    if (folder.ends_with('/'))
        return folder + std::string(relative);
    return folder + "/" + std::string(relative);
}

base::Error clipboardError(const base::Error &cause)
{
    // Wraps the cause as a failure carrying kTransferFailed.
    return base::Error::publicFailure(std::string(kTransferFailed), cause);
}

} // namespace

base::Result<FileInfo> Session::checkedClipboardPath(int folder, std::string_view path)
{
    // "." is the location itself, which is not offered as a file.
    if (!validPath(path) || path == ".")
        return base::fail(codeError(kAccessDenied, "invalid clipboard path"));
    // Every prefix on its own, so that no link anywhere on the way is followed.
    std::optional<FileInfo> info;
    std::size_t end = 0;
    while (end != std::string_view::npos) {
        // For "a/b/c", the prefixes checked are "a", "a/b", then "a/b/c" when find returns npos
        // and ends the loop. info is left holding the full path's result.
        end = path.find('/', end + 1);
        auto prefix = statBeneath(folder, path.substr(0, end));
        if (!prefix)
            return base::fail(prefix.error());
        // statBeneath does not follow a final link, so a link at any level shows as Link and is
        // refused.
        if (prefix->kind != FileKind::Directory && prefix->kind != FileKind::Regular)
            return base::fail(codeError(kAccessDenied, "link or special file"));
        info = *prefix;
    }
    return *info;
}

base::Status Session::clipboard(const Request &request, Response &response)
{
    const std::string &op = request.op;
    // The operation is validated before availability, so an unknown operation always gets
    // kInvalidRequest.
    if (op != "clipboard-version" && op != "clipboard-list" && op != "clipboard-stage"
        && op != "clipboard-set")
        return failWith(kInvalidRequest, "unknown operation");
    if (!m_clipboardAllowed)
        return failWith(kUnsupported, "clipboard unavailable");
    if (transferActive())
        return failWith(kTransferFailed, "transfer active");

    if (op == "clipboard-version") {
        // The controller can pass this number back as offset to clipboard-list.
        response.next = m_fileClipboard->sequenceNumber();
        return {};
    }
    if (op == "clipboard-list")
        return clipboardList(request, response);
    if (op == "clipboard-stage")
        return clipboardStage(response);
    return clipboardSet(request);
}

std::vector<const Location *> Session::clipboardCandidates() const
{
    // Home first, then the others with the first location in home's old place.
    std::vector<const Location *> candidates;
    for (const Location &l : m_locations)
        candidates.push_back(&l);
    // For [Documents, home, Music], the order becomes [home, Documents, Music].
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i]->id == "home") {
            std::swap(candidates[0], candidates[i]);
            break;
        }
    }
    return candidates;
}

base::Status Session::clipboardList(const Request &request, Response &response)
{
    // offset 0 always lists. Otherwise the low 32 bits must match the sequence number, and the
    // response is then left empty.
    if (request.offset > 0
        && m_fileClipboard->sequenceNumber()
            == static_cast<std::uint32_t>(static_cast<std::uint64_t>(request.offset)))
        return {}; // nothing changed since the controller looked
    auto files = m_fileClipboard->readFiles();
    if (!files)
        return base::fail(clipboardError(files.error()));
    if (files->size() > kMaxClipboardFiles)
        return base::fail(clipboardError(base::Error("too many files")));
    std::size_t units = 0;
    for (const std::string &path : *files) {
        const std::size_t n = utf16Units(path);
        units += n;
        // n < 1 rejects an empty path. The running total is checked after each path.
        if (n < 1 || n > kMaxPathUnits || units > kMaxClipboardUnits)
            return base::fail(clipboardError(base::Error("clipboard too large")));
    }

    const std::vector<const Location *> candidates = clipboardCandidates();
    // Built aside: a list that meets one file it may not offer fails as a whole.
    std::vector<ClipboardFile> result;
    std::size_t listed = 0;
    for (const std::string &full : *files) {
        std::optional<ClipboardFile> found;
        for (const Location *candidate : candidates) {
            const std::string relative = relativeTo(candidate->path, full);
            // The location folder itself ("."), text outside it, and invalid paths go to the next
            // candidate.
            if (relative.empty() || relative == "." || !validPath(relative))
                continue;
            // A file is accepted from the first candidate whose folder opens and whose every
            // prefix is a plain folder or regular file.
            auto folder = openFolder(candidate->path);
            if (!folder)
                continue;
            auto info = checkedClipboardPath(folder->get(), relative);
            if (!info)
                continue;
            const std::size_t slash = relative.rfind('/');
            found = ClipboardFile {candidate->id, relative,
                slash == std::string::npos ? relative : relative.substr(slash + 1),
                info->kind == FileKind::Directory, info->size};
            break;
        }
        if (!found)
            return failWith(kAccessDenied, "file outside the locations");
        // Counts bytes of the relative paths, not UTF-16 units.
        listed += found->path.size();
        if (listed > kMaxListedBytes)
            return failWith(kAccessDenied, "clipboard list too large");
        result.push_back(std::move(*found));
    }
    response.clipboard = std::move(result);
    return {};
}

base::Status Session::clipboardStage(Response &response)
{
    // Stages into Downloads if that location exists, otherwise home. The stage folder is then made
    // under root().
    if (auto s = selectLocation(findLocation("Downloads") ? "Downloads" : "home", response); !s)
        return s;
    const std::string stageFolder(kStageFolder);
    if (auto s = makeFolderAt(root(), stageFolder); !s) {
        const base::Error *system = s.error().find(base::ErrorKind::System);
        // EEXIST lets the same stage folder be reused by later stages.
        if (!system || system->systemCode() != EEXIST)
            return s;
    }
    // Refuses a stage folder that was replaced by a link or a special file.
    if (auto info = checkedClipboardPath(root(), stageFolder); !info)
        return base::fail(info.error());
    auto hex = base::RandomHex(16);
    if (!hex)
        return base::fail(hex.error());
    m_clipboardStage = stageFolder + "/" + *hex;
    // Fails if the name already exists, so each stage gets a new, empty folder.
    if (auto s = makeFolderAt(root(), m_clipboardStage); !s)
        return s;
    response.path = m_clipboardStage;
    return {};
}

base::Status Session::clipboardSet(const Request &request)
{
    if (request.paths.empty() || request.paths.size() > kMaxClipboardFiles)
        return failWith(kAccessDenied, "invalid clipboard paths");
    std::vector<std::string> full;
    std::size_t bytes = 0;
    for (const std::string &item : request.paths) {
        // The trailing "/" rejects the stage folder itself and siblings whose names only begin
        // with its name.
        if (m_clipboardStage.empty() || !item.starts_with(m_clipboardStage + "/"))
            return failWith(kAccessDenied, "outside the staging folder");
        if (auto info = checkedClipboardPath(root(), item); !info)
            return base::fail(info.error());
        // Host paths are built from m_rootPath plus the checked relative item.
        full.push_back(joinHost(m_rootPath, item));
        bytes += full.back().size();
        if (bytes > kMaxSetBytes)
            return failWith(kAccessDenied, "clipboard paths too long");
    }
    if (auto s = m_fileClipboard->writeFiles(full); !s)
        return base::fail(clipboardError(s.error()));
    return {};
}

} // namespace sessionfiles
