/*
 * Tests the owner launcher against an installation whose desktop application is a stub: it appends
 * a tab-separated record of its user, working folder and arguments to the file named by the record
 * variable, and exits with the code the exit variable gives. RunUI's failures are matched by error
 * prefix, and the installed launcher is also run as a child to check its exit codes and standard
 * error.
 */
#include "internal/winagent/owner_ui.h"
#include "tests/support/read_file.h"

#include "internal/platform/identity_fake.h"
#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace winagent {
namespace {

namespace fs = std::filesystem;

// An installation whose desktop application is the testbed's stub.
class OwnerUITest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        m_install.installPrograms();
        // An https server passes ValidateServer; the "invalid server" case shows plain http is
        // refused.
        m_install.writeConfig({{"server", "https://example.test"}});
        m_record = m_install.folder() + "/record";
        m_env.set("HALCYRA_TEST_DESKTOP_RECORD", m_record);
        // Unset, so the stub ends with status 0.
        m_env.set("HALCYRA_TEST_DESKTOP_EXIT", std::nullopt);
    }
    std::string desktop() const { return m_install.programDir() + "/desktop"; }
    base::Status run(bool background = true)
    {
        return RunUI(background, m_install.programDir(), m_user);
    }

    testsupport::InstallFixture m_install;
    platform::ScopedEnv m_env;
    platform::FakeIdentity m_user;
    std::string m_record;
};

TEST_F(OwnerUITest, OpensTheApplicationWithTheServerAndWaits)
{
    ASSERT_TRUE(run(true));
    ASSERT_TRUE(run(false));
    // The user, the working folder (the desktop folder) and then the arguments; the first run
    // starts the record and the second run's line follows it.
    const std::string expected
        = std::to_string(::getuid()) + "\t" + desktop() + "\t--server\thttps://example.test\t";
    const std::string record = testsupport::ReadWholeFile(m_record);
    EXPECT_EQ(record.find(expected + "--background\t"), 0u) << record;
    EXPECT_NE(record.find(expected + "--show-after-update\t"), std::string::npos) << record;
}

TEST_F(OwnerUITest, Failures)
{
    const std::string program = m_install.programDir();
    const std::string config = m_install.configPath();
    const struct
    {
        const char *name;
        std::function<void()> arrange;
        const char *error; // a prefix of the error
    } cases[] = {
        {"root caller", [&] { m_user.setSystem(true); }, "owner UI must run as an ordinary user"},
        {"application missing", [&] { fs::remove(desktop() + "/HalcyraRemote"); },
            "unified desktop is missing; repair the application installation"},
        {"program folder writable", [&] { ::chmod(program.c_str(), 0777); },
            "excessive permissions: "},
        {"desktop folder writable", [&] { ::chmod(desktop().c_str(), 0777); },
            "excessive permissions: "},
        {"application writable", [&] { ::chmod((desktop() + "/HalcyraRemote").c_str(), 0777); },
            "excessive permissions: "},
        {"core not the root's",
            [&] { (void)!::chown((desktop() + "/halcyra-core").c_str(), 65534, 65534); },
            "untrusted owner: "},
        {"core missing", [&] { fs::remove(desktop() + "/halcyra-core"); }, ""},
        {"configuration writable", [&] { ::chmod(config.c_str(), 0666); },
            "excessive permissions: "},
        {"configuration of 16385 bytes",
            [&] {
                // The 32-byte head, 16352 spaces and the brace make 16385 bytes, one past the
                // 16384 that AConfigurationOfTheLimitIsRead shows is read.
                std::ofstream(config) << "{\"server\":\"https://example.test\""
                                      << std::string(16385 - 33, ' ') << "}";
            },
            "invalid desktop server configuration"},
        {"configuration not JSON", [&] { std::ofstream(config) << "server"; },
            "invalid desktop server configuration"},
        {"invalid server",
            [&] {
                m_install.writeConfig({{"server", "http://example.test"}});
            },
            "HTTPS required except localhost"},
        {"application fails", [&] { m_env.set("HALCYRA_TEST_DESKTOP_EXIT", "4"); },
            "desktop application exited with status 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases leave changes behind, a 0777 folder or a system identity, so each starts from a
        // fresh setup with modes and identity restored.
        SetUp();
        ::chmod(program.c_str(), 0755);
        ::chmod(desktop().c_str(), 0755);
        ::chmod((desktop() + "/HalcyraRemote").c_str(), 0755);
        m_user.setSystem(false);
        fs::remove(m_record);
        c.arrange();
        const base::Status ran = run();
        ASSERT_FALSE(ran);
        EXPECT_TRUE(ran.error().describe().starts_with(c.error)) << ran.error().describe();
        // Only in this case did the application run; every other failure stops before the start,
        // so no record may exist.
        if (std::string_view(c.name) != "application fails") {
            EXPECT_FALSE(fs::exists(m_record));
        }
    }
}

TEST_F(OwnerUITest, AConfigurationOfTheLimitIsRead)
{
    const std::string head = "{\"server\":\"https://example.test\"";
    // 16384 - 32 - 1 = 16351 spaces make the file exactly 16384 bytes.
    std::ofstream(m_install.configPath())
        << head << std::string(16384 - head.size() - 1, ' ') << "}";
    ASSERT_EQ(fs::file_size(m_install.configPath()), 16384u);
    EXPECT_TRUE(run());
}

TEST_F(OwnerUITest, TheInstalledLauncherWithoutOptionsOpensTheApplicationToShow)
{
    const std::string launcher = m_install.programDir() + "/tovrin-ui";
    // Display variables are emptied so the launcher reports failures on standard error.
    const std::map<std::string, std::string> env = {{"HALCYRA_TEST_IDENTITY", "user"},
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    testsupport::ChildProcess shown;
    // With no options the launcher opens the application to show.
    ASSERT_TRUE(shown.start(launcher, {}, env));
    EXPECT_EQ(shown.wait(std::chrono::seconds(10)), 0) << shown.stderrText();
    EXPECT_NE(
        testsupport::ReadWholeFile(m_record).find("\t--show-after-update\t"), std::string::npos);

    // Without the application the failure is reported and the launcher ends with 1.
    fs::remove(desktop() + "/HalcyraRemote");
    testsupport::ChildProcess missing;
    // Without the application RunUI fails, and the launcher exits with 1 and prints the failure
    // text.
    ASSERT_TRUE(missing.start(launcher, {"--ui", "--background"}, env));
    EXPECT_EQ(missing.wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(missing.stderrText(), std::string(kLauncherFailureText) + "\n");
}

TEST(LauncherProgram, FailureWithoutADisplayGoesToStandardErrorAndUnknownOptionsToUsage)
{
    testsupport::ChildProcess child;
    // As system the launcher's RunUI refuses to run, and with no display the failure text goes to
    // standard error.
    ASSERT_TRUE(child.start(testsupport::ProgramPath("tovrin-ui"), {"--ui"},
        {{"HALCYRA_TEST_IDENTITY", "system"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", ""}}));
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(child.stderrText(), std::string(kLauncherFailureText) + "\n");

    testsupport::ChildProcess bad;
    ASSERT_TRUE(bad.start(testsupport::ProgramPath("tovrin-ui"), {"--bogus"}, {}));
    // An unknown option ends with 2 and usage text.
    EXPECT_EQ(bad.wait(std::chrono::seconds(10)), 2);
    EXPECT_NE(bad.stderrText().find("start in the notification area"), std::string::npos);
}

} // namespace
} // namespace winagent
