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

base::Result<SharedSection> SharedSection::OpenReadOnly(std::string_view name)
{
    const std::string path = SharedSectionPath(name);
    const int fd = ::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return base::fail(base::Error::fileOperation("open section", path, errno));
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return base::fail(base::Error::fileOperation("stat section", path, e));
    }
    if (st.st_size <= 0) {
        ::close(fd);
        return base::fail(base::Error::fileOperation("map section", path, EINVAL));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // Populating at once costs one call instead of a fault per page of a frame read end to end.
    void *p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    const int e = errno;
    ::close(fd);
    if (p == MAP_FAILED)
        return base::fail(base::Error::fileOperation("map section", path, e));
    SharedSection section;
    section.m_data = static_cast<const unsigned char *>(p);
    section.m_size = size;
    return section;
}

WritableSection::WritableSection(WritableSection &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_name(std::move(other.m_name))
{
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
    const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return base::fail(base::Error::fileOperation("create section", path, errno));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int e = errno;
        ::close(fd);
        ::shm_unlink(path.c_str());
        return base::fail(base::Error::fileOperation("size section", path, e));
    }
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        ::shm_unlink(path.c_str());
        return base::fail(base::Error::fileOperation("map section", path, e));
    }
    WritableSection section;
    section.m_data = static_cast<unsigned char *>(p);
    section.m_size = size;
    section.m_name = path;
    return section;
}

} // namespace platform
