/*
 * Exercises a session's hello, its handling of unknown operations and of Close, and folder
 * listing, through the SessionTest fixture, which opens a session over a temporary home folder on
 * the first call. Each test builds files below m_home with std::filesystem, sends requests through
 * call, and checks the response's code with EXPECT_CODE and then its fields. The listing tests
 * page through a folder with listAll, which feeds each page's next back as the following request's
 * offset, and they check that no entry is repeated or dropped across the pages.
 */
#include "internal/sessionfiles/test_support.h"

#include <set>

namespace sessionfiles {
namespace {

using namespace testing;

class HelloAndListTest : public SessionTest
{
};

TEST_F(HelloAndListTest, HelloDescribesTheSession)
{
    fs::create_directories(m_home / "Documents");
    fs::create_directories(m_home / "real-downloads");
    // Downloads is a link to a folder, and hello still reports it below as the downloads path.
    fs::create_directory_symlink("real-downloads", m_home / "Downloads");

    const Response r = call("hello");
    EXPECT_CODE(r, "");
    EXPECT_EQ(r.platform, "linux");
    EXPECT_EQ(r.features,
        (std::vector<std::string> {"directories-v2", "text-edit-v1", "text-edit-v2", "locations-v1",
            "move-v1", "zip-v1", "overwrite-v1", "clipboard-files-v1"}));
    std::vector<std::string> ids;
    for (const Location &l : r.locations)
        ids.push_back(l.id);
    // The root location comes first and home second, then the known folders that exist; Pictures
    // and Desktop, whose folders were not made, are not listed.
    EXPECT_EQ(ids, (std::vector<std::string> {"root", "home", "Downloads", "Documents"}));
    EXPECT_EQ(r.locations[1].name, "home");
    EXPECT_EQ(r.root, m_home.string());
    EXPECT_EQ(r.location, "home");
    EXPECT_EQ(r.path, "Downloads"); // a link to a folder counts
    // 32768 is 32 KiB and 2147483648 is 2^31 bytes.
    EXPECT_EQ(r.chunk, 32768);
    EXPECT_EQ(r.size, 2147483648);
}

TEST_F(HelloAndListTest, HelloWithoutDownloadsOrClipboard)
{
    m_clipboard.setAvailable(false);
    // A plain file named Downloads is not a folder, so hello reports "." as its path.
    writeFile(m_home / "Downloads", "a file, not a folder");
    const Response r = call("hello");
    EXPECT_EQ(r.path, ".");
    // One feature fewer than the eight above once the clipboard is unavailable, and clipboard
    // requests are then answered UNSUPPORTED.
    EXPECT_EQ(r.features.size(), 7u);
    EXPECT_CODE(call("clipboard-version"), "UNSUPPORTED");
}

TEST_F(HelloAndListTest, SecondHelloReportsTheCurrentLocation)
{
    fs::create_directories(m_home / "Pictures");
    call("hello");
    // After switching to Pictures, a second hello reports that location, with root set to its
    // folder rather than home.
    EXPECT_CODE(call("location", "Pictures"), "");
    const Response r = call("hello");
    EXPECT_EQ(r.location, "Pictures");
    EXPECT_EQ(r.root, (m_home / "Pictures").string());
}

TEST_F(HelloAndListTest, UnknownOperationAndClosedSession)
{
    // Operation names are matched exactly: "Hello" is unknown.
    EXPECT_CODE(call("Hello"), "INVALID_REQUEST");
    EXPECT_CODE(call("clipboard-paste"), "INVALID_REQUEST");

    Request begin = request("begin", "up.bin");
    begin.size = 10;
    EXPECT_CODE(call(begin), "");
    // begin makes exactly one temporary file below home, and Close must remove it.
    ASSERT_EQ(leftovers().size(), 1u);
    session().Close();
    EXPECT_TRUE(leftovers().empty());
    session().Close(); // again: nothing
    // After Close every operation, even an unknown one, is answered UNAVAILABLE rather than
    // INVALID_REQUEST.
    for (const char *op : {"hello", "list", "cancel", "nonsense"})
        EXPECT_CODE(call(op, "."), "UNAVAILABLE");
}

TEST_F(HelloAndListTest, NewFailsWithoutAProfileFolder)
{
    // The profile path names a folder below m_base that was never made, so New must return an
    // error.
    m_users.setCurrentUser(platform::UserAccount {1000, 1000, {}, "x", (m_base / "gone").string()});
    auto s = New(m_services);
    EXPECT_FALSE(s);
}

// Starts at offset 0 and then uses each truncated page's next, stopping at the first page that is
// not truncated; the cap of 100 pages keeps a listing that never ends from looping forever.
std::vector<Response> listAll(const std::function<Response(std::int64_t)> &page)
{
    std::vector<Response> pages;
    std::int64_t offset = 0;
    for (int i = 0; i < 100; ++i) {
        pages.push_back(page(offset));
        if (!pages.back().truncated)
            break;
        offset = pages.back().next;
    }
    return pages;
}

TEST_F(HelloAndListTest, ListPagesThroughAFolder)
{
    fs::create_directories(m_home / "many");
    for (int i = 0; i < 1200; ++i)
        writeFile(m_home / "many" / ("f" + std::to_string(i)), "x");
    const auto pages = listAll([&](std::int64_t offset) {
        Request r = request("list", "many");
        r.offset = offset;
        return call(r);
    });
    // 1200 files with short names and one byte each come out as 500 + 500 + 200, so here the entry
    // count limits a page before the byte budget does.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].entries.size(), 500u);
    EXPECT_TRUE(pages[0].truncated);
    EXPECT_EQ(pages[0].next, 500);
    EXPECT_EQ(pages[1].next, 1000);
    EXPECT_EQ(pages[2].entries.size(), 200u);
    EXPECT_FALSE(pages[2].truncated);
    EXPECT_EQ(pages[2].next, 0);
    EXPECT_EQ(pages[2].path, "many");
    std::set<std::string> seen;
    for (const auto &p : pages) {
        for (const auto &e : p.entries) {
            EXPECT_FALSE(e.directory);
            EXPECT_EQ(e.size, 1);
            seen.insert(e.name);
        }
    }
    EXPECT_EQ(seen.size(), 1200u);

    // Any page on its own, not only the one after the last: the same entries again.
    Request again = request("list", "many");
    again.offset = 500;
    // A new request at offset 500, made after the whole listing, must give the same names as the
    // second page; they are compared as sets because their order is not checked.
    const Response middle = call(again);
    std::set<std::string> first, second;
    for (const auto &e : middle.entries)
        first.insert(e.name);
    for (const auto &e : pages[1].entries)
        second.insert(e.name);
    EXPECT_EQ(first, second);
    EXPECT_EQ(middle.next, 1000);
}

TEST_F(HelloAndListTest, ListStopsBeforeTheEntryThatPassesTheByteBudget)
{
    fs::create_directories(m_home / "long");
    std::set<std::string> all;
    for (int i = 0; i < 400; ++i) {
        // Each name is its number followed by 240 'n's, about 243 bytes, so 400 of them come to
        // roughly 97000 bytes, more than one 60000-byte page.
        std::string name = std::to_string(i) + std::string(240, 'n');
        writeFile(m_home / "long" / name, "");
        all.insert(name);
    }
    const auto pages = listAll([&](std::int64_t offset) {
        Request r = request("list", "long");
        r.offset = offset;
        return call(r);
    });
    ASSERT_GE(pages.size(), 2u);
    const Response &first = pages[0];
    EXPECT_TRUE(first.truncated);
    EXPECT_EQ(first.next, static_cast<std::int64_t>(first.entries.size()));
    std::size_t total = 0;
    for (const Entry &e : first.entries) {
        std::string encoded;
        AppendEntry(encoded, e);
        // An entry counts as its encoded size plus one byte, the measure this test applies to the
        // page's budget.
        total += encoded.size() + 1;
    }
    EXPECT_LE(total, 60000u);
    // The 240 + 60 bytes of slack bound one more entry's size, so the page must have stopped only
    // because the next entry would have gone past 60000.
    EXPECT_GT(total + 240 + 60, 60000u); // one more would not have fitted
    std::set<std::string> seen;
    for (const auto &p : pages)
        for (const auto &e : p.entries)
            EXPECT_TRUE(seen.insert(e.name).second) << e.name;
    EXPECT_EQ(seen, all);
}

TEST_F(HelloAndListTest, ListLeavesOutWhatItMayNotShowButCountsIt)
{
    const fs::path dir = m_home / "mixed";
    fs::create_directories(dir / "sub");
    std::set<std::string> shown {"sub", ".hidden"};
    writeFile(dir / ".hidden", "h");
    for (int i = 0; i < 600; ++i) {
        writeFile(dir / ("f" + std::to_string(i)), "");
        shown.insert("f" + std::to_string(i));
    }
    // The temporary-prefixed file, both links, the name with a control byte, con.txt and the FIFO
    // are not in shown, so the listing must leave each of them out.
    writeFile(dir / ".halcyra-transfer-0123456789abcdef0123456789abcdef", "partial");
    fs::create_symlink("f1", dir / "link");
    fs::create_symlink(m_outside, dir / "outlink");
    writeFile(dir / "bad\x01name", "");
    writeFile(dir / "con.txt", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A file with a second name is listed like any file.
    ASSERT_EQ(::link((m_outside / "secret.txt").c_str(), (dir / "hardlink").c_str()), 0);
    shown.insert("hardlink");

    const auto pages = listAll([&](std::int64_t offset) {
        Request r = request("list", "mixed");
        r.offset = offset;
        return call(r);
    });
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].next, 500);
    std::set<std::string> seen;
    for (const auto &p : pages) {
        for (const auto &e : p.entries) {
            seen.insert(e.name);
            EXPECT_EQ(e.hidden, e.name == ".hidden") << e.name;
            EXPECT_EQ(e.directory, e.name == "sub") << e.name;
        }
    }
    EXPECT_EQ(seen, shown);
}

TEST_F(HelloAndListTest, ListChecksItsRequest)
{
    fs::create_directories(m_home / "d");
    writeFile(m_home / "d" / "a", "");
    writeFile(m_home / "file", "");
    // Offsets from 0 to 100000 are accepted; an offset outside that range, a plain file or an
    // empty path gives INVALID_REQUEST, and a missing path gives NOT_FOUND.
    const struct
    {
        std::string path;
        std::int64_t offset;
        const char *code;
    } cases[] = {
        {"d", 100000, ""},
        {"d", 100001, "INVALID_REQUEST"},
        {"d", -1, "INVALID_REQUEST"},
        {"file", 0, "INVALID_REQUEST"},
        {"missing", 0, "NOT_FOUND"},
        {"", 0, "INVALID_REQUEST"},
        {".", 0, ""},
    };
    for (const auto &c : cases) {
        Request r = request("list", c.path);
        r.offset = c.offset;
        EXPECT_CODE(call(r), c.code);
    }
    Request beyond = request("list", "d");
    beyond.offset = 5;
    const Response r = call(beyond);
    EXPECT_CODE(r, "");
    // An offset past the folder's end (5, with one entry) is not an error: the answer is empty,
    // with no path.
    EXPECT_TRUE(r.path.empty());
    EXPECT_TRUE(r.entries.empty());
}

} // namespace
} // namespace sessionfiles
