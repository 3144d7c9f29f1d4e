/*
 * Serves one peer's file requests within a user scope. New resolves the scope and opens the
 * profile folder as the root. Each request then passes through Handle, which runs dispatch inside
 * the scope and turns the status into a response. The session holds the root descriptor, the
 * current and known locations, a pending read and upload, and a listing cursor. Close releases
 * these inside the scope and then disposes the scope. Listings page large folders by entry count
 * and encoded size, keeping the open folder reader between consecutive pages.
 */
#include "internal/sessionfiles/session.h"

#include "internal/base/crypto.h"
#include "internal/sessionfiles/errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace sessionfiles {
namespace {

constexpr std::int64_t kMaxListOffset = 100000;
// A page holds at most 500 entries and at most 60000 bytes of encoded entries, whichever limit
// comes first.
constexpr std::size_t kListPage = 500;
constexpr std::size_t kListBudget = 60000;

const std::vector<std::string> &baseFeatures()
{
    // hello adds "clipboard-files-v1" to these only when the clipboard was available at New.
    static const std::vector<std::string> features = {"directories-v2", "text-edit-v1",
        "text-edit-v2", "locations-v1", "move-v1", "zip-v1", "overwrite-v1"};
    return features;
}

} // namespace

// An empty or "." folder gives the bare prefixed name; any other folder is joined to it with "/".
// Fails only when RandomHex fails.
base::Result<std::string> temporaryPath(std::string_view folder)
{
    auto hex = base::RandomHex(16);
    if (!hex)
        return base::fail(hex.error());
    std::string name = std::string(kTemporaryPrefix) + *hex;
    if (folder.empty() || folder == ".")
        return name;
    return std::string(folder) + "/" + name;
}

TemporaryFile::TemporaryFile(int folder, std::string name, UniqueFd fd)
    : file(std::move(fd))
    , m_folder(folder)
    , m_name(std::move(name))
{ }

// The source is marked kept, so its destructor leaves the file, now owned here, in place.
TemporaryFile::TemporaryFile(TemporaryFile &&other) noexcept
    : file(std::move(other.file))
    , m_folder(other.m_folder)
    , m_name(std::move(other.m_name))
    , m_kept(other.m_kept)
{
    other.m_kept = true;
}

// Closes the descriptor before unlinking the name in the folder, unless the file was kept or moved
// from. The folder descriptor is not owned here and must still be open at this point.
TemporaryFile::~TemporaryFile()
{
    file.reset();
    if (!m_kept)
        ::unlinkat(m_folder, m_name.c_str(), 0);
}

base::Result<TemporaryFile> TemporaryFile::Create(int folderFd)
{
    // Named relative to ".", so the file is created directly in the folder given by descriptor.
    auto name = temporaryPath(".");
    if (!name)
        return base::fail(name.error());
    auto created = createFileAt(folderFd, *name);
    if (!created)
        return base::fail(created.error());
    return TemporaryFile(folderFd, std::move(*name), std::move(*created));
}

// Opens the folder holding path and creates a temporary file there, returning both together.
base::Result<TemporaryBeside> temporaryBeside(int dirFd, std::string_view path)
{
    auto parent = openParent(dirFd, path);
    if (!parent)
        return base::fail(parent.error());
    auto created = TemporaryFile::Create(parent->folder.get());
    if (!created)
        return base::fail(created.error());
    return TemporaryBeside {std::move(*parent), std::move(*created)};
}

base::Result<std::unique_ptr<Session>> New(const Services &services)
{
    // Injected services take precedence; absent ones fall back to the system's.
    const platform::Identity &identity
        = services.identity ? *services.identity : platform::SystemIdentity();
    const platform::ConsoleUsers &users
        = services.users ? *services.users : platform::SystemConsoleUsers();
    auto scope = userScope(identity, users);
    if (!scope)
        return base::fail(scope.error());

    UniqueFd root;
    // The profile folder is opened inside the scope, like every later file operation.
    auto opened = scope->run([&]() -> base::Status {
        auto fd = openFolder(scope->profile);
        if (!fd)
            return base::fail(fd.error());
        root = std::move(*fd);
        return {};
    });
    // No session owns the scope yet, so it is disposed here.
    if (!opened) {
        scope->dispose();
        return base::fail(opened.error());
    }

    // Copied before the scope is moved into the session.
    const std::string profile = scope->profile;
    std::unique_ptr<Session> session(new Session(std::move(*scope), services));
    session->m_root = std::move(root);
    session->m_rootPath = profile;
    // Every session starts in the home location.
    session->m_location = "home";
    auto described = session->m_scope.run([&]() -> base::Status {
        session->m_locations = session->systemLocations(profile);
        // Without a reachable clipboard the feature is not offered at all.
        session->m_clipboardAllowed = session->m_fileClipboard->available();
        return {};
    });
    if (!described)
        return base::fail(described.error()); // the session's Close releases the scope
    return session;
}

Session::Session(UserScope scope, const Services &services)
    : m_scope(std::move(scope))
    , m_volumes(services.volumes ? services.volumes : &platform::SystemVolumes())
    , m_fileClipboard(services.clipboard ? services.clipboard : &platform::SystemFileClipboard())
    , m_clock(services.clock ? services.clock : &base::SystemClock())
{ }

Session::~Session()
{
    Close();
}

// The response always echoes the request id, and a closed session answers kUnavailable without
// running anything. On success ok is set. On failure, an error code the operation already put in
// the response stays; otherwise failure maps the status to one.
Response Session::Handle(const Request &request)
{
    Response response;
    response.id = request.id;
    if (m_closed) {
        response.error = kUnavailable;
        return response;
    }
    base::Status status;
    try {
        status = m_scope.run([&] { return dispatch(request, response); });
    } catch (...) {
        // Nothing may escape to the relay; an operation that threw failed.
        status = base::fail(codeError(kTransferFailed, "operation aborted"));
    }
    if (status) {
        response.ok = true;
    } else if (response.error.empty()) {
        response.error = failure(status.error());
    }
    return response;
}

// m_closed makes repeated calls do nothing. The upload, reader, cursor and root are released
// inside the scope before the scope itself is disposed.
void Session::Close()
{
    if (m_closed)
        return;
    m_closed = true;
    (void)m_scope.run([&]() -> base::Status {
        cancelUpload();
        closeReader();
        m_listCursor.reset();
        m_root.reset();
        return {};
    });
    m_scope.dispose();
}

// Operation names match exactly, except that any name beginning with "clipboard-" goes to one
// handler. Anything else is an invalid request.
base::Status Session::dispatch(const Request &request, Response &response)
{
    const std::string &op = request.op;
    if (op == "hello")
        return hello(response);
    if (op == "list")
        return list(request, response);
    if (op == "location")
        return selectLocation(request.path, response);
    if (op == "read-open")
        return readOpen(request, response);
    if (op == "read")
        return read(request, response);
    if (op == "read-close")
        return readClose();
    if (op == "begin")
        return begin(request);
    if (op == "write")
        return write(request);
    if (op == "finish")
        return finish();
    if (op == "cancel") {
        cancelUpload();
        return {};
    }
    if (op == "mkdir")
        return makeFolder(request);
    if (op == "remove")
        return remove(request);
    if (op == "move")
        return move(request);
    if (op == "zip")
        return pack(request);
    if (op == "unzip")
        return unpack(request);
    if (op == "edit")
        return edit(request);
    if (op == "edit-begin")
        return beginEdit(request);
    if (op.starts_with("clipboard-"))
        return clipboard(request, response);
    return failWith(kInvalidRequest, "unknown operation");
}

base::Status Session::hello(Response &response)
{
    response.platform = "linux";
    response.features = baseFeatures();
    if (m_clipboardAllowed)
        response.features.emplace_back("clipboard-files-v1");
    response.locations = m_locations;
    response.root = m_rootPath;
    response.location = m_location;
    // A link to a folder counts, as long as it stays inside the location.
    response.path = openBeneath(root(), "Downloads", O_PATH | O_DIRECTORY) ? "Downloads" : ".";
    // The limits from protocol.h: 32768 bytes per chunk and 2147483648 bytes per file.
    response.chunk = kMaxChunk;
    response.size = kMaxFileSize;
    return {};
}

base::Status Session::list(const Request &request, Response &response)
{
    // Offsets run from 0 to 100000 raw directory entries.
    if (!validPath(request.path) || request.offset < 0 || request.offset > kMaxListOffset)
        return failWith(kInvalidRequest, "invalid list");
    // Opened as O_PATH only to identify and stat the target; listStream opens it for reading.
    auto target = openBeneath(root(), request.path, O_PATH);
    if (!target)
        return base::fail(target.error());
    auto info = statFd(target->get());
    if (!info)
        return base::fail(info.error());
    if (info->kind != FileKind::Directory)
        return failWith(kInvalidRequest, "not a folder");

    std::vector<DirEntry> batch;
    auto folder = listStream(request, target->get(), *info, batch);
    if (!folder)
        return base::fail(folder.error());
    if (!*folder)
        return {}; // the folder ended before the offset
    // Fills the batch to 501 entries, one more than a page, so a 501st entry shows the folder goes
    // on. A reused cursor may already supply some.
    if (batch.size() < kListPage + 1) {
        if (auto s = (*folder)->read(kListPage + 1 - batch.size(), batch); !s)
            return s;
    }

    response.path = request.path;
    response.truncated = batch.size() == kListPage + 1;
    const std::size_t consumed = listPage((*folder)->fd(), batch, response);
    if (response.truncated) {
        // For example, offset 500 with 500 entries consumed gives next 1000. consumed also counts
        // entries left out of the page, so offsets count raw directory entries, as the skip in
        // listStream does.
        response.next = request.offset + static_cast<std::int64_t>(consumed);
        // The first entry not sent is where the next page starts.
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(consumed));
        // The cursor keeps the open reader and the entries read but not sent. The request for next
        // can then continue without skipping again.
        m_listCursor = ListCursor {
            m_location, request.path, response.next, *info, std::move(*folder), std::move(batch)};
    }
    return {};
}

base::Result<std::unique_ptr<FolderReader>> Session::listStream(
    const Request &request, int target, const FileInfo &info, std::vector<DirEntry> &batch)
{
    // Taken whether it fits or not: a cursor serves only the page right after its own.
    std::optional<ListCursor> cursor;
    cursor.swap(m_listCursor);
    // Reused only for an offset equal to the cursor's next, in the same location and path, and
    // only while the folder is still the same file.
    if (cursor && request.offset > 0 && cursor->next == request.offset
        && cursor->location == m_location && cursor->path == request.path
        && cursor->folder.sameFile(info)) {
        batch = std::move(cursor->pending);
        return std::move(cursor->reader);
    }
    // An O_PATH descriptor cannot be read, so the folder is opened again through it for reading.
    const int fd = ::openat(target, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return base::fail(systemError("open " + request.path, errno));
    auto folder = std::make_unique<FolderReader>(UniqueFd(fd));
    // Skips offset entries in steps of at most 500: offset 1200 skips 500, 500, then 200. A short
    // skip means the folder ended first.
    for (auto remaining = static_cast<std::size_t>(request.offset); remaining > 0;) {
        const std::size_t want = std::min(remaining, kListPage);
        auto skipped = folder->skip(want);
        if (!skipped)
            return base::fail(skipped.error());
        if (*skipped < want)
            return nullptr;
        remaining -= want;
    }
    return folder;
}

std::size_t Session::listPage(int folder, std::vector<DirEntry> &batch, Response &response)
{
    EncodedEntries &page = response.encodedEntries;
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < std::min(batch.size(), kListPage); ++i) {
        DirEntry &e = batch[i];
        // Temporary files, names validPath refuses and entries typed as symbolic links are left
        // out. An entry that cannot be stat'ed, or is neither a folder nor a regular file, is
        // dropped too but still consumed.
        const bool leftOut
            = e.name.starts_with(kTemporaryPrefix) || !validPath(e.name) || e.type == DT_LNK;
        std::optional<FileInfo> entryInfo;
        if (!leftOut) {
            if (auto st = statAt(folder, e.name))
                entryInfo = *st;
        }
        if (!entryInfo
            || (entryInfo->kind != FileKind::Directory && entryInfo->kind != FileKind::Regular)) {
            ++consumed;
            continue;
        }
        Entry entry;
        entry.hidden = hiddenEntry(e.name);
        entry.name = std::move(e.name);
        entry.directory = entryInfo->kind == FileKind::Directory;
        entry.size = entryInfo->size;
        entry.modified = entryInfo->modified.tv_sec;
        // Each entry is written once, straight into the page; one that does not fit is taken
        // out again. Every entry counts with one separator: the commas between them and one.
        const std::size_t before = page.text.size();
        AppendEntry(page, entry);
        // The extra byte reserves this entry's separator. AppendEntry counted the entry, so the
        // count is taken back along with the text.
        if (page.text.size() + 1 > kListBudget) {
            page.text.resize(before);
            --page.count;
            // The entry is not consumed, so it stays in batch as the first pending entry.
            e.name = std::move(entry.name); // it starts the next page
            response.truncated = true;
            break;
        }
        response.entries.push_back(std::move(entry));
        ++consumed;
    }
    return consumed;
}

// Linear search by exact id. The pointer points into m_locations and is null when no location has
// the id.
const Location *Session::findLocation(std::string_view id) const
{
    for (const Location &l : m_locations) {
        if (l.id == id)
            return &l;
    }
    return nullptr;
}

std::chrono::steady_clock::time_point Session::steadyNow() const
{
    // Goes through the injected clock, or the system's when none was given.
    return m_clock->steadyNow();
}

} // namespace sessionfiles
