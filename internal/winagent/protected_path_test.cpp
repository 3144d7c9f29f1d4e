/*
 * Exercises protectedPath, protectedDescriptor, the uid account helpers and preparePrivateDir on
 * real files under a root-owned temporary tree, chowning some of them to nobody. The table test
 * builds one file or folder per case and sets its owner, mode and optionally an access list. It
 * then checks the entry under both the shared and the private rule against the expected error text
 * followed by the path. Other tests cover links at or above the path, folders above it, missing
 * and relative paths, an unclassifiable entry, the uid text forms and the elevation check.
 */
#include "internal/winagent/protected_path.h"

#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace winagent {
namespace {

namespace fs = std::filesystem;
using testsupport::kNobodyGid;
using testsupport::kNobodyUid;

// Root-owned folders under a 0755 temporary folder, so that only what a case changes differs.
class ProtectedPathTest : public ::testing::Test
{
protected:
    std::string folder(const std::string &name, mode_t mode)
    {
        const std::string path = m_root.makeFolder(name, mode);
        return path;
    }
    std::string file(const std::string &name, mode_t mode)
    {
        const std::string path = m_root.testRoot() + "/" + name;
        // The chmod afterwards sets the exact mode, which the creation mode and umask would not.
        std::ofstream(path) << "x";
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // Sets an access list in text form; false when the file system has none.
    static bool setAcl(const std::string &path, const char *text)
    {
        // acl_from_text fails on malformed text and acl_set_file where the file system has no
        // lists; either way the case is reported as unsupported.
        acl_t acl = ::acl_from_text(text);
        if (!acl)
            return false;
        const int r = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
        ::acl_free(acl);
        return r == 0;
    }

    testsupport::InstallFixture m_root;
};

struct PathCase
{
    const char *label;
    bool isFolder;
    mode_t mode;
    const char *acl; // null: mode bits only
    std::uint32_t ownerUid;
    std::uint32_t groupGid;
    const char *sharedError; // "" passes
    // Same form as sharedError, for the private check.
    const char *privateError;
};

TEST_F(ProtectedPathTest, OwnerModeAndAccessListOfFilesAndFolders)
{
    // Each non-empty error is a prefix to which the check appends the path. The access-list cases
    // come last, so a file system without lists skips only them. With mask r-- the named user
    // keeps only read and passes shared; with mask --- it keeps nothing and even private passes.
    const PathCase cases[] = {
        {"private folder", true, 0700, nullptr, 0, 0, "", ""},
        {"readable folder", true, 0755, nullptr, 0, 0, "", "excessive permissions: "},
        {"private file", false, 0600, nullptr, 0, 0, "", ""},
        {"readable file", false, 0644, nullptr, 0, 0, "", "excessive permissions: "},
        {"owner nobody", false, 0600, nullptr, kNobodyUid, 0,
            "untrusted owner: ", "untrusted owner: "},
        {"root group writes", true, 0770, nullptr, 0, 0, "", ""},
        {"other group reads folder", true, 0750, nullptr, 0, kNobodyGid, "",
            "excessive permissions: "},
        {"other group writes file", false, 0660, nullptr, 0, kNobodyGid,
            "excessive permissions: ", "excessive permissions: "},
        {"others write folder", true, 0757, nullptr, 0, 0,
            "excessive permissions: ", "excessive permissions: "},
        {"others write file", false, 0602, nullptr, 0, 0,
            "excessive permissions: ", "excessive permissions: "},
        {"acl user reads file", false, 0600, "u::rw-,u:65534:r--,g::---,m::r--,o::---", 0, 0, "",
            "excessive permissions: "},
        {"acl user writes file", false, 0600, "u::rw-,u:65534:rw-,g::---,m::rw-,o::---", 0, 0,
            "excessive permissions: ", "excessive permissions: "},
        {"acl user write masked off", false, 0600, "u::rw-,u:65534:rw-,g::---,m::r--,o::---", 0, 0,
            "", "excessive permissions: "},
        {"acl user all masked off", true, 0700, "u::rwx,u:65534:rwx,g::---,m::---,o::---", 0, 0, "",
            ""},
        {"acl group writes folder", true, 0700, "u::rwx,g:65534:rwx,g::---,m::rwx,o::---", 0, 0,
            "excessive permissions: ", "excessive permissions: "},
        {"acl root user and group", true, 0700, "u::rwx,u:0:rwx,g::---,g:0:rwx,m::rwx,o::---", 0, 0,
            "", ""},
    };
    int index = 0;
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "case" + std::to_string(index++);
        const std::string path = c.isFolder ? folder(name, c.mode) : file(name, c.mode);
        // Ownership is set before the mode, so the mode applied next is the one checked.
        ASSERT_EQ(::chown(path.c_str(), c.ownerUid, c.groupGid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // The list is set after chmod, because chmod rewrites the mask entry of an extended list.
        if (c.acl && !setAcl(path, c.acl))
            GTEST_SKIP() << "no POSIX access lists on this file system";
        // Each entry is checked under both rules with nothing changed between them.
        for (const bool privateAccess : {false, true}) {
            const std::string expected = privateAccess ? c.privateError : c.sharedError;
            const auto result = protectedPath(path, privateAccess);
            if (expected.empty()) {
                EXPECT_TRUE(result) << result.error().describe();
            } else {
                ASSERT_FALSE(result) << (privateAccess ? "private" : "shared");
                EXPECT_EQ(result.error().text(), expected + path);
            }
        }
    }
}

TEST_F(ProtectedPathTest, LinksAnywhereAreRefused)
{
    const std::string real = folder("real", 0700);
    const std::string leaf = m_root.testRoot() + "/leaf";
    fs::create_directory_symlink(real, leaf);
    const std::string parent = m_root.testRoot() + "/parent";
    fs::create_directory_symlink(m_root.testRoot(), parent);
    // Three forms: the path itself a link, a link in a folder above, and the link with a trailing
    // slash, which protectedPath strips so lstat still sees the link.
    for (const std::string &path : {leaf, parent + "/real", leaf + "/"}) {
        SCOPED_TRACE(path);
        const auto result = protectedPath(path, true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "reparse points are not allowed in service paths");
    }
}

TEST_F(ProtectedPathTest, FoldersAboveMustBeRootsAndClosedUnlessSticky)
{
    const std::string above = folder("above", 0755);
    const std::string checked = folder("above/state", 0700);
    // Baseline: a root-owned 0755 folder above passes the private check of the child.
    ASSERT_TRUE(protectedPath(checked, true));

    // Whoever writes a folder above can swap the checked one.
    ASSERT_EQ(::chmod(above.c_str(), 0777), 0);
    auto result = protectedPath(checked, true);
    ASSERT_FALSE(result);
    // The error names the folder above, judged by the shared rule, although the child was checked
    // as private.
    EXPECT_EQ(result.error().text(), "excessive permissions: " + above);

    ASSERT_EQ(::chmod(above.c_str(), 01777), 0);
    // With the sticky bit the folder passes although anyone may write in it.
    EXPECT_TRUE(protectedPath(checked, true));

    ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
    // Closed again, but owned by nobody, it fails on ownership alone.
    ASSERT_EQ(::chown(above.c_str(), kNobodyUid, 0), 0);
    result = protectedPath(checked, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "untrusted owner: " + above);
}

TEST_F(ProtectedPathTest, MissingElementAndRelativePath)
{
    // The walk starts at the missing leaf, so lstat fails with ENOENT wrapped as a file operation.
    auto result = protectedPath(m_root.testRoot() + "/missing/state", true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), base::ErrorKind::FileOperation);
    ASSERT_NE(result.error().find(base::ErrorKind::System), nullptr);
    EXPECT_EQ(result.error().find(base::ErrorKind::System)->systemCode(), ENOENT);

    // The empty text and one starting with "." are refused before normalizing.
    for (const char *relative : {"opt/TovrinAgent", "", "./x"}) {
        result = protectedPath(relative, false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "protected path must be absolute");
    }
}

TEST(ProtectedDescriptor, EntriesItCannotClassifyAreRefused)
{
    SecurityDescriptor descriptor;
    // The owner defaults to 0 and UserObj is skipped, so only the Unknown entry can fail.
    descriptor.acl = {{AclEntry::Tag::UserObj, 0, 7}, {AclEntry::Tag::Unknown, 5, 0}};
    const auto result = protectedDescriptor(descriptor, false, "/x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unsupported service DACL entry");
}

TEST(Sids, OnlyUidFormsCountAndRootIsTrusted)
{
    EXPECT_EQ(parseSid("uid:1000"), 1000u);
    EXPECT_EQ(parseSid("uid:0"), 0u);
    // Covers empty, no digits, a sign, a leading zero, trailing text, another account form, wrong
    // case and a value over 32 bits.
    for (const char *bad :
        {"", "uid:", "uid:-1", "uid:01", "uid:1x", "S-1-5-18", "UID:5", "uid:99999999999"})
        EXPECT_FALSE(parseSid(bad)) << bad;
    EXPECT_TRUE(trustedSID("uid:0"));
    EXPECT_FALSE(trustedSID("uid:1000"));
    // Only the uid form counts, so another account syntax is never root.
    EXPECT_FALSE(trustedSID("S-1-5-18"));
    EXPECT_EQ(sidOf(42), "uid:42");
}

TEST(PreparePrivateDir, NeedsElevationThenThePrivateCheck)
{
    testsupport::InstallFixture root;
    platform::ScopedEnv env;
    // The identity variable set to "user" makes the process count as unelevated; "system" makes it
    // elevated.
    env.set("HALCYRA_TEST_IDENTITY", "user");
    auto result = preparePrivateDir(root.stateDir());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "identity migration requires an elevated owner process");
    env.set("HALCYRA_TEST_IDENTITY", "system");
    EXPECT_TRUE(preparePrivateDir(root.stateDir()));
    // Elevated, the program folder still fails the private check, and the error names that folder.
    result = preparePrivateDir(root.programDir());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "excessive permissions: " + root.programDir());
}

} // namespace
} // namespace winagent
