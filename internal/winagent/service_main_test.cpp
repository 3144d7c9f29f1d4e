/*
 * Checks the command line of tovrin-service in two ways: in-process, by calling RunService with
 * string streams, and as the built program started as a child process with the test root in its
 * environment. The cases pin the exit codes: 2 together with the usage text for a malformed
 * command line, 1 with exactly one error line for a chosen mode that fails, and 0 on success. They
 * also show which mode runs when several are given.
 */
#include "internal/winagent/service_main.h"

#include "internal/agent/engine_bundle_test_support.h"
#include "internal/identity/identity.h"
#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <sstream>

namespace winagent {
namespace {

using namespace std::chrono_literals;

struct Outcome
{
    int code;
    std::string out;
    std::string err;
};

// Captures the code and both streams, so each test can also assert that nothing else was printed.
Outcome run(const std::vector<std::string> &args)
{
    std::ostringstream out;
    std::ostringstream err;
    const int code = RunService(args, out, err);
    return {code, out.str(), err.str()};
}

// Every command line here fails in parsing: an unknown name, a text option without a value, a
// value on a flag, a stray word, a single dash and the lone "--". Finding one help line in err
// proves that the whole usage table was printed.
TEST(ServiceModes, CommandLineErrorsPrintUsageAndExitTwo)
{
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {{"--bogus"},
             {"--config"}, {"--probe=1"}, {"--service=true"}, {"stray"}, {"--probe", "extra"},
             {"--"}, {"-probe"}, {"--check-install-dir"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("Usage of tovrin-service:"), std::string::npos);
        EXPECT_NE(r.err.find("validate a pre-existing protected installation directory"),
            std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

// Each case exits with 1 and exactly one error line, and that line shows which mode ran. For
// example, "--ui --configure-owner-control" runs owner control with an empty config path, which
// fails as not absolute, instead of running the UI.
TEST(ServiceModes, FirstMatchingModeWins)
{
    const struct
    {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{}, "choose --ui, --service, --prepare-state or --probe\n"},
        {{"--probe", "--service"}, "not started by the service manager\n"},
        {{"--worker", "--config", "/x"}, "worker requires SYSTEM in the console session\n"},
        {{"--ui", "--background"}, "owner UI must run as an ordinary user\n"},
        {{"--ui", "--configure-owner-control"}, "protected path must be absolute\n"},
        {{"--migrate-server", "--from-server=https://a", "--to-server", "https://b", "--probe"},
            "protected path must be absolute\n"},
        {{"--check-config", "--prepare-state", "--config=relative"},
            "protected path must be absolute\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// Covers both the "value" and "=value" forms. --private adds the stricter check, so the program
// folder passes without it and fails with it. err is empty exactly when the code is 0.
TEST(ServiceModes, CheckInstallDirInBothForms)
{
    testsupport::InstallFixture install;
    const struct
    {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--check-install-dir", install.stateDir(), "--private"}, 0},
        {{"--check-install-dir=" + install.stateDir(), "--private"}, 0},
        {{"--check-install-dir", install.programDir()}, 0},
        {{"--private", "--check-install-dir=" + install.programDir()}, 1},
        {{"--check-install-dir", install.programDir() + "/missing"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const Outcome r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.err.empty(), c.code == 0) << r.err;
    }
    EXPECT_EQ(run({"--check-install-dir", install.programDir(), "--private"}).err,
        "excessive permissions: " + install.programDir() + "\n");
}

// Runs the built program against a fresh install. While the install is incomplete, check-config
// fails with a message naming the config path. After the bundle, the configuration and a
// machine-protected identity are in place, it passes and prints nothing.
TEST(ServiceProcess, ModesAsTheInstalledProgram)
{
    testsupport::InstallFixture install;
    const auto start = [&](const std::vector<std::string> &args) {
        testsupport::ChildProcess child;
        EXPECT_TRUE(child.start(testsupport::ProgramPath("tovrin-service"), args,
            {{"HALCYRA_TEST_ROOT", install.testRoot()}}));
        const std::string out = child.readAllStdout(10s);
        const auto code = child.wait(10s);
        return Outcome {code.value_or(-1), out, child.stderrText()};
    };
    Outcome r = start({"--check-install-dir", install.stateDir(), "--private"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = start({"--check-install-dir", install.programDir(), "--private"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "excessive permissions: " + install.programDir() + "\n");
    r = start({"--check-config", "--config", install.configPath()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(install.configPath()), std::string::npos) << r.err;

    // A complete installation: configuration, engine bundle and machine-protected identity.
    agent::copyHostBundle(install.programDir());
    install.writeConfig(install.validConfig());
    {
        // The test root is also set in this process, so saveIdentity writes under the same root
        // that the child reads from.
        platform::ScopedEnv env;
        env.set("HALCYRA_TEST_ROOT", install.testRoot());
        identity::Identity identity;
        identity.server = install.validConfig()["server"];
        identity.deviceId = "123456789012";
        identity.secret = std::string(43, 's');
        identity.unattendedPassword = "correct horse";
        ASSERT_TRUE(identity::saveIdentity(
            install.stateDir(), platform::ProtectionScope::Machine, identity));
    }
    r = start({"--check-config", "--config=" + install.configPath()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // With no mode the child exits with 1 and the hint. "--probe=yes" is still a parse error and
    // exits with 2 in the child.
    r = start({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "choose --ui, --service, --prepare-state or --probe\n");
    r = start({"--probe=yes"});
    EXPECT_EQ(r.code, 2);
}

} // namespace
} // namespace winagent
