/*
 * Tests how the installer judges a finished run: the result file the script leaves behind, the
 * exit status of the raised process, and the check on the helper's path. A table drives
 * readInstallationResult through a fresh temporary staging folder per case and compares the whole
 * failure record, which must also pass Valid(). The helper-check fixture builds a helper script in
 * its own folder. Its tests run only as root, because they change ownership to root and to another
 * uid.
 */
#include "internal/desktopinstall/elevation.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

namespace desktopinstall {
namespace {

namespace fs = std::filesystem;

// One table row: the file to write (nullopt leaves result.json absent), the exit code passed in,
// and the expected result; code, stage and systemCode are compared only when ok is false.
struct ResultCase
{
    const char *name;
    std::optional<std::string> file; // result.json, none: not written
    std::int64_t exitCode;
    bool ok;
    const char *code;
    const char *stage;
    std::int64_t systemCode;
};

TEST(InstallationResult, Table)
{
    // Worked edges: "too large" is 8193 spaces, one byte over kMaxResultBytes, so the size cap
    // fails before parsing does; "ok but exit code" has ok true with exit 3, giving
    // INSTALL_STAGE_FAILED with the file's stage CONFIG; 4294967296 is one past the largest system
    // code, so the record is invalid and falls back to stage RESULT, system code 0.
    const ResultCase cases[] = {
        {"success", R"({"ok":true,"stage":"","system_code":0})", 0, true, "", "", 0},
        {"missing", std::nullopt, 5, false, "INSTALL_RESULT_MISSING", "RESULT", 0},
        {"broken", R"({"ok":tru)", 0, false, "INSTALL_RESULT_MISSING", "RESULT", 0},
        {"wrong type", R"({"ok":"yes"})", 0, false, "INSTALL_RESULT_MISSING", "RESULT", 0},
        {"too large", std::string(8193, ' '), 0, false, "INSTALL_RESULT_MISSING", "RESULT", 0},
        {"ok but exit code", R"({"ok":true,"stage":"CONFIG"})", 3, false, "INSTALL_STAGE_FAILED",
            "CONFIG", 0},
        {"start", R"({"ok":false,"stage":"START","system_code":1053})", 0, false,
            "INSTALL_SERVICE_FAILED", "START", 1053},
        {"register", R"({"ok":false,"stage":"REGISTER"})", 1, false, "INSTALL_SERVICE_FAILED",
            "REGISTER", 0},
        {"payload", R"({"ok":false,"stage":"PAYLOAD"})", 1, false, "INSTALL_PAYLOAD_INVALID",
            "PAYLOAD", 0},
        {"copy", R"({"ok":false,"stage":"COPY","system_code":5})", 1, false, "INSTALL_STAGE_FAILED",
            "COPY", 5},
        {"stage off the list", R"({"ok":false,"stage":"BOOT","system_code":5})", 1, false,
            "INSTALL_STAGE_FAILED", "RESULT", 0},
        {"system code out of range", R"({"ok":false,"stage":"COPY","system_code":4294967296})", 1,
            false, "INSTALL_STAGE_FAILED", "RESULT", 0},
    };
    for (const ResultCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new temporary folder for each case, so no result.json carries over from the case
        // before.
        QTemporaryDir staging;
        if (c.file)
            std::ofstream(staging.filePath("result.json").toStdString()) << *c.file;
        auto result = readInstallationResult(staging.path().toStdString(), c.exitCode);
        ASSERT_EQ(result.has_value(), c.ok);
        if (c.ok)
            continue;
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().stage, c.stage);
        // The exit code passed in is expected on every failure, even a missing file, so the record
        // always keeps it.
        EXPECT_EQ(result.error().exitCode, c.exitCode);
        EXPECT_EQ(result.error().systemCode, c.systemCode);
        EXPECT_TRUE(Valid(result.error()));
    }
}

TEST(InstallationResult, ALinkedResultFileIsMissing)
{
    QTemporaryDir staging;
    const std::string real = staging.filePath("elsewhere.json").toStdString();
    std::ofstream(real) << R"({"ok":true})";
    // A link named result.json, pointing to a file that says ok, must still count as missing.
    fs::create_symlink(real, staging.filePath("result.json").toStdString());
    auto result = readInstallationResult(staging.path().toStdString(), 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "INSTALL_RESULT_MISSING");
}

TEST(Elevation, ExitStatusesOfTheElevationItself)
{
    auto dismissed = elevationFailure(kElevationDismissed);
    ASSERT_TRUE(dismissed);
    EXPECT_EQ(dismissed->code, "INSTALL_UAC_CANCELLED");
    EXPECT_EQ(dismissed->stage, "UAC");
    EXPECT_EQ(dismissed->systemCode, 1223);
    auto unavailable = elevationFailure(kElevationUnavailable);
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->code, "INSTALL_UAC_FAILED");
    EXPECT_EQ(unavailable->stage, "UAC");
    // Statuses next to the two elevation statuses (125, 128) and small ones like 0 to 2 belong to
    // the helper and must map to nullopt.
    for (int helperStatus : {0, 1, 2, 125, 128})
        EXPECT_FALSE(elevationFailure(helperStatus)) << helperStatus;
}

class HelperCheck : public testing::Test
{
protected:
    void SetUp() override
    {
        // chown to root and to another uid needs root, so these tests are skipped otherwise.
        if (::geteuid() != 0)
            GTEST_SKIP() << "root-owned files need root";
        fs::create_directories(folder);
        std::ofstream(helper) << "#!/bin/sh\n";
        ::chmod(folder.c_str(), 0755);
        ::chmod(helper.c_str(), 0755);
    }

    // dir is declared before folder and helper so it is built first; their initialisers call
    // dir.filePath.
    QTemporaryDir dir;
    std::string folder = dir.filePath("libexec").toStdString();
    std::string helper = folder + "/halcyra-install-helper";
};

TEST_F(HelperCheck, RootOwnedHelperMayBeRaised)
{
    EXPECT_TRUE(checkHelper(helper));
}

TEST_F(HelperCheck, AnyoneElsesHelperOrFolderIsRefused)
{
    auto expectRefused = [&] {
        auto checked = checkHelper(helper);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code, "INSTALL_UAC_FAILED");
        EXPECT_EQ(checked.error().stage, "UAC");
        EXPECT_EQ(checked.error().systemCode, EPERM);
    };
    // Each step breaks one rule and then restores it before the next: helper owned by another uid,
    // helper writable by others, folder writable by others, and last, folder owned by another uid.
    ASSERT_EQ(::chown(helper.c_str(), 65534, 65534), 0);
    expectRefused();
    ASSERT_EQ(::chown(helper.c_str(), 0, 0), 0);
    ::chmod(helper.c_str(), 0777);
    expectRefused();
    ::chmod(helper.c_str(), 0755);
    ::chmod(folder.c_str(), 0777);
    expectRefused();
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    expectRefused();
}

TEST_F(HelperCheck, ALinkedHelperIsRefused)
{
    const std::string link = folder + "/linked-helper";
    // The link sits in a folder that passes and points to a helper that passes, yet it is still
    // refused.
    fs::create_symlink(helper, link);
    EXPECT_FALSE(checkHelper(link));
}

} // namespace
} // namespace desktopinstall
