/*
 * Tests the single-request edit and the chunked edit through the session's request handling: a
 * matching digest replaces the file, while a stale digest, bad text, oversized content, wrong file
 * kinds and a busy slot are refused without touching the file. The fixture's helpers build "edit",
 * "edit-begin" and "write" requests and pass them to call. Most tests end by checking that
 * leftovers is empty, so no temporary stays beside the target.
 */
#include "internal/sessionfiles/test_support.h"

#include "internal/base/crypto.h"

#include <cctype>

namespace sessionfiles {
namespace {

using namespace testing;

// Upper-cases each byte, to send a digest in capital hex.
std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class TextEditTest : public SessionTest
{
protected:
    Response edit(const std::string &path, const std::string &expected, const std::string &data)
    {
        Request r = request("edit", path);
        r.expected = expected;
        r.data = data;
        return call(r);
    }
    Response beginEdit(const std::string &path, const std::string &expected, std::int64_t size)
    {
        Request r = request("edit-begin", path);
        r.expected = expected;
        r.size = size;
        return call(r);
    }
    Response write(std::int64_t offset, const std::string &data)
    {
        Request r = request("write");
        r.offset = offset;
        r.data = data;
        return call(r);
    }
};

// The first edit sends the digest in upper case and is accepted; the second reuses the old text's
// digest and conflicts; the third writes empty content.
TEST_F(TextEditTest, EditReplacesWhenTheDigestMatches)
{
    writeFile(m_home / "notes.txt", "old text");
    ASSERT_EQ(::chmod((m_home / "notes.txt").c_str(), 0604), 0);
    const std::string digest = base::Sha256Hex("old text");
    EXPECT_CODE(edit("notes.txt", upper(digest), "new \xc5\xbc text"), "");
    EXPECT_EQ(readFile(m_home / "notes.txt"), "new \xc5\xbc text");
    // 0604 is owner read and write plus others read; the replacement must keep exactly that.
    EXPECT_EQ(fs::status(m_home / "notes.txt").permissions(),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

    EXPECT_CODE(edit("notes.txt", digest, "stale"), "CONFLICT");
    EXPECT_CODE(edit("notes.txt", base::Sha256Hex("new \xc5\xbc text"), ""), "");
    EXPECT_EQ(readFile(m_home / "notes.txt"), "");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TextEditTest, EditRefusals)
{
    writeFile(m_home / "small.txt", "abc");
    writeFile(m_home / "big.txt", std::string(32769, 'b'));
    fs::create_directories(m_home / "dir");
    fs::create_symlink("small.txt", m_home / "link");
    const std::string good = base::Sha256Hex("abc");
    // Each case breaks one rule: a zero byte, text that is not valid UTF-8, 32769 bytes of data, a
    // 62- or 66-character digest, a non-hex pair, the root itself, a 32769-byte target, a folder,
    // a symlink, and a missing file, the only one giving NOT_FOUND.
    const struct
    {
        const char *path;
        std::string expected;
        std::string data;
        const char *code;
    } cases[] = {
        {"small.txt", good, std::string("a\0b", 3), "INVALID_REQUEST"},
        {"small.txt", good, "\xc3\x28", "INVALID_REQUEST"},
        {"small.txt", good, std::string(32769, 'x'), "INVALID_REQUEST"},
        {"small.txt", good.substr(2), "x", "INVALID_REQUEST"},
        {"small.txt", good + "00", "x", "INVALID_REQUEST"},
        {"small.txt", "zz" + good.substr(2), "x", "INVALID_REQUEST"},
        {".", good, "x", "INVALID_REQUEST"},
        {"big.txt", base::Sha256Hex(std::string(32769, 'b')), "x", "INVALID_REQUEST"},
        {"dir", good, "x", "INVALID_REQUEST"},
        {"link", good, "x", "INVALID_REQUEST"},
        {"missing.txt", good, "x", "NOT_FOUND"},
    };
    for (const auto &c : cases)
        EXPECT_CODE(edit(c.path, c.expected, c.data), c.code);
    // None of the refusals may have changed the file.
    EXPECT_EQ(readFile(m_home / "small.txt"), "abc");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TextEditTest, ChunkedEditAppearsOnlyWhenFinished)
{
    writeFile(m_home / "long.txt", "before");
    const std::string digest = base::Sha256Hex("before");
    // 40001 bytes is more than kMaxEdit, so the text must travel as a 32768-byte chunk and a
    // 7233-byte chunk.
    const std::string text = std::string(40000, 'l') + "\n";

    // beginEdit compares hex strings exactly, so the upper-case digest conflicts whatever the
    // size.
    EXPECT_CODE(beginEdit("long.txt", upper(digest), 1), "CONFLICT"); // lower case only here
    EXPECT_CODE(beginEdit("long.txt", digest, static_cast<std::int64_t>(text.size())), "");
    EXPECT_CODE(write(0, text.substr(0, 32768)), "");
    // After the first chunk only the temporary holds new text; the target still reads "before".
    EXPECT_EQ(readFile(m_home / "long.txt"), "before");
    EXPECT_CODE(write(32768, text.substr(32768)), "");
    EXPECT_CODE(call("finish"), "");
    EXPECT_EQ(readFile(m_home / "long.txt"), text);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TextEditTest, ChunkedEditFailuresLeaveTheFileAndEmptyTheSlot)
{
    writeFile(m_home / "t.txt", "base");
    const std::string digest = base::Sha256Hex("base");

    // Zero byte in the new text.
    ASSERT_TRUE(beginEdit("t.txt", digest, 3).ok);
    // write accepts the zero byte; only finish checks for plain text, and its refusal also removes
    // the temporary.
    EXPECT_CODE(write(0, std::string("a\0b", 3)), "");
    EXPECT_CODE(call("finish"), "TRANSFER_FAILED");
    EXPECT_EQ(readFile(m_home / "t.txt"), "base");
    EXPECT_TRUE(leftovers().empty());

    // Changed by another program before finish.
    ASSERT_TRUE(beginEdit("t.txt", digest, 3).ok);
    EXPECT_CODE(write(0, "new"), "");
    // Changing the target between begin and finish makes finishEdit's fresh digest differ from the
    // saved one.
    writeFile(m_home / "t.txt", "theirs");
    EXPECT_CODE(call("finish"), "CONFLICT");
    EXPECT_EQ(readFile(m_home / "t.txt"), "theirs");
    EXPECT_TRUE(leftovers().empty());

    // The slot is free again.
    EXPECT_CODE(beginEdit("t.txt", base::Sha256Hex("theirs"), 0), "");
    EXPECT_CODE(call("cancel"), "");
}

// Covers the bounds: a declared size of 1048577 or -1, the root path, a target over 1048576 bytes,
// a missing file, an open reader, and a target of exactly 1048576 bytes, which is accepted.
TEST_F(TextEditTest, ChunkedEditLimits)
{
    writeFile(m_home / "ok.txt", "x");
    writeFile(m_home / "huge.txt", std::string(1048577, 'h'));
    writeFile(m_home / "edge.txt", std::string(1048576, 'e'));
    const std::string digest = base::Sha256Hex("x");
    EXPECT_CODE(beginEdit("ok.txt", digest, 1048577), "TRANSFER_FAILED");
    EXPECT_CODE(beginEdit("ok.txt", digest, -1), "TRANSFER_FAILED");
    EXPECT_CODE(beginEdit(".", digest, 1), "TRANSFER_FAILED");
    EXPECT_CODE(
        beginEdit("huge.txt", base::Sha256Hex(std::string(1048577, 'h')), 1), "TRANSFER_FAILED");
    EXPECT_CODE(beginEdit("missing.txt", digest, 1), "NOT_FOUND");
    ASSERT_TRUE(call("read-open", "ok.txt").ok);
    // An open reader counts as a busy transfer, so edit-begin is refused until read-close.
    EXPECT_CODE(beginEdit("ok.txt", digest, 1), "TRANSFER_FAILED");
    call("read-close");
    EXPECT_CODE(beginEdit("edge.txt", base::Sha256Hex(std::string(1048576, 'e')), 1048576), "");
    // Cancel removes the temporary made by the successful begin.
    call("cancel");
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
} // namespace sessionfiles
