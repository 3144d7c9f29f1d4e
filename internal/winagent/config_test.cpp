/*
 * Exercises the configuration loader, the installation check, TLS root selection and identity
 * preparation against a private test install. The fixture points the platform at a temporary root
 * with environment variables, copies a host bundle and writes a valid configuration. Each test
 * then changes one field, file, permission or identity, and checks for the exact error text or
 * system code.
 */
#include "internal/winagent/config.h"
#include "tests/support/read_file.h"

#include "internal/agent/client_tls.h"
#include "internal/agent/engine_bundle_test_support.h"
#include "internal/identity/identity.h"
#include "internal/platform/test_env.h"
#include "tests/support/agent_service.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace winagent {
namespace {

namespace fs = std::filesystem;

// Both passwords share one value so that a test can make the identity acceptable or refused by
// that value alone.
identity::Identity ownerIdentity(const std::string &server, const std::string &password)
{
    identity::Identity identity;
    identity.server = server;
    identity.deviceId = "123456789012";
    identity.secret = std::string(43, 's');
    identity.unattendedPassword = password;
    identity.permanentPassword = password;
    return identity;
}

// An installed agent under a private testing root, its machine key included.
class ConfigTest : public ::testing::Test
{
protected:
    // The identity mode is set to "system" so that machine-scope saves succeed; the prepare test
    // switches it to "user" to provoke the elevation error. The TLS roots override is cleared so
    // that an empty CA file means the system roots until a test sets it.
    void SetUp() override
    {
        m_env.set("HALCYRA_TEST_ROOT", m_install.testRoot());
        m_env.set("HALCYRA_TEST_IDENTITY", "system");
        m_env.set("HALCYRA_TEST_TLS_ROOTS", std::nullopt);
        m_env.set("XDG_DATA_HOME", m_install.makeFolder("owner-data", 0700));
        agent::copyHostBundle(m_install.programDir());
        m_install.writeConfig(m_install.validConfig());
    }

    // Only the listed keys differ from the valid configuration; the loaded Config is discarded and
    // only the status is returned.
    base::Status load(const std::map<std::string, std::string> &changes)
    {
        auto fields = m_install.validConfig();
        for (const auto &[key, value] : changes)
            fields[key] = value;
        m_install.writeConfig(fields);
        Config config;
        return LoadConfig(m_install.configPath(), config);
    }

    // ASSERT_FALSE returns from this helper on an unexpected success, so error() is never called
    // on a passing status.
    void expectFailure(const base::Status &result, const std::string &text)
    {
        ASSERT_FALSE(result) << "expected " << text;
        EXPECT_EQ(result.error().text(), text);
    }

    testsupport::InstallFixture m_install;
    platform::ScopedEnv m_env;
};

// An unknown key is present to show that it is ignored rather than rejected.
TEST_F(ConfigTest, ValidConfigurationLoadsWithEveryField)
{
    auto fields = m_install.validConfig();
    fields["unknown"] = "ignored";
    m_install.writeConfig(fields);
    Config config;
    ASSERT_TRUE(LoadConfig(m_install.configPath(), config));
    EXPECT_EQ(config.server, "https://127.0.0.1:1");
    EXPECT_EQ(config.engine, m_install.enginePath());
    EXPECT_EQ(config.stateDir, m_install.stateDir());
    EXPECT_EQ(config.ownerSid, "uid:1000");
}

// Each case overrides a single key on an otherwise valid configuration, so its expected error
// comes from that key alone.
TEST_F(ConfigTest, FieldRules)
{
    const struct
    {
        const char *key;
        const char *value;
        const char *error; // "" passes
    } cases[] = {
        {"owner_sid", "uid:0", "installing owner's user SID required"},
        {"owner_sid", "", "installing owner's user SID required"},
        {"owner_sid", "-", "installing owner's user SID required"},
        {"owner_sid", "S-1-5-18", "installing owner's user SID required"},
        {"owner_sid", "uid:x", "installing owner's user SID required"},
        {"ca_file", "relative/ca.pem", "service paths must be absolute"},
        {"engine", "brisko_host", "service paths must be absolute"},
        {"state_dir", "", "engine and private state required"},
        {"engine", "-", "engine and private state required"},
        {"server", "http://example.com", "HTTPS required except localhost"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        expectFailure(load({{c.key, c.value}}), c.error);
    }
}

// The encoded record's closing brace is blanked, the text is padded with spaces to 16383 bytes,
// and '}' is appended, giving exactly 16384 bytes, which loads. Blanking that brace and appending
// another gives 16385 bytes, which is refused.
TEST_F(ConfigTest, SizeLimitIsExact)
{
    std::string text = base::json::Encode([&] {
        base::json::Value v = base::json::Value::object();
        for (const auto &[key, value] : m_install.validConfig())
            v[key] = value;
        return v;
    }());
    text.back() = ' ';
    text.resize(kMaxConfigBytes - 1, ' ');
    text += '}';
    std::ofstream(m_install.configPath(), std::ios::trunc) << text;
    Config config;
    EXPECT_TRUE(LoadConfig(m_install.configPath(), config));
    text.back() = ' ';
    text += '}';
    std::ofstream(m_install.configPath(), std::ios::trunc) << text;
    expectFailure(LoadConfig(m_install.configPath(), config), "configuration too large");
}

// The access list grants user 65534 read and execute on the program folder, which the engine check
// still accepts. Making the state folder group-readable for 65534 then fails it as not private.
// The test is skipped where access lists cannot be set.
TEST_F(ConfigTest, StateFolderMustBePrivateAndEngineFolderShared)
{
    acl_t acl = ::acl_from_text("u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x");
    ASSERT_NE(acl, nullptr);
    const int set = ::acl_set_file(m_install.programDir().c_str(), ACL_TYPE_ACCESS, acl);
    ::acl_free(acl);
    if (set != 0)
        GTEST_SKIP() << "no POSIX access lists on this file system";
    Config config;
    EXPECT_TRUE(LoadConfig(m_install.configPath(), config));

    ASSERT_EQ(::chmod(m_install.stateDir().c_str(), 0750), 0);
    ASSERT_EQ(::chown(m_install.stateDir().c_str(), 0, 65534), 0);
    expectFailure(LoadConfig(m_install.configPath(), config),
        "excessive permissions: " + m_install.stateDir());
}

// The trailing slash makes the link a folder component of the path rather than its last name, and
// it is still refused.
TEST_F(ConfigTest, LinkAboveStateFolderIsRefused)
{
    const std::string link = m_install.testRoot() + "/var/state-link";
    fs::create_directory_symlink(m_install.stateDir(), link);
    expectFailure(
        load({{"state_dir", link + "/"}}), "reparse points are not allowed in service paths");
}

// Flipping the low bit of byte 100 is enough to break the engine's checksum. The second half
// points at a fresh bundle missing its core library and expects that file's ENOENT as a system
// error.
TEST_F(ConfigTest, EngineBundleIsCheckedAndPinned)
{
    // One byte changed in the engine.
    {
        std::fstream engine(
            m_install.enginePath(), std::ios::in | std::ios::out | std::ios::binary);
        engine.seekg(100);
        char byte = 0;
        engine.read(&byte, 1);
        engine.seekp(100);
        byte = static_cast<char>(byte ^ 1);
        engine.write(&byte, 1);
    }
    Config config;
    expectFailure(
        LoadConfig(m_install.configPath(), config), "native bundle checksum mismatch: brisko_host");

    agent::copyHostBundle(m_install.makeFolder("opt/Fresh"));
    const std::string fresh = m_install.testRoot() + "/opt/Fresh";
    fs::remove(fresh + "/brisko_core.so");
    const auto result = load({{"engine", fresh + "/brisko_host"}});
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().find(base::ErrorKind::System), nullptr);
    EXPECT_EQ(result.error().find(base::ErrorKind::System)->systemCode(), ENOENT);
}

// One saved identity is reused while the configuration and identity change in turn: a bad CA file,
// a different server, then a password too short to validate.
TEST_F(ConfigTest, CheckConfigReadsIdentityAndTrust)
{
    const std::string server = m_install.validConfig()["server"];
    ASSERT_TRUE(identity::saveIdentity(m_install.stateDir(), platform::ProtectionScope::Machine,
        ownerIdentity(server, "correct horse")));
    auto ok = CheckConfig(m_install.configPath());
    EXPECT_TRUE(ok) << ok.error().describe();

    const std::string pem = m_install.programDir() + "/ca.pem";
    std::ofstream(pem) << "not a certificate\n";
    ::chmod(pem.c_str(), 0644);
    auto fields = m_install.validConfig();
    fields["ca_file"] = pem;
    m_install.writeConfig(fields);
    expectFailure(
        CheckConfig(m_install.configPath()), "CA file contains no valid PEM certificates");
    m_install.writeConfig(m_install.validConfig());

    ASSERT_TRUE(identity::saveIdentity(m_install.stateDir(), platform::ProtectionScope::Machine,
        ownerIdentity("https://127.0.0.1:2", "correct horse")));
    expectFailure(CheckConfig(m_install.configPath()), "identity/server mismatch");

    ASSERT_TRUE(identity::saveIdentity(
        m_install.stateDir(), platform::ProtectionScope::Machine, ownerIdentity(server, "short")));
    expectFailure(CheckConfig(m_install.configPath()),
        "Hasło musi mieć 8–128 znaków / password must contain 8–128 characters");
}

// An empty CA file gives the system root count. Setting the test roots variable to a bundle makes
// an empty CA file yield that bundle's count, and a missing file reports ENOENT.
TEST_F(ConfigTest, TlsTrustIsTheFileOrTheSystemRoots)
{
    auto system = agent::ClientTLS("");
    ASSERT_TRUE(system);
    EXPECT_EQ(system->protocol(), QSsl::TlsV1_2OrLater);
    EXPECT_EQ(system->caCertificates().size(), QSslConfiguration::systemCaCertificates().size());

    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    if (!fs::exists(bundle))
        GTEST_SKIP() << "no PEM bundle to read";
    auto file = agent::ClientTLS(bundle);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->caCertificates().isEmpty());
    // Testing builds put the testing roots file in place of the system's roots.
    m_env.set("HALCYRA_TEST_TLS_ROOTS", bundle);
    auto testing = agent::ClientTLS("");
    ASSERT_TRUE(testing);
    EXPECT_EQ(testing->caCertificates().size(), file->caCertificates().size());
    auto missing = agent::ClientTLS(m_install.testRoot() + "/missing.pem");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().find(base::ErrorKind::System)->systemCode(), ENOENT);
}

// The steps run in order: no password, a non-elevated process, and an existing destination, which
// must be left unchanged as "kept". Finally a successful copy decodes to the same identity as the
// source while its sealed bytes differ from the user-scope file.
TEST_F(ConfigTest, PrepareIdentityCopiesIntoMachineProtection)
{
    const std::string from = m_install.makeFolder("owner-state", 0700);
    const std::string out = m_install.makeFolder("staging", 0700);
    const std::string target = out + "/identity.dpapi";

    ASSERT_TRUE(identity::saveIdentity(
        from, platform::ProtectionScope::User, ownerIdentity("https://127.0.0.1:1", "")));
    expectFailure(
        PrepareIdentity(from, out), "set an owner password before installing unattended service");

    ASSERT_TRUE(identity::saveIdentity(from, platform::ProtectionScope::User,
        ownerIdentity("https://127.0.0.1:1", "correct horse")));
    m_env.set("HALCYRA_TEST_IDENTITY", "user");
    expectFailure(
        PrepareIdentity(from, out), "identity migration requires an elevated owner process");
    m_env.set("HALCYRA_TEST_IDENTITY", "system");

    std::ofstream(target) << "kept";
    expectFailure(
        PrepareIdentity(from, out), "destination identity already exists or is inaccessible");
    EXPECT_EQ(testsupport::ReadWholeFile(target), "kept");
    fs::remove(target);

    ASSERT_TRUE(PrepareIdentity(from, out));
    const std::string sealed = testsupport::ReadWholeFile(target);
    auto copy = identity::Decode(sealed);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->unattendedPassword, "correct horse");
    auto user = identity::LoadIdentity(from);
    ASSERT_TRUE(user);
    EXPECT_EQ(*copy, *user);
    EXPECT_NE(sealed, testsupport::ReadWholeFile(from + "/identity.dpapi"));
}

} // namespace
} // namespace winagent
