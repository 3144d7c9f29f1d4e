/*
 * Implements named sections on POSIX shared memory. openSection opens a name read-only and stats
 * it, and mapReadOnly maps the whole size. Both the direct OpenReadOnly and the cache use these
 * two helpers, and OpenedSection closes the descriptor once the mapping exists. The cache compares
 * device, inode and size under its mutex, but maps without holding it. WritableSection creates a
 * name exclusively, sizes it with ftruncate, maps it read-write, and unmaps and unlinks it in
 * release.
 */
#include "internal/platform/shared_memory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

std::string SharedSectionPath(std::string_view name)
{
    // Examples: "bk_vid_1" gives "/bk_vid_1", "/bk_vid_1" is kept as is, and an empty name gives
    // "/".
    if (!name.empty() && name.front() == '/')
        return std::string(name);
    return "/" + std::string(name);
}

SharedSection::SharedSection(SharedSection &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
{ }

SharedSection &SharedSection::operator=(SharedSection &&other) noexcept
{
    // Without this check, self-assignment would unmap the view and then keep the dangling pointer.
    if (this != &other) {
        if (m_data)
            ::munmap(const_cast<unsigned char *>(m_data), m_size);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

SharedSection::~SharedSection()
{
    if (m_data)
        ::munmap(const_cast<unsigned char *>(m_data), m_size);
}

namespace {

// Maps the whole section behind fd read-only; the caller keeps fd.
base::Result<std::pair<const unsigned char *, std::size_t>> mapReadOnly(
    int fd, const std::string &path, std::size_t size)
{
    // mmap rejects a zero length with EINVAL, so the same error is reported before the call.
    if (size == 0)
        return base::fail(base::Error::fileOperation("map section", path, EINVAL));
    // Populating at once costs one call instead of a fault per page of a frame read end to end.
    void *p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED)
        return base::fail(base::Error::fileOperation("map section", path, errno));
    return std::pair(static_cast<const unsigned char *>(p), size);
}

// Holds the descriptor and its stat result; the destructor closes the descriptor on every return
// path, which is harmless because a mapping outlives the descriptor it came from.
struct OpenedSection
{
    int fd = -1;
    struct stat st
    {
    };
    ~OpenedSection()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

base::Status openSection(const std::string &path, OpenedSection &opened)
{
    opened.fd = ::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (opened.fd < 0)
        return base::fail(base::Error::fileOperation("open section", path, errno));
    if (::fstat(opened.fd, &opened.st) != 0)
        return base::fail(base::Error::fileOperation("stat section", path, errno));
    // A zero-size section is rejected here, so both open paths fail alike before any mapping or
    // cache lookup.
    if (opened.st.st_size <= 0)
        return base::fail(base::Error::fileOperation("map section", path, EINVAL));
    return {};
}

} // namespace

base::Result<SharedSection> SharedSection::OpenReadOnly(std::string_view name)
{
    const std::string path = SharedSectionPath(name);
    OpenedSection opened;
    if (auto s = openSection(path, opened); !s)
        return base::fail(s.error());
    auto mapped = mapReadOnly(opened.fd, path, static_cast<std::size_t>(opened.st.st_size));
    if (!mapped)
        return base::fail(mapped.error());
    SharedSection section;
    section.m_data = mapped->first;
    section.m_size = mapped->second;
    return section;
}

// A capacity of 0 becomes 1, so the entry just pushed always survives eviction.
SharedSectionCache::SharedSectionCache(std::size_t capacity)
    : m_capacity(capacity ? capacity : 1)
{ }

base::Result<std::shared_ptr<const SharedSection>> SharedSectionCache::OpenReadOnly(
    std::string_view name)
{
    const std::string path = SharedSectionPath(name);
    OpenedSection opened;
    if (auto s = openSection(path, opened); !s) {
        // A name that can no longer be opened drops its cached view; callers still holding that
        // view keep it.
        Forget(name);
        return base::fail(s.error());
    }
    const auto size = static_cast<std::size_t>(opened.st.st_size);
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->path != path)
                continue;
            // Size is compared too, because a writer that truncates the same inode to another size
            // would otherwise reuse a view of the wrong length.
            if (it->device == opened.st.st_dev && it->inode == opened.st.st_ino
                && it->section->size() == size) {
                // splice moves the entry to the front without copying it, marking it most recently
                // used.
                m_entries.splice(m_entries.begin(), m_entries, it);
                return m_entries.front().section;
            }
            // The writer made a new section under the same name.
            m_entries.erase(it);
            break;
        }
    }
    // Mapping happens outside the lock, so a slow MAP_POPULATE does not block lookups by other
    // threads.
    auto mapped = mapReadOnly(opened.fd, path, size);
    if (!mapped)
        return base::fail(mapped.error());
    auto section = std::make_shared<SharedSection>();
    section->m_data = mapped->first;
    section->m_size = mapped->second;
    std::lock_guard lock(m_mutex);
    m_entries.push_front({path, opened.st.st_dev, opened.st.st_ino, section});
    // Evicts from the back, the least recently used; an evicted view stays mapped while any caller
    // holds its shared_ptr.
    while (m_entries.size() > m_capacity)
        m_entries.pop_back();
    return std::shared_ptr<const SharedSection>(section);
}

void SharedSectionCache::Forget(std::string_view name)
{
    const std::string path = SharedSectionPath(name);
    std::lock_guard lock(m_mutex);
    // Removes every entry with this path.
    m_entries.remove_if([&](const Entry &e) { return e.path == path; });
}

WritableSection::WritableSection(WritableSection &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_name(std::move(other.m_name))
{
    // A moved-from string is only valid and unspecified, and clearing it keeps the source's
    // release from unlinking the name now owned here.
    other.m_name.clear();
}

WritableSection &WritableSection::operator=(WritableSection &&other) noexcept
{
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_name = std::move(other.m_name);
        other.m_name.clear();
    }
    return *this;
}

WritableSection::~WritableSection()
{
    release();
}

// Unlinking removes only the name; readers with existing mappings keep the memory. Resetting every
// field makes a second call do nothing.
void WritableSection::release()
{
    if (m_data)
        ::munmap(m_data, m_size);
    if (!m_name.empty())
        ::shm_unlink(m_name.c_str());
    m_data = nullptr;
    m_size = 0;
    m_name.clear();
}

base::Result<WritableSection> WritableSection::Create(std::string_view name, std::size_t size)
{
    const std::string path = SharedSectionPath(name);
    // O_EXCL makes creation fail when the name already exists, so two writers never share one
    // name.
    const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return base::fail(base::Error::fileOperation("create section", path, errno));
    // A fresh section has size 0. ftruncate sets its length with zero bytes, and on failure the
    // just-created name is unlinked.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int e = errno;
        ::close(fd);
        ::shm_unlink(path.c_str());
        return base::fail(base::Error::fileOperation("size section", path, e));
    }
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // errno is saved first, because close may overwrite it.
    const int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        ::shm_unlink(path.c_str());
        return base::fail(base::Error::fileOperation("map section", path, e));
    }
    WritableSection section;
    section.m_data = static_cast<unsigned char *>(p);
    // size is recorded as requested; a size of 0 already failed in mmap with EINVAL.
    section.m_size = size;
    section.m_name = path;
    return section;
}

} // namespace platform
