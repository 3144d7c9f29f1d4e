#pragma once

// File access confined to one folder. Every path of a request is resolved by the kernel relative
// to an open folder handle with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): ".." and links
// may be followed only while they stay below that folder, so no string check has to be trusted
// with confinement. Where openat2 is missing the path is walked one element at a time with
// O_NOFOLLOW, which refuses every link on the way (stricter, never looser).
//
// Operations that change a name (create, link, rename, remove) open the folder that holds the
// name and act on the plain last element relative to that handle, so a folder renamed meanwhile
// cannot redirect them. Errors are system errors (errno) wrapped with what was done; a path that
// would leave the folder is TRANSFER_FAILED.

#include "internal/base/result.h"

#include "internal/base/unique_fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sessionfiles {

using base::UniqueFd;

enum class FileKind : unsigned char {
    Directory,
    Regular,
    // A symbolic link. A regular file with more than one name is Regular: the session works with
    // the console user's own rights, so a second name gives no access the user lacks, and no
    // operation writes through an existing name (every write goes to a new file that is then
    // renamed into place), so writing through one name never changes the file of another.
    Link,
    Other, // devices, FIFOs, sockets
};

struct FileInfo
{
    FileKind kind = FileKind::Other;
    std::int64_t size = 0;
    timespec modified {};
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;

    bool sameFile(const FileInfo &other) const
    {
        return device == other.device && inode == other.inode;
    }
    // Same file, same size, same modification time: nobody wrote to it in between.
    bool unchangedFrom(const FileInfo &other) const
    {
        return sameFile(other) && size == other.size && modified.tv_sec == other.modified.tv_sec
            && modified.tv_nsec == other.modified.tv_nsec;
    }
};

FileInfo fileInfo(const struct stat &st);

// Opens path (validated, relative; "." is the folder itself) below dirFd. flags are open(2)
// flags; O_NOFOLLOW refuses a final link, without it a final link is followed while it stays
// below. O_CLOEXEC is always added.
base::Result<UniqueFd> openBeneath(int dirFd, std::string_view path, int flags, mode_t mode = 0);

// Opens a host folder by its full path for use as a location (O_PATH). Links in it are
// followed: a location's path is the host's own, never the peer's.
base::Result<UniqueFd> openFolder(const std::string &path);

// Looks at path below dirFd without following a final link.
base::Result<FileInfo> statBeneath(int dirFd, std::string_view path);
// Looks at the open file.
base::Result<FileInfo> statFd(int fd);
// Looks at name (one element) in the folder without following it.
base::Result<FileInfo> statAt(int folderFd, const std::string &name);

// The folder that holds path's last element, opened below dirFd, and that element.
struct ParentFolder
{
    UniqueFd folder;
    std::string name;
};
base::Result<ParentFolder> openParent(int dirFd, std::string_view path);

// Creates a regular file new (failing if the name exists), write-only, owner read and write.
base::Result<UniqueFd> createFileAt(int folderFd, const std::string &name);
// Creates a folder with owner-only permission.
base::Status makeFolderAt(int folderFd, const std::string &name);
// Removes name and, for a folder, everything below it, never following a link. A missing name
// is no error. Stops at the first failure; what was removed before stays removed.
base::Status removeTreeAt(int folderFd, const std::string &name);
// Renames without replacing: EEXIST when the new name is taken. Falls back to link and unlink
// for a regular file where the file system lacks the no-replace flag.
base::Status renameNoReplace(
    int fromFolder, const std::string &fromName, int toFolder, const std::string &toName);
// Renames, replacing a file of the new name.
base::Status renameReplace(
    int fromFolder, const std::string &fromName, int toFolder, const std::string &toName);

// The names in an open folder (without "." and ".."), in the order the system returns them.
struct DirEntry
{
    std::string name;
    unsigned char type = 0; // d_type
};
class FolderReader
{
public:
    // Takes a descriptor opened with O_RDONLY | O_DIRECTORY.
    explicit FolderReader(UniqueFd folder);
    FolderReader(const FolderReader &) = delete;
    FolderReader &operator=(const FolderReader &) = delete;
    ~FolderReader();
    // Appends up to max entries; fewer at the end of the folder.
    base::Status read(std::size_t max, std::vector<DirEntry> &out);
    // Passes over up to max entries without keeping them; returns how many there were.
    base::Result<std::size_t> skip(std::size_t max);
    void rewind();
    int fd() const;

private:
    void *m_dir = nullptr; // DIR*
};

// Reads up to max bytes from the current position; fewer only at the end of the file.
base::Result<std::string> readUpTo(int fd, std::size_t max);
// Writes all bytes at the current position; written (if given) receives the count written, also
// when the write fails part-way.
base::Status writeAll(int fd, std::string_view bytes, std::size_t *written = nullptr);

// Testing: walk paths element by element as where openat2 is missing.
void setWalkOnlyForTesting(bool on);

} // namespace sessionfiles
