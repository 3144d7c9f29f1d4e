#include "internal/desktopinstall/helper_staging.h"

#include "internal/desktopinstall/payload_fixture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace desktopinstall {
namespace {

using namespace testing_support;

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
    Payload user;
    QTemporaryDir helperParent;
    std::string copy;

    void SetUp() override { user.staged = true; }

    base::Status copyNow()
    {
        auto made = makePrivateStaging(helperParent.path().toStdString());
        if (!made)
            return base::fail(made.error());
        copy = *made;
        return copyStaging(user.root, copy);
    }
};

TEST_F(HelperCopy, PrivateCopyOfTheStagingVerifies)
{
    user.files["licenses/COPYING"] = "more text";
    user.write();
    user.writeFile("owner-state", "sealed identity");
    ASSERT_TRUE(copyNow());

    EXPECT_EQ(modeOf(copy), 0700u);
    EXPECT_EQ(fs::path(copy).filename().string().rfind("halcyra-install-", 0), 0u);
    EXPECT_EQ(modeOf(copy + "/desktop"), 0700u);
    EXPECT_EQ(modeOf(copy + "/desktop/HalcyraRemote"), 0600u);
    EXPECT_EQ(modeOf(copy + "/owner-state"), 0600u);
    auto files = verifyStaging(copy, user.pin);
    ASSERT_TRUE(files) << files.error().cause.describe();
    EXPECT_EQ(*files, user.files);
}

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

struct CopyRefusal
{
    const char *name;
    std::function<void(Payload &)> change;
    const char *error;
};

class HelperCopyRefusal : public HelperCopy, public testing::WithParamInterface<CopyRefusal>
{
};

TEST_P(HelperCopyRefusal, NothingIrregularIsCopied)
{
    user.write();
    GetParam().change(user);
    auto copied = copyNow();
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), GetParam().error) << copied.error().describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperCopyRefusal,
    testing::Values(CopyRefusal {"LinkedFile",
                        [](Payload &p) {
                            fs::remove(p.path("desktop/HalcyraRemote"));
                            fs::create_symlink("/etc/hostname", p.path("desktop/HalcyraRemote"));
                        },
                        "invalid staged file"},
        CopyRefusal {"LinkedFolder",
            [](Payload &p) {
                fs::rename(p.path("engine"), p.path("engine-real"));
                fs::create_directory_symlink(p.path("engine-real"), p.path("engine"));
                fs::remove_all(p.path("engine-real"));
            },
            "invalid staged file"},
        CopyRefusal {"Fifo",
            [](Payload &p) { ASSERT_EQ(::mkfifo(p.path("scripts/pipe").c_str(), 0600), 0); },
            "invalid staged file"},
        CopyRefusal {"FolderInAFolder",
            [](Payload &p) { fs::create_directories(p.path("third_party/deeper")); },
            "invalid staged file"},
        CopyRefusal {"FileOver100MiB",
            [](Payload &p) { sparseFile(p.path("desktop/huge.so"), 100 * kMiB + 1); },
            "invalid staged file"},
        CopyRefusal {"TooManyFiles",
            [](Payload &p) {
                for (std::size_t i = 0; i <= kMaxStagedFiles; ++i)
                    p.writeFile("third_party/extra-" + std::to_string(i), "x");
            },
            "staging too large"}),
    [](const testing::TestParamInfo<CopyRefusal> &info) { return std::string(info.param.name); });

} // namespace
} // namespace desktopinstall
