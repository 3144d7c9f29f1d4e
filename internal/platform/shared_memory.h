#pragma once

// Named shared-memory sections (POSIX shm). A name is used as given, with one "/" put in front
// when it has none: "Local\bk_vid_1" lives at /dev/shm/Local\bk_vid_1.
//
// SharedSection is a read-only view of a whole section; WritableSection creates one and removes
// its name again, for the engine stand-ins, tests and benchmarks. Both unmap on destruction.

#include "internal/base/result.h"

#include <sys/types.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

class SharedSection
{
public:
    SharedSection() = default;
    SharedSection(SharedSection &&other) noexcept;
    SharedSection &operator=(SharedSection &&other) noexcept;
    SharedSection(const SharedSection &) = delete;
    SharedSection &operator=(const SharedSection &) = delete;
    ~SharedSection();

    const unsigned char *data() const { return m_data; }
    // The capacity: the whole section's size in bytes.
    std::size_t size() const { return m_size; }

    // Opens an existing section read-only and maps all of it. Errors are file operations with
    // the system error (ENOENT for a section that is gone).
    static base::Result<SharedSection> OpenReadOnly(std::string_view name);

private:
    friend class SharedSectionCache;
    const unsigned char *m_data = nullptr;
    std::size_t m_size = 0;
};

// Keeps read-only views open between reads of the same name: mapping a picture section afresh
// for every frame costs several times more than converting the picture. A view is reused only
// while the name still refers to the same section object (device, inode and size), so a
// section that its writer recreates under the same name is mapped anew, and a name that is gone
// fails as OpenReadOnly does. At most capacity views stay open, the least recently used go
// first. Thread-safe; a view stays valid for as long as a caller holds it.
class SharedSectionCache
{
public:
    explicit SharedSectionCache(std::size_t capacity = 8);
    base::Result<std::shared_ptr<const SharedSection>> OpenReadOnly(std::string_view name);
    // Drops the view of a name that will not be read again.
    void Forget(std::string_view name);

private:
    struct Entry
    {
        std::string path;
        dev_t device;
        ino_t inode;
        std::shared_ptr<SharedSection> section;
    };
    std::mutex m_mutex;
    std::list<Entry> m_entries; // most recently used first
    std::size_t m_capacity;
};

class WritableSection
{
public:
    WritableSection() = default;
    WritableSection(WritableSection &&other) noexcept;
    WritableSection &operator=(WritableSection &&other) noexcept;
    WritableSection(const WritableSection &) = delete;
    WritableSection &operator=(const WritableSection &) = delete;
    ~WritableSection();

    unsigned char *data() const { return m_data; }
    std::size_t size() const { return m_size; }

    // Creates a new section (mode 0600) of the given size; fails when the name exists.
    static base::Result<WritableSection> Create(std::string_view name, std::size_t size);

private:
    void release();
    unsigned char *m_data = nullptr;
    std::size_t m_size = 0;
    std::string m_name;
};

// The POSIX name a section name is opened under.
std::string SharedSectionPath(std::string_view name);

} // namespace platform
