/*
 * Tests the session's zip and unzip requests end to end: packing home-relative files and folders
 * into a new archive, unpacking one into a new folder, and the codes each gives when it refuses or
 * fails. ArchiveTest installs a SteppingClock whose steady time and per-look hook let a test push
 * a request past its time limit or change the disk partway through. makeZip writes archives with
 * minizip directly, so unpacking can meet entries the packer would never produce, including names,
 * file types and sizes that lie. Almost every failing case also checks that neither the output nor
 * a temporary leftover remains. The last test records system calls to check that the unpacked
 * folder is flushed before it takes the target's name.
 */
#include "internal/sessionfiles/test_support.h"
#include "tests/support/system_call_faults.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

namespace sessionfiles {
namespace {

using namespace testing;

// Steady time moves one second at every look, so the 20 s limit falls inside one request.
class SteppingClock : public base::Clock
{
public:
    std::chrono::system_clock::time_point now() const override { return {}; }
    // Each call counts a look and runs onLook with the new count before answering, so a test can
    // act at a chosen look; with stepping on, the n-th look reads n seconds, otherwise every look
    // reads zero.
    std::chrono::steady_clock::time_point steadyNow() const override
    {
        ++looks;
        if (onLook)
            onLook(looks);
        return std::chrono::steady_clock::time_point(std::chrono::seconds(stepping ? looks : 0));
    }
    // Returns true at once, so waiting costs no steady time; only looks move the clock.
    QCoro::Task<bool> sleep(std::chrono::milliseconds, base::CancellationToken) override
    {
        co_return true;
    }
    bool stepping = false;
    // Mutable because steadyNow is const; it is never reset, so the count carries across requests
    // within one test.
    mutable int looks = 0;
    std::function<void(int)> onLook;
};

struct ZipEntry
{
    std::string name;
    std::string data;
    uLong externalAttributes = 0;
    // High byte 3 names the Unix host, so the top 16 bits of externalAttributes are read as a Unix
    // mode; low byte 20 is version 2.0.
    uLong madeBy = (3u << 8) | 20u;
    // Z_DEFLATED, or 0 for a stored entry; makeZip uses level 6 for the first and 0 for the
    // second.
    int method = Z_DEFLATED;
    // Set: the entry is written raw with this declared size, whatever the data holds.
    std::optional<std::uint64_t> declaredSize;
};

void makeZip(const fs::path &path, const std::vector<ZipEntry> &entries)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const ZipEntry &e : entries) {
        zip_fileinfo info {};
        info.tmz_date.tm_year = 2020;
        info.tmz_date.tm_mday = 1;
        info.external_fa = e.externalAttributes;
        const bool raw = e.declaredSize.has_value();
        // Bit 11 of the flags marks the name as UTF-8; raw mode makes minizip write the bytes as
        // given and take sizes and CRC from the closing call.
        ASSERT_EQ(zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0,
                      nullptr, e.method, e.method ? 6 : 0, raw ? 1 : 0, -MAX_WBITS, 8,
                      Z_DEFAULT_STRATEGY, nullptr, 0, e.madeBy, 1u << 11, 0),
            ZIP_OK);
        // In raw mode a deflated entry is compressed here at level 9; stored and non-raw entries
        // pass their data unchanged.
        const std::string bytes = raw && e.method ? rawDeflate(e.data, 9) : e.data;
        // Written in 1 MiB pieces because zipWriteInFileInZip takes an unsigned length; a 64 MiB
        // entry goes in 64 pieces.
        for (std::size_t off = 0; off < bytes.size(); off += 1 << 20) {
            const std::size_t n = std::min<std::size_t>(1 << 20, bytes.size() - off);
            ASSERT_EQ(
                zipWriteInFileInZip(zip, bytes.data() + off, static_cast<unsigned>(n)), ZIP_OK);
        }
        if (raw) {
            // The CRC is taken over the real data, so in raw mode only the declared size can lie.
            const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(e.data.data()),
                static_cast<uInt>(e.data.size()));
            ASSERT_EQ(zipCloseFileInZipRaw64(zip, *e.declaredSize, crc), ZIP_OK);
        } else {
            ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
        }
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

class ArchiveTest : public SessionTest
{
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        m_services.clock = &m_clock;
    }

    // path is the archive to create; items are the home-relative paths to pack into it.
    Response zip(std::string path, std::vector<std::string> items)
    {
        Request r = request("zip", std::move(path));
        r.paths = std::move(items);
        return call(r);
    }
    // path is the archive to read; target is the folder to create for its contents.
    Response unzip(std::string path, std::string target)
    {
        Request r = request("unzip", std::move(path));
        r.target = std::move(target);
        return call(r);
    }

    SteppingClock m_clock;
};

TEST_F(ArchiveTest, PacksAndUnpacksATree)
{
    fs::create_directories(m_home / "docs" / "a" / "empty");
    writeFile(m_home / "docs" / "a" / "b.txt", "bee");
    writeFile(m_home / "docs" / "top.bin", std::string("\0\1\2\xff", 4) + std::string(100000, 'q'));
    writeFile(m_home / "single.txt", "one");
    // This file is not packed (out/a holds only b.txt and empty), and it is the one leftover
    // counted at the end.
    writeFile(m_home / "docs" / "a" / ".halcyra-transfer-00112233445566778899aabbccddeeff", "x");

    EXPECT_CODE(zip("pack.zip", {"docs/a", "single.txt", "docs/top.bin"}), "");
    EXPECT_CODE(unzip("pack.zip", "out"), "");
    // Each item lands under its last path component, so docs/a becomes a and docs/top.bin becomes
    // top.bin.
    EXPECT_EQ(names(m_home / "out"), (std::vector<std::string> {"a", "single.txt", "top.bin"}));
    EXPECT_EQ(names(m_home / "out" / "a"), (std::vector<std::string> {"b.txt", "empty"}));
    EXPECT_EQ(readFile(m_home / "out" / "a" / "b.txt"), "bee");
    EXPECT_EQ(readFile(m_home / "out" / "top.bin"), readFile(m_home / "docs" / "top.bin"));
    EXPECT_EQ(readFile(m_home / "out" / "single.txt"), "one");
    // Extracted content is private to the user.
    EXPECT_EQ(fs::status(m_home / "out" / "a").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(m_home / "out" / "a" / "b.txt").permissions(),
        fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(leftovers().size() == 1); // the one that was in docs/a and stays there
}

TEST_F(ArchiveTest, PackRefusals)
{
    fs::create_directories(m_home / "a");
    fs::create_directories(m_home / "b");
    writeFile(m_home / "a" / "x", "1");
    writeFile(m_home / "b" / "x", "2");
    fs::create_directories(m_home / "withlink");
    fs::create_symlink("../a/x", m_home / "withlink" / "l");
    fs::create_directories(m_home / "withfifo");
    ASSERT_EQ(::mkfifo((m_home / "withfifo" / "p").c_str(), 0600), 0);
    fs::create_symlink(m_outside, m_home / "outlink");
    fs::create_directories(m_home / "oddname");
    writeFile(m_home / "oddname" / "..\\..\\evil", "x");
    writeFile(m_home / "taken.zip", "mine");

    // All 257 items share the name x, yet the expected code is TRANSFER_FAILED, not EXISTS.
    std::vector<std::string> tooMany(257, "a/x");
    const struct
    {
        const char *path;
        std::vector<std::string> items;
        const char *code;
    } cases[] = {
        {"o.zip", {}, "TRANSFER_FAILED"},
        {"o.zip", tooMany, "TRANSFER_FAILED"},
        {"o.zip", {"o.zip"}, "TRANSFER_FAILED"},
        {"o.zip", {"."}, "TRANSFER_FAILED"},
        {"o.zip", {"a/../b"}, "TRANSFER_FAILED"},
        {"o.zip", {"a/x", "b/x"}, "EXISTS"},
        {"o.zip", {"withlink"}, "ACCESS_DENIED"},
        {"o.zip", {"withfifo"}, "ACCESS_DENIED"},
        {"o.zip", {"oddname"}, "ACCESS_DENIED"},
        {"o.zip", {"outlink"}, "TRANSFER_FAILED"}, // a link leaving the location
        {"o.zip", {"missing"}, "NOT_FOUND"},
        {"taken.zip", {"a"}, "EXISTS"},
        {"nowhere/o.zip", {"a"}, "NOT_FOUND"},
        {".", {"a"}, "INVALID_REQUEST"},
    };
    // After every refusal, no o.zip and no temporary file may remain.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_CODE(zip(c.path, c.items), c.code);
        EXPECT_FALSE(fs::exists(m_home / "o.zip"));
        EXPECT_TRUE(leftovers().empty());
    }
    EXPECT_EQ(readFile(m_home / "taken.zip"), "mine");
}

TEST_F(ArchiveTest, PackFollowsALinkThatStaysInside)
{
    fs::create_directories(m_home / "real");
    writeFile(m_home / "real" / "f", "inside");
    // A relative link to a folder inside home is followed and packed under the link's own name.
    fs::create_directory_symlink("real", m_home / "alias");
    EXPECT_CODE(zip("o.zip", {"alias"}), "");
    EXPECT_CODE(unzip("o.zip", "out"), "");
    EXPECT_EQ(readFile(m_home / "out" / "alias" / "f"), "inside");
}

TEST_F(ArchiveTest, PackNeverReplacesADestinationThatAppearsMeanwhile)
{
    fs::create_directories(m_home / "d");
    for (int i = 0; i < 5; ++i)
        writeFile(m_home / "d" / std::to_string(i), "x");
    // The fourth look comes while the archive is still being built; the destination appears then
    // and must not be replaced.
    m_clock.onLook = [&](int look) {
        if (look == 4)
            writeFile(m_home / "o.zip", "theirs");
    };
    EXPECT_CODE(zip("o.zip", {"d"}), "EXISTS");
    EXPECT_EQ(readFile(m_home / "o.zip"), "theirs");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ArchiveTest, EntryLimitAtAndPastTheEdge)
{
    fs::create_directories(m_home / "full");
    // 9999 files plus the folder's own entry make 10000 entries, which pack; one more file makes
    // 10001, which is refused, as is unpacking an archive built with 10001 entries.
    for (int i = 0; i < 9999; ++i)
        writeFile(m_home / "full" / std::to_string(i), "");
    EXPECT_CODE(zip("edge.zip", {"full"}), ""); // the folder and 9999 files
    EXPECT_CODE(unzip("edge.zip", "edge"), "");
    EXPECT_EQ(names(m_home / "edge" / "full").size(), 9999u);

    writeFile(m_home / "full" / "one-more", "");
    EXPECT_CODE(zip("past.zip", {"full"}), "TRANSFER_FAILED");
    EXPECT_FALSE(fs::exists(m_home / "past.zip"));

    std::vector<ZipEntry> entries;
    for (int i = 0; i < 10001; ++i)
        entries.push_back({"e" + std::to_string(i), ""});
    makeZip(m_home / "many.zip", entries);
    EXPECT_CODE(unzip("many.zip", "many"), "TRANSFER_FAILED");
    EXPECT_FALSE(fs::exists(m_home / "many"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ArchiveTest, TimeLimit)
{
    fs::create_directories(m_home / "d");
    for (int i = 0; i < 30; ++i)
        writeFile(m_home / "d" / std::to_string(i), "x");
    // Each look now advances steady time by one second, so packing 30 files runs past the limit.
    m_clock.stepping = true;
    EXPECT_CODE(zip("o.zip", {"d"}), "TRANSFER_FAILED");
    EXPECT_FALSE(fs::exists(m_home / "o.zip"));

    // Time is frozen to build a valid archive, then stepping resumes so the unpack overruns.
    m_clock.stepping = false;
    ASSERT_TRUE(zip("o.zip", {"d"}).ok);
    m_clock.stepping = true;
    EXPECT_CODE(unzip("o.zip", "out"), "TRANSFER_FAILED");
    EXPECT_FALSE(fs::exists(m_home / "out"));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ArchiveTest, UnpackRefusesHostileEntriesBeforeWritingAnything)
{
    // Unix file type and mode sit in the top 16 bits of the external attributes, read as Unix
    // because madeBy names that host.
    const uLong unixLink = static_cast<uLong>(S_IFLNK | 0777) << 16;
    const uLong unixFifo = static_cast<uLong>(S_IFIFO | 0644) << 16;
    const struct
    {
        ZipEntry bad;
        const char *code;
    } cases[] = {
        {{"../x", "x"}, "ACCESS_DENIED"},
        {{"/x", "x"}, "ACCESS_DENIED"},
        {{"C:x", "x"}, "ACCESS_DENIED"},
        {{"C:/x", "x"}, "ACCESS_DENIED"},
        {{"a\\b", "x"}, "ACCESS_DENIED"},
        {{"a/../../b", "x"}, "ACCESS_DENIED"},
        {{"CON", "x"}, "ACCESS_DENIED"},
        {{"tab\there", "x"}, "ACCESS_DENIED"},
        {{"\xff\xfe", "x"}, "ACCESS_DENIED"},
        {{"link", "/etc/passwd", unixLink}, "ACCESS_DENIED"},
        {{"fifo", "", unixFifo}, "ACCESS_DENIED"},
        {{"reparse", "x", 0x400, 0}, "ACCESS_DENIED"},
        {{"dup", "second"}, "EXISTS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bad.name);
        // The bad entry comes last, after a good top-level file and a nested one, so every entry
        // must be checked before anything is extracted; the first entry is always dup, which the
        // last case repeats.
        makeZip(m_home / "bad.zip", {{"dup", "first"}, {"ok/fine.txt", "fine"}, c.bad});
        EXPECT_CODE(unzip("bad.zip", "out"), c.code);
        // symlink_status, so that even a dangling link named out would count.
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_home / "out")));
        EXPECT_TRUE(leftovers().empty());
        EXPECT_FALSE(fs::exists(m_base / "x"));
        fs::remove(m_home / "bad.zip");
    }
}

TEST_F(ArchiveTest, UnpackCountsWhatIsWrittenNotWhatIsDeclared)
{
    // A bomb: 64 MiB of zeros that claim to be 1000 bytes.
    const std::string zeros(64 << 20, '\0');
    // Sizes are declared raw: the bomb and the stored entry hold more than they claim and the
    // short one less; the last pair declare 2^28 bytes (256 MiB) and one byte more while holding
    // one byte each.
    const struct
    {
        const char *name;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"deflate bomb", {{"bomb", zeros, 0, (3u << 8) | 20u, Z_DEFLATED, 1000}}},
        {"stored longer", {{"long", std::string(2000, 's'), 0, (3u << 8) | 20u, 0, 1000}}},
        {"deflate shorter",
            {{"short", std::string(500, 's'), 0, (3u << 8) | 20u, Z_DEFLATED, 1000}}},
        {"declared past the limit",
            {{"a", "a", 0, (3u << 8) | 20u, Z_DEFLATED, 268435456},
                {"b", "b", 0, (3u << 8) | 20u, Z_DEFLATED, 268435457}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        makeZip(m_home / "lying.zip", c.entries);
        EXPECT_CODE(unzip("lying.zip", "out"), "TRANSFER_FAILED");
        EXPECT_FALSE(fs::exists(m_home / "out"));
        EXPECT_TRUE(leftovers().empty());
        fs::remove(m_home / "lying.zip");
    }
}

TEST_F(ArchiveTest, UnpackEdgeCases)
{
    // The archive has no entry for folder a, yet it is created to hold a/b.
    makeZip(m_home / "nested.zip", {{"a/b", "deep"}});
    EXPECT_CODE(unzip("nested.zip", "n"), "");
    EXPECT_EQ(readFile(m_home / "n" / "a" / "b"), "deep");

    // An existing target is never merged into.
    EXPECT_CODE(unzip("nested.zip", "n"), "EXISTS");
    // A target that names the archive itself, or the home folder, fails the transfer.
    EXPECT_CODE(unzip("nested.zip", "nested.zip"), "TRANSFER_FAILED");
    EXPECT_CODE(unzip("nested.zip", "."), "TRANSFER_FAILED");
    writeFile(m_home / "plain.txt", "not an archive at all");
    EXPECT_CODE(unzip("plain.txt", "p"), "TRANSFER_FAILED");
    EXPECT_CODE(unzip("missing.zip", "m"), "NOT_FOUND");
    fs::create_symlink("nested.zip", m_home / "link.zip");
    // A link to a valid archive is not followed as the source.
    EXPECT_CODE(unzip("link.zip", "l"), "TRANSFER_FAILED");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ArchiveTest, UnpackedFilesAreOnDiskBeforeTheTargetTakesTheirFolder)
{
    // The trailing slash makes empty/ a folder entry.
    makeZip(m_home / "tree.zip", {{"a/b/c.txt", "deep"}, {"top.txt", "top"}, {"empty/", ""}});
    const struct
    {
        const char *failing; // the call that fails, or none
        int error;
        const char *code;
    } rows[] = {
        {"syncfs", EIO, "TRANSFER_FAILED"}, // a write-back error met since the folder was made
        {"syncfs", ENOSPC, "TRANSFER_FAILED"},
        {nullptr, 0, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.failing ? std::string(row.failing) + " " + std::strerror(row.error)
                                 : std::string("none"));
        fs::remove_all(m_home / "out");
        // Faults apply only under the canonical home; calls are recorded with paths relative to
        // it, as the out suffix of the rename shows.
        testsupport::SystemCallFaults faults(fs::canonical(m_home).string());
        // Only the next syncfs fails, with the given errno, and it is still recorded as a call.
        if (row.failing)
            faults.FailNext(row.failing, row.error);
        EXPECT_CODE(unzip("tree.zip", "out"), row.code);
        EXPECT_TRUE(leftovers().empty());
        const std::vector<std::string> calls = faults.Calls();
        const auto rename = std::find_if(calls.begin(), calls.end(),
            [](const std::string &c) { return c.starts_with("rename ") && c.ends_with(" out"); });
        const auto flush = std::find_if(calls.begin(), calls.end(),
            [](const std::string &c) { return c.starts_with("syncfs "); });
        // The flush must have been attempted in every row, including the ones where it fails.
        ASSERT_TRUE(flush != calls.end()) << "the file system was never flushed";
        if (row.failing) {
            // The message, and so *rename, is only evaluated when the expectation fails, which is
            // when a rename to out exists.
            EXPECT_TRUE(rename == calls.end()) << "the target's name was taken: " << *rename;
            EXPECT_FALSE(fs::exists(fs::symlink_status(m_home / "out")));
            continue;
        }
        EXPECT_EQ(readFile(m_home / "out" / "a" / "b" / "c.txt"), "deep");

        // The file system is flushed through the unpacked folder after every file is written
        // and closed, and only then does the folder take the target's name.
        // Positions in the list of calls; a call never made is past its end.
        ASSERT_TRUE(rename != calls.end()) << "the folder never took the target's name";
        const auto renamed = rename - calls.begin();
        // Strips the leading rename and space (7 chars) and the trailing space and out (4 chars):
        // rename T out leaves T, the temporary folder.
        const std::string temporary = rename->substr(7, rename->size() - 7 - 4);
        // Gives the index of that exact call on the temporary folder or a path inside it; a call
        // never made gives calls.size(), which fails any EXPECT_LT below.
        const auto at = [&](const std::string &call, const std::string &name) {
            return std::find(calls.begin(), calls.end(),
                       call + " " + temporary + (name.empty() ? "" : "/" + name))
                - calls.begin();
        };
        const auto flushed = at("syncfs", "");
        // The first syncfs is the one made through the temporary folder.
        EXPECT_EQ(flushed, flush - calls.begin());
        EXPECT_LT(flushed, renamed);
        for (const char *file : {"a/b/c.txt", "top.txt"}) {
            SCOPED_TRACE(file);
            // Each file is closed before the flush.
            EXPECT_LT(at("close", file), flushed);
        }
    }
}

} // namespace
} // namespace sessionfiles
