/*
 * Exercises chunked reading and writing through the session: a large round trip, the limits
 * read-open, read, begin and write enforce, cleanup after cancel and after failed commits,
 * conflicts with other programs, and which requests a busy upload or reader blocks. Most requests
 * go through call; the large round trip sends each one through wire so that the encoding and
 * strict decoding are exercised too. After failures the tests check that the target is unchanged
 * and, through leftovers, that no temporary remains.
 */
#include "internal/sessionfiles/test_support.h"

#include "internal/base/crypto.h"

#include <fcntl.h>

#include <cstring>

namespace sessionfiles {
namespace {

using namespace testing;

class TransferTest : public SessionTest
{
protected:
    // The whole way a request travels: encoded, decoded strictly, handled, answered, decoded.
    Response wire(const Request &r)
    {
        // Each direction is encoded and decoded strictly; a failed decode is reported and yields a
        // default Response.
        auto decoded = Decode(EncodeRequest(r));
        EXPECT_TRUE(decoded) << decoded.error().describe();
        auto answer = DecodeResponse(EncodeResponse(session().Handle(*decoded)));
        EXPECT_TRUE(answer) << answer.error().describe();
        return answer ? *answer : Response {};
    }

    // Sends begin, then 32768-byte writes, then finish, and returns the first failed response; for
    // empty content no write is sent and finish follows begin directly.
    Response upload(const std::string &path, std::string_view content, bool overwrite = false)
    {
        Request b = request("begin", path);
        b.size = static_cast<std::int64_t>(content.size());
        b.overwrite = overwrite;
        Response r = call(b);
        if (!r.ok)
            return r;
        for (std::size_t off = 0; off < content.size(); off += 32768) {
            Request w = request("write");
            w.offset = static_cast<std::int64_t>(off);
            w.data = std::string(content.substr(off, 32768));
            r = call(w);
            if (!r.ok)
                return r;
        }
        return call("finish");
    }

    // ftruncate gives the file its size without writing any data, so the multi-gigabyte limit
    // files need no real content.
    void makeSparse(const fs::path &path, off_t size)
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
};

// Deterministic content, one chunk at a time, so that 100 MB never sit in memory twice.
std::string chunkOf(std::size_t index, std::size_t size)
{
    // Each chunk's bytes depend only on its index, so the readback loop can regenerate any chunk
    // for comparison.
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (index + 1);
    std::string out(size, '\0');
    // i advances by 8, and the last copy takes only what remains, for example 3 bytes of a
    // 123-byte chunk.
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, size - i));
    }
    return out;
}

TEST_F(TransferTest, WritesAndReadsBackAHundredMegabytesChunkByChunk)
{
    // 100 MiB is exactly 3200 chunks of 32768 bytes; the extra 123 bytes force a short final
    // chunk.
    constexpr std::int64_t kSize = 100 * 1024 * 1024 + 123;
    constexpr std::size_t kChunk = 32768;
    // Rounds up: 3201 chunks, the last holding 123 bytes.
    const std::size_t chunks = (kSize + kChunk - 1) / kChunk;

    Request b = request("begin", "big.bin");
    b.size = kSize;
    ASSERT_TRUE(wire(b).ok);
    for (std::size_t i = 0; i < chunks; ++i) {
        Request w = request("write");
        w.offset = static_cast<std::int64_t>(i * kChunk);
        w.data = chunkOf(i, std::min<std::size_t>(kChunk, kSize - i * kChunk));
        ASSERT_TRUE(wire(w).ok) << i;
    }
    // The target name appears only at finish; until then the data lives in the temporary.
    EXPECT_FALSE(fs::exists(m_home / "big.bin")); // not before it is complete
    ASSERT_TRUE(wire(request("finish")).ok);
    EXPECT_EQ(fs::file_size(m_home / "big.bin"), static_cast<std::uintmax_t>(kSize));
    EXPECT_TRUE(leftovers().empty());

    const Response opened = wire(request("read-open", "big.bin"));
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(opened.size, kSize);
    // Positional reads: any order, repeated at will.
    for (std::size_t i = chunks; i-- > 0;) {
        Request r = request("read");
        r.offset = static_cast<std::int64_t>(i * kChunk);
        const Response got = wire(r);
        ASSERT_TRUE(got.ok);
        ASSERT_EQ(got.data, chunkOf(i, std::min<std::size_t>(kChunk, kSize - i * kChunk))) << i;
    }
    EXPECT_TRUE(wire(request("read-close")).ok);
}

TEST_F(TransferTest, ReadOpenTakesOnlyRegularFilesUpToTheLimit)
{
    fs::create_directories(m_home / "folder");
    writeFile(m_home / "file.txt", "hello");
    fs::create_symlink("file.txt", m_home / "link");
    ASSERT_EQ(::mkfifo((m_home / "fifo").c_str(), 0600), 0);
    // 2147483648 bytes is accepted by read-open in the cases below, one byte more is refused.
    makeSparse(m_home / "limit.bin", 2147483648);
    makeSparse(m_home / "over.bin", 2147483649);

    const struct
    {
        const char *path;
        const char *code;
        std::int64_t size;
    } cases[] = {
        {"folder", "INVALID_REQUEST", 0},
        {"link", "INVALID_REQUEST", 0},
        {"fifo", "INVALID_REQUEST", 0},
        {"over.bin", "INVALID_REQUEST", 0},
        {"missing", "NOT_FOUND", 0},
        {"limit.bin", "", 2147483648},
        {"file.txt", "", 5},
    };
    // read-close follows every case, success or not, so each read-open starts with no reader.
    for (const auto &c : cases) {
        const Response r = call("read-open", c.path);
        EXPECT_CODE(r, c.code);
        EXPECT_EQ(r.size, c.size) << c.path;
        call("read-close");
    }
}

TEST_F(TransferTest, ReadChecksOffsetsAndNoticesAShrunkFile)
{
    writeFile(m_home / "f", std::string(40000, 'z'));
    Request read = request("read");
    EXPECT_CODE(call(read), "INVALID_REQUEST"); // nothing open
    ASSERT_TRUE(call("read-open", "f").ok);
    // A second read-open is refused while the first reader is open.
    EXPECT_CODE(call("read-open", "f"), "INVALID_REQUEST"); // one reader at a time

    // The offset equal to the size gives an empty chunk, the one after it or a negative one is
    // refused; 40000 minus 32768 leaves 7232 bytes.
    const struct
    {
        std::int64_t offset;
        const char *code;
        std::size_t bytes;
    } cases[] = {
        {0, "", 32768},
        {32768, "", 40000 - 32768},
        {40000, "", 0},
        {40001, "INVALID_REQUEST", 0},
        {-1, "INVALID_REQUEST", 0},
    };
    for (const auto &c : cases) {
        read.offset = c.offset;
        const Response r = call(read);
        EXPECT_CODE(r, c.code);
        EXPECT_EQ(r.data.size(), c.bytes) << c.offset;
    }

    // Shrinking the file after read-open leaves the recorded size at 40000, so offset 32768 passes
    // the range check but the positional read comes up short.
    ASSERT_EQ(::truncate((m_home / "f").c_str(), 100), 0);
    read.offset = 32768;
    EXPECT_CODE(call(read), "TRANSFER_FAILED");
    // read-close works after a failed read, and again with nothing open.
    EXPECT_CODE(call("read-close"), "");
    EXPECT_CODE(call("read-close"), "");
}

TEST_F(TransferTest, BeginChecksItsTarget)
{
    writeFile(m_home / "exists.txt", "old");
    fs::create_directories(m_home / "folder");
    fs::create_symlink("exists.txt", m_home / "link");
    // An existing file without overwrite, and a folder or symlink even with it, give EXISTS;
    // 2147483649 bytes is over the limit; a missing folder gives NOT_FOUND.
    const struct
    {
        const char *path;
        std::int64_t size;
        bool overwrite;
        const char *code;
    } cases[] = {
        {"exists.txt", 1, false, "EXISTS"},
        {"folder", 1, true, "EXISTS"},
        {"link", 1, true, "EXISTS"},
        {".", 1, true, "INVALID_REQUEST"},
        {"new", -1, false, "INVALID_REQUEST"},
        {"new", 2147483649, false, "INVALID_REQUEST"},
        {"missing/new", 1, false, "NOT_FOUND"},
    };
    for (const auto &c : cases) {
        Request b = request("begin", c.path);
        b.size = c.size;
        b.overwrite = c.overwrite;
        EXPECT_CODE(call(b), c.code);
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(readFile(m_home / "exists.txt"), "old");

    // No size is set, and finish right after begin succeeds with an empty file.
    Request empty = request("begin", "empty");
    ASSERT_TRUE(call(empty).ok);
    // A second begin is refused while the first upload holds the slot.
    EXPECT_CODE(call(request("begin", "second")), "INVALID_REQUEST");
    EXPECT_CODE(call("finish"), "");
    EXPECT_TRUE(fs::is_regular_file(m_home / "empty"));
    EXPECT_EQ(fs::file_size(m_home / "empty"), 0u);
}

TEST_F(TransferTest, WriteAcceptsOnlyTheNextChunk)
{
    Request b = request("begin", "f");
    b.size = 40000;
    ASSERT_TRUE(call(b).ok);
    // Trace: offset 1 is not the current 0; empty and 32769-byte chunks are refused; 32768 bytes
    // at 0 succeed; 7233 bytes at 32768 would end at 40001; offset 0 now lies behind the new
    // offset 32768.
    const struct
    {
        std::int64_t offset;
        std::size_t bytes;
        const char *code;
    } cases[] = {
        {1, 10, "INVALID_REQUEST"}, {0, 0, "INVALID_REQUEST"}, {0, 32769, "INVALID_REQUEST"},
        {0, 32768, ""}, {32768, 7233, "INVALID_REQUEST"}, // past the size
        {0, 10, "INVALID_REQUEST"}, // already written
    };
    for (const auto &c : cases) {
        Request w = request("write");
        w.offset = c.offset;
        w.data = std::string(c.bytes, 'w');
        EXPECT_CODE(call(w), c.code);
    }
    // Only 32768 of 40000 bytes have arrived, so finish refuses.
    EXPECT_CODE(call("finish"), "INVALID_REQUEST"); // not all bytes yet
    Request last = request("write");
    last.offset = 32768;
    last.data = std::string(40000 - 32768, 'w');
    EXPECT_CODE(call(last), "");
    EXPECT_CODE(call("finish"), "");
    EXPECT_EQ(readFile(m_home / "f"), std::string(40000, 'w'));
}

TEST_F(TransferTest, CancelLeavesNoTemporaryFile)
{
    fs::create_directories(m_home / "sub");
    Request b = request("begin", "sub/f");
    b.size = 10;
    ASSERT_TRUE(call(b).ok);
    Request w = request("write");
    w.data = "12345";
    ASSERT_TRUE(call(w).ok);
    // While the upload is open exactly one temporary sits beside the target.
    EXPECT_EQ(leftovers().size(), 1u);
    EXPECT_CODE(call("cancel"), "");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(m_home / "sub" / "f"));
    // Cancel with no upload also succeeds.
    EXPECT_CODE(call("cancel"), "");
}

TEST_F(TransferTest, OverwriteReplacesAndKeepsThePermissions)
{
    writeFile(m_home / "doc", "old");
    ASSERT_EQ(::chmod((m_home / "doc").c_str(), 0640), 0);
    EXPECT_CODE(upload("doc", "new content", true), "");
    EXPECT_EQ(readFile(m_home / "doc"), "new content");
    // The 0640 set before the upload must survive it.
    EXPECT_EQ(fs::status(m_home / "doc").permissions(),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TransferTest, OverwriteOfAFileChangedMeanwhileIsAConflict)
{
    writeFile(m_home / "doc", "old");
    Request b = request("begin", "doc");
    b.size = 3;
    b.overwrite = true;
    ASSERT_TRUE(call(b).ok);
    Request w = request("write");
    w.data = "new";
    ASSERT_TRUE(call(w).ok);
    // Another program replaces the file.
    writeFile(m_home / "doc.other", "theirs");
    // Renaming over the target gives the name a different file from the one begin saw, which
    // finish detects.
    fs::rename(m_home / "doc.other", m_home / "doc");
    EXPECT_CODE(call("finish"), "CONFLICT");
    EXPECT_EQ(readFile(m_home / "doc"), "theirs");
    EXPECT_TRUE(leftovers().empty());
    // finish's cleanup already emptied the slot, so a new upload can start.
    EXPECT_CODE(call("cancel"), ""); // the slot is already empty
    EXPECT_CODE(upload("again", "x"), "");
}

TEST_F(TransferTest, ANewFileNeverReplacesOneThatAppearedMeanwhile)
{
    Request b = request("begin", "new.txt");
    b.size = 4;
    ASSERT_TRUE(call(b).ok);
    Request w = request("write");
    w.data = "mine";
    ASSERT_TRUE(call(w).ok);
    writeFile(m_home / "new.txt", "theirs");
    // The no-replace rename fails because the name was taken after begin; the other program's file
    // stays.
    EXPECT_CODE(call("finish"), "EXISTS");
    EXPECT_EQ(readFile(m_home / "new.txt"), "theirs");
    // The failed finish keeps the upload and its already closed temporary.
    EXPECT_EQ(leftovers().size(), 1u); // until cancel
    fs::remove(m_home / "new.txt");
    // The temporary was already flushed and closed, so this finish goes straight to the rename.
    EXPECT_CODE(call("finish"), ""); // the finished file may still take the name
    EXPECT_EQ(readFile(m_home / "new.txt"), "mine");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TransferTest, BusySlotsRefuseWhatTheyMust)
{
    writeFile(m_home / "x.txt", "x");
    writeFile(m_home / "reading", "r");
    const std::string digest = base::Sha256Hex("x");
    // Builds a request for each operation with the path fields it needs; expected, data and size
    // are set on every one.
    const auto make = [&](const std::string &op) {
        Request r = request(op);
        if (op == "read-open")
            r.path = "x.txt";
        else if (op == "begin")
            r.path = "up.txt";
        else if (op == "mkdir")
            r.path = "newdir";
        else if (op == "remove" || op == "edit" || op == "edit-begin")
            r.path = "x.txt";
        else if (op == "move")
            r.path = "x.txt", r.target = "y.txt";
        else if (op == "zip")
            r.path = "o.zip", r.paths = {"x.txt"};
        else if (op == "unzip")
            r.path = "o.zip", r.target = "out";
        else if (op == "location")
            r.path = "home";
        else if (op == "list")
            r.path = ".";
        else if (op == "clipboard-set")
            r.paths = {"a"};
        r.expected = digest;
        r.data = "y";
        r.size = 1;
        return r;
    };
    // Expected codes per operation with an upload open and with a reader open, "" meaning success:
    // hello and list run either way, read-open is blocked only by a reader and begin only by an
    // upload.
    const struct
    {
        const char *op;
        const char *withUpload;
        const char *withReader;
    } cases[] = {
        {"hello", "", ""},
        {"list", "", ""},
        {"read-open", "", "INVALID_REQUEST"},
        {"begin", "INVALID_REQUEST", ""},
        {"mkdir", "INVALID_REQUEST", "INVALID_REQUEST"},
        {"remove", "INVALID_REQUEST", "INVALID_REQUEST"},
        {"move", "INVALID_REQUEST", "INVALID_REQUEST"},
        {"zip", "INVALID_REQUEST", "INVALID_REQUEST"},
        {"unzip", "INVALID_REQUEST", "INVALID_REQUEST"},
        {"edit", "INVALID_REQUEST", "INVALID_REQUEST"},
        {"location", "TRANSFER_FAILED", "TRANSFER_FAILED"},
        {"edit-begin", "TRANSFER_FAILED", "TRANSFER_FAILED"},
        {"clipboard-version", "TRANSFER_FAILED", "TRANSFER_FAILED"},
        {"clipboard-list", "TRANSFER_FAILED", "TRANSFER_FAILED"},
        {"clipboard-stage", "TRANSFER_FAILED", "TRANSFER_FAILED"},
        {"clipboard-set", "TRANSFER_FAILED", "TRANSFER_FAILED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        Request b = request("begin", "busy.bin");
        b.size = 1;
        ASSERT_TRUE(call(b).ok);
        // The op runs while busy.bin's upload holds the slot; cancel and read-close afterwards
        // undo whatever it opened.
        EXPECT_CODE(call(make(c.op)), c.withUpload);
        call("cancel");
        call("read-close");

        // The same op again, now with a reader open and no upload.
        ASSERT_TRUE(call("read-open", "reading").ok);
        EXPECT_CODE(call(make(c.op)), c.withReader);
        call("read-close");
        call("cancel");
        // Removes anything begin or mkdir may have left under these names, so each iteration
        // starts alike.
        fs::remove(m_home / "up.txt");
        fs::remove(m_home / "newdir");
    }
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
} // namespace sessionfiles
