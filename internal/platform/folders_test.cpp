/*
 * Checks how folders resolve against environment variables set through ScopedEnv. Checks the
 * password-database fallback for an unset HOME through setHomeLookup. Checks that ScopedEnv puts a
 * variable back after it has been set twice.
 */
#include "internal/platform/folders.h"
#include "internal/platform/test_env.h"

#include <gtest/gtest.h>

#include <functional>

namespace platform {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

struct Case
{
    const char *name;
    std::function<std::string()> folder;
    Env env;
    std::string expected;
};

TEST(Folders, FollowEnvironment)
{
    const auto none = std::nullopt;
    // Every case starts from this baseline, so a variable left over from the runner's environment
    // cannot change an expected path. Unset entries are given as nullopt.
    const Env base = {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", none}, {"XDG_DATA_HOME", none},
        {"XDG_RUNTIME_DIR", none}, {"TMPDIR", none}, {"HALCYRA_TEST_ROOT", none}};
    // The expected values show the rules: trailing slashes are trimmed, relative and empty XDG
    // values are ignored, the runtime folder falls back to TMPDIR, and the test root moves only
    // system folders.
    const Case cases[] = {
        {"config default", configHome, {}, "/home/ann/.config"},
        {"config xdg", configHome, {{"XDG_CONFIG_HOME", "/c/cfg/"}}, "/c/cfg"},
        {"config relative xdg ignored", configHome, {{"XDG_CONFIG_HOME", "cfg"}},
            "/home/ann/.config"},
        {"config empty xdg ignored", configHome, {{"XDG_CONFIG_HOME", ""}}, "/home/ann/.config"},
        {"config home slash", configHome, {{"HOME", "/home/ann/"}}, "/home/ann/.config"},
        {"data default", dataHome, {}, "/home/ann/.local/share"},
        {"data xdg", dataHome, {{"XDG_DATA_HOME", "/d"}}, "/d"},
        {"runtime xdg", userRuntimeDir, {{"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/user/7"},
        {"runtime falls back to temp", userRuntimeDir, {{"TMPDIR", "/scratch"}}, "/scratch"},
        {"temp default", tempDir, {}, "/tmp"},
        {"temp env", tempDir, {{"TMPDIR", "/scratch/"}}, "/scratch"},
        {"run", systemRunDir, {}, "/run"},
        {"state", systemStateDir, {}, "/var/lib"},
        {"config system", systemConfigDir, {}, "/etc"},
        {"program files", programFilesDir, {}, "/opt"},
        {"run moved", systemRunDir, {{"HALCYRA_TEST_ROOT", "/t/top/"}}, "/t/top/run"},
        {"state moved", systemStateDir, {{"HALCYRA_TEST_ROOT", "/t/top"}}, "/t/top/var/lib"},
        {"config moved", systemConfigDir, {{"HALCYRA_TEST_ROOT", "/t/top"}}, "/t/top/etc"},
        {"program files moved", programFilesDir, {{"HALCYRA_TEST_ROOT", "/t/top"}}, "/t/top/opt"},
        {"user folders ignore root", configHome, {{"HALCYRA_TEST_ROOT", "/t/top"}},
            "/home/ann/.config"},
    };
    for (const auto &c : cases) {
        // A fresh ScopedEnv per case restores the environment before the next case sets its own.
        ScopedEnv env;
        for (const auto &[name, value] : base)
            env.set(name, value);
        for (const auto &[name, value] : c.env)
            env.set(name, value);
        EXPECT_EQ(c.folder(), c.expected) << c.name;
    }
}

TEST(Folders, HomeFromPasswordDatabaseWhenUnset)
{
    struct HomeCase
    {
        const char *name;
        HomeLookup lookup;
        const char *config;
    };
    // The lookups are captureless lambdas, which convert to the HomeLookup function pointer. A
    // relative database home is ignored like an empty one, and both land at "/.config".
    const HomeCase cases[] = {
        {"database home", [] { return std::string("/srv/ann"); }, "/srv/ann/.config"},
        {"trailing slashes trimmed", [] { return std::string("/srv/ann//"); }, "/srv/ann/.config"},
        {"root home", [] { return std::string("/"); }, "/.config"},
        {"relative home ignored", [] { return std::string("srv/ann"); }, "/.config"},
        {"no entry", [] { return std::string(); }, "/.config"},
    };
    ScopedEnv env;
    env.set("HOME", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    for (const HomeCase &c : cases) {
        SCOPED_TRACE(c.name);
        setHomeLookup(c.lookup);
        EXPECT_EQ(configHome(), c.config);
    }
    // The system lookup is restored both before and after the HOME case, so later tests see the
    // real database.
    setHomeLookup(nullptr);
    // HOME, when set, wins over the database.
    env.set("HOME", "/home/bob");
    setHomeLookup([] { return std::string("/srv/ann"); });
    EXPECT_EQ(configHome(), "/home/bob/.config");
    setHomeLookup(nullptr);
}

TEST(Folders, EnvironmentIsRestored)
{
    // Saves whatever value the runner had, unset included, to compare with after the scope ends.
    const char *before = std::getenv("HALCYRA_TEST_ROOT");
    const std::optional<std::string> saved
        = before ? std::optional<std::string>(before) : std::nullopt;
    {
        ScopedEnv env;
        env.set("HALCYRA_TEST_ROOT", "/elsewhere");
        // Setting the variable twice checks that the restore goes back to the value from before
        // the first set, not to the intermediate one.
        env.set("HALCYRA_TEST_ROOT", "/again");
    }
    const char *after = std::getenv("HALCYRA_TEST_ROOT");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, saved);
}

} // namespace
} // namespace platform
