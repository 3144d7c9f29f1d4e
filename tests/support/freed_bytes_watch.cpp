/*
 * Replaces the global operator new and delete of any program that links it, so that while a watch
 * is active every freed block is searched for the watched bytes before it goes back to malloc. The
 * constructor fills the pattern and then switches the search on; release() reads the switch, then
 * the pattern, counting each match. Every allocation form ends in malloc and every delete form in
 * release, so sized and nothrow deletes are searched as well.
 */
#include "tests/support/freed_bytes_watch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace testsupport {
namespace {

// Plain storage: the search runs inside operator delete and must not allocate.
char g_bytes[FreedBytesWatch::kMaxBytes];
std::size_t g_size = 0;
std::atomic<bool> g_watching = false;
std::atomic<int> g_found = 0;

void *allocate(std::size_t size) noexcept
{
    // A zero-byte request still gets a distinct non-null block, as operator new must return one.
    return std::malloc(size == 0 ? 1 : size);
}

void *allocateOrThrow(std::size_t size)
{
    for (;;) {
        if (void *p = allocate(size))
            return p;
        // Follows the new-handler protocol: each failed malloc calls the installed handler and
        // tries again, and without a handler it throws bad_alloc.
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void release(void *p) noexcept
{
    // The acquire load pairs with the release store in the constructor, so a thread that sees the
    // watch on also sees the full pattern and size.
    if (p && g_watching.load(std::memory_order_acquire)) {
        // The block's own size (under the address sanitizer, exactly what was asked for).
        if (::memmem(p, malloc_usable_size(p), g_bytes, g_size))
            g_found.fetch_add(1, std::memory_order_relaxed);
    }
    std::free(p);
}

} // namespace

FreedBytesWatch::FreedBytesWatch(std::string_view bytes)
{
    // Aborts rather than throwing, since a second live watch would overwrite the pattern of the
    // first.
    if (bytes.empty() || bytes.size() > kMaxBytes || g_watching.load())
        std::abort();
    std::memcpy(g_bytes, bytes.data(), bytes.size());
    g_size = bytes.size();
    g_found.store(0);
    g_watching.store(true, std::memory_order_release);
}

FreedBytesWatch::~FreedBytesWatch()
{
    g_watching.store(false);
}

int FreedBytesWatch::found() const
{
    return g_found.load();
}

} // namespace testsupport

void *operator new(std::size_t size)
{
    return testsupport::allocateOrThrow(size);
}

void *operator new[](std::size_t size)
{
    return testsupport::allocateOrThrow(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    // The handler or bad_alloc may throw; the nothrow form turns that into nullptr.
    try {
        return testsupport::allocateOrThrow(size);
    } catch (...) {
        return nullptr;
    }
}

void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}

void operator delete(void *p) noexcept
{
    testsupport::release(p);
}

void operator delete[](void *p) noexcept
{
    testsupport::release(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    testsupport::release(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
    testsupport::release(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    testsupport::release(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    testsupport::release(p);
}
