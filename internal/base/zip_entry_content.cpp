/*
 * Copies one ZIP entry's content from the caller's reads to the caller's take function, inflating
 * raw deflate data or passing stored bytes through unchanged. Each piece goes through ContentSink,
 * which refuses a piece that would pass the declared size and keeps the count and CRC-32 that are
 * compared with the declared values once the input ends.
 */
#include "internal/base/zip_entry_content.h"

#include <zlib.h>

#include <memory>
#include <string>

namespace base {

namespace {

// Counts and checksums the content on its way to the caller.
class ContentSink
{
public:
    ContentSink(const ZipEntryContent &entry,
        const std::function<bool(const char *data, std::size_t size)> &take)
        : m_entry(entry)
        , m_take(take)
    { }

    // Oversized or Stopped when the piece may not be passed on, else Complete.
    ZipEntryCopyEnd pass(const char *data, std::size_t size)
    {
        if (size == 0)
            return ZipEntryCopyEnd::Complete;
        // Comparing with the room left, instead of adding to m_written, cannot overflow because
        // m_written never exceeds the declared size; with size 10 and 8 written, a 5-byte piece is
        // refused whole.
        if (size > m_entry.size - m_written)
            return ZipEntryCopyEnd::Oversized;
        if (!m_take(data, size))
            return ZipEntryCopyEnd::Stopped;
        m_written += size;
        m_crc = ::crc32(m_crc, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(size));
        return ZipEntryCopyEnd::Complete;
    }

    bool matches() const { return m_written == m_entry.size && m_crc == m_entry.crc; }

private:
    const ZipEntryContent &m_entry;
    const std::function<bool(const char *, std::size_t)> &m_take;
    std::uint64_t m_written = 0;
    uLong m_crc = ::crc32(0, nullptr, 0);
};

} // namespace

ZipEntryCopyEnd CopyZipEntryContent(const ZipEntryContent &entry, std::size_t chunk,
    const std::function<int(char *data, unsigned capacity)> &read,
    const std::function<bool(const char *data, std::size_t size)> &take)
{
    z_stream z {};
    // A negative window size selects raw deflate, with no zlib header or trailer.
    if (entry.deflated && ::inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return ZipEntryCopyEnd::SetupFailed;
    // The guard calls inflateEnd on every return, and holds nothing for a stored entry whose
    // stream was never set up.
    const std::unique_ptr<z_stream, int (*)(z_stream *)> end(
        entry.deflated ? &z : nullptr, ::inflateEnd);
    ContentSink sink(entry, take);
    std::string input(chunk, '\0');
    std::string output(entry.deflated ? chunk : 0, '\0');
    // A stored entry has no stream end to wait for, so it counts as ended from the start.
    bool ended = !entry.deflated;
    while (true) {
        const int n = read(input.data(), static_cast<unsigned>(input.size()));
        if (n < 0)
            return ZipEntryCopyEnd::Stopped;
        if (n == 0)
            break;
        if (!entry.deflated) {
            if (auto passed = sink.pass(input.data(), static_cast<std::size_t>(n));
                passed != ZipEntryCopyEnd::Complete)
                return passed;
            continue;
        }
        z.next_in = reinterpret_cast<Bytef *>(input.data());
        z.avail_in = static_cast<uInt>(n);
        // Once Z_STREAM_END is seen, further input is still read up to the entry's end but is
        // never inflated.
        while (z.avail_in > 0 && !ended) {
            z.next_out = reinterpret_cast<Bytef *>(output.data());
            z.avail_out = static_cast<uInt>(output.size());
            const int r = ::inflate(&z, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
                return ZipEntryCopyEnd::Damaged;
            const std::size_t produced = output.size() - z.avail_out;
            if (auto passed = sink.pass(output.data(), produced);
                passed != ZipEntryCopyEnd::Complete)
                return passed;
            ended = r == Z_STREAM_END;
            // Z_BUF_ERROR with no output means inflate can make no progress with this input, so
            // the next read is fetched.
            if (r == Z_BUF_ERROR && produced == 0)
                break;
        }
    }
    // A stream that stops before its end is a damaged entry, whatever its length.
    if (!ended || !sink.matches())
        return ZipEntryCopyEnd::Damaged;
    return ZipEntryCopyEnd::Complete;
}

} // namespace base
