// The browsable locations of a session, switching between them, and the operations that change
// the tree inside one: mkdir, remove and move.

#include "internal/sessionfiles/errors.h"
#include "internal/sessionfiles/session.h"
#include "internal/sessionfiles/special_folders_linux.h"

#include <sys/stat.h>

#include <cerrno>

namespace sessionfiles {
namespace {

// stat follows links, so a link to a folder counts as a folder here.
bool isFolder(const std::string &path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives the last name of a path, ignoring trailing slashes: "/home/u" and "/home/u/" both give
// "u", "/" stays "/", and "u" gives "u".
std::string lastElement(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    if (slash + 1 == path.size())
        return path == "/" ? path : lastElement(path.substr(0, slash));
    return path.substr(slash + 1);
}

std::string cleanPath(std::string path)
{
    // Drops trailing slashes but keeps a lone "/": "/mnt/usb//" becomes "/mnt/usb".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

// Builds the location list in a fixed order: root, the profile as "home", the special folders that
// exist, then mounted volumes. Each candidate is checked with stat and left out if it is not a
// folder.
std::vector<Location> Session::systemLocations(const std::string &profile)
{
    std::vector<Location> out;
    const std::string rootText = "/";
    if (isFolder(rootText))
        out.push_back(Location {"root", "root", rootText, rootText});
    if (isFolder(profile))
        out.push_back(Location {"home", "home", lastElement(profile), profile});
    for (const char *word : {"Downloads", "Documents", "Pictures", "Desktop"}) {
        // The special folder's path comes from specialLocation, which is given the profile and the
        // scope's config home. The id and title are the word itself.
        const std::string path = specialLocation(profile, m_scope.configHome, word);
        if (isFolder(path))
            out.push_back(Location {word, word, word, path});
    }
    for (const std::string &volume : m_volumes->mountedVolumes()) {
        const std::string cleaned = cleanPath(volume);
        // The root volume is already listed as "root".
        if (cleaned == rootText)
            continue;
        // Its own position in the list: a volume that cannot be examined leaves its number to
        // the next one.
        const std::string id = "volume-" + std::to_string(out.size());
        if (isFolder(cleaned))
            out.push_back(Location {id, "volume", cleaned, cleaned});
    }
    return out;
}

base::Status Session::selectLocation(const std::string &id, Response &response)
{
    // Switching location mid-transfer is refused, so an open upload or read stays under the root
    // it started in.
    if (transferActive())
        return failWith(kTransferFailed, "transfer active");
    const Location *location = findLocation(id);
    if (!location)
        return failWith(kInvalidRequest, "unknown location");
    // The new folder is opened before any state changes, so a failed open keeps the previous
    // location fully in place.
    auto folder = openFolder(location->path);
    if (!folder)
        return base::fail(folder.error());
    m_root = std::move(*folder);
    m_rootPath = location->path;
    m_location = location->id;
    // Paths are relative to the location root, so the new current folder is ".".
    response.path = ".";
    response.root = m_rootPath;
    response.location = m_location;
    response.platform = "linux";
    return {};
}

base::Status Session::makeFolder(const Request &request)
{
    // The location root itself cannot be created, and nothing changes during a transfer.
    if (!validPath(request.path) || request.path == "." || transferActive())
        return failWith(kInvalidRequest, "invalid mkdir");
    auto info = statBeneath(root(), request.path);
    if (info) {
        // An existing folder counts as success, so mkdir can be repeated. Any other kind of entry
        // under that name answers EXISTS.
        if (info->kind == FileKind::Directory)
            return {};
        return failWith(kExists, "not a folder");
    }
    // Only a missing entry goes on to creation; any other stat failure is returned with its own
    // cause.
    if (!isMissing(info.error()))
        return base::fail(info.error());
    // Creation is relative to the open parent folder, so the new name lands in the folder that was
    // resolved.
    auto parent = openParent(root(), request.path);
    if (!parent)
        return base::fail(parent.error());
    return makeFolderAt(parent->folder.get(), parent->name);
}

base::Status Session::remove(const Request &request)
{
    if (!validPath(request.path) || request.path == "." || transferActive())
        return failWith(kInvalidRequest, "invalid remove");
    auto parent = openParent(root(), request.path);
    if (!parent) {
        // A missing folder on the way means there is nothing to remove, which counts as success.
        if (isMissing(parent.error()))
            return {};
        return base::fail(parent.error());
    }
    return removeTreeAt(parent->folder.get(), parent->name);
}

// The shared precondition of tree-changing requests: no active transfer, and a valid path other
// than the root.
base::Status Session::mutate(const Request &request)
{
    if (transferActive() || !validPath(request.path) || request.path == ".")
        return failWith(kInvalidRequest, "invalid request");
    return {};
}

base::Status Session::move(const Request &request)
{
    if (auto s = mutate(request); !s)
        return s;
    // The target is checked with INVALID_REQUEST before renameExclusive repeats the checks with
    // ACCESS_DENIED.
    if (!validPath(request.target) || request.target == ".")
        return failWith(kInvalidRequest, "invalid target");
    return renameExclusive(request.path, request.target);
}

base::Status Session::renameExclusive(std::string_view from, std::string_view to)
{
    if (!validPath(from) || !validPath(to) || from == "." || to == ".")
        return failWith(kAccessDenied, "invalid rename");
    auto info = statBeneath(root(), from);
    if (!info)
        return base::fail(info.error());
    // Only regular files and folders are renamed. A link, fifo or device answers ACCESS_DENIED,
    // which is why moving a final link is denied.
    if (info->kind != FileKind::Directory && info->kind != FileKind::Regular)
        return failWith(kAccessDenied, "not a file or folder");
    auto fromParent = openParent(root(), from);
    if (!fromParent)
        return base::fail(fromParent.error());
    auto toParent = openParent(root(), to);
    if (!toParent)
        return base::fail(toParent.error());
    // Compared only after both parents have opened, so a missing or unreachable path reports that
    // error before "same path".
    if (from == to)
        return failWith(kTransferFailed, "same path");
    // Relative to the two open parent folders: renaming either of them meanwhile cannot
    // redirect the move, and the file system refuses a taken name atomically.
    return renameNoReplace(
        fromParent->folder.get(), fromParent->name, toParent->folder.get(), toParent->name);
}

} // namespace sessionfiles
