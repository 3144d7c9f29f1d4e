/*
 * Tests the helper's private copy of a user's staging folder. Each test builds a staged payload,
 * changes it, then calls makePrivateStaging and copyStaging as the helper does and inspects what
 * reached the copy. Some tests then run verifyStaging on the copy against the same pin. The copy
 * is expected to refuse links, special files, nested folders, oversized files and unlisted
 * entries. It stops at a manifest whose hash is not the pin, and a refused copy holds nothing
 * beyond the listed places.
 */
#include "internal/desktopinstall/helper_staging.h"

#include "internal/desktopinstall/payload_fixture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>

namespace desktopinstall {
namespace {

using namespace testing_support;

// Reads the entry's own mode with lstat, so a link is never followed, and keeps the permission
// bits including setuid, setgid and sticky. If lstat fails the expectation is recorded and the
// zeroed stat yields 0, so the caller's comparison fails as well.
mode_t modeOf(const std::string &path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A user's staging folder and the helper's private copy of it.
struct HelperCopy : testing::Test
{
    // The user's payload fixture, whose root is the folder being copied.
    Payload user;
    // Parent folder under which the helper's private staging is made; it is removed with the
    // fixture.
    QTemporaryDir helperParent;
    // Path of the private copy, or empty until copyNow has made one.
    std::string copy;

    // Every test here works on a staged payload, so the flag is set before any test writes the
    // fixture.
    void SetUp() override { user.staged = true; }

    // Follows the helper's order: make the private folder first, then copy into it under the pin.
    tl::expected<void, Failure> copyNow()
    {
        auto made = makePrivateStaging(helperParent.path().toStdString());
        // A failure to make the folder is tagged with the stage "TEST", so it cannot pass for a
        // copy refusal.
        if (!made)
            return tl::unexpected(stageFailure("TEST", made.error()));
        // Stored before copying, so copied() can list what a refused copy left behind.
        copy = *made;
        return copyStaging(user.root, copy, user.pin);
    }

    // Every entry of the copy, folders included, relative to it.
    std::set<std::string> copied() const
    {
        std::set<std::string> entries;
        for (const auto &entry : fs::recursive_directory_iterator(copy))
            entries.insert(fs::relative(entry.path(), copy).string());
        return entries;
    }

    // What a copy of the user's folder may hold: the listed files at their places, their
    // folders and the two manifests.
    std::set<std::string> listed() const
    {
        std::set<std::string> entries = {"build/install-manifest.json", "desktop/manifest.json"};
        // For a staged place "a/b" this adds "a/b" and "a". A place with no slash makes find
        // return npos, so substr adds the whole name again, and the set keeps one entry.
        for (const auto &entry : user.files) {
            const std::string place = stagedPath(entry.first);
            entries.insert(place);
            entries.insert(place.substr(0, place.find('/')));
        }
        return entries;
    }
};

// A good payload plus the certificate file must copy with private modes and verify to exactly the
// user's files.
TEST_F(HelperCopy, PrivateCopyOfTheStagingVerifies)
{
    user.files["licenses/COPYING"] = "more text";
    user.write();
    // The certificate is written after write(), so it lies outside the listed files; it is the one
    // extra entry the copy keeps.
    user.writeFile("connection-ca.crt", "certificate of the installation");
    ASSERT_TRUE(copyNow());

    EXPECT_EQ(modeOf(copy), 0700u);
    // rfind with position 0 tests for a prefix: it yields 0 only when the folder name starts with
    // the helper's prefix.
    EXPECT_EQ(fs::path(copy).filename().string().rfind("halcyra-install-", 0), 0u);
    EXPECT_EQ(modeOf(copy + "/desktop"), 0700u);
    EXPECT_EQ(modeOf(copy + "/desktop/HalcyraRemote"), 0600u);
    EXPECT_EQ(modeOf(copy + "/connection-ca.crt"), 0600u);
    auto files = verifyStaging(copy, user.pin);
    ASSERT_TRUE(files) << files.error().cause.describe();
    EXPECT_EQ(*files, user.files);
    // The listed files, the two manifests and the certificate file: nothing else.
    std::set<std::string> expected = listed();
    expected.insert("connection-ca.crt");
    EXPECT_EQ(copied(), expected);
}

// The user's check passes first; a file is then rewritten. The copy itself succeeds, and only
// verifyStaging on the copy catches the change.
TEST_F(HelperCopy, AFileChangedAfterTheUsersCheckIsRefused)
{
    user.write();
    ASSERT_TRUE(stagedFiles(user.root, user.pin)); // the installer's check as the user
    user.writeFile("engine/brisko_host", "bytes of engine/brisko_hosT");
    ASSERT_TRUE(copyNow());
    auto files = verifyStaging(copy, user.pin);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().code, "INSTALL_PAYLOAD_INVALID");
    EXPECT_EQ(files.error().stage, "PAYLOAD");
    EXPECT_EQ(files.error().cause.text(), "installation file changed");
}

// The manifest is replaced after write() with one listing a second file. It holds 64-character
// values, the length of a SHA-256 hex digest, so the JSON is well-formed, but its own hash is no
// longer the pin.
TEST_F(HelperCopy, AManifestChangedAfterTheUsersCheckStopsTheCopyAtTheManifest)
{
    user.write();
    // A manifest that would admit a file of the user's choosing.
    user.writeFile(kStagedManifestPath,
        R"({"HalcyraRemote":")" + std::string(64, 'a') + R"(","qt.so":")" + std::string(64, 'b')
            + R"("})");
    user.writeFile("desktop/qt.so", "plugin");
    auto copiedNow = copyNow();
    ASSERT_FALSE(copiedNow);
    EXPECT_EQ(copiedNow.error().code, "INSTALL_PAYLOAD_INVALID");
    EXPECT_EQ(copiedNow.error().stage, "PAYLOAD");
    EXPECT_EQ(copiedNow.error().cause.text(), "invalid installation manifest");
    // The copy stops right after the manifest: only its folder and the manifest itself were
    // written, and the plugin never arrives.
    EXPECT_EQ(copied(), (std::set<std::string> {"build", "build/install-manifest.json"}));
}

// Runs twice: once with a desktop list that differs from the installer's, once with no desktop
// list at all. Both copy but fail verification.
TEST_F(HelperCopy, ADesktopListThatIsNotTheInstallersIsRefused)
{
    for (const std::optional<std::string> &list :
        {std::optional<std::string>(R"({"HalcyraRemote":"00"})"), std::optional<std::string>()}) {
        SCOPED_TRACE(list.value_or("none"));
        user.write();
        if (list)
            user.writeFile(kDesktopManifestPath, *list);
        else
            fs::remove(user.path(kDesktopManifestPath));
        // The previous pass's copy is removed so each pass starts from a fresh private folder.
        if (!copy.empty())
            fs::remove_all(copy);
        ASSERT_TRUE(copyNow());
        auto files = verifyStaging(copy, user.pin);
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().stage, "PAYLOAD");
        EXPECT_EQ(files.error().cause.text(), "installation file changed");
    }
}

// One refusal case: a test-name suffix, a change made to the written payload, and the cause text
// the copy must fail with.
struct CopyRefusal
{
    const char *name;
    // Applied after Payload::write, so it alters a payload that was otherwise valid.
    std::function<void(Payload &)> change;
    const char *error;
};

class HelperCopyRefusal : public HelperCopy, public testing::WithParamInterface<CopyRefusal>
{
};

// Every case must fail in the COPY stage. Whatever the refused copy left behind must lie within
// listed(), so nothing irregular or unlisted gets through, even in part.
TEST_P(HelperCopyRefusal, NothingIrregularOrUnlistedIsCopied)
{
    user.write();
    GetParam().change(user);
    auto copiedNow = copyNow();
    ASSERT_FALSE(copiedNow);
    EXPECT_EQ(copiedNow.error().code, "INSTALL_STAGE_FAILED");
    EXPECT_EQ(copiedNow.error().stage, "COPY");
    EXPECT_EQ(copiedNow.error().cause.text(), GetParam().error)
        << copiedNow.error().cause.describe();
    const std::set<std::string> allowed = listed();
    for (const std::string &entry : copied())
        EXPECT_TRUE(allowed.contains(entry)) << entry;
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperCopyRefusal,
    testing::Values(CopyRefusal {"LinkedFile",
                        [](Payload &p) {
                            fs::remove(p.path("desktop/HalcyraRemote"));
                            // The listed file becomes a link to a system file, which the copy must
                            // refuse instead of reading through.
                            fs::create_symlink("/etc/hostname", p.path("desktop/HalcyraRemote"));
                        },
                        "invalid staged file"},
        CopyRefusal {"LinkedFolder",
            [](Payload &p) {
                fs::rename(p.path("engine"), p.path("engine-real"));
                fs::create_directory_symlink(p.path("engine-real"), p.path("engine"));
                // Removing the real folder leaves "engine" as a dangling folder link.
                fs::remove_all(p.path("engine-real"));
            },
            "invalid staged file"},
        CopyRefusal {"Fifo",
            [](Payload &p) { ASSERT_EQ(::mkfifo(p.path("scripts/pipe").c_str(), 0600), 0); },
            "invalid staged file"},
        CopyRefusal {"FolderInAFolder",
            [](Payload &p) { fs::create_directories(p.path("third_party/deeper")); },
            "invalid staged file"},
        CopyRefusal {"ListedFileOver100MiB",
            [](Payload &p) {
                // The extra entry is listed with a 64-character hash, so it is a listed file. The
                // sparse file is one byte over 100 MiB, so its size alone must cause the refusal.
                p.extraEntries["huge.so"] = std::string(64, 'a');
                p.write();
                sparseFile(p.path("desktop/huge.so"), 100 * kMiB + 1);
            },
            "invalid staged file"},
        CopyRefusal {"UnlistedFileBesideTheService",
            [](Payload &p) { p.writeFile("build/extra", "x"); }, "unlisted staged file"},
        CopyRefusal {"UnlistedQtConfiguration",
            [](Payload &p) { p.writeFile("desktop/qt.conf", "[Paths]\nPlugins=/tmp/extra\n"); },
            "unlisted staged file"},
        CopyRefusal {"UnlistedTopLevelFile",
            [](Payload &p) { p.writeFile("owner-state", "sealed identity"); },
            "unlisted staged file"},
        CopyRefusal {"UnlistedFolder",
            [](Payload &p) { p.writeFile("extra-plugins/platforms.so", "plugin"); },
            "unlisted staged file"},
        CopyRefusal {"ManyUnlistedFiles",
            [](Payload &p) {
                // The loop runs for i from 0 through kMaxStagedFiles, which makes one file more
                // than the limit. The expected cause is still "unlisted staged file", since any
                // unlisted file is refused.
                for (std::size_t i = 0; i <= kMaxStagedFiles; ++i)
                    p.writeFile("third_party/extra-" + std::to_string(i), "x");
            },
            "unlisted staged file"}),
    [](const testing::TestParamInfo<CopyRefusal> &info) { return std::string(info.param.name); });

} // namespace
} // namespace desktopinstall
