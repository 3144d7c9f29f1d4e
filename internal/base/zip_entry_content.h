#pragma once

// The content of one ZIP entry, from the bytes the archive stores for it: passed on as they are
// for a stored entry, inflated (raw deflate) for a deflated one. Every place that unpacks an
// archive reads the stored bytes itself (minizip's raw mode) and inflates here, so that what it
// writes is counted and checked as it is produced: an entry may not grow past its declared size,
// a deflate stream must reach its end, and the content must match the declared size and CRC-32,
// whatever the archive's headers claim.
//
// Threads: any; one call uses only its own state and the given functions.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace base {

struct ZipEntryContent
{
    bool deflated = false; // raw deflate; otherwise stored
    std::uint64_t size = 0; // the declared uncompressed size
    std::uint32_t crc = 0; // the declared CRC-32 of the content
};

// How a copy ended. Every end but Complete is a failure; the caller names it in its own words.
enum class ZipEntryCopyEnd {
    Complete, // a whole stream, with the declared size and CRC-32
    Stopped, // `read` reported a failure or `take` refused: the caller knows why
    Oversized, // the content grew past the declared size; nothing past it was passed on
    Damaged, // invalid deflate data, a stream cut short, or another size or CRC-32
    SetupFailed, // the inflater could not start
};

// read(buffer, capacity) fills the buffer with the entry's next stored bytes and returns their
// count, 0 at the entry's end, or a negative number to stop. take(data, size) gets each piece of
// content in order (never empty) and returns false to stop. chunk is the size of the read and
// inflate buffers. Bytes after the end of a deflate stream are read but are not content.
ZipEntryCopyEnd CopyZipEntryContent(const ZipEntryContent &entry, std::size_t chunk,
    const std::function<int(char *data, unsigned capacity)> &read,
    const std::function<bool(const char *data, std::size_t size)> &take);

} // namespace base
