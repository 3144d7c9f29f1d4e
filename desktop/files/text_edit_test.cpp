/*
 * Tests the editor's size, decoding and encoding rules directly, then local and remote saves
 * against real files. EditTest builds on FilePeerTest. It uses the m_base folder for local files
 * and m_home for the remote side, with Drive running each coroutine to its result against m_clock
 * and m_peer keeping the requests the host received.
 */
#include "desktop/files/text_edit.h"

#include "desktop/files/files_test_support.h"
#include "desktop/files/local_files.h"
#include "desktop/shell/ui_text.h"
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace desktop::files {
namespace {

using namespace testing;
using sessionfiles::testing::readFile;
using sessionfiles::testing::writeFile;
namespace fs = std::filesystem;

TEST(EditTextTest, SizeEncodingAndText)
{
    // 32768 is the last size accepted; one byte more fails with the size text.
    EXPECT_TRUE(CheckEditSize(32768));
    auto big = CheckEditSize(32769);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Message(), text("Edytor obsługuje pliki UTF-8 do 32 KB."));

    // The UTF-8 byte-order mark stays as U+FEFF at the start of the text.
    auto bom = DecodeEditText("\xEF\xBB\xBFtekst");
    ASSERT_TRUE(bom);
    EXPECT_EQ(bom->at(0), QChar(0xFEFF));
    auto nul = DecodeEditText(std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().Message(), text("To nie jest plik tekstowy."));
    // Each of these byte sequences is malformed UTF-8 and must fail as InvalidData, not with the
    // text-file message.
    for (const char *bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF"}) {
        auto decoded = DecodeEditText(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_EQ(decoded.error().Kind(), FailureKind::InvalidData);
    }
    EXPECT_TRUE(EncodeEditText(QString(32768, QLatin1Char('x'))));
    // 16385 × 2 = 32770 bytes, two over the cap.
    auto tooLarge = EncodeEditText(QString(16385, QChar(0x0105))); // two bytes each
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().Message(), text("Plik jest za duży."));
}

class EditTest : public FilePeerTest
{
protected:
    // Lists leftover temporary files by the .halcyra- prefix that writeBeside uses.
    std::vector<std::string> temporaries(const fs::path &folder) const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(folder)) {
            if (e.path().filename().string().starts_with(".halcyra-"))
                out.push_back(e.path().string());
        }
        return out;
    }
};

TEST_F(EditTest, ALocalSaveIsAtomicKeepsTheModeAndRefusesAChangedFile)
{
    const fs::path file = m_base / "note.txt";
    writeFile(file, "first");
    ::chmod(file.c_str(), 0640);
    const QString path = QString::fromStdString(file.string());
    auto read = ReadLocalEdit(path);
    ASSERT_TRUE(read);
    ASSERT_TRUE(SaveLocalEdit(path, *read, "second"));
    EXPECT_EQ(readFile(file), "second");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Another program wrote meanwhile: its content stays.
    writeFile(file, "theirs");
    // The original passed here no longer matches the file, so the digest check refuses before
    // anything is written.
    auto changed = SaveLocalEdit(path, "second", "mine");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().Message(), text("Plik został zmieniony."));
    EXPECT_EQ(readFile(file), "theirs");

    // A save that cannot write its temporary file leaves the file whole.
    ::chmod(m_base.c_str(), 0500);
    auto denied = SaveLocalEdit(path, "theirs", "mine");
    ::chmod(m_base.c_str(), 0700);
    // Root ignores the folder's mode, so the failure is only expected for other users; the check
    // for leftover temporaries holds either way.
    if (::geteuid() != 0) {
        ASSERT_FALSE(denied);
        EXPECT_EQ(readFile(file), "theirs");
    }
    EXPECT_TRUE(temporaries(m_base).empty());
}

TEST_F(EditTest, RemoteReadAndSaveWithTheDigestOfWhatWasRead)
{
    writeFile(m_home / "r.txt", "remote text");
    auto read = Drive(ReadRemoteEdit(*m_channel, QStringLiteral("r.txt")), m_clock);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "remote text");
    // The read has closed its handle on the host before returning.
    EXPECT_EQ(m_peer->Ops().back(), "read-close");
    ASSERT_TRUE(Drive(SaveRemoteEdit(*m_channel, QStringLiteral("r.txt"), *read, "new"), m_clock));
    EXPECT_EQ(readFile(m_home / "r.txt"), "new");
    // The save request carries the digest of what was read, not of "new".
    EXPECT_EQ(m_peer->requests.back()["expected"], base::Sha256Hex("remote text"));

    // This save still sends the digest of "remote text", but the file now holds "new", so the host
    // answers CONFLICT and leaves the file as it is.
    auto conflict
        = Drive(SaveRemoteEdit(*m_channel, QStringLiteral("r.txt"), *read, "again"), m_clock);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().Message(), "CONFLICT");
    EXPECT_EQ(readFile(m_home / "r.txt"), "new");
}

} // namespace
} // namespace desktop::files
