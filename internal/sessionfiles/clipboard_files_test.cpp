/*
 * Tests the clipboard side of the session: host clipboard file paths are turned into paths inside
 * a location, and uploaded files are put on the host clipboard. The fixture's fake clipboard
 * (m_clipboard) stands in for the host clipboard and is driven directly. Requests go through the
 * session's call(). The tests stage an upload folder with clipboard-stage, upload into it with
 * begin/write/finish, and then publish with clipboard-set. Only paths under the most recently
 * staged folder can be published.
 */
#include "internal/sessionfiles/test_support.h"

namespace sessionfiles {
namespace {

using namespace testing;

class ClipboardFilesTest : public SessionTest
{
protected:
    // Sends clipboard-list. The offset carries the clipboard sequence number the controller last
    // saw, so an unchanged clipboard can be answered without a list.
    Response list(std::int64_t offset)
    {
        Request r = request("clipboard-list");
        r.offset = offset;
        return call(r);
    }
    // Sends clipboard-set with paths relative to the current location, in the form the staging
    // response gives them.
    Response set(std::vector<std::string> paths)
    {
        Request r = request("clipboard-set");
        r.paths = std::move(paths);
        return call(r);
    }
};

TEST_F(ClipboardFilesTest, ListsHostFilesAsPathsInsideLocations)
{
    fs::create_directories(m_home / "Downloads" / "inner");
    writeFile(m_home / "Downloads" / "a.txt", "aaa");
    writeFile(m_home / "top.txt", "t");
    // The folder is given with a trailing slash, and its listed path must still come out as
    // "Downloads/inner" with no slash.
    m_clipboard.setFiles({(m_home / "Downloads" / "a.txt").string(),
        (m_home / "Downloads" / "inner").string() + "/", (m_home / "top.txt").string()});

    const Response version = call("clipboard-version");
    EXPECT_CODE(version, "");
    // The version answer returns the clipboard's own sequence number in next, and the controller
    // passes it back as the list offset.
    EXPECT_EQ(version.next, m_clipboard.sequenceNumber());

    const Response r = list(0);
    EXPECT_CODE(r, "");
    ASSERT_EQ(r.clipboard.size(), 3u);
    // Home wins over the Downloads location and over root.
    EXPECT_EQ(r.clipboard[0].location, "home");
    EXPECT_EQ(r.clipboard[0].path, "Downloads/a.txt");
    EXPECT_EQ(r.clipboard[0].name, "a.txt");
    EXPECT_EQ(r.clipboard[0].size, 3);
    EXPECT_FALSE(r.clipboard[0].directory);
    EXPECT_EQ(r.clipboard[1].path, "Downloads/inner");
    EXPECT_TRUE(r.clipboard[1].directory);
    EXPECT_EQ(r.clipboard[2].path, "top.txt");

    // Nothing changed since then: no list.
    const Response same = list(static_cast<std::int64_t>(version.next) + (std::int64_t(5) << 32));
    EXPECT_CODE(same, "");
    EXPECT_TRUE(same.clipboard.empty());
}

TEST_F(ClipboardFilesTest, FilesOutsideEveryLocationOrBehindLinksAreRefused)
{
    fs::create_directories(m_home / "d");
    // A link inside home that leads to the folder outside, so a clipboard path through it ends
    // outside every location.
    fs::create_directory_symlink(m_outside, m_home / "d" / "out");
    writeFile(m_home / "fine.txt", "f");
    const struct
    {
        std::vector<std::string> files;
        const char *code;
    } cases[] = {
        {{(m_home / "fine.txt").string(), (m_home / "d" / "out" / "secret.txt").string()},
            "ACCESS_DENIED"},
        {{(m_home / "missing").string()}, "ACCESS_DENIED"},
        {{"relative/path"}, "ACCESS_DENIED"},
        {std::vector<std::string>(101, (m_home / "fine.txt").string()), "TRANSFER_FAILED"},
        {{"/" + std::string(16000, 'p')}, "TRANSFER_FAILED"},
        {{""}, "TRANSFER_FAILED"},
        {{}, ""},
    };
    for (const auto &c : cases) {
        m_clipboard.setFiles(c.files);
        const Response r = list(0);
        EXPECT_CODE(r, c.code);
        // Every case must leave the answer empty, including the successful empty one.
        EXPECT_TRUE(r.clipboard.empty());
    }
    // A failing read of the host clipboard maps to TRANSFER_FAILED.
    m_clipboard.setReadError("clipboard busy");
    EXPECT_CODE(list(0), "TRANSFER_FAILED");
}

TEST_F(ClipboardFilesTest, StagesUploadsAndPutsThemOnTheClipboard)
{
    fs::create_directories(m_home / "Downloads");
    // clipboard-set only accepts paths under a staged folder, so this fails before anything is
    // staged.
    EXPECT_CODE(set({"Halcyra Remote/x/f"}), "ACCESS_DENIED"); // nothing staged yet

    const Response staged = call("clipboard-stage");
    EXPECT_CODE(staged, "");
    EXPECT_EQ(staged.location, "Downloads");
    EXPECT_EQ(staged.root, (m_home / "Downloads").string());
    EXPECT_EQ(staged.platform, "linux");
    ASSERT_TRUE(staged.path.starts_with("Halcyra Remote/"));
    // The staging folder name is the fixed prefix followed by 32 characters, unique per staging.
    EXPECT_EQ(staged.path.size(), std::string("Halcyra Remote/").size() + 32);
    EXPECT_TRUE(fs::is_directory(m_home / "Downloads" / staged.path));
    // The parent staging folder is created with owner-only permissions.
    EXPECT_EQ(
        fs::status(m_home / "Downloads" / "Halcyra Remote").permissions(), fs::perms::owner_all);

    // An ordinary upload into the staged folder, addressed by the relative path the staging answer
    // returned.
    Request b = request("begin", staged.path + "/pasted.txt");
    b.size = 2;
    ASSERT_TRUE(call(b).ok);
    Request w = request("write");
    w.data = "hi";
    ASSERT_TRUE(call(w).ok);
    ASSERT_TRUE(call("finish").ok);

    EXPECT_CODE(set({staged.path + "/pasted.txt"}), "");
    // The host clipboard receives absolute host paths, built from the location root and the staged
    // path.
    EXPECT_EQ(m_clipboard.files(),
        (std::vector<std::string> {(m_home / "Downloads" / staged.path / "pasted.txt").string()}));

    const auto before = m_clipboard.files();
    EXPECT_CODE(set({"elsewhere.txt"}), "ACCESS_DENIED");
    // The staged folder's name with one extra character appended must not pass as the staged
    // folder itself.
    EXPECT_CODE(set({staged.path + "x/pasted.txt"}), "ACCESS_DENIED");
    // Unlike an empty host clipboard when listing, an empty set request is refused.
    EXPECT_CODE(set({}), "ACCESS_DENIED");
    EXPECT_CODE(set(std::vector<std::string>(101, staged.path + "/pasted.txt")), "ACCESS_DENIED");
    EXPECT_CODE(set({staged.path + "/missing"}), "NOT_FOUND");
    // None of the refused sets touched the host clipboard.
    EXPECT_EQ(m_clipboard.files(), before);

    // A newer staging folder replaces the older one.
    const Response again = call("clipboard-stage");
    EXPECT_NE(again.path, staged.path);
    EXPECT_CODE(set({staged.path + "/pasted.txt"}), "ACCESS_DENIED");
}

TEST_F(ClipboardFilesTest, StagingRefusesALinkAndFallsBackToHome)
{
    // A link stands where the parent staging folder would be created, pointing outside home.
    fs::create_directory_symlink(m_outside, m_home / "Halcyra Remote");
    const auto outside = snapshot(m_outside);
    const Response r = call("clipboard-stage");
    EXPECT_CODE(r, "ACCESS_DENIED");
    EXPECT_EQ(call("hello").location, "home"); // no Downloads: staged in the profile folder
    // Staging followed no link: the outside tree is byte for byte as before.
    EXPECT_EQ(snapshot(m_outside), outside);
}

} // namespace
} // namespace sessionfiles
