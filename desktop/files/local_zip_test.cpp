/*
 * Tests CreateLocalZip and ExtractLocalZip on real folders under the test's root. A packed tree
 * must pass the unzip tool's check and unpack unchanged. Packing must refuse too many items, too
 * deep a tree, links and more than 512 MiB in all, and extraction must refuse hand-made hostile
 * archives. makeZip builds those archives with minizip, writing raw deflate data whose declared
 * size and CRC can disagree with the content. After every refusal, others() checks that nothing
 * but the expected names is left in the root folder.
 */
#include "desktop/files/local_zip.h"

#include "desktop/files/local_files.h"
#include "desktop/shell/ui_text.h"

#include "desktop/files/files_test_support.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <minizip/zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace desktop::files {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using sessionfiles::testing::rawDeflate;
using sessionfiles::testing::readFile;

// One entry of a hand-made archive; a declared size makes it raw, with that size and the
// content's CRC written as they are told.
struct ZipItem
{
    std::string name;
    std::string content;
    // When set, the entry is written raw and its size field carries this number, whatever the
    // content's real length.
    std::optional<std::uint64_t> declared;
    // The Unix mode sits in the upper 16 bits of the external attributes: the default is a regular
    // file with 0644, and S_IFLNK makes the entry a symbolic link.
    uLong external = (S_IFREG | 0644u) << 16;
    // Used only for raw entries; it replaces the CRC computed from the content.
    std::optional<uLong> crc;
};

// Writes the items in order into a new archive at path. An ASSERT failure returns from this helper
// only, so the calling test goes on.
void makeZip(const fs::path &path, const std::vector<ZipItem> &items)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const ZipItem &item : items) {
        zip_fileinfo info {};
        info.external_fa = item.external;
        const bool raw = item.declared.has_value();
        // The argument after the level is minizip's raw flag: with 1, the written bytes are taken
        // as already deflated, and the size and CRC come from the close call. Version made by (3
        // << 8) | 20 marks the entry as Unix, so external_fa is read as a mode.
        ASSERT_EQ(zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0,
                      nullptr, Z_DEFLATED, 1, raw ? 1 : 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                      nullptr, 0, (3 << 8) | 20, 0, 0),
            ZIP_OK);
        // Raw entries get their content deflated at level 1 by the test helper; the others are
        // compressed by minizip.
        const std::string data = raw ? rawDeflate(item.content, 1) : item.content;
        ASSERT_EQ(
            zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
        if (raw) {
            // By default the CRC is the true CRC32 of the content, so only the declared size is
            // false unless crc is also given.
            const uLong crc
                = item.crc.value_or(crc32(0, reinterpret_cast<const Bytef *>(item.content.data()),
                    static_cast<uInt>(item.content.size())));
            ASSERT_EQ(zipCloseFileInZipRaw64(zip, *item.declared, crc), ZIP_OK);
        } else {
            ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
        }
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

class LocalZipTest : public TempFolderTest
{
protected:
    // Everything in the root folder but the given names.
    std::vector<std::string> others(std::initializer_list<std::string> known) const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(m_root)) {
            const std::string name = e.path().filename().string();
            // Any name not in the list counts as left over, so an empty result means the operation
            // left nothing else in the root folder.
            if (std::find(known.begin(), known.end(), name) == known.end())
                out.push_back(name);
        }
        return out;
    }
};

TEST_F(LocalZipTest, PackedTreesUnpackAsTheyWereAndUnzipAcceptsThem)
{
    // The 100000-byte file crosses many deflate blocks, the second name is non-ASCII UTF-8, the
    // empty folder needs an entry of its own, and top.bin holds a NUL byte.
    put(m_root / "src" / "A" / "B" / "c.txt", std::string(100000, 'c'));
    put(m_root / "src" / "A" / "zażółć.txt", "ünïcode");
    fs::create_directories(m_root / "src" / "A" / "empty");
    put(m_root / "src" / "top.bin", std::string("\0\1\2", 3));
    const fs::path archive = m_root / "out.zip";
    auto packed = CreateLocalZip(
        q(m_root / "src"), {QStringLiteral("A"), QStringLiteral("top.bin")}, q(archive));
    ASSERT_TRUE(packed) << packed.error().Message();
    struct stat st
    {
    };
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // The archive must get the usual new-file mode: 0666 with the process umask taken away.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~CurrentUmask());

    QProcess unzip;
    // unzip -t checks every entry's CRC, so exit code 0 shows another tool reads the archive.
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-t"), QStringLiteral("-q"), q(archive)});
    ASSERT_TRUE(unzip.waitForFinished(30000));
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAll().toStdString();

    auto unpacked = ExtractLocalZip(q(archive), q(m_root / "back"));
    ASSERT_TRUE(unpacked) << unpacked.error().Message();
    EXPECT_EQ(readFile(m_root / "back" / "A" / "B" / "c.txt"), std::string(100000, 'c'));
    EXPECT_EQ(readFile(m_root / "back" / "A" / "zażółć.txt"), "ünïcode");
    EXPECT_TRUE(fs::is_directory(m_root / "back" / "A" / "empty"));
    EXPECT_EQ(readFile(m_root / "back" / "top.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(others({"src", "out.zip", "back"}), std::vector<std::string> {});

    // A second extraction into the now existing folder fails with EXISTS instead of merging into
    // it.
    auto again = ExtractLocalZip(q(archive), q(m_root / "back"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "EXISTS");
}

TEST_F(LocalZipTest, PackingLimitsAndLinksLeaveNoArchive)
{
    const fs::path wide = m_root / "src" / "wide";
    fs::create_directories(wide);
    // 9999 empty files still pack. After one-more is added, the same folder is refused in the loop
    // below.
    for (int i = 0; i < 9999; ++i)
        put(wide / ("f" + std::to_string(i)), "");
    ASSERT_TRUE(CreateLocalZip(q(m_root / "src"), {QStringLiteral("wide")}, q(m_root / "ok.zip")));
    put(wide / "one-more", "");
    fs::path deep = m_root / "src" / "deep";
    // 65 nested folders named d are refused with the same message as the wide folder.
    for (int i = 0; i < 65; ++i)
        deep /= "d";
    fs::create_directories(deep);
    put(m_root / "src" / "linked" / "a.txt", "a");
    // The link points back at the root, and packing must refuse it instead of following it.
    fs::create_symlink(m_root, m_root / "src" / "linked" / "link");

    struct Case
    {
        const char *name;
        const char *message;
    };
    const Case cases[] = {
        {"wide", "Zbyt wiele elementów."},
        {"deep", "Zbyt wiele elementów."},
        {"linked", "Dowiązania nie są pakowane."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto result
            = CreateLocalZip(q(m_root / "src"), {QString::fromUtf8(c.name)}, q(m_root / "x.zip"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().Message(), text(c.message));
        // Each refusal must leave no x.zip behind, not even a partial one.
        EXPECT_EQ(others({"src", "ok.zip"}), std::vector<std::string> {});
    }
    // ok.zip already exists and linked holds a link, so this call must fail; the test does not
    // check which check refuses it.
    auto exists
        = CreateLocalZip(q(m_root / "src"), {QStringLiteral("linked")}, q(m_root / "ok.zip"));
    EXPECT_FALSE(exists);
}

TEST_F(LocalZipTest, HostileArchivesAreRefusedBeforeAnythingIsWritten)
{
    // Two entries declaring 300 MiB each make 600 MiB in total, past the 512 MiB limit.
    const std::uint64_t mib300 = 300ull << 20;
    struct Case
    {
        const char *name;
        std::vector<ZipItem> items;
        const char *message;
    };
    std::vector<ZipItem> many;
    for (int i = 0; i < 10001; ++i)
        many.push_back({"f" + std::to_string(i), ""});
    // Each bad archive breaks one rule. The cases are: a name with "..", "./", a backslash, a
    // leading "/" or a drive; a symbolic link entry; declared sizes over the total; content longer
    // (100000 bytes for 10) or shorter (5 bytes for 100) than declared; a CRC of 1234 for
    // "content" with its true size of 7; 10001 entries; and a repeated name.
    const Case cases[] = {
        {"parent", {{"ok.txt", "1"}, {"../x", "x"}}, "Nieprawidłowe archiwum."},
        {"dot", {{"./x", "x"}}, "Nieprawidłowe archiwum."},
        {"backslash", {{"a\\b", "x"}}, "Nieprawidłowe archiwum."},
        {"rooted", {{"/x", "x"}}, "Nieprawidłowe archiwum."},
        {"drive", {{"C:x", "x"}}, "Nieprawidłowe archiwum."},
        {"link", {{"l", "/etc/passwd", std::nullopt, (S_IFLNK | 0777u) << 16}},
            "Nieprawidłowe archiwum."},
        {"declared over 512 MiB", {{"a", "a", mib300}, {"b", "b", mib300}},
            "Nieprawidłowe archiwum."},
        {"inflates past its size", {{"bomb", std::string(100000, 'z'), 10}},
            "Nieprawidłowe archiwum."},
        {"stream ends early", {{"short", "short", 100}}, "Nieprawidłowe archiwum."},
        {"wrong CRC", {{"crc", "content", 7, (S_IFREG | 0644u) << 16, 1234}},
            "Nieprawidłowe archiwum."},
        {"10001 entries", many, "Zbyt wiele elementów."},
        {"duplicate", {{"a.txt", "1"}, {"a.txt", "2"}}, strerror(EEXIST)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = m_root / "in.zip";
        // makeZip opens with APPEND_STATUS_CREATE, so the previous case's archive is removed
        // first.
        fs::remove(archive);
        makeZip(archive, c.items);
        auto result = ExtractLocalZip(q(archive), q(m_root / "out"));
        ASSERT_FALSE(result);
        // Only the duplicate case expects the system's EEXIST text as it is. Every other message
        // goes through text() first.
        const std::string expected
            = std::string(c.message) == strerror(EEXIST) ? c.message : text(c.message);
        EXPECT_EQ(result.error().Message(), expected);
        // Only in.zip may remain, so out must not exist. This holds even for "parent" and
        // "duplicate", whose first entry is valid on its own.
        EXPECT_EQ(others({"in.zip"}), std::vector<std::string> {});
    }
}

TEST_F(LocalZipTest, AFileEntryWithoutItsFolderEntryUnpacksIntoThatFolder)
{
    // The archive holds a/b.txt but no entry for the folder a.
    makeZip(m_root / "in.zip", {{"a/b.txt", "b"}});
    ASSERT_TRUE(ExtractLocalZip(q(m_root / "in.zip"), q(m_root / "out")));
    EXPECT_EQ(readFile(m_root / "out" / "a" / "b.txt"), "b");
    struct stat st
    {
    };
    ASSERT_EQ(::stat((m_root / "out").c_str(), &st), 0);
    // The destination folder gets 0777 with the umask taken away.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~CurrentUmask());
}

// Sparse files: 512 MiB of content in all is the limit, one byte more is refused.
TEST_F(LocalZipTest, PackingExactlyHalfAGigabyteAndNotOneByteMore)
{
    for (const char *name : {"big1", "big2"}) {
        const fs::path path = m_root / "src" / name;
        put(path, "");
        // resize_file leaves the files sparse, so two of 256 MiB make exactly 512 MiB without
        // using the disk space.
        fs::resize_file(path, 256ull << 20);
    }
    put(m_root / "src" / "one", "1");
    auto exact = CreateLocalZip(q(m_root / "src"), {QStringLiteral("big1"), QStringLiteral("big2")},
        q(m_root / "exact.zip"));
    ASSERT_TRUE(exact) << exact.error().Message();
    // Adding the one-byte file makes 512 MiB plus one byte, and the whole request is refused.
    auto over = CreateLocalZip(q(m_root / "src"),
        {QStringLiteral("one"), QStringLiteral("big1"), QStringLiteral("big2")},
        q(m_root / "over.zip"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(), text("Archiwum jest za duże."));
    // The refused pack must leave no over.zip behind, not even a partial one.
    EXPECT_EQ(others({"src", "exact.zip"}), std::vector<std::string> {});
}

} // namespace
} // namespace desktop::files
