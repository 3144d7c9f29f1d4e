/*
 * Blocks each name by putting a directory of mode 0 in its place, with one inner directory inside.
 * Block opens the folder once. For each name it removes whatever is there, creates the directory,
 * records its device and inode through an O_PATH descriptor, adds the inner entry, and only then
 * drops the mode to 0. release undoes an entry only while its recorded identity still matches. A
 * failing Block returns while the object still owns what it made, so the destructor runs release
 * on the names already pushed.
 */
#include "internal/platform/blocked_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform {
namespace {

// The entry that keeps a blocked name from being removed by an ordinary user.
constexpr const char *kInner = "held";

// Rejects names that would leave the folder or refer to the folder itself, and NUL, which would
// cut the name short at c_str().
bool plainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

// Removes whatever is at name: a file or link, or an empty folder.
int removeEntry(int folder, const std::string &name)
{
    // A missing name is already free. Unlinking without flags removes a file or a link itself,
    // never the link's target.
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
        return 0;
    // Linux reports a directory as EISDIR and other systems as EPERM; only then is the name
    // removed as an empty directory, and a non-empty one fails with its own errno.
    if (errno != EISDIR && errno != EPERM)
        return errno;
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0)
        return 0;
    return errno;
}

} // namespace

base::Result<std::unique_ptr<BlockedFiles>> BlockedFiles::Block(
    const std::string &folder, const std::vector<std::string> &names)
{
    std::unique_ptr<BlockedFiles> blocked(new BlockedFiles);
    blocked->m_folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (blocked->m_folder < 0)
        return base::fail(base::Error::fileOperation("open", folder, errno));
    const int dir = blocked->m_folder;

    for (const std::string &name : names) {
        // Used only in error messages.
        const std::string path = folder + "/" + name;
        if (!plainName(name))
            return base::fail(base::Error::fileOperation("block", path, EINVAL));
        if (const int e = removeEntry(dir, name); e != 0)
            return base::fail(base::Error::fileOperation("remove", path, e));
        if (::mkdirat(dir, name.c_str(), 0700) != 0)
            return base::fail(base::Error::fileOperation("create", path, errno));
        Held held {name};
        // Any failure before push_back is undone here by hand, because release only knows about
        // entries in m_held.
        held.fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st
        {
        };
        if (held.fd < 0 || ::fstat(held.fd, &st) != 0) {
            const int e = errno;
            if (held.fd >= 0)
                ::close(held.fd);
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
            return base::fail(base::Error::fileOperation("open", path, e));
        }
        held.device = st.st_dev;
        held.inode = st.st_ino;
        blocked->m_held.push_back(held);
        // The inner directory must be made while the mode is still 0700, since nothing can be
        // created inside after the fchmodat to 0; a failure here is cleaned up by release, because
        // the entry is already held.
        const std::string inner = name + "/" + kInner;
        if (::mkdirat(dir, inner.c_str(), 0700) != 0 || ::fchmodat(dir, name.c_str(), 0, 0) != 0)
            return base::fail(base::Error::fileOperation("create", path, errno));
    }
    return blocked;
}

BlockedFiles::~BlockedFiles()
{
    release();
}

void BlockedFiles::release()
{
    for (Held &held : m_held) {
        struct stat st
        {
        };
        // Only the folder we made goes, never what someone put in its place.
        if (::fstatat(m_folder, held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && st.st_dev == held.device && st.st_ino == held.inode) {
            ::fchmodat(m_folder, held.name.c_str(), 0700, 0);
            // release restores mode 0700 first so the inner directory can be removed, and the
            // outer one can only be removed once it is empty.
            const std::string inner = held.name + "/" + kInner;
            ::unlinkat(m_folder, inner.c_str(), AT_REMOVEDIR);
            ::unlinkat(m_folder, held.name.c_str(), AT_REMOVEDIR);
        }
        ::close(held.fd);
    }
    // Emptying m_held and setting m_folder to -1 make any later call a no-op, such as the
    // destructor after an explicit release.
    m_held.clear();
    if (m_folder >= 0)
        ::close(std::exchange(m_folder, -1));
}

} // namespace platform
