#pragma once

// Proof that a secret is wiped before its memory goes back to the allocator. A program that
// links the library freed_bytes_watch has its own global operator new and delete (the plain and
// nothrow forms, single and array); while a FreedBytesWatch lives, each block they free is
// searched for the watched bytes first, so a copy freed as it was is counted the moment it is
// freed, without reading freed memory.
//
// Only blocks of operator new are seen: std::string, std::vector, std::function, coroutine
// frames and the like. Qt's implicitly shared arrays (QByteArray, QString) come from malloc and
// are not. One watch at a time; the blocks of every thread are searched.

#include <cstddef>
#include <string_view>

namespace testsupport {

class FreedBytesWatch
{
public:
    static constexpr std::size_t kMaxBytes = 256;

    // bytes: not empty, at most kMaxBytes.
    explicit FreedBytesWatch(std::string_view bytes);
    ~FreedBytesWatch();
    FreedBytesWatch(const FreedBytesWatch &) = delete;
    FreedBytesWatch &operator=(const FreedBytesWatch &) = delete;

    // The blocks freed since the watch began that still held the bytes.
    int found() const;
};

} // namespace testsupport
