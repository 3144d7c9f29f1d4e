/*
 * Checks identity both through the real process, with variables set and cleared via ScopedEnv, and
 * through the pure Parse and Resolve functions driven by case tables; FakeIdentity gets its own
 * check. Several expectations depend on whether the runner is root and on a testing build
 * honouring the HALCYRA_TEST_* switches.
 */
#include "internal/platform/identity.h"
#include "internal/platform/identity_fake.h"
#include "internal/platform/test_env.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(Identity, TestingSwitchPresentsProcess)
{
    struct Case
    {
        std::optional<std::string> value;
        bool system;
    };
    const bool root = ::geteuid() == 0;
    // Unset and unknown values expect the real answer, euid 0, because isSystem falls back to it.
    const Case cases[] = {
        {"system", true}, {"user", false}, {std::nullopt, root},
        {"admin", root}, // unknown values change nothing
    };
    for (const auto &c : cases) {
        ScopedEnv env;
        env.set("HALCYRA_TEST_IDENTITY", c.value);
        EXPECT_EQ(IsSystem(), c.system) << c.value.value_or("(unset)");
        // Elevated is expected to follow system exactly in every case.
        EXPECT_EQ(IsElevated(), c.system) << c.value.value_or("(unset)");
        // The switch changes how the process presents itself, not who it is.
        EXPECT_EQ(CurrentUid(), ::geteuid());
    }
}

TEST(Identity, UserNameOfEffectiveUser)
{
    // The non-reentrant lookup serves as an independent reference for the getpwuid_r path.
    const passwd *entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(CurrentUserName(), entry->pw_name);
    EXPECT_EQ(SystemIdentity().currentUserName(), entry->pw_name);
}

TEST(Identity, SessionOverrideInTestingBuilds)
{
    ScopedEnv env;
    env.set("HALCYRA_TEST_SESSION", "42");
    EXPECT_EQ(CurrentSession(), 42);

    // "4x" is not wholly decimal, so the override is ignored and the real session comes back;
    // unsetting the variable must then give the same value.
    env.set("HALCYRA_TEST_SESSION", "4x");
    const std::int64_t real = CurrentSession();
    env.set("HALCYRA_TEST_SESSION", std::nullopt);
    EXPECT_EQ(CurrentSession(), real);
    EXPECT_GE(real, 0);
}

TEST(Identity, ParseAuditSessionId)
{
    struct Case
    {
        std::string_view text;
        std::int64_t session;
    };
    // "4294967295\n" is the kernel's unset value and "-1" fails the unsigned parse; both, like
    // malformed or overflowing text, map to 0.
    const Case cases[] = {
        {"3\n", 3},
        {"17", 17},
        {"4294967295\n", 0}, // not set
        {"", 0},
        {"-1", 0},
        {"12abc", 0},
        {"99999999999999999999999", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ParseAuditSessionId(c.text), c.session) << c.text;
}

TEST(Identity, ElevatedOwnerSourcesInOrder)
{
    using S = std::optional<std::string>;
    const struct
    {
        const char *label;
        ElevatedOwnerSources sources;
        std::optional<std::uint32_t> owner;
    } cases[] = {
        {"service manager's unit", {true, "1000", "1001", "1002"}, std::nullopt},
        {"pkexec first", {false, "1000", "1001", "1002"}, 1000u},
        {"sudo next", {false, S(), "1001\n", "1002"}, 1001u},
        {"login uid last", {false, S(), S(), "1002\n"}, 1002u},
        {"login uid unset", {false, S(), S(), "4294967295\n"}, std::nullopt},
        {"root login", {false, S(), S(), "0"}, 0u},
        {"a bad value is nobody, not the next", {false, "x", "1001", "1002"}, std::nullopt},
        {"empty value", {false, S(), "", "1002"}, std::nullopt},
        {"negative", {false, S(), "-5", S()}, std::nullopt},
        {"too large", {false, S(), "99999999999", S()}, std::nullopt},
        {"nothing", {false, S(), S(), S()}, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ResolveElevatedOwner(c.sources), c.owner) << c.label;
}

TEST(Identity, ElevatedOwnerOfThisProcess)
{
    ScopedEnv env;
    // INVOCATION_ID is cleared first, because a runner inside a service unit would otherwise make
    // every answer nobody.
    env.set("INVOCATION_ID", std::nullopt);
    env.set("PKEXEC_UID", std::nullopt);
    // SUDO_UID outranks whatever /proc/self/loginuid holds, and PKEXEC_UID then outranks SUDO_UID.
    env.set("SUDO_UID", "4321");
    EXPECT_EQ(elevatedOwnerUid(), 4321u);
    env.set("PKEXEC_UID", "1234");
    EXPECT_EQ(elevatedOwnerUid(), 1234u);
    env.set("INVOCATION_ID", "0123456789abcdef");
    EXPECT_EQ(elevatedOwnerUid(), std::nullopt);
}

TEST(FakeIdentity, ServiceAccountIsElevated)
{
    FakeIdentity fake;
    Identity &identity = fake;
    EXPECT_FALSE(identity.isSystem());
    EXPECT_FALSE(identity.isElevated());

    // setSystem also raises elevated, so no separate setElevated call is needed here.
    fake.setSystem(true);
    fake.setUid(0);
    fake.setUserName("root");
    fake.setSession(5);
    EXPECT_TRUE(identity.isSystem());
    EXPECT_TRUE(identity.isElevated());
    EXPECT_EQ(identity.currentUid(), 0u);
    EXPECT_EQ(identity.currentUserName(), "root");
    EXPECT_EQ(identity.currentSession(), 5);
}

} // namespace
} // namespace platform
