/*
 * Checks the uri-list parser on good and bad input. Checks that a missing DISPLAY makes every call
 * fail as unavailable. On a private X server, checks that two independent instances hand file
 * lists to each other, with the change counter moving only when a new owner appears.
 */
#include "internal/platform/file_clipboard.h"

#include "internal/platform/test_env.h"
#include "internal/platform/x11_test_support.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(FileClipboardTest, ParsesUriLists)
{
    // Covers a comment line, CRLF endings, a localhost host, a blank line, a last line without a
    // newline, and percent escapes that include a two-byte UTF-8 sequence.
    auto files = ParseUriList("# copied\r\nfile:///home/a/x%20y.txt\r\n"
                              "file://localhost/tmp/%C5%BC\r\n\r\nfile:///plain");
    ASSERT_TRUE(files) << files.error().describe();
    EXPECT_EQ(*files, (std::vector<std::string> {"/home/a/x y.txt", "/tmp/\xc5\xbc", "/plain"}));
    // In order: another scheme, a remote host, a truncated escape, non-hex digits, an encoded NUL,
    // and a bare path.
    for (const char *bad : {"http://example.com/x", "file://server/share/x", "file:///a%2",
             "file:///a%zz", "file:///a%00b", "/not/a/uri"}) {
        EXPECT_FALSE(ParseUriList(bad)) << bad;
    }
    EXPECT_TRUE(ParseUriList("")->empty());
}

TEST(FileClipboardTest, WithoutADisplayItSaysSo)
{
    ScopedEnv env;
    env.set("DISPLAY", std::nullopt);
    FileClipboard *clipboard = NewX11FileClipboardForTesting();
    EXPECT_FALSE(clipboard->available());
    EXPECT_EQ(clipboard->sequenceNumber(), 0u);
    auto read = clipboard->readFiles();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "clipboard unavailable");
    EXPECT_FALSE(clipboard->writeFiles({"/tmp/x"}));
}

// A private X server: two clipboards stand for two programs on one desktop.
TEST(FileClipboardTest, HandsFileListsBetweenPrograms)
{
    if (!PrivateXServer::available())
        GTEST_SKIP() << "no Xvfb";
    const PrivateXServer xserver;
    ASSERT_TRUE(xserver.up()) << "Xvfb did not start";

    FileClipboard *first = NewX11FileClipboardForTesting();
    FileClipboard *second = NewX11FileClipboardForTesting();
    EXPECT_TRUE(first->available());
    EXPECT_TRUE(second->readFiles()->empty()); // nobody owns the clipboard yet
    const std::uint32_t before = second->sequenceNumber();
    EXPECT_EQ(second->sequenceNumber(), before);

    // A space, non-ASCII bytes and a literal '%' exercise the encoding in writeFiles() and the
    // decoding in readFiles().
    const std::vector<std::string> files = {"/tmp/a b.txt", "/home/\xc5\xbc/c%d"};
    ASSERT_TRUE(first->writeFiles(files));
    auto read = second->readFiles();
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, files);
    const std::uint32_t after = second->sequenceNumber();
    EXPECT_NE(after, before);
    EXPECT_EQ(second->sequenceNumber(), after);

    // The second instance takes over, so the first now reads from another program's window.
    ASSERT_TRUE(second->writeFiles({"/srv/x"}));
    read = first->readFiles();
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, std::vector<std::string> {"/srv/x"});
    EXPECT_NE(second->sequenceNumber(), after);
}

} // namespace
} // namespace platform
