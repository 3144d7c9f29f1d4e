#include "internal/sessionfiles/test_support.h"

#include <dirent.h>

#include <set>

namespace sessionfiles {
namespace {

using namespace testing;

class ListPagingTest : public SessionTest
{
protected:
    // The folder's names in the order the system gives them, as a fresh listing reads them.
    static std::vector<std::string> readOrder(const fs::path &folder)
    {
        std::vector<std::string> out;
        DIR *dir = ::opendir(folder.c_str());
        if (!dir)
            return out;
        while (const dirent *e = ::readdir(dir)) {
            const std::string_view name(e->d_name);
            if (name != "." && name != "..")
                out.emplace_back(name);
        }
        ::closedir(dir);
        return out;
    }

    static std::size_t openDescriptors()
    {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
    }

    Response page(const std::string &path, std::int64_t offset)
    {
        Request r = request("list", path);
        r.offset = offset;
        return call(r);
    }
};

// The page after the last goes on from the kept stream; what changed meanwhile is seen as it is
// now: an entry removed or replaced by a link is never listed (also the one already read past
// the previous page), every entry left alone is listed exactly once, and none twice.
TEST_F(ListPagingTest, PagesOfAFolderThatChangesBetweenThem)
{
    const fs::path dir = m_home / "busy";
    fs::create_directories(dir);
    for (int i = 0; i < 1200; ++i)
        writeFile(dir / ("f" + std::to_string(i)), "x");
    const std::vector<std::string> order = readOrder(dir);
    ASSERT_EQ(order.size(), 1200u);

    const Response first = page("busy", 0);
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(first.truncated);
    ASSERT_EQ(first.next, 500);
    std::multiset<std::string> listed;
    for (const Entry &e : first.entries)
        listed.insert(e.name);
    EXPECT_EQ(listed, std::multiset<std::string>(order.begin(), order.begin() + 500));

    // order[500] was read with the first page but not sent; order[501] is a file that becomes a
    // link out of the location.
    std::set<std::string> removed {order[500], order[700], order[1199]};
    for (const std::string &name : removed)
        fs::remove(dir / name);
    fs::remove(dir / order[501]);
    fs::create_symlink(m_outside / "secret.txt", dir / order[501]);
    std::set<std::string> added;
    for (int i = 0; i < 300; ++i) {
        added.insert("new" + std::to_string(i));
        writeFile(dir / ("new" + std::to_string(i)), "y");
    }

    std::int64_t offset = first.next;
    for (int pages = 0; pages < 10; ++pages) {
        const Response next = page("busy", offset);
        ASSERT_TRUE(next.ok) << next.error;
        for (const Entry &e : next.entries) {
            listed.insert(e.name);
            EXPECT_FALSE(e.directory) << e.name;
            EXPECT_EQ(e.size, 1) << e.name;
        }
        if (!next.truncated)
            break;
        EXPECT_GT(next.next, offset);
        offset = next.next;
    }
    for (const std::string &name : order) {
        const bool gone = removed.contains(name) || name == order[501];
        EXPECT_EQ(listed.count(name), gone ? 0u : 1u) << name;
    }
    for (const std::string &name : added)
        EXPECT_LE(listed.count(name), 1u) << name;
    for (const std::string &name : listed)
        EXPECT_TRUE(added.contains(name) || std::count(order.begin(), order.end(), name)) << name;
}

// The stream kept for the next page is one open folder, closed as soon as the controller lists
// anything else and when the session ends.
TEST_F(ListPagingTest, TheKeptFolderIsClosedWhenTheControllerMovesOnOrTheSessionEnds)
{
    fs::create_directories(m_home / "many");
    for (int i = 0; i < 1200; ++i)
        writeFile(m_home / "many" / ("f" + std::to_string(i)), "");
    fs::create_directories(m_home / "few");
    writeFile(m_home / "few" / "one", "");
    session();
    const std::size_t before = openDescriptors();

    const Response first = page("many", 0);
    ASSERT_TRUE(first.truncated);
    EXPECT_EQ(openDescriptors(), before + 1);
    const Response second = page("many", first.next);
    ASSERT_TRUE(second.truncated);
    EXPECT_EQ(openDescriptors(), before + 1); // the same one, gone on with

    EXPECT_TRUE(page("few", 0).ok);
    EXPECT_EQ(openDescriptors(), before);

    ASSERT_TRUE(page("many", 0).truncated);
    const Response elsewhere = page("many", 100); // not where the last page stopped
    ASSERT_TRUE(elsewhere.truncated);
    EXPECT_EQ(elsewhere.next, 600);
    EXPECT_EQ(openDescriptors(), before + 1);

    session().Close();
    EXPECT_EQ(openDescriptors(), before - 1); // the location's folder went too
}

// Entries written ahead by the listing go on the wire with the same bytes as entries written
// by the response itself, escapes included; changed entries are written from the entries.
TEST_F(ListPagingTest, EntriesWrittenAheadGiveTheSameBytes)
{
    const fs::path dir = m_home / "names";
    fs::create_directories(dir / "sub<dir>");
    for (const char *name :
        {"a<b>&c.txt", "quote\"d", "caf\xc3\xa9", "line\xe2\x80\xa8sep", ".hidden", "plain"})
        writeFile(dir / name, "12345");
    fs::create_directories(m_home / "long");
    for (int i = 0; i < 400; ++i)
        writeFile(m_home / "long" / (std::to_string(i) + std::string(240, '&')), "");

    for (const std::string path : {"names", "long"}) {
        Response listed = page(path, 0);
        ASSERT_TRUE(listed.ok) << path;
        ASSERT_FALSE(listed.entries.empty()) << path;
        Response plain = listed;
        plain.encodedEntries = {};
        EXPECT_EQ(EncodeResponse(listed), EncodeResponse(plain)) << path;

        listed.entries.pop_back();
        plain.entries.pop_back();
        EXPECT_EQ(EncodeResponse(listed), EncodeResponse(plain)) << path;
        auto decoded = DecodeResponse(EncodeResponse(listed));
        ASSERT_TRUE(decoded) << path;
        EXPECT_EQ(decoded->entries.size(), plain.entries.size()) << path;
    }
}

} // namespace
} // namespace sessionfiles
