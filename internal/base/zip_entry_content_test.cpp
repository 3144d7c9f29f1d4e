/*
 * Tests CopyZipEntryContent with a generated text and its raw deflate made by zlib, fed through a
 * helper that splits the stored bytes into reads of a chosen size and can fail a read or refuse a
 * piece. Tables cover complete copies in several buffer and read sizes, entries that differ from
 * their declared size, CRC-32 or stream end, and a caller that stops the copy.
 */
#include "internal/base/zip_entry_content.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace base {
namespace {

std::string rawDeflate(const std::string &content)
{
    z_stream z {};
    EXPECT_EQ(::deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives an output size large enough that one Z_FINISH call finishes the stream.
    std::string out(::deflateBound(&z, static_cast<uLong>(content.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    ::deflateEnd(&z);
    return out;
}

std::uint32_t crcOf(const std::string &content)
{
    return static_cast<std::uint32_t>(::crc32(::crc32(0, nullptr, 0),
        reinterpret_cast<const Bytef *>(content.data()), static_cast<uInt>(content.size())));
}

// Text that compresses well but not to nothing, longer than a few chunks.
std::string sample()
{
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    return text;
}

struct Copy
{
    ZipEntryCopyEnd end;
    std::string taken;
    std::size_t largestPiece = 0;
};

// Feeds stored to the copy in reads of at most readSize; failAt makes the read at that offset
// fail, refuseAfter makes take refuse once that many bytes were taken.
Copy copy(const ZipEntryContent &entry, const std::string &stored, std::size_t chunk,
    std::size_t readSize, std::size_t failAt = std::string::npos,
    std::size_t refuseAfter = std::string::npos)
{
    Copy result;
    std::size_t offset = 0;
    result.end = CopyZipEntryContent(
        entry, chunk,
        [&](char *data, unsigned capacity) {
            // With reads of 1024 and failAt 2048, the reads at offsets 0 and 1024 succeed and the
            // third returns -1.
            if (offset >= failAt)
                return -1;
            const std::size_t n
                = std::min({std::size_t(capacity), readSize, stored.size() - offset});
            std::memcpy(data, stored.data() + offset, n);
            offset += n;
            return static_cast<int>(n);
        },
        [&](const char *data, std::size_t size) {
            EXPECT_GT(size, 0u);
            // The check comes before the append, so the piece that reaches the limit is still
            // taken: with pieces of up to 1024 bytes and refuseAfter 5000, between 5000 and 6023
            // bytes end up taken.
            if (result.taken.size() >= refuseAfter)
                return false;
            result.taken.append(data, size);
            result.largestPiece = std::max(result.largestPiece, size);
            return true;
        });
    return result;
}

TEST(ZipEntryContentTest, StoredAndDeflatedEntriesComeOutWholeInAnyReadSizes)
{
    const std::string content = sample();
    const std::string deflated = rawDeflate(content);
    ASSERT_LT(deflated.size(), content.size() / 2);
    struct Case
    {
        const char *name;
        bool deflated;
        std::string stored;
        std::size_t chunk;
        std::size_t readSize;
    };
    const Case cases[] = {
        {"stored, whole reads", false, content, 64 * 1024, 64 * 1024},
        {"stored, small chunks", false, content, 100, 100},
        {"deflated, whole reads", true, deflated, 64 * 1024, 64 * 1024},
        {"deflated, reads of one byte", true, deflated, 64 * 1024, 1},
        {"deflated, small buffers", true, deflated, 13, 13},
        // What follows the stream's end is read but is not content.
        {"deflated, bytes after the end", true, deflated + "trailing bytes", 64, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Copy got
            = copy({c.deflated, content.size(), crcOf(content)}, c.stored, c.chunk, c.readSize);
        EXPECT_EQ(got.end, ZipEntryCopyEnd::Complete);
        EXPECT_EQ(got.taken, content);
        // No piece can be larger than the buffer it was read or inflated into, which holds chunk
        // bytes.
        EXPECT_LE(got.largestPiece, c.chunk);
    }
}

TEST(ZipEntryContentTest, AnEntryOtherThanDeclaredFails)
{
    const std::string content = sample();
    const std::string deflated = rawDeflate(content);
    const std::uint32_t crc = crcOf(content);
    struct Case
    {
        const char *name;
        ZipEntryContent entry;
        std::string stored;
        ZipEntryCopyEnd end;
    };
    // Cutting the stream anywhere, even just its last byte, leaves inflate without Z_STREAM_END,
    // so the copy ends Damaged; a size one above the content or a CRC-32 with its low bit flipped
    // fails the final match, and a declared size one below makes the sink refuse the piece that
    // would pass it.
    const Case cases[] = {
        {"a stream cut short", {true, content.size(), crc}, deflated.substr(0, deflated.size() / 2),
            ZipEntryCopyEnd::Damaged},
        {"a stream without its last byte", {true, content.size(), crc},
            deflated.substr(0, deflated.size() - 1), ZipEntryCopyEnd::Damaged},
        {"invalid deflate data", {true, content.size(), crc}, std::string(200, '\xff'),
            ZipEntryCopyEnd::Damaged},
        {"shorter than declared", {true, content.size() + 1, crc}, deflated,
            ZipEntryCopyEnd::Damaged},
        {"stored, shorter than declared", {false, content.size() + 1, crc}, content,
            ZipEntryCopyEnd::Damaged},
        {"another CRC-32", {true, content.size(), crc ^ 1}, deflated, ZipEntryCopyEnd::Damaged},
        {"longer than declared", {true, content.size() - 1, crc}, deflated,
            ZipEntryCopyEnd::Oversized},
        {"stored, longer than declared", {false, 10, crc}, content, ZipEntryCopyEnd::Oversized},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reads are 4096 bytes, so in the stored case declared as 10 bytes the first piece is
        // already too large and nothing is taken.
        const Copy got = copy(c.entry, c.stored, 4096, 4096);
        EXPECT_EQ(got.end, c.end);
        // Nothing past the declared size is ever passed on.
        EXPECT_LE(got.taken.size(), c.entry.size);
        // Whatever was taken before the failure is an exact prefix of the content.
        EXPECT_EQ(got.taken, content.substr(0, got.taken.size()));
    }
}

TEST(ZipEntryContentTest, TheCallerStopsItByReadOrByTake)
{
    const std::string content = sample();
    const std::string deflated = rawDeflate(content);
    const ZipEntryContent entry {true, content.size(), crcOf(content)};

    const Copy failedRead = copy(entry, deflated, 1024, 1024, 2048);
    EXPECT_EQ(failedRead.end, ZipEntryCopyEnd::Stopped);
    EXPECT_LT(failedRead.taken.size(), content.size());

    const Copy refused = copy(entry, deflated, 1024, 1024, std::string::npos, 5000);
    EXPECT_EQ(refused.end, ZipEntryCopyEnd::Stopped);
    EXPECT_GE(refused.taken.size(), 5000u);
    EXPECT_LT(refused.taken.size(), content.size());

    // An empty stored entry is complete at once and passes nothing on.
    const Copy empty = copy({false, 0, crcOf({})}, {}, 1024, 1024);
    // The first read returns 0, a stored entry counts as ended, and 0 bytes written with the
    // CRC-32 of nothing match the declared values.
    EXPECT_EQ(empty.end, ZipEntryCopyEnd::Complete);
    EXPECT_TRUE(empty.taken.empty());
}

} // namespace
} // namespace base
