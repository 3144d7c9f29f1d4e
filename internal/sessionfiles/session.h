#pragma once

// The host's file session: one per engine connection, made when the controller says hello.
//
// A session sees the host's file system only through one open folder, the current location,
// and runs every operation as the console user (see user_scope.h). It holds at most one file
// open for reading and one upload (or chunked edit) in progress; new content is always written
// to a temporary ".halcyra-transfer-<32 hex>" file beside its target and given the target's name
// only when complete, by a rename that never replaces what it must not.
//
// Ownership and threads: the engine's file relay owns the session and calls Handle and Close one
// at a time (it holds the engine's file lock around each); the session has no lock of its own.
// Handle never fails: failures are carried in the response as a code. After Close every request
// is answered UNAVAILABLE.

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/platform/console_user.h"
#include "internal/platform/file_clipboard.h"
#include "internal/platform/identity.h"
#include "internal/platform/volumes.h"
#include "internal/sessionfiles/beneath_linux.h"
#include "internal/sessionfiles/protocol.h"
#include "internal/sessionfiles/user_scope.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sessionfiles {

inline constexpr std::string_view kTemporaryPrefix = ".halcyra-transfer-";

// What a session takes from its surroundings; null members mean the system's own.
struct Services
{
    const platform::Identity *identity = nullptr;
    const platform::ConsoleUsers *users = nullptr;
    const platform::Volumes *volumes = nullptr;
    platform::FileClipboard *clipboard = nullptr;
    // Deadlines of archive work.
    const base::Clock *clock = nullptr;
};

class Session;

// Opens a session in the console user's profile folder (location "home"). Errors of the user
// scope, and of opening the profile folder, are returned.
base::Result<std::unique_ptr<Session>> New(const Services &services = {});

// The temporary name inside a folder ("." for the location's folder itself): the prefix and 32
// lower-case hex digits from the cryptographic random source.
base::Result<std::string> temporaryPath(std::string_view folder);

// A new file under a temporary name (temporaryPath) in a folder, never an existing file or
// link; removed when this goes unless kept (once renamed into place or handed on).
class TemporaryFile
{
public:
    // folderFd must outlive the returned object.
    static base::Result<TemporaryFile> Create(int folderFd);
    TemporaryFile(TemporaryFile &&other) noexcept;
    TemporaryFile &operator=(TemporaryFile &&) = delete;
    ~TemporaryFile();

    int folder() const { return m_folder; }
    const std::string &name() const { return m_name; }
    UniqueFd file;
    // The file's name is no longer this object's to remove.
    void keep() { m_kept = true; }

private:
    TemporaryFile(int folder, std::string name, UniqueFd fd);
    int m_folder;
    std::string m_name;
    bool m_kept = false;
};

// A new temporary file beside path's last element below dirFd, with the folder that holds both.
// The folder comes first so that it is still open when the file removes itself.
struct TemporaryBeside
{
    ParentFolder parent;
    TemporaryFile temporary;
};
base::Result<TemporaryBeside> temporaryBeside(int dirFd, std::string_view path);

class Session
{
public:
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Response Handle(const Request &request);
    // Ends the session: the upload's temporary file is removed, the reader and the location's
    // folder are closed, the user's identity released. Idempotent.
    void Close();

    const std::string &location() const { return m_location; }

private:
    struct Upload
    {
        UniqueFd file;
        UniqueFd folder; // the target's parent folder
        std::string temporaryName; // in folder
        std::string targetName; // in folder
        std::string temporary; // location-relative, for messages
        std::string target;
        std::int64_t size = 0;
        std::int64_t offset = 0;
        std::string expected; // a chunked edit's digest; empty for an upload
        std::optional<FileInfo> replaceInfo;
    };

    // Where the last truncated listing stopped: the next page of the same folder goes on from
    // there instead of reading the folder again from its start to skip what was sent. The
    // stream stays open between pages (seeking would make the system read the folder again);
    // what it gave beyond the page waits in pending, and the next page starts with it.
    struct ListCursor
    {
        std::string location;
        std::string path;
        std::int64_t next = 0;
        FileInfo folder;
        std::unique_ptr<FolderReader> reader;
        std::vector<DirEntry> pending;
    };

    Session(UserScope scope, const Services &services);
    friend base::Result<std::unique_ptr<Session>> New(const Services &services);

    base::Status dispatch(const Request &request, Response &response);

    base::Status hello(Response &response);
    base::Status list(const Request &request, Response &response);
    // The stream a list request reads from, with what it already gave beyond the last page in
    // batch; null when the folder ended before the offset.
    base::Result<std::unique_ptr<FolderReader>> listStream(
        const Request &request, int target, const FileInfo &info, std::vector<DirEntry> &batch);
    // Fills the page from batch within the byte budget; returns the raw entries consumed, whose
    // names it may have taken.
    std::size_t listPage(int folder, std::vector<DirEntry> &batch, Response &response);

    // Reading and writing.
    base::Status readOpen(const Request &request, Response &response);
    base::Status read(const Request &request, Response &response);
    base::Status readClose();
    base::Status begin(const Request &request);
    base::Status write(const Request &request);
    base::Status finish();
    void cancelUpload();
    // The upload of request into the temporary file, which from then on is the upload's to
    // remove (cancelUpload).
    static Upload newUpload(TemporaryBeside &beside, const Request &request);
    void closeReader();

    // Locations and moves.
    std::vector<Location> systemLocations(const std::string &profile);
    base::Status selectLocation(const std::string &id, Response &response);
    base::Status makeFolder(const Request &request);
    base::Status remove(const Request &request);
    base::Status mutate(const Request &request);
    base::Status move(const Request &request);
    base::Status renameExclusive(std::string_view from, std::string_view to);

    // Archives.
    base::Status pack(const Request &request);
    base::Status unpack(const Request &request);

    // Text editing.
    base::Status edit(const Request &request);
    base::Status beginEdit(const Request &request);
    base::Status finishEdit();
    base::Result<std::string> editorDigest(std::string_view path);

    // Clipboard files.
    base::Status clipboard(const Request &request, Response &response);
    base::Status clipboardList(const Request &request, Response &response);
    base::Status clipboardStage(Response &response);
    base::Status clipboardSet(const Request &request);
    // The locations that may hold a file the clipboard offers, home first.
    std::vector<const Location *> clipboardCandidates() const;
    base::Result<FileInfo> checkedClipboardPath(int folder, std::string_view path);

    bool transferActive() const { return m_upload.has_value() || m_reader.valid(); }
    int root() const { return m_root.get(); }
    const Location *findLocation(std::string_view id) const;
    std::chrono::steady_clock::time_point steadyNow() const;

    std::vector<Location> m_locations;
    std::string m_location = "home";
    UniqueFd m_root;
    std::string m_rootPath;
    UserScope m_scope;
    std::optional<Upload> m_upload;
    UniqueFd m_reader;
    std::int64_t m_readSize = 0;
    bool m_closed = false;
    bool m_clipboardAllowed = true;
    std::string m_clipboardStage;
    std::optional<ListCursor> m_listCursor;

    const platform::Volumes *m_volumes;
    platform::FileClipboard *m_fileClipboard;
    const base::Clock *m_clock;
};

} // namespace sessionfiles
