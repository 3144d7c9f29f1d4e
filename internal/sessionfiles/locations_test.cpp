/*
 * Drives a session through its request handler in a prepared home folder. It checks the locations
 * that hello reports, switching between them, and the mkdir, remove and move operations. It also
 * checks the user-dirs configuration parser on its own. Each case sets up files and links with
 * std::filesystem, then asserts on the error code or fields of the response to one call.
 */
#include "internal/sessionfiles/special_folders_linux.h"
#include "internal/sessionfiles/test_support.h"

namespace sessionfiles {
namespace {

using namespace testing;

class LocationsTest : public SessionTest
{
protected:
    // Flattens the reported locations to "id=name" strings so their whole order can be compared in
    // one assertion.
    std::vector<std::string> ids(const Response &hello)
    {
        std::vector<std::string> out;
        for (const Location &l : hello.locations)
            out.push_back(l.id + "=" + l.name);
        return out;
    }
};

// Pobrane is the configured download folder, so Downloads keeps its id and name but points there.
// The Desktop line names home itself, and the expected list keeps the plain Desktop folder. Of the
// four volumes, "/" and the missing "gone" do not appear, and e loses its trailing slash. The
// volume ids match their positions, 6 and 7, in the reported list.
TEST_F(LocationsTest, ListsRootHomeKnownFoldersAndVolumesInOrder)
{
    for (const char *word : {"Documents", "Pictures", "Desktop"})
        fs::create_directories(m_home / word);
    fs::create_directories(m_home / "Pobrane");
    writeFile(m_base / "config" / "user-dirs.dirs",
        "# written by the "
        "desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n");
    fs::create_directories(m_base / "d");
    fs::create_directories(m_base / "e");
    m_volumes.volumes
        = {"/", (m_base / "d").string(), (m_base / "gone").string(), (m_base / "e").string() + "/"};

    const Response r = call("hello");
    EXPECT_EQ(ids(r),
        (std::vector<std::string> {"root=/", "home=home", "Downloads=Downloads",
            "Documents=Documents", "Pictures=Pictures", "Desktop=Desktop",
            "volume-6=" + (m_base / "d").string(), "volume-7=" + (m_base / "e").string()}));
    // Selecting Downloads makes the configured Pobrane folder the root, as the next hello reports.
    EXPECT_CODE(call("location", "Downloads"), "");
    EXPECT_EQ(call("hello").root, (m_home / "Pobrane").string());
}

// The last of a repeated key wins, and an absolute path is kept. A relative path and a bare $HOME
// yield nothing. White space around the line is ignored and an escaped space is unescaped. Without
// a readable config file the special folder falls back to its name under home.
TEST(UserDirsTest, ReadsTheUsersFolderNames)
{
    const std::string text = "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                             "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                             "XDG_PICTURES_DIR=\"Pictures\"\n"
                             "  XDG_DESKTOP_DIR = \"$HOME/My\\ Desk\"  \n"
                             "XDG_MUSIC_DIR=\"$HOME\"\n"
                             "XDG_DOWNLOAD_DIR=\"$HOME/Later\"\n";
    EXPECT_EQ(userDirFromConfig(text, "XDG_DOWNLOAD_DIR", "/home/a"), "/home/a/Later");
    EXPECT_EQ(userDirFromConfig(text, "XDG_DOCUMENTS_DIR", "/home/a"), "/srv/docs");
    EXPECT_EQ(userDirFromConfig(text, "XDG_PICTURES_DIR", "/home/a"), std::nullopt);
    EXPECT_EQ(userDirFromConfig(text, "XDG_DESKTOP_DIR", "/home/a"), "/home/a/My Desk");
    EXPECT_EQ(userDirFromConfig(text, "XDG_MUSIC_DIR", "/home/a"), std::nullopt);
    EXPECT_EQ(specialLocation("/home/a", "/nonexistent-config", "Pictures"), "/home/a/Pictures");
}

TEST_F(LocationsTest, SwitchingLocations)
{
    fs::create_directories(m_home / "Documents");
    writeFile(m_home / "f", "x");
    // Location ids match with case, so Home is refused, as is an id no location has.
    EXPECT_CODE(call("location", "Home"), "INVALID_REQUEST");
    EXPECT_CODE(call("location", "volume-9"), "INVALID_REQUEST");

    const Response r = call("location", "Documents");
    EXPECT_CODE(r, "");
    EXPECT_EQ(r.path, ".");
    EXPECT_EQ(r.root, (m_home / "Documents").string());
    EXPECT_EQ(r.location, "Documents");
    EXPECT_EQ(r.platform, "linux");

    EXPECT_CODE(call("location", "home"), "");
    // An open read blocks a switch with TRANSFER_FAILED until read-close.
    ASSERT_TRUE(call("read-open", "f").ok);
    EXPECT_CODE(call("location", "Documents"), "TRANSFER_FAILED");
    call("read-close");

    // Once the Documents folder is gone, the switch fails with NOT_FOUND and the session stays on
    // home. There f is a file, so listing it is refused.
    fs::remove(m_home / "Documents");
    EXPECT_CODE(call("location", "Documents"), "NOT_FOUND");
    EXPECT_EQ(call("hello").location, "home"); // the old location stays
    EXPECT_CODE(call("list", "f"), "INVALID_REQUEST"); // still served from home
}

// An existing folder is no error, but a file or a link at the name is. A missing parent gives
// NOT_FOUND, and the location itself cannot be made. A path through a link to a folder inside home
// works, and new folders get owner-only permissions, 0700.
TEST_F(LocationsTest, MakeFolder)
{
    writeFile(m_home / "file", "");
    fs::create_directories(m_home / "dir");
    fs::create_directory_symlink("dir", m_home / "dirlink");
    const struct
    {
        const char *path;
        const char *code;
    } cases[] = {
        {"new", ""},
        {"dir", ""},
        {"file", "EXISTS"},
        {"dirlink", "EXISTS"},
        {"a/b", "NOT_FOUND"},
        {".", "INVALID_REQUEST"},
        {"dirlink/inner", ""},
    };
    for (const auto &c : cases)
        EXPECT_CODE(call("mkdir", c.path), c.code);
    EXPECT_TRUE(fs::is_directory(m_home / "dir" / "inner"));
    EXPECT_EQ(fs::status(m_home / "new").permissions(), fs::perms::owner_all);
}

// Removal takes whole trees, and links go without their targets. Missing paths, even under a
// missing parent, count as done, and the location itself is refused. The snapshot shows nothing
// outside changed.
TEST_F(LocationsTest, RemoveTakesTreesAndNeverFollowsLinks)
{
    fs::create_directories(m_home / "tree" / "deep" / "er");
    writeFile(m_home / "tree" / "deep" / "er" / "f", "x");
    fs::create_directory_symlink(m_outside, m_home / "tree" / "out");
    fs::create_symlink(m_outside / "secret.txt", m_home / "alink");
    const auto outside = snapshot(m_outside);

    EXPECT_CODE(call("remove", "tree"), "");
    EXPECT_CODE(call("remove", "alink"), "");
    EXPECT_CODE(call("remove", "missing"), "");
    EXPECT_CODE(call("remove", "missing/child"), "");
    EXPECT_CODE(call("remove", "."), "INVALID_REQUEST");
    EXPECT_TRUE(names(m_home).empty());
    EXPECT_EQ(snapshot(m_outside), outside);
}

TEST_F(LocationsTest, MoveNeverReplaces)
{
    writeFile(m_home / "a.txt", "a");
    writeFile(m_home / "b.txt", "b");
    fs::create_directories(m_home / "dir" / "sub");
    writeFile(m_home / "dir" / "sub" / "f", "f");
    fs::create_directories(m_home / "into");
    fs::create_symlink("a.txt", m_home / "link");

    // Builds a move request whose destination travels in the target field.
    const auto move = [&](const char *from, const char *to) {
        Request r = request("move", from);
        r.target = to;
        return call(r);
    };
    // The existing b.txt is never replaced, and both files keep their content.
    EXPECT_CODE(move("a.txt", "b.txt"), "EXISTS");
    EXPECT_EQ(readFile(m_home / "a.txt"), "a");
    EXPECT_EQ(readFile(m_home / "b.txt"), "b");
    EXPECT_CODE(move("a.txt", "a.txt"), "TRANSFER_FAILED");
    EXPECT_CODE(move("link", "link2"), "ACCESS_DENIED");
    EXPECT_CODE(move("a.txt", "."), "INVALID_REQUEST");
    EXPECT_CODE(move(".", "x"), "INVALID_REQUEST");
    EXPECT_CODE(move("missing", "x"), "NOT_FOUND");
    EXPECT_CODE(move("a.txt", "nowhere/a.txt"), "NOT_FOUND");
    EXPECT_CODE(move("dir", "dir/sub/dir"), "TRANSFER_FAILED"); // into itself
    EXPECT_CODE(move("a.txt", "A.TXT"), ""); // letter case alone: the file system decides
    EXPECT_CODE(move("dir", "into/dir"), "");
    EXPECT_EQ(readFile(m_home / "into" / "dir" / "sub" / "f"), "f");
}

} // namespace
} // namespace sessionfiles
